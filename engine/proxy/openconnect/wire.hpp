#pragma once
// CSTP framing: the 8-byte header ("STF", 1, length, type, reserved) in
// front of every packet and control message on the gateway's TLS link.
// Sans-I/O: the decoder works on the receive buffer and consumes whole
// frames only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vexo::engine::proxy::openconnect {

inline constexpr std::uint8_t kCstpMagic[4] = {0x53, 0x54, 0x46, 0x01};
inline constexpr std::size_t kCstpHeaderSize = 8;
inline constexpr std::size_t kCstpMaxPayload = 65535;
// The reason byte of the Disconnect written when this client stops.
inline constexpr std::uint8_t kDisconnectReasonStop = 0xB0;

enum class CstpType : std::uint8_t {
  Data = 0,
  DpdRequest = 3,
  DpdResponse = 4,
  Disconnect = 5,
  Keepalive = 7,
  Compressed = 8,
  Terminate = 9,
};

// One frame in memory. `payload` is the packet (Data, Compressed); for a
// Disconnect `reason` is its first payload byte, if any.
struct CstpFrame {
  CstpType type = CstpType::Data;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint8_t> reason;

  bool operator==(const CstpFrame&) const = default;
};

// The error of the CSTP wire layer and of the tunnel's configuration
// headers; `text()` is the user text.
struct WireError {
  enum class Kind { BadMagic, StreamEnded, UnknownType, NoAddress, BadHeader };
  Kind kind = Kind::BadMagic;
  std::uint8_t type = 0;    // UnknownType
  std::string header_name;  // BadHeader

  std::string text() const;
  bool operator==(const WireError&) const = default;
};

WireError wire_error(WireError::Kind kind);
WireError bad_header_error(std::string_view header_name);

// More bytes are needed; nothing was consumed.
struct CstpIncomplete {
  bool operator==(const CstpIncomplete&) const = default;
};

using CstpDecoded = std::variant<CstpFrame, CstpIncomplete, WireError>;

// Appends the header and the payload (cut to 65535 bytes). A Disconnect
// writes its reason as the payload; the other control frames have none.
void encode_cstp_frame(const CstpFrame& frame, std::vector<std::uint8_t>& out);
// Appends one Data frame around `packet` without copying it twice.
void encode_cstp_data(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

// Decodes the frame at the front of `buffer` and erases it. Bad magic is
// reported as soon as any received magic byte differs; an unknown type is
// consumed before it is reported, so the reader can go on.
CstpDecoded decode_cstp_frame(std::vector<std::uint8_t>& buffer);
// The same over a view: `consumed` gets the frame's size (0 when none).
CstpDecoded decode_cstp_frame(std::span<const std::uint8_t> buffer, std::size_t& consumed);

}  // namespace vexo::engine::proxy::openconnect
