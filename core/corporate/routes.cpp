#include "core/corporate/routes.hpp"

#include <algorithm>
#include <limits>

#include "base/encoding/text.hpp"
#include "core/records/corporate_routing.hpp"
#include "core/records/url_host.hpp"
#include "engine/proxy/group/load_balance_group.hpp"

namespace vexo::core::corporate {
namespace {

using engine::session::IpAddr;
using engine::session::IpNetwork;

// The network with every bit after its prefix cleared.
IpNetwork routes_network_of(IpNetwork network) {
  const unsigned width = network.v6 ? 128 : 32;
  const unsigned prefix = std::min<unsigned>(network.prefix, width);
  network.prefix = static_cast<std::uint8_t>(prefix);
  for (unsigned bit = prefix; bit < width; ++bit) {
    network.octets[bit / 8] = static_cast<std::uint8_t>(network.octets[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  if (!network.v6) std::fill(network.octets.begin() + 4, network.octets.end(), 0);
  return network;
}

IpNetwork routes_host_network(const IpAddr& address) {
  IpNetwork out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.octets.begin());
    out.prefix = 32;
  } else {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return routes_host_network(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    out.v6 = true;
    out.octets = v6.to_bytes();
    out.prefix = 128;
  }
  return out;
}

IpNetwork routes_from_record(const records::IpNetwork& network) {
  IpNetwork out;
  out.v6 = network.address.v6;
  out.octets = network.address.bytes;
  out.prefix = network.prefix;
  return routes_network_of(out);
}

template <typename T>
void routes_push_unique(std::vector<T>& list, T value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

std::vector<std::string> routes_unique_texts(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) routes_push_unique(out, text);
  return out;
}

}  // namespace

std::vector<IpNetwork> default_corporate_networks() {
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t prefix) {
    IpNetwork n;
    n.octets[0] = a;
    n.octets[1] = b;
    n.prefix = prefix;
    return n;
  };
  return {v4(10, 0, 8), v4(172, 16, 12), v4(192, 168, 16)};
}

std::vector<IpNetwork> user_networks_of(const bridge::CorpProfile& profile) {
  std::vector<IpNetwork> out;
  for (const auto& text : profile.user_nets) {
    const auto trimmed = encoding::trim_white_space(text);
    if (auto network = records::parse_ip_network(trimmed)) {
      routes_push_unique(out, routes_from_record(*network));
    } else if (auto address = records::parse_ip_address(trimmed)) {
      routes_push_unique(out, routes_from_record(records::host_network(*address)));
    }
  }
  return out;
}

std::optional<std::string> gateway_registrable_domain(std::string_view server_url) {
  std::string url(encoding::trim_white_space(server_url));
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const auto host = records::url_host(url);
  if (!host || host->kind != records::UrlHostKind::Domain) return std::nullopt;
  std::string domain = engine::proxy::group::registrable_domain(host->name);
  if (domain.empty()) return std::nullopt;
  return domain;
}

std::vector<std::string> reverse_zones(const records::Ipv4Network& network) {
  records::SeenTexts seen;
  const records::Ipv4Network one[] = {network};
  return records::reverse_lookup_zones(one, seen);
}

CorpRouteSet build_route_set(const bridge::CorpProfile& profile, const ZaviraConfig& info,
                             std::span<const records::Ipv4Network> local_networks,
                             std::span<const IpAddr> gateway_addresses) {
  CorpRouteSet set;
  // Include list: what the gateway pushed; nothing when it sent a list that
  // held nothing usable; everything when the user chose so; else the private
  // ranges.
  std::vector<IpNetwork> include;
  if (!info.split_include.empty()) {
    include = info.split_include;
  } else if (!info.split_include_sent) {
    if (profile.all_traffic == bridge::CorpAllTraffic::Everything) {
      set.all_traffic = true;
    } else {
      include = default_corporate_networks();
    }
  }
  for (auto& network : user_networks_of(profile)) include.push_back(network);
  for (const auto& network : include) routes_push_unique(set.include, routes_network_of(network));

  for (const auto& network : info.split_exclude) routes_push_unique(set.exclude, routes_network_of(network));
  if (profile.allow_local_lan) {
    for (const auto& local : local_networks) {
      IpNetwork n;
      std::copy(local.address.begin(), local.address.end(), n.octets.begin());
      n.prefix = local.prefix;
      routes_push_unique(set.exclude, routes_network_of(n));
    }
  }
  // The carrier of the tunnel never enters a tunnel.
  for (const auto& address : gateway_addresses) routes_push_unique(set.exclude, routes_host_network(address));

  // Domains, then the reverse zones of the IPv4 include networks, so that
  // reverse lookups of corporate addresses go to the corporate servers.
  records::TunnelParameters params;
  params.default_domain = info.default_domain;
  params.split_dns = info.split_dns;
  std::vector<records::Ipv4Network> v4_include;
  for (const auto& network : set.include) {
    if (!network.v6)
      v4_include.push_back(
          {{network.octets[0], network.octets[1], network.octets[2], network.octets[3]}, network.prefix});
  }
  records::SeenTexts zone_seen;
  const auto zones = records::reverse_lookup_zones(v4_include, zone_seen);
  records::SeenTexts seen;
  set.domains = records::dns_suffix_list(params, profile.user_domains, zones, seen);

  if (profile.claim_gateway_domain) {
    if (auto domain = gateway_registrable_domain(profile.server_url)) {
      const auto first = domain->find_first_not_of('.');
      const auto last = domain->find_last_not_of('.');
      std::string trimmed = first == std::string::npos ? std::string() : domain->substr(first, last - first + 1);
      if (!trimmed.empty() && std::ranges::find(set.domains, trimmed) == set.domains.end()) {
        set.extra_domain = std::move(trimmed);
      }
    }
  }
  set.name_servers = info.dns;
  return set;
}

CorpConnectedInfo build_connected_info(const bridge::CorpProfile& profile, const ZaviraConfig& info,
                                       const CorpRouteSet& route_set,
                                       std::span<const records::Ipv4Network> local_networks,
                                       std::uint64_t connected_since, std::optional<std::uint64_t> session_deadline) {
  CorpConnectedInfo out;
  out.address = info.address.to_string();
  for (const auto& network : info.split_include) routes_push_unique(out.gateway_networks, network.to_string());
  for (const auto& network : user_networks_of(profile)) routes_push_unique(out.user_networks, network.to_string());
  if (info.default_domain) routes_push_unique(out.gateway_domains, *info.default_domain);
  for (const auto& domain : info.split_dns) routes_push_unique(out.gateway_domains, domain);
  out.user_domains = routes_unique_texts(profile.user_domains);
  out.claimed_domain = route_set.extra_domain;
  for (const auto& server : route_set.name_servers) out.name_servers.push_back(server.to_string());
  if (profile.allow_local_lan) {
    for (const auto& local : local_networks) {
      out.local_networks.push_back(records::ip_address_text(records::IpBytes::v4_of(local.address)) + "/" +
                                   std::to_string(local.prefix));
    }
  }
  out.no_split_include = !info.split_include_sent;
  out.all_traffic = route_set.all_traffic;
  out.ipv6 = info.ipv6_offered || std::ranges::any_of(info.dns, [](const IpAddr& a) { return a.is_v6(); });
  out.connected_since = connected_since;
  out.session_deadline = session_deadline;
  return out;
}

}  // namespace vexo::core::corporate
