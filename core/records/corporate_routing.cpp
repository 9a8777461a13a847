/*
 * Turns addresses, prefixes and domain texts into the lists a corporate connection routes and
 * resolves by. Zones and suffixes pass through one gate: a text joins the output only if the
 * caller's seen set did not hold it yet, so list order decides which of two equal texts survives.
 * A set already filled by reverse_lookup_zones makes dns_suffix_list leave those same zones out.
 * Name servers and gateway addresses are compared as bytes through a local hash set instead.
 */
#include "core/records/corporate_routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/encoding/text.hpp"

namespace vexo::core::records {
namespace {

// Only the bytes that belong to the family are hashed, 4 for IPv4 and 16 for IPv6. Hash collisions
// are harmless, since the set still compares whole addresses.
struct IpBytesHash {
  std::size_t operator()(const IpBytes& ip) const {
    std::string_view bytes(reinterpret_cast<const char*>(ip.bytes.data()), ip.v6 ? 16 : 4);
    return std::hash<std::string_view>{}(bytes) ^ (ip.v6 ? 0x9e3779b9u : 0u);
  }
};
using SeenAddresses = std::unordered_set<IpBytes, IpBytesHash>;

// White space, then every "." at both ends.
std::string_view trimmed_domain(std::string_view text) {
  text = encoding::trim_white_space(text);
  auto first = text.find_first_not_of('.');
  // A text of dots alone must leave here: substr with npos as its start would throw. Past this
  // point find_last_not_of is sure to find something.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of('.');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::uint8_t most_specific_local_prefix(Ipv4Bytes address, std::span<const AdapterPrefix> entries, std::uint8_t start) {
  std::uint8_t best = start;
  for (const auto& entry : entries) {
    // The range is checked on the 32-bit value before the cast below, which would otherwise turn a
    // length of 280 into 24.
    if (entry.address.v6 || entry.prefix < 1 || entry.prefix > 31) continue;
    const auto prefix = static_cast<std::uint8_t>(entry.prefix);
    if (!ipv4_network_holds({entry.address.v4(), prefix}, address)) continue;
    best = std::max(best, prefix);
  }
  return best;
}

std::optional<std::string> normalize_profile_domain(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    auto text = trimmed_domain(rest.front());
    // Advancing before the test lets a blank text be skipped and makes the next call start after
    // the one returned. `text` views the string itself, so moving the span leaves it valid.
    rest = rest.subspan(1);
    if (!text.empty()) return encoding::ascii_lower(text);
  }
  return std::nullopt;
}

std::optional<std::string> normalize_corporate_domain(std::string_view text) {
  auto trimmed = trimmed_domain(text);
  if (trimmed.empty()) return std::nullopt;
  return encoding::unicode_lower(trimmed);
}

std::string ipv4_reverse_name(std::span<const std::uint8_t> bytes, std::optional<unsigned> front) {
  std::string out;
  if (front) out = fmt::format("{}.", *front);
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += fmt::format("{}.", *it);
  out += "in-addr.arpa";
  return out;
}

bool keep_first_occurrence(std::string_view text, SeenTexts& seen) { return seen.emplace(text).second; }

std::vector<std::string> reverse_lookup_zones(std::span<const Ipv4Network> networks, SeenTexts& seen) {
  std::vector<std::string> out;
  auto add = [&](std::string zone) {
    // The set stores its own copy of the text, so the zone can be moved into the list afterwards.
    if (keep_first_occurrence(zone, seen)) out.push_back(std::move(zone));
  };
  for (const auto& network : networks) {
    // The clamp keeps k at 4 or less, so first(k) stays within the four address bytes.
    const unsigned p = std::min<unsigned>(network.prefix, 32);
    if (p < 8) continue;
    const Ipv4Bytes n = network_address(network);
    const unsigned k = p / 8;
    const unsigned r = p % 8;
    if (r == 0) {
      add(ipv4_reverse_name(std::span(n).first(k)));
    } else if (p > 24) {
      add(ipv4_reverse_name(std::span(n).first(3)));
    } else {
      // The partial byte runs over every value its free bits give.
      const unsigned low = n[k];
      const unsigned high = low | (255u >> r);
      // The counter is wider than a byte because high can be 255, which a std::uint8_t could never
      // pass to end the loop.
      for (unsigned v = low; v <= high; ++v) add(ipv4_reverse_name(std::span(n).first(k), v));
    }
  }
  return out;
}

std::vector<std::string> dns_suffix_list(const TunnelParameters& params, std::span<const std::string> profile_domains,
                                         std::span<const std::string> zones, SeenTexts& seen) {
  std::vector<std::string> out;
  auto add_domain = [&](std::string_view domain) {
    auto normal = normalize_corporate_domain(domain);
    if (normal && keep_first_occurrence(*normal, seen)) out.push_back(std::move(*normal));
  };
  if (params.default_domain) add_domain(*params.default_domain);
  for (const auto& d : params.split_dns) add_domain(d);
  for (const auto& d : profile_domains) add_domain(d);
  for (const auto& zone : zones) {
    if (keep_first_occurrence(zone, seen)) out.push_back(zone);
  }
  return out;
}

std::vector<IpBytes> ipv4_name_servers(std::span<const IpBytes> servers) {
  std::vector<IpBytes> out;
  SeenAddresses seen;
  for (const auto& server : servers) {
    IpBytes ip = canonical_address(server);
    // IPv6 is tested after the canonical form is taken, so an IPv4-mapped server counts as IPv4.
    if (ip.v6 || !seen.insert(ip).second) continue;
    out.push_back(ip);
  }
  return out;
}

void gateway_host_routes(std::vector<IpNetwork>& routes, std::span<const IpBytes> gateway_addresses) {
  for (const auto& address : gateway_addresses) routes.push_back(host_network(canonical_address(address)));
}

GatewayAddressChanges gateway_address_changes(std::vector<IpBytes>& registered, std::vector<IpBytes> next) {
  GatewayAddressChanges changes;
  // Both sets are built up front, while `next` still holds its addresses; it is moved from at the
  // end.
  const SeenAddresses old_set(registered.begin(), registered.end());
  const SeenAddresses new_set(next.begin(), next.end());
  for (const auto& ip : registered) {
    if (!new_set.contains(ip)) changes.withdrawals.push_back(ip);
  }
  for (const auto& ip : next) {
    if (!old_set.contains(ip)) changes.registrations.push_back(ip);
  }
  registered = std::move(next);
  return changes;
}

}  // namespace vexo::core::records
