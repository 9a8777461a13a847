#pragma once
// The forms of the TUN section's device id: a plain adapter name, a
// "dev://name?guid=..." URL, an "fd://N" descriptor (refused on this
// platform) or a "packet-bridge://key" bridge; and the adapter GUID, which
// is the same for the same name so that the system keeps the adapter's
// identity across runs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::tun {

inline constexpr std::string_view kPacketBridgePrefix = "packet-bridge://";

using Guid = std::array<std::uint8_t, 16>;

// What a device id names, other than a packet bridge.
struct AdapterTarget {
  std::string name;
  // From the "guid" query value of a "dev" URL.
  std::optional<Guid> guid;
  bool operator==(const AdapterTarget&) const = default;
};

// The key of a "packet-bridge://" id; none for every other id.
std::optional<std::string_view> packet_bridge_key(std::string_view device_id);

// The adapter a device id names (not for packet-bridge ids). Refusals are
// InvalidConfig: "tun fd " + number error, "tun fd(N) is only supported on
// Unix-like systems", "invalid guid: ...", "invalid device id: " + id, and
// an "fd" or "dev" URL without a host.
std::expected<AdapterTarget, EngineError> parse_device_id(std::string_view device_id);

// The name-based (version 5, SHA-1) UUID of `name` in `namespace_id`.
Guid uuid_v5(const Guid& namespace_id, std::string_view name);
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
inline constexpr Guid kDnsNamespace{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
// The target's GUID, else the name's version 5 UUID in the DNS namespace.
Guid adapter_guid(const AdapterTarget& target);

}  // namespace vexo::engine::proxy::tun
