#pragma once
// Lists of DNS entries as the engine configuration writes them: an address,
// an address with a port, or a URL, optionally followed by "#" and either an
// outbound name or "&"-separated key=value parameters. The routines that
// pick the plain resolvers of a WireGuard outbound, route entries through an
// outbound, keep the entries that go direct, and turn entries into the
// socket addresses of lookups made past the tunnel.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ip_addresses.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// Each entry trimmed of white space and without a leading "udp://", kept
// when it is an IP address or an IP address with a port; every other entry
// is dropped with the warning "DNS entry skipped for the WireGuard tunnel:
// not a plain resolver address" (target "vexo_wg_core::dns_policy").
std::vector<std::string> wireguard_resolver_entries(std::span<const std::string> entries);
// One entry of that list: the kept text, or none after the warning (with
// the field "entry").
std::optional<std::string> wireguard_resolver_entry(std::string_view entry);

// Of the lists in order, the first that holds an entry (an empty list
// counts as absent); empty when none does.
std::span<const std::string> first_non_empty_list(std::span<const std::span<const std::string>> lists);
inline std::span<const std::string> first_non_empty_list(std::initializer_list<std::span<const std::string>> lists) {
  return first_non_empty_list(std::span(lists.begin(), lists.size()));
}

// Each entry trimmed and without a leading "udp://" as a socket address (an
// address alone takes port 53), in order, each only once; an entry holding
// "://" or "#", and one that reads as neither, is skipped.
std::vector<SocketAddress> dns_entries_to_socket_addresses(std::span<const std::string> entries);

// The entry unchanged when it holds "#", else followed by "#proxy=" and the
// outbound name.
std::string append_proxy_param(std::string_view entry, std::string_view outbound);

// The plain resolvers of the first candidate list that has any
// (wireguard_resolver_entries, which logs what it drops); later lists are
// not looked at. Empty when no list has one.
std::vector<std::string> first_plain_resolver_list(std::span<const std::span<const std::string>> candidates);
inline std::vector<std::string> first_plain_resolver_list(
    std::initializer_list<std::span<const std::string>> candidates) {
  return first_plain_resolver_list(std::span(candidates.begin(), candidates.size()));
}

// Each entry through the outbound (append_proxy_param), as a text value of
// the engine configuration.
std::vector<engine::schema::YamlValue> route_dns_entries_through(std::span<const std::string> entries,
                                                                 std::string_view outbound);

// True for an entry that goes out without a proxy: one without "#", or one
// whose "#" part is only key=value parameters none of which is "proxy=".
// A piece without "=" names an outbound, so an entry ending in "#" is not
// direct.
bool is_direct_dns_entry(std::string_view entry);

}  // namespace vexo::core::records
