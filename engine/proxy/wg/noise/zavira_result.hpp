#pragma once
// The result and error vocabulary of every WireGuard core operation.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexo::engine::proxy::wg::noise {

enum class NoiseError : std::uint8_t {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  LockFailed,
  ConnectionExpired,
  UnderLoad,
};

// The kind's name ("DuplicateCounter", ...).
std::string_view noise_error_text(NoiseError error);

// The inner source address of a delivered packet (4 or 16 bytes used).
struct InnerAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  bool operator==(const InnerAddress&) const = default;
};

enum class ZaviraResultKind : std::uint8_t { Done, Failed, SendToPeer, DeliverIPv4, DeliverIPv6 };

// What every operation returns. `bytes` lies in the caller's destination
// (or, for a cookie reply of the rate limiter, in its scratch buffer).
struct ZaviraResult {
  ZaviraResultKind kind = ZaviraResultKind::Done;
  NoiseError error = NoiseError::DestinationBufferTooSmall;  // Failed only
  std::span<std::uint8_t> bytes;                             // SendToPeer, Deliver*
  InnerAddress source;                                       // Deliver* only

  static ZaviraResult done() { return {}; }
  static ZaviraResult failed(NoiseError e) { return {ZaviraResultKind::Failed, e, {}, {}}; }
  static ZaviraResult send(std::span<std::uint8_t> b) { return {ZaviraResultKind::SendToPeer, {}, b, {}}; }
  static ZaviraResult deliver(std::span<std::uint8_t> packet, const InnerAddress& from) {
    return {from.v6 ? ZaviraResultKind::DeliverIPv6 : ZaviraResultKind::DeliverIPv4, {}, packet, from};
  }
};

}  // namespace vexo::engine::proxy::wg::noise
