#pragma once
// The byte streams of the WebSocket layer. WsStream carries the proxied
// bytes in binary messages of a Beast WebSocket that runs on the stream
// below (through AsioProxyStream); WsEarlyDataStream holds the upgrade back
// until the first write and sends that write's first bytes in a request
// header, so that the server gets them with the upgrade.
//
// Both keep the ProxyStream contract (one read and one write pending at a
// time) and must be used on the executor they were made on, as the
// WebSocket below requires.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/stream/asio_proxy_stream.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::ws {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;

using WsSocket = boost::beast::websocket::stream<stream::AsioProxyStream>;

// The longest a deferred upgrade may take, counted from the first write:
// it runs outside the carrier's handshake deadline.
inline constexpr std::chrono::milliseconds kEarlyDataDeadline{15'000};
// How long shutdown waits for the server to answer its close message.
inline constexpr std::chrono::milliseconds kCloseWait{15'000};

class WsStream final : public stream::ProxyStream {
 public:
  // An open WebSocket and the state of the stream it runs on.
  WsStream(std::unique_ptr<WsSocket> socket, std::shared_ptr<stream::StreamState> state,
           std::chrono::milliseconds close_wait = kCloseWait);

  // The payload of binary messages as it arrives. A close message from the
  // server ends the stream (0, and 0 ever after); a text message fails with
  // "ws invalid message type"; pings are answered and pongs skipped; any
  // other failure, or a connection that ends without a close message, is
  // "ws broken pipe" (BrokenPipe).
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // All of `data` as one binary message, sent before the write completes.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // Sends a close message and waits for the server's (at most `close_wait`;
  // data the server sends meanwhile is not read any more). Nothing when the
  // WebSocket is closed already.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  stream::OutboundChainPtr chain() const override { return state_->stream->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return state_->stream->shared_handle(); }
  bool chain_flag() const override { return state_->stream->chain_flag(); }

 private:
  IoError write_error() const;

  std::unique_ptr<WsSocket> socket_;
  std::shared_ptr<stream::StreamState> state_;
  std::chrono::milliseconds close_wait_;
  bool read_ended_ = false;
  bool closing_ = false;
};

// The client handshake of `request` over `inner`, on the caller's executor:
// the open stream, or the error. A refused upgrade (any status but 101)
// fails with `declined`; an error of the stream below is returned as it
// is, one of the response (a missing or wrong upgrade header or key
// answer) as InvalidData with the WebSocket engine's text.
boost::asio::awaitable<IoResult<std::unique_ptr<WsStream>>> ws_client_handshake(ProxyStreamPtr inner,
                                                                               UpgradeRequest request,
                                                                               WsProtocolSettings settings,
                                                                               IoError declined);

class WsEarlyDataStream final : public stream::ProxyStream {
 public:
  // `request` carries the early-data header with its placeholder.
  WsEarlyDataStream(boost::asio::any_io_executor executor, ProxyStreamPtr inner, UpgradeRequest request,
                    std::uint32_t max_early_data, WsProtocolSettings settings,
                    std::chrono::milliseconds deadline = kEarlyDataDeadline);

  // Before the upgrade has finished, waits for it; then as WsStream. A
  // failed upgrade fails it with the upgrade's error.
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // The first write that has bytes sends min(size, max_early_data) of them
  // in the early-data header and runs the upgrade, which must finish within
  // the deadline ("websocket early data handshake did not finish within
  // {} s of the first write", TimedOut); a refused upgrade fails with
  // "msg: websocket early data handshake failed" (Other). The rest of that
  // write follows as a binary message. Later writes go to the WsStream.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Before the first write: ends the stream below without an upgrade, and
  // a waiting read ends (0).
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  // The stream below's, as it was made (it is moved into the upgrade).
  stream::OutboundChainPtr chain() const override { return chain_; }
  stream::StreamHandlePtr shared_handle() const override { return handle_; }
  bool chain_flag() const override { return chain_flag_; }

  // How many bytes the first write sent early (0 before it).
  std::size_t early_data_sent() const { return early_sent_; }
  bool connected() const { return ws_ != nullptr; }

 private:
  boost::asio::awaitable<IoResult<std::unique_ptr<WsStream>>> upgrade(UpgradeRequest request);
  void wake();

  boost::asio::any_io_executor executor_;
  ProxyStreamPtr inner_;
  std::optional<UpgradeRequest> request_;  // taken by the first write
  std::uint32_t max_early_data_;
  WsProtocolSettings settings_;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<WsStream> ws_;
  std::optional<IoError> failure_;
  bool ended_ = false;  // shut down before the first write
  std::size_t early_sent_ = 0;
  boost::asio::steady_timer wake_;  // a parked read waits on it
  stream::OutboundChainPtr chain_;
  stream::StreamHandlePtr handle_;
  bool chain_flag_ = true;
};

}  // namespace vexo::engine::proxy::transport::ws
