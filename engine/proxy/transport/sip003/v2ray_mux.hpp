#pragma once
// The v2ray plugin's framing inside its WebSocket: the proxied connection
// as the one Mux.Cool sub-connection of that WebSocket. The plugin's server
// reads every WebSocket as Mux.Cool whatever its own mux setting, so plain
// bytes there are never understood; one sub-connection per WebSocket is
// what a client without mux sends.
//
// A frame is a 16-bit metadata length, the metadata (16-bit session id,
// status, option bits, then for a New frame the destination), and with the
// data option a 16-bit data length and the data.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/proxy/transport/read_ahead.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::sip003 {

using session::IoError;
using session::IoResult;
using stream::ProxyStreamPtr;

// Frame statuses.
inline constexpr std::uint8_t kMuxNew = 0x01;
inline constexpr std::uint8_t kMuxKeep = 0x02;
inline constexpr std::uint8_t kMuxEnd = 0x03;
inline constexpr std::uint8_t kMuxKeepAlive = 0x04;
// Option bits.
inline constexpr std::uint8_t kMuxOptionData = 0x01;
inline constexpr std::uint8_t kMuxOptionError = 0x02;

// The session id of our one sub-connection.
inline constexpr std::uint16_t kMuxSessionId = 1;
// The metadata a frame of the server may carry: the id, status and option
// at least; more than this is refused rather than read on.
inline constexpr std::size_t kMinMuxMetadata = 4;
inline constexpr std::size_t kMaxMuxMetadata = 512;
// The data one frame of ours carries at most: what its length field holds.
inline constexpr std::size_t kMaxMuxFrameData = 0xffff;

// Writes go out as frames of sub-connection 1, each as one write below: the
// first opens it (a New frame naming TCP to 127.0.0.1 and `port`: the
// server sends every sub-connection to its own remote and reads no
// address), later ones are Keep frames; a write longer than
// kMaxMuxFrameData takes several. Shutdown sends an End frame (with a New
// before it when nothing was written, so that the server answers) and
// leaves the WebSocket open for the server's last frames: the server
// closes the whole sub-connection on our End, so what its remote sends
// after that is lost, as with any Mux.Cool client.
//
// Reads hand out the data of the server's Keep frames of our session; its
// End frame is the end of the stream (an End with the error bit before
// ours is ConnectionReset: the remote failed); KeepAlive frames and frames
// of other sessions are skipped with their data. A New frame, an unknown
// status or a metadata length outside kMinMuxMetadata..kMaxMuxMetadata is
// InvalidData. The stream below ending between two frames is the end,
// inside one UnexpectedEof.
class V2rayMuxStream final : public stream::ProxyStream {
 public:
  V2rayMuxStream(ProxyStreamPtr inner, std::uint16_t port);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

 private:
  // Where the reader is in the server's current frame.
  enum class Part : std::uint8_t { MetaLength, Meta, MetaRest, DataLength, Data };

  // Appends one frame of `status` carrying `data` to the output buffer.
  void append_frame(std::uint8_t status, std::span<const std::uint8_t> data);
  // Takes input bytes into the gathered head until it holds `want`.
  bool gather(std::size_t want);
  // The metadata is read: checks it and says what comes next.
  IoResult<void> take_metadata();
  // Whether the current frame's data is ours to hand out.
  bool delivering() const { return status_ == kMuxKeep && ours_; }

  ProxyStreamPtr inner_;
  std::uint16_t port_;
  bool opened_ = false;            // the New frame went out
  bool end_sent_ = false;          // so did our End
  std::vector<std::uint8_t> out_;  // the frame being written, its storage kept

  ReadAhead input_;
  Part part_ = Part::MetaLength;
  std::array<std::uint8_t, kMinMuxMetadata> head_{};  // a length, or the metadata's first bytes
  std::size_t head_have_ = 0;
  std::size_t meta_left_ = 0;  // metadata past its first bytes, skipped
  std::size_t data_left_ = 0;
  std::uint8_t status_ = 0;
  std::uint8_t option_ = 0;
  bool ours_ = false;
  bool ended_ = false;
};

}  // namespace vexo::engine::proxy::transport::sip003
