#pragma once
// Small decisions of the engine adapter and of the code that builds the
// engine's configuration, kept here so that they come out the same
// wherever they are taken: the routing adapters left by an earlier run,
// the computer's own IPv4 default gateway while the TUN adapter is up, the
// proxies of a delay probe through the running tunnel, the server names to
// pin, and the remote DNS servers written so that the engine reaches them
// through the proxy group. The controller secret of an engine run is the
// engine's (engine/app/api/records/controller_secret.hpp).
//
// All are pure over their arguments except first_numbered_routing_alias()
// (asks the system through platform::InterfaceAliases).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"
#include "platform/interface_aliases.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/route_table.hpp"

namespace vexo::core::records {

// ---- Routing adapters ----

// The alias of this program's routing adapters: the base alone, or the
// base, one space and a decimal number.
inline constexpr std::string_view kRoutingAdapterBase = "VexoWGRouting";
// The numbered aliases looked up: 1 to this.
inline constexpr unsigned kNumberedRoutingAliases = 50;

// True for "VexoWGRouting" and for "VexoWGRouting" followed by one space
// and one or more ASCII digits; the base in any ASCII letter case.
bool is_routing_adapter_alias(std::string_view name);

// "VexoWGRouting 1" to "VexoWGRouting 50", in that order: the first one
// the system knows an interface for, or none. A failed lookup counts as an
// absent alias. The bare base name is the caller's to try first.
std::optional<std::string> first_numbered_routing_alias(platform::InterfaceAliases& aliases);
// The same through the platform's service.
std::optional<std::string> first_numbered_routing_alias();

// The name of the first adapter in list order that is a routing adapter.
std::optional<std::string> first_listed_routing_adapter(std::vector<platform::Adapter> adapters);

// ---- Default gateway ----

// What the route fix-up reports when non_tun_default_gateway() finds none.
inline constexpr std::string_view kNoNonTunGateway = "no non-TUN IPv4 default gateway";

// Among the IPv4 routes of prefix length 0 that carry a next hop (of either
// family; 0.0.0.0 counts) and are not on the TUN adapter's interface (or
// name no interface), the one with the lowest metric (none counts as
// 4294967295); between equal metrics the first in list order.
std::optional<platform::RouteEntry> non_tun_default_gateway(std::vector<platform::RouteEntry> routes,
                                                            std::uint32_t tun_index);

// ---- Delay probe ----

// One entry to probe: its name and an engine YAML text that describes it.
struct ProbeTarget {
  std::string name;
  std::string yaml;
  bool operator==(const ProbeTarget&) const = default;
};

// The first entry of the YAML's "proxies" list, a mapping, with "name" set
// to the target's name (in its place, or added at the end). Fails with
// "target <name>: yaml <the reader's message>" when the text does not read,
// and "target <name>: no proxy in yaml" when "proxies" is missing, not a
// list, empty, or its first entry is no mapping.
std::expected<engine::schema::YamlValue, std::string> probe_proxy_mapping(const ProbeTarget& target);

// The JSON of each target's mapping, in order, for the "proxies" of the
// probe's request body. The first failure stops the walk and is the
// result: WgError Clash with probe_proxy_mapping()'s text, or "target
// <name>: json <message>" when the mapping has no JSON form (a key that is
// not a scalar or is null, two keys of one text, a non-finite number, an
// integer too wide).
std::expected<std::vector<nlohmann::ordered_json>, WgError> delay_probe_proxies(std::span<const ProbeTarget> targets);

// ---- Server names ----

// The "server" of each proxy mapping, in order, when it is a YAML text,
// exactly as written; other mappings and values contribute nothing.
std::vector<std::string> proxy_server_texts(std::span<const engine::schema::YamlValue> proxies);

// The texts that are not a complete IPv4 address (dotted decimal) or IPv6
// address, order kept: host names, the empty text, addresses with a port,
// in brackets or with white space around them stay.
std::vector<std::string> drop_ip_literals(std::vector<std::string> texts);

// A server text as a host name to pin: trimmed of white space, parsed as a
// host by the URL Standard (percent-decoding; internationalised names to
// their ASCII form by UTS #46, which lower-cases them; forbidden code
// points fail; a name ending in a number is an IPv4 address), one trailing
// "." removed, ASCII lower case. None for an IP address, a text that does
// not parse, and an empty name. The same form as normalize_lookup_name.
std::optional<std::string> pin_host_name(std::string_view server);

// ---- DNS entries ----

// The host of one DNS server entry ("tls://dns.example:853#opts"), or none:
// before the first "#", trimmed; after the first "://"; before the first
// "/" or "?"; after the last "@"; inside "[...]" (to the end without "]"),
// else before the only ":" when there is exactly one. An IP address comes
// back in its standard text form, any other name without trailing dots
// and in (Unicode) lower case. None when nothing is left.
std::optional<std::string> dns_entry_host(std::string_view entry);

// The entry written so that the engine reaches the server through `group`:
// the entry before its first "#", trimmed, then "#proxy=" and the group
// (any options of the entry replaced). None when it has no host, or when
// `keep_all` is off and its host is one of `excluded` (compared exactly).
std::optional<std::string> dns_entry_via_proxy(std::string_view entry, std::string_view group,
                                               std::span<const std::string> excluded, bool keep_all);

}  // namespace vexo::core::records
