/*
 * Answers small questions about records that callers pass in, and returns new values without
 * keeping state. The port test works in layers: local_ports_cover settles the whole text,
 * port_list_covers asks for any matching piece, and piece_covers reads a single piece. The network
 * category is likewise decided in two steps, first dropping entries that do not count and then
 * combining the rest.
 */
#include "core/records/lan_firewall.hpp"

#include <algorithm>

#include "base/encoding/text.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::core::records {
namespace {

bool piece_covers(std::string_view piece, std::uint16_t port) {
  piece = encoding::trim_white_space(piece);
  if (piece == "*") return true;
  // The split is at the first dash, so "7000-8000-9000" leaves "8000-9000" as the upper side,
  // which is no port, and the piece covers nothing.
  auto dash = piece.find('-');
  // A piece that does not read gives an empty optional, which equals no port, not even 0.
  if (dash == std::string_view::npos) return parse_port(piece) == port;
  auto low = parse_port(encoding::trim_white_space(piece.substr(0, dash)));
  auto high = parse_port(encoding::trim_white_space(piece.substr(dash + 1)));
  // Both sides are tested before they are dereferenced. A reversed range such as "8000-7000" needs
  // no check of its own, as no port meets both bounds.
  return low && high && *low <= port && port <= *high;
}

}  // namespace

TrustedNetworkListing trusted_network_listing(Stored network) {
  return {std::move(network.id), std::move(network.router), network.wifi, true};
}

std::vector<TrustedNetworkListing> trusted_network_listings(TrustFile file) {
  std::vector<TrustedNetworkListing> out;
  out.reserve(file.networks.size());
  // The strings are moved out of `file`, which is this function's own parameter; a caller that
  // passes an lvalue keeps its networks.
  for (auto& network : file.networks) out.push_back(trusted_network_listing(std::move(network)));
  return out;
}

bool port_list_covers(std::span<const std::string_view> pieces, std::uint16_t port) {
  return std::ranges::any_of(pieces, [&](std::string_view piece) { return piece_covers(piece, port); });
}

bool local_ports_cover(std::string_view local_ports, std::uint16_t port) {
  local_ports = encoding::trim_white_space(local_ports);
  // Must come before the split: an empty whole text covers every port, whereas an empty piece
  // covers none.
  if (local_ports.empty() || local_ports == "*") return true;
  // An empty piece covers no port, so leaving it out changes nothing.
  return port_list_covers(split_trimmed(local_ports, U','), port);
}

std::vector<NetworkCategoryEntry> known_profile_entries(std::span<const NetworkCategoryEntry> entries,
                                                        std::optional<std::uint64_t> excluded) {
  std::vector<NetworkCategoryEntry> out;
  for (const auto& e : entries) {
    // Every entry of the excluded interface is dropped, not just the first; without an exclusion
    // the test is skipped.
    if (excluded && e.interface_luid == *excluded) continue;
    if (e.profile == NetworkProfile::Unknown) continue;
    out.push_back(e);
  }
  return out;
}

NetworkProfile combined_network_profile(std::span<const NetworkCategoryEntry> entries,
                                        std::optional<std::uint64_t> excluded) {
  auto counted = known_profile_entries(entries, excluded);
  // Without this return an empty list would reach the last line, where any_of is false, and come
  // out as Private.
  if (counted.empty()) return NetworkProfile::Unknown;
  bool any_public = std::ranges::any_of(counted, [](const auto& e) { return e.profile == NetworkProfile::Public; });
  return any_public ? NetworkProfile::Public : NetworkProfile::Private;
}

std::vector<std::string> sids_not_yet_exempt(std::span<const std::string> wanted,
                                             std::span<const std::string> current) {
  std::vector<std::string> out;
  for (const auto& sid : wanted) {
    // Only `current` is searched, so a SID listed twice in `wanted` and not held is returned
    // twice.
    bool held = std::ranges::any_of(current, [&](const std::string& c) { return encoding::ascii_iequals(c, sid); });
    if (!held) out.push_back(sid);
  }
  return out;
}

std::vector<HostLookup> hosts_with_addresses(std::vector<HostLookup> lookups) {
  std::erase_if(lookups, [](const HostLookup& h) { return h.addresses.empty(); });
  return lookups;
}

bool resolved_hosts_batch_writes(std::span<const HostLookup> hosts_to_write, std::size_t hosts_to_remove) {
  return !hosts_to_write.empty() || hosts_to_remove > 0;
}

}  // namespace vexo::core::records
