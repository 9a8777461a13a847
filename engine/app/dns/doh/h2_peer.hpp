#pragma once
// What the DNS-over-HTTPS client and server share: one nghttp2 session
// over a ProxyStream, with a reading task that feeds it and a writing task
// that hands its output to the stream. Both tasks run on the peer's strand,
// as must every call into the session. Output is always written by the
// writing task: a query or request task that is cancelled must never cut
// a frame in half.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::dns::doh {

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

// A header for a submit call; both texts must outlive it.
nghttp2_nv make_header(std::string_view name, std::string_view value);

// A body handed out by an nghttp2 data provider; kept by its stream's state
// until the stream closes.
struct OutgoingBody {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
};
// The data provider over `body`.
nghttp2_data_provider body_provider(OutgoingBody& body);

class H2Peer : public std::enable_shared_from_this<H2Peer> {
 public:
  H2Peer(boost::asio::any_io_executor strand, stream::ProxyStreamPtr stream);
  virtual ~H2Peer() = default;
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  const boost::asio::any_io_executor& executor() const { return strand_; }
  bool ended() const { return ended_; }

 protected:
  // Call once the derived peer made the session and submitted its
  // settings: starts reading and sends what is queued.
  void start();
  // Has the writing task send what nghttp2 queued.
  void send_pending();
  // Ends the connection: both tasks are stopped and on_end is called (once).
  void end(std::optional<std::string> failure);
  // Waits until the connection ended and both tasks are gone; then the
  // stream is closed (dropped), whoever still holds the peer.
  boost::asio::awaitable<void> wait_finished();

  virtual void on_end(const std::optional<std::string>& failure) = 0;

  SessionPtr session_;

 private:
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<H2Peer> self);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<H2Peer> self);
  void task_gone();
  // When nghttp2 has nothing more to read or write, the connection is done.
  void end_if_done();

  boost::asio::any_io_executor strand_;
  stream::ProxyStreamPtr stream_;
  boost::asio::cancellation_signal read_cancel_;
  boost::asio::cancellation_signal write_cancel_;
  boost::asio::steady_timer finished_;
  std::vector<std::uint8_t> out_;
  bool reading_ = false;
  bool writing_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool ended_ = false;
};

}  // namespace vexo::engine::dns::doh
