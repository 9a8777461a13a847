#pragma once
// VlessStream: puts the VLESS request header in front of the first bytes
// written and strips the response header from the first bytes the server
// sends.
//
// A VLESS server says nothing before it has the request, so the response
// is stripped whenever a request went out, whatever the order of the
// caller's first read and write. A read that starts before any write waits
// for that write; when none comes within the server-first delay (the
// proxied protocol may be one whose server speaks first: SMTP, SSH), the
// read sends the request header alone and goes on to the response. A write
// that comes while that header is on its way waits for it.
//
// The user ID is never part of a text this stream logs or returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/proxy/vless/vless_header.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::vless {

using stream::ProxyStreamPtr;

inline constexpr std::chrono::milliseconds kServerFirstDelay{100};

struct VlessStreamSetup {
  UserId user_id{};
  SocksAddr destination;
  bool udp = false;
  // The flow the request carries (request_flow).
  std::optional<std::string> flow;
  // For the texts of errors and logs.
  std::string outbound_name;
  // The stream rides on a pooled connection shared with other streams.
  bool over_shared_connection = false;
  std::chrono::milliseconds server_first_delay = kServerFirstDelay;
};

class VlessStream final : public stream::ProxyStream {
 public:
  // `executor` is the connection's: the stream's waits run there.
  VlessStream(const boost::asio::any_io_executor& executor, ProxyStreamPtr inner, VlessStreamSetup setup);

  // The first read (whenever the request went out) reads the response
  // header first: a version other than 0 fails with InvalidData "invalid
  // VLESS response version: V"; an end before or inside it with
  // UnexpectedEof "connection closed before the VLESS response (CONTEXT)"
  // or "connection closed inside the VLESS response (CONTEXT)". A stream
  // shut down before any request reads what the server sends as it is.
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // The first write sends the request header and `data` in one write (an
  // empty `data` sends the header alone).
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Before any write: no request header is ever sent.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return response_done_ ? inner_->buffered_bytes() : 0; }
  // Once the request is out and the response read, every byte passes
  // unchanged both ways: a relay may move them inside the kernel.
  stream::TcpStream* plain_tcp() override;
  IoResult<void> moved_past(stream::MovedPast way, std::size_t n) override { return inner_->moved_past(way, n); }

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  bool request_sent() const { return request_queued_; }

 private:
  using Clock = std::chrono::steady_clock;

  // "outbound "NAME", [UDP ]destination DEST[, T ms after the request][;
  // SUFFIX]": which connection an error concerns. `error` (none for an
  // early end) chooses the suffix.
  std::string context(const IoError* error) const;

  // The first write: the header and `data`.
  boost::asio::awaitable<IoResult<void>> send_request(std::span<const std::uint8_t> data);
  // A read before any write: true once a request went out (the caller's
  // or, after the delay, the header alone), false when the stream was shut
  // down without one.
  boost::asio::awaitable<IoResult<bool>> await_request();
  // Waits while the header sent alone is on its way.
  boost::asio::awaitable<IoResult<void>> await_header_sent();
  boost::asio::awaitable<IoResult<void>> read_response();
  IoError early_end(std::string_view what) const;

  ProxyStreamPtr inner_;
  VlessStreamSetup setup_;
  // Wakes a read waiting for the first write, and a write waiting for the
  // header a read sent alone.
  boost::asio::steady_timer wake_;
  bool request_queued_ = false;
  bool header_in_flight_ = false;
  std::optional<IoError> header_error_;
  std::optional<Clock::time_point> request_sent_at_;
  std::optional<Clock::time_point> local_closed_at_;
  std::array<std::uint8_t, 2> response_header_{};
  std::size_t response_bytes_read_ = 0;
  std::size_t addons_remaining_ = 0;
  bool response_done_ = false;
};

}  // namespace vexo::engine::proxy::vless
