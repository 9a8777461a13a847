#pragma once
// The "tun" section: the settings of the engine's TUN inbound as written in
// the document. Addresses and routes stay texts here; the conversion into
// the internal configuration parses them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// Whether DNS queries that arrive on the TUN are captured: a flag, or the
// list of addresses whose queries are captured.
struct DnsHijack {
  std::variant<bool, std::vector<std::string>> value = false;
  bool operator==(const DnsHijack&) const = default;
};

inline constexpr std::string_view kDefaultTunDevice = "utun1989";
inline constexpr std::string_view kDefaultTunGateway = "198.18.0.1/24";
inline constexpr std::uint32_t kDefaultTunRouteTable = 2468;

struct TunConfig {
  bool enable = false;
  // "device-id", also "device" and "device-url".
  std::string device_id = std::string(kDefaultTunDevice);
  // IPv4 address of the device with its prefix length.
  std::string gateway = std::string(kDefaultTunGateway);
  std::optional<std::string> gateway_v6;
  std::optional<std::vector<std::string>> routes;
  bool route_all = false;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint32_t> so_mark;
  std::uint32_t route_table = kDefaultTunRouteTable;
  std::optional<DnsHijack> dns_hijack;

  bool operator==(const TunConfig&) const = default;
};

// A flag, else a list of text; anything else fails naming `DnsHijack`.
ReadResult<DnsHijack> read_dns_hijack(const YamlValue& value);

// Reads the "tun" mapping; "enable" is required. Only a mapping is accepted:
// an absent or null "tun" means no TUN settings, which the caller decides
// before calling this.
ReadResult<TunConfig> read_tun_config(const YamlValue& value);

}  // namespace vexo::engine::config
