#pragma once
// OutboundInterface: a network interface of the machine as the engine
// binds outbound sockets to it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vexo::engine::session {

struct OutboundInterface {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> ipv4{};
  std::optional<std::array<std::uint8_t, 4>> netmask{};
  // Hexadecimal bytes separated by ":".
  std::optional<std::string> mac{};
  // The socket helpers pin to the interface by index (Windows) or name
  // (Linux), and prefer IPv6 sockets on an interface that has an IPv6
  // address. Defaulted so that shorter initialiser lists stay valid.
  std::optional<std::array<std::uint8_t, 16>> ipv6 = std::nullopt;
  std::uint32_t index = 0;
  // Taken with `ipv4` and `ipv6` from the same address entries.
  std::optional<std::array<std::uint8_t, 4>> broadcast = std::nullopt;
  std::optional<std::array<std::uint8_t, 16>> netmask_v6 = std::nullopt;
  std::optional<std::array<std::uint8_t, 16>> broadcast_v6 = std::nullopt;
  bool operator==(const OutboundInterface&) const = default;
};

}  // namespace vexo::engine::session
