#include "core/records/corporate_routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/encoding/text.hpp"

namespace vexo::core::records {
namespace {

struct IpBytesHash {
  std::size_t operator()(const IpBytes& ip) const {
    std::string_view bytes(reinterpret_cast<const char*>(ip.bytes.data()), ip.v6 ? 16 : 4);
    return std::hash<std::string_view>{}(bytes) ^ (ip.v6 ? 0x9e3779b9u : 0u);
  }
};
using SeenAddresses = std::unordered_set<IpBytes, IpBytesHash>;

std::uint32_t to_u32(Ipv4Bytes b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t prefix_mask(unsigned prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// White space, then every "." at both ends.
std::string_view trimmed_domain(std::string_view text) {
  text = encoding::trim_white_space(text);
  auto first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of('.');
  return text.substr(first, last - first + 1);
}

}  // namespace

Ipv4Bytes network_address(const Ipv4Network& network) {
  std::uint32_t n = to_u32(network.address) & prefix_mask(std::min<unsigned>(network.prefix, 32));
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::uint8_t most_specific_local_prefix(Ipv4Bytes address, std::span<const AdapterPrefix> entries,
                                        std::uint8_t start) {
  const std::uint32_t a = to_u32(address);
  std::uint8_t best = start;
  for (const auto& entry : entries) {
    if (entry.address.v6 || entry.prefix < 1 || entry.prefix > 31) continue;
    std::uint32_t mask = prefix_mask(entry.prefix);
    if ((a & mask) != (to_u32(entry.address.v4()) & mask)) continue;
    best = std::max(best, static_cast<std::uint8_t>(entry.prefix));
  }
  return best;
}

std::optional<std::string> normalize_profile_domain(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    auto text = trimmed_domain(rest.front());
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
    if (keep_first_occurrence(zone, seen)) out.push_back(std::move(zone));
  };
  for (const auto& network : networks) {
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
    if (ip.v6 || !seen.insert(ip).second) continue;
    out.push_back(ip);
  }
  return out;
}

void gateway_host_routes(std::vector<IpNetwork>& routes, std::span<const IpBytes> gateway_addresses) {
  for (const auto& address : gateway_addresses) {
    IpBytes ip = canonical_address(address);
    routes.push_back({ip, static_cast<std::uint8_t>(ip.v6 ? 128 : 32)});
  }
}

GatewayAddressChanges gateway_address_changes(std::vector<IpBytes>& registered, std::vector<IpBytes> next) {
  GatewayAddressChanges changes;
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
