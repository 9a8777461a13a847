#pragma once
// The TCP maximum-segment-size clamp of SYN packets crossing the corporate
// tunnel: a SYN from the gateway never announces more than the link can
// carry, and the largest MSS this computer announced is kept for the DTLS
// path's MTU choice. Sans-I/O.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vexo::engine::proxy::openconnect {

inline constexpr std::uint16_t kInitialMssLimit = 960;
// A SYN without the option counts as this MSS.
inline constexpr std::uint16_t kDefaultTcpMss = 536;

// One per tunnel stack; the DTLS path writes `limit` under the same mutex.
struct MssClampState {
  std::mutex mutex;
  std::uint16_t limit = kInitialMssLimit;
  std::uint16_t largest_seen = 0;
  bool set_by_path = false;
};

// The MSS a qualifying packet (IPv4, not a fragment, TCP with SYN) carries,
// 536 when it has no usable option; none for any other packet.
std::optional<std::uint16_t> syn_mss(std::span<const std::uint8_t> packet);

// `clamp`: write `limit` into a SYN announcing more (checksum fixed);
// `record`: raise `largest_seen` to the SYN's (clamped) MSS. Writes into
// `packet` in place only when it changes it; returns whether it did.
bool clamp_mss(std::vector<std::uint8_t>& packet, MssClampState& state, bool clamp, bool record);

}  // namespace vexo::engine::proxy::openconnect
