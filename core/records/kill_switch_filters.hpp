#pragma once
// The kill switch's description of each packet filter it may install
// (KillSwitchFilterSpec), the table of the filters it has installed, the
// category of a connected network, and the small routines the kill switch
// applies to its spec lists and its table: the weight check of the first
// phase, the TUN specs of the second phase, the LAN proxy's inbound permits
// and the name tests that find installed LAN filters before they are
// replaced. Installing filters is the kill switch's own business; nothing
// here talks to the system.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// NetworkProfile, the category of a connected network as the system's
// network list reports it (generated from core/bridge/api_records.txt: the
// bridge carries it).
#include "core/records/kill_switch_filters.generated.hpp"

namespace vexo::core::records {

// ---- Match conditions ----

// The IP protocol number (6 TCP, 17 UDP).
struct IpProtocolCondition {
  std::uint8_t protocol = 0;
  bool operator==(const IpProtocolCondition&) const = default;
};

// The connection's local port.
struct LocalPortCondition {
  std::uint16_t port = 0;
  bool operator==(const LocalPortCondition&) const = default;
};

// The remote IPv4 network: address (network byte order) and prefix length.
struct RemoteIpv4NetworkCondition {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const RemoteIpv4NetworkCondition&) const = default;
};

// The interface the traffic passes (Windows LUID; the index on Linux).
struct LocalInterfaceCondition {
  std::uint64_t luid = 0;
  bool operator==(const LocalInterfaceCondition&) const = default;
};

// The remote IPv6 network: the 16 address bytes and prefix length.
struct RemoteIpv6NetworkCondition {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const RemoteIpv6NetworkCondition&) const = default;
};

// The local IPv4 network: address (network byte order) and prefix length.
struct LocalIpv4NetworkCondition {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const LocalIpv4NetworkCondition&) const = default;
};

// The local IPv6 network: the 16 address bytes and prefix length.
struct LocalIpv6NetworkCondition {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const LocalIpv6NetworkCondition&) const = default;
};

// The connection's remote port.
struct RemotePortCondition {
  std::uint16_t port = 0;
  bool operator==(const RemotePortCondition&) const = default;
};

// Traffic of the program that installs the filter.
struct OwnApplicationCondition {
  bool operator==(const OwnApplicationCondition&) const = default;
};

using FilterCondition = std::variant<IpProtocolCondition, LocalPortCondition, RemoteIpv4NetworkCondition,
                                     LocalInterfaceCondition, RemoteIpv6NetworkCondition, LocalIpv4NetworkCondition,
                                     LocalIpv6NetworkCondition, RemotePortCondition, OwnApplicationCondition>;

// ---- Specs ----

// Where a filter applies; the values are those of the specs
// "block-all-out-v4", "block-all-out-v6", "block-all-in-v4", "block-all-in-v6".
enum class FilterLayer : std::uint8_t { OutboundV4 = 0, OutboundV6 = 1, InboundV4 = 2, InboundV6 = 3 };

// One filter before it is installed.
struct KillSwitchFilterSpec {
  std::vector<FilterCondition> conditions;  // all must hold
  std::string name;                         // also its key in InstalledFilters
  std::uint64_t weight = 0;                 // the heavier filter takes precedence
  bool is_block = false;                    // false: a permit
  FilterLayer layer = FilterLayer::OutboundV4;
  bool operator==(const KillSwitchFilterSpec&) const = default;
};

// The installed filters: each spec's name to the id of the filter installed
// for it.
using InstalledFilters = std::map<std::string, std::uint64_t, std::less<>>;

// "public", "private", "domain", "unknown".
std::string_view name(NetworkProfile v);

// ---- Weights ----

// The largest of `start` and the weights of the block specs.
std::uint64_t max_block_weight(std::span<const KillSwitchFilterSpec> specs, std::uint64_t start);
// The smallest of `start` and the weights of the permit specs.
std::uint64_t min_permit_weight(std::span<const KillSwitchFilterSpec> specs, std::uint64_t start);

// The check of the first phase: every permit outweighs every block. The
// heaviest block weighs 0 when there is no block, the lightest permit
// 2^64-1 when there is no permit; a block and a permit of equal weight fail.
bool permits_outweigh_blocks(std::span<const KillSwitchFilterSpec> specs);

// ---- Second phase ----

// The specs whose name begins with "tun-", in their order.
std::vector<KillSwitchFilterSpec> select_tun_specs(std::vector<KillSwitchFilterSpec> specs);

// The specs whose name is not yet in `installed`, in their order.
std::vector<KillSwitchFilterSpec> specs_not_installed(std::vector<KillSwitchFilterSpec> specs,
                                                      const InstalledFilters& installed);

// ---- LAN permits ----

struct LanNetworkEntry {
  std::string name;
  std::array<std::uint8_t, 4> network{};
  std::uint8_t prefix_length = 0;
  bool operator==(const LanNetworkEntry&) const = default;
};

// The networks the LAN proxy admits, in order: "proxy-lan-in-10"
// 10.0.0.0/8, "proxy-lan-in-172" 172.16.0.0/12, "proxy-lan-in-192"
// 192.168.0.0/16, "proxy-lan-in-169" 169.254.0.0/16.
std::span<const LanNetworkEntry> lan_proxy_networks();

// One inbound IPv4 permit of weight 128 per entry, in entry order: TCP to
// the local `port` from the entry's network.
std::vector<KillSwitchFilterSpec> lan_in_permit_specs(std::span<const LanNetworkEntry> entries, std::uint16_t port);

// The LAN proxy's permits: names beginning with "proxy-lan-in-".
bool is_lan_in_permit_name(std::string_view name);
// The network-profile watcher's permits: names beginning with "lan-". The
// proxy's "proxy-lan-in-" names do not match, so neither update touches the
// other's filters.
bool is_lan_permit_name(std::string_view name);

// Copies of the installed names that pass `test`, in table order: an update
// collects them first, then removes those filters and forgets them.
std::vector<std::string> installed_names_passing(const InstalledFilters& installed,
                                                 const std::function<bool(std::string_view)>& test);

}  // namespace vexo::core::records
