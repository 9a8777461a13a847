#pragma once
// What the HTTP/3 client and server share: one nghttp3 connection driven
// over the QUIC connection's streams. nghttp3 is sans-I/O; here one task
// per peer stream feeds it what that stream reads, one task asks it for
// what to send and hands each stream's bytes to a sender task of that
// stream (so a stream waiting for flow control holds up no other). The
// bytes nghttp3 gives out are copied before they are sent, so they are
// acknowledged to it at once. Everything runs on the QUIC connection's
// executor; callers from elsewhere hop there.
//
// Internal to engine/quic/h3.

#include <nghttp3/nghttp3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/quic/h3/h3_types.hpp"
#include "engine/quic/h3/nghttp3_fields.hpp"
#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic::h3 {

// Client-initiated bidirectional streams carry requests; every other kind
// is a unidirectional stream here (HTTP/3 servers open no bidirectional).
inline bool is_request_stream(std::int64_t id) { return (id & 0x3) == 0; }

class H3Core : public std::enable_shared_from_this<H3Core> {
 public:
  explicit H3Core(QuicConnectionPtr conn);
  virtual ~H3Core();
  H3Core(const H3Core&) = delete;
  H3Core& operator=(const H3Core&) = delete;

  // Makes the nghttp3 connection (client or server side), opens our
  // control and QPACK streams and starts the tasks that accept the peer's
  // streams and write.
  boost::asio::awaitable<IoResult<void>> start(bool server);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::optional<IoError>& failure() const { return failure_; }
  // On the executor, when the client's or server's handle goes: fails what
  // is pending and cancels every task, so that none holds the connection
  // (its last handle closes it; a peer closes one whose control streams
  // went).
  void shutdown();

 protected:
  struct Slot {
    QuicStreamPtr stream;
    std::deque<Bytes> out;
    bool fin = false;
    bool sending = false;
    bool closed = false;  // nghttp3 closed it: no more bytes go in
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // Puts a peer's stream under nghttp3 and starts its reader; `initial`
  // are bytes already read from it.
  void adopt(QuicStreamPtr stream, Bytes initial = {});
  Slot* find(std::int64_t id);
  // Runs `task` on the executor; shutdown() cancels it.
  void spawn(boost::asio::awaitable<void> task);
  // Asks the writer to look for bytes to send.
  void wake_writer();
  // Ends the HTTP/3 side: the first error is kept, the QUIC connection
  // closed with `app_code`, and fail_all tells the subclass.
  void fail(IoError error, std::optional<std::uint64_t> app_code);
  // Resets a stream both ways (nghttp3's reset_stream and stop_sending).
  void reset_stream(std::int64_t id, std::uint64_t app_code);

  QuicConnectionPtr conn_;
  nghttp3_conn* h3_ = nullptr;
  // Each task keeps the core alive while it runs.
  using Keep = std::shared_ptr<H3Core>;

 private:
  // Subclass hooks. Request-stream events go to the side that owns the
  // request: `request_read_failed` is a request stream's read error (a
  // reset), `request_finished` its end, after nghttp3 took it.
  virtual void set_callbacks(nghttp3_callbacks& callbacks) const = 0;
  virtual void after_read() {}
  virtual void request_read_failed(std::int64_t id, const IoError& error) = 0;
  virtual void request_finished(std::int64_t id) = 0;
  // nghttp3 refused what a request stream carried (`at_end`: its end,
  // nothing else); the connection fails with it.
  virtual IoError protocol_error(std::int64_t id, int rv, bool at_end) = 0;
  // nghttp3 gave up a request stream alone (a malformed message).
  virtual void request_abandoned(std::int64_t, std::uint64_t) {}
  virtual void fail_all(const IoError& error) = 0;
  virtual void stream_closed(std::int64_t) {}
  // Streams the peer opens; the server looks at request streams first.
  virtual void accept_request_stream(QuicStreamPtr stream);

  boost::asio::awaitable<void> accept_loop(bool uni, Keep keep);
  boost::asio::awaitable<void> read_loop(SlotPtr slot, Bytes initial, Keep keep);
  boost::asio::awaitable<void> write_loop(Keep keep);
  boost::asio::awaitable<void> send_loop(SlotPtr slot, Keep keep);
  void read_failed(Slot& slot, const IoError& error);
  // Hands bytes to nghttp3; false once the stream or the connection is done.
  bool feed(Slot& slot, std::span<const std::uint8_t> data, bool fin);

  static int on_acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int on_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int on_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int on_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*);

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer writer_wake_;
  bool writer_armed_ = false;
  std::unordered_map<std::int64_t, SlotPtr> slots_;
  std::optional<IoError> failure_;
  std::list<boost::asio::cancellation_signal> cancels_;  // one per running task
};

}  // namespace vexo::engine::quic::h3
