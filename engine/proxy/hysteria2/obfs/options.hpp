#pragma once
// The readers of the obfuscation and hopping options that the Hysteria2
// converter calls: hop intervals and the gecko packet sizes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexo::engine::proxy::hysteria2::obfs {

inline constexpr std::uint64_t kGeckoDefaultMinPacket = 512;
inline constexpr std::uint64_t kGeckoDefaultMaxPacket = 1200;
// Both reference implementations refuse larger gecko datagrams.
inline constexpr std::uint64_t kGeckoPacketLimit = 2048;
inline constexpr std::chrono::milliseconds kDefaultHopInterval{30'000};

// "500ms" is half a second; "30s", " 30 s " and "30" are thirty seconds.
// Anything else fails with "hysteria2 bad hop-interval: <text>".
std::expected<std::chrono::milliseconds, std::string> parse_hop_interval(std::string_view text);

// The gecko minimum and maximum datagram sizes, checked in this order:
// minimum 0, maximum below minimum, maximum above kGeckoPacketLimit.
std::expected<void, std::string> check_gecko_sizes(std::uint64_t min, std::uint64_t max);

}  // namespace vexo::engine::proxy::hysteria2::obfs
