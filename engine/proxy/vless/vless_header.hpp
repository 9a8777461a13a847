#pragma once
// The VLESS wire forms without I/O: the flows, the request header, the
// Vision frames (and the reader that takes them apart) and the UDP frames.
// The streams of this folder put them on the wire.
//
// Request (multi-byte integers big-endian): version 0, the 16 user-ID
// bytes, the addons length A and the addons (0A, n, the n flow bytes: a
// protobuf message whose field 1 is the flow), the command (1 TCP, 2 UDP),
// the port, the address type (1 IPv4, 2 name, 3 IPv6) and the address.
// Response: version 0, the addons length L and L bytes that are skipped.
// Vision frame: command (0 continue, 1 end, 2 direct), content length C
// and padding length P (16 bits each), C content bytes, P padding bytes;
// the first frame of each direction follows the 16 user-ID bytes.
// UDP frame: a 16-bit payload length and the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::vless {

using Bytes = std::vector<std::uint8_t>;
using UserId = std::array<std::uint8_t, 16>;
using session::IoError;
using session::IoResult;
using session::SocksAddr;

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
inline constexpr std::string_view kVisionUdp443Flow = "xtls-rprx-vision-udp443";

inline constexpr std::uint8_t kCommandTcp = 1;
inline constexpr std::uint8_t kCommandUdp = 2;
// The addons carry the flow's length in one byte (a one-byte varint).
inline constexpr std::size_t kMaxFlowLength = 127;

// "xtls-rprx-vision" or "xtls-rprx-vision-udp443", exactly.
bool is_vision_flow(const std::optional<std::string>& flow);
// The flow the request header carries: "xtls-rprx-vision" for a Vision
// flow over TCP, none for a Vision flow over UDP, any other flow as it is.
std::optional<std::string> request_flow(const std::optional<std::string>& flow, bool udp);

// The user ID of any textual UUID form (hyphenated, simple, braced, URN);
// InvalidInput "invalid UUID format" otherwise. The text is never quoted.
IoResult<UserId> parse_user_id(std::string_view text);

// Appends the request header for `destination`; the caller's first bytes
// follow it. A flow over kMaxFlowLength bytes fails (InvalidInput).
IoResult<void> append_request_header(Bytes& out, const UserId& id, const std::optional<std::string>& flow, bool udp,
                                     const SocksAddr& destination);

// ---------------------------------------------------------------- Vision

enum class VisionCommand : std::uint8_t { Continue = 0, End = 1, Direct = 2 };

inline constexpr std::size_t kVisionHeaderBytes = 5;
inline constexpr std::size_t kVisionMaxContent = 0xFFFF;

// Appends one frame: the header, `content` (at most kVisionMaxContent
// bytes) and `padding` random bytes.
void append_vision_frame(Bytes& out, VisionCommand command, std::span<const std::uint8_t> content,
                         std::uint16_t padding);

// The padding of a direction's first frame: 1 to 256 bytes, at random.
std::uint16_t first_frame_padding();

// Takes the server's Vision frames apart as bytes arrive: the 16 user-ID
// bytes in front of the first frame (not compared), then frames whose
// content is handed out and whose padding is dropped. A frame with
// command 1 or 2 ends the framing: what follows it is handed out as it is.
// Other command values continue the framing. Of what it was fed it keeps
// no more than one incomplete frame (at most 5 + 2 x 65535 bytes).
class VisionReader {
 public:
  // Bytes from the server. After the framing ended they pass through.
  void feed(std::span<const std::uint8_t> bytes);

  // Payload ready to hand out, and its removal from the front.
  std::span<const std::uint8_t> decoded() const;
  void consume(std::size_t n);

  // A frame with command 1 or 2 was read.
  bool framing_ended() const { return ended_; }
  // It was command 2: the server bypasses its TLS from here on.
  bool direct_asked() const { return direct_; }
  // Bytes of a frame (or of the ID in front of the first) that are not
  // complete yet.
  bool holds_partial_frame() const { return !ended_ && input_.size() > input_at_; }

 private:
  void parse();

  Bytes input_;
  std::size_t input_at_ = 0;
  Bytes decoded_;
  std::size_t decoded_at_ = 0;
  bool id_stripped_ = false;
  bool ended_ = false;
  bool direct_ = false;
};

// ---------------------------------------------------------------- UDP

inline constexpr std::size_t kMaxUdpPayload = 8192;

// Appends one UDP frame of `payload` (at most kMaxUdpPayload bytes).
void append_udp_frame(Bytes& out, std::span<const std::uint8_t> payload);

}  // namespace vexo::engine::proxy::vless
