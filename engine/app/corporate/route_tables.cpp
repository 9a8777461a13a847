/*
 * Flattens the connection list into prefix tables, suffix maps and a host set, then answers from
 * them which connection an address or a name belongs to. Addresses and stored networks are both
 * cut to masked 16-byte keys, so a prefix match is a series of exact map lookups, and names are
 * matched by dropping leading labels. Where two connections claim the same key the one listed
 * earlier keeps it, so the order of the input span matters.
 */
#include "engine/app/corporate/route_tables.hpp"

#include "engine/app/outbound/domain_name.hpp"

namespace vexo::engine::corporate {

namespace route_tables_detail {

// The address's bytes in network order (IPv4 in the first four), with its
// family; an IPv4-mapped IPv6 address counts as IPv4.
struct AddressBytes {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};
};

AddressBytes address_bytes(const session::IpAddr& address) {
  AddressBytes out;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.octets.begin());
    return out;
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    std::copy(b.begin(), b.end(), out.octets.begin());
    return out;
  }
  out.v6 = true;
  out.octets = v6.to_bytes();
  return out;
}

std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> octets, std::uint8_t prefix) {
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const int bits = static_cast<int>(prefix) - static_cast<int>(i) * 8;
    if (bits >= 8) continue;
    octets[i] = bits <= 0 ? 0 : static_cast<std::uint8_t>(octets[i] & (0xFF << (8 - bits)));
  }
  return octets;
}

session::IpNetwork any_network(bool v6) {
  session::IpNetwork n;
  n.v6 = v6;
  return n;
}

}  // namespace route_tables_detail

using route_tables_detail::address_bytes;
using route_tables_detail::masked;

void PrefixTable::insert(const session::IpNetwork& network, const std::string& name) {
  if (network.v6 != v6_) return;
  const std::uint8_t limit = v6_ ? 128 : 32;
  const std::uint8_t prefix = std::min(network.prefix, limit);
  entries_.try_emplace(Key{prefix, masked(network.octets, prefix)}, name);
}

std::optional<std::string> PrefixTable::match(const session::IpAddr& address) const {
  const auto bytes = address_bytes(address);
  if (bytes.v6 != v6_ || entries_.empty()) return std::nullopt;
  // Longest first; one probe per length present.
  std::optional<std::uint8_t> last_length;
  for (const auto& [key, name] : entries_) {
    if (last_length == key.first) continue;
    last_length = key.first;
    if (auto it = entries_.find(Key{key.first, masked(bytes.octets, key.first)}); it != entries_.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

CorporateTables build_corporate_tables(std::span<const TableInput> connections) {
  CorporateTables t;
  for (const auto& c : connections) {
    if (c.gateway_host) {
      if (auto host = outbound::clean_domain_name(*c.gateway_host); host && !host->empty()) {
        t.gateway_hosts.insert(*host);
      }
    }
  }
  for (const auto& c : connections) {
    if (c.outbound) t.outbounds.emplace(c.name, c.outbound);
    if (!c.route_set) continue;
    const auto& rs = *c.route_set;
    for (const auto& n : rs.include) (n.v6 ? t.v6_include : t.v4_include).insert(n, c.name);
    for (const auto& n : rs.exclude) (n.v6 ? t.v6_exclude : t.v4_exclude).insert(n, c.name);
    for (const auto& d : rs.domains) {
      if (auto name = outbound::clean_domain_name(d); name && !name->empty()) t.domains.try_emplace(*name, c.name);
    }
    if (rs.extra_domain) {
      if (auto name = outbound::clean_domain_name(*rs.extra_domain); name && !name->empty()) {
        t.claimed_domains.try_emplace(*name, c.name);
      }
    }
    if (!rs.name_servers.empty()) t.name_servers.emplace(c.name, rs.name_servers);
    // The zero-length prefix is probed last, so a longer include of another connection still wins.
    // Of several all-traffic connections the first listed becomes the default.
    if (rs.all_traffic) {
      t.v4_include.insert(route_tables_detail::any_network(false), c.name);
      t.v6_include.insert(route_tables_detail::any_network(true), c.name);
      if (!t.default_connection) t.default_connection = c.name;
    }
  }
  t.has_includes = !t.v4_include.empty() || !t.v6_include.empty();
  t.active = t.default_connection.has_value() || t.has_includes;
  return t;
}

std::optional<std::string> match_corporate_address(const CorporateTables& tables, const session::IpAddr& address) {
  const bool v6 = address_bytes(address).v6;
  if ((v6 ? tables.v6_exclude : tables.v4_exclude).match(address)) return std::nullopt;
  return (v6 ? tables.v6_include : tables.v4_include).match(address);
}

namespace route_tables_detail {

// Tries a.example.test, then example.test, then test, so the longest stored suffix wins and
// notexample.test does not match example.test. The result points into the map and must not outlive
// it.
template <typename Map>
const std::string* walk_suffixes(const Map& map, std::string_view name) {
  for (;;) {
    if (auto it = map.find(name); it != map.end()) return &it->second;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    name.remove_prefix(dot + 1);
  }
}

bool under_gateway(const std::set<std::string, std::less<>>& hosts, std::string_view name) {
  for (;;) {
    if (hosts.contains(name)) return true;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace route_tables_detail

NameMatch match_corporate_name(const CorporateTables& tables, std::string_view cleaned_name) {
  using route_tables_detail::walk_suffixes;
  if (auto hit = walk_suffixes(tables.domains, cleaned_name)) return {NameMatch::Kind::Connection, *hit};
  // Has to stay ahead of the lookups below: with gateway vpn.example.test and example.test
  // claimed, the gateway's own name would otherwise be given a connection.
  if (route_tables_detail::under_gateway(tables.gateway_hosts, cleaned_name)) return {};
  if (auto hit = walk_suffixes(tables.claimed_domains, cleaned_name)) return {NameMatch::Kind::Connection, *hit};
  if (tables.default_connection) return {NameMatch::Kind::Connection, *tables.default_connection};
  if (!tables.has_includes) return {};
  return {NameMatch::Kind::Resolve, {}};
}

bool session_may_be_corporate(const session::Session& session) {
  if (session.inbound_type == session::Type::Tun) return true;
  const auto bytes = address_bytes(session.source.ip);
  if (!bytes.v6) return bytes.octets[0] == 127;
  return session.source.ip.to_v6().is_loopback();
}

}  // namespace vexo::engine::corporate
