#pragma once
// The byte streams of the WebSocket layer. WsStream carries the proxied
// bytes in binary messages, framed by our own code on the stream below;
// WsEarlyDataStream holds the upgrade back until the first write and sends
// that write's first bytes in a request header, so that the server gets
// them with the upgrade.
//
// Both keep the ProxyStream contract (one read and one write pending at a
// time) and must be used on the executor they were made on.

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

#include "engine/proxy/transport/ws/ws_frame.hpp"
#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/stream/burst_buffer.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::ws {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;

// The longest a deferred upgrade may take, counted from the first write:
// it runs outside the carrier's handshake deadline.
inline constexpr std::chrono::milliseconds kEarlyDataDeadline{15'000};
// How long shutdown waits for the server to answer its close message.
inline constexpr std::chrono::milliseconds kCloseWait{15'000};

class WsStream final : public stream::ProxyStream {
 public:
  // Over `inner` before the upgrade; ws_client_handshake opens it.
  WsStream(boost::asio::any_io_executor executor, ProxyStreamPtr inner, WsProtocolSettings settings,
           std::chrono::milliseconds close_wait = kCloseWait);

  // The payload of binary messages as it arrives, as much of it as the
  // buffer takes from every frame already here. A close message from the
  // server ends the stream (0, and 0 ever after); a text message fails
  // with "ws invalid message type"; pings are answered and pongs skipped;
  // any other failure, or a connection that ends without a close message,
  // is "ws broken pipe" (BrokenPipe).
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // All of `data` as one binary message (one frame), sent before the write
  // completes.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // Sends a close message and waits for the server's (at most `close_wait`;
  // data the server sends meanwhile is not read any more). Nothing when the
  // WebSocket is closed already.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Payload bytes of a data frame already here.
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  // The upgrade of `request`; see ws_client_handshake.
  boost::asio::awaitable<IoResult<void>> handshake(const UpgradeRequest& request, IoError declined);

 private:
  // Reads from below into the read buffer; false at the end of the stream.
  boost::asio::awaitable<IoResult<bool>> fill();
  // A control frame whole in the read buffer; `ended` when it was a close.
  boost::asio::awaitable<IoResult<void>> on_control(const FrameHeader& header, bool& ended);
  // One frame of `payload` (masked into the write buffer in pieces of the
  // write buffer's size), then a pong the reader left; the sender's turn
  // must be held.
  boost::asio::awaitable<IoResult<void>> send_frame(WsOpcode opcode, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<IoResult<void>> send_pending_pong();
  // The sending side, held across a frame's writes by one task at a time.
  boost::asio::awaitable<bool> take_sender();
  void release_sender();
  // Waits until no read is under way or the stream has ended, reading it
  // out itself when nobody else does.
  boost::asio::awaitable<void> await_server_close();
  IoError fail_read();

  ProxyStreamPtr inner_;
  WsProtocolSettings settings_;
  std::chrono::milliseconds close_wait_;
  // Small while idle; a burst moves it to the large block (a whole upgrade
  // response fits there, beyond the HTTP reader's own header limit).
  stream::BurstBuffer<512> rd_{32 * 1024};
  bool last_read_short_ = true;
  std::uint64_t remain_ = 0;        // payload of the current data frame not yet handed out
  std::uint64_t message_size_ = 0;  // of the current message, for the size limit
  bool in_message_ = false;         // a message without its final frame yet
  bool read_ended_ = false;
  bool broken_ = false;   // a failed read: every later read fails
  bool reading_ = false;  // a read_some is under way
  bool closing_ = false;  // our close message is (being) sent
  bool sent_close_ = false;
  bool sending_ = false;
  bool send_broken_ = false;              // a frame was cut short: nothing more can be sent
  std::unique_ptr<std::uint8_t[]> wbuf_;  // grows to the write buffer's size, then stays
  std::size_t wcap_ = 0;
  std::optional<std::array<std::uint8_t, kMaxControlPayload>> pong_;
  std::size_t pong_size_ = 0;
  boost::asio::steady_timer sender_free_;  // cancelled when the sending side is released
  boost::asio::steady_timer read_done_;    // cancelled when a read leaves or the stream ends
};

// The client handshake of `request` over `inner`, on the caller's executor:
// the open stream, or the error. A refused upgrade (any status but 101)
// fails with `declined`; an error of the stream below is returned as it
// is, one of the response (a missing or wrong upgrade header or key
// answer) as InvalidData with Beast's text for that fault.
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
