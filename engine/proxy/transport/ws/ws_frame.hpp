#pragma once
// WebSocket frames (RFC 6455 section 5) without I/O: the header a client
// sends, the header a server's frame starts with, and the masking of a
// client's payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexo::engine::proxy::transport::ws {

enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xa,
};

inline constexpr std::size_t kMaxFrameHeader = 14;  // 2 + 8 length bytes + 4 mask bytes
inline constexpr std::size_t kMaxControlPayload = 125;

using MaskKey = std::array<std::uint8_t, 4>;

// A final, masked frame's header for `payload_size` bytes into `out`;
// answers its length (6, 8 or 14).
std::size_t write_client_header(WsOpcode opcode, std::uint64_t payload_size, const MaskKey& key,
                                std::span<std::uint8_t, kMaxFrameHeader> out);

struct FrameHeader {
  WsOpcode opcode = WsOpcode::Binary;
  bool fin = true;
  std::uint64_t payload_size = 0;
  std::size_t header_size = 0;  // bytes before the payload
};

enum class FrameFault {
  Reserved,    // reserved bits or an unknown opcode: no extension was agreed
  Masked,      // a server must not mask
  BadControl,  // a control frame that is fragmented or longer than 125 bytes
  BadLength,   // a length in a longer form than needed, or with the top bit set
};

struct ParsedHeader {
  std::optional<FrameHeader> header;  // none: more bytes are needed (or a fault)
  std::optional<FrameFault> fault;
};

// The header of a server's frame at the front of `bytes`.
ParsedHeader parse_server_header(std::span<const std::uint8_t> bytes);

// out[i] = in[i] ^ key[(phase + i) % 4], a word at a time; `in` and `out`
// are the same bytes or do not overlap.
void mask_copy(std::span<const std::uint8_t> in, std::uint8_t* out, const MaskKey& key, std::size_t phase);

}  // namespace vexo::engine::proxy::transport::ws
