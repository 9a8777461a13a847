/*
 * Chooses the default network adapter, filters address and server lists, removes repeated lookup
 * names and reduces the probe verdicts of the stub check to one. Adapter records are first turned
 * into snapshots, and the choice works on snapshots alone. Lists are taken by value, filtered and
 * handed back in their original order. Nothing is remembered between calls, so they may come in
 * any order.
 */
#include "core/records/adapter_selection.hpp"

#include <algorithm>
#include <set>

#include "core/records/url_host.hpp"

namespace vexo::core::records {
namespace {

bool known_if_type(std::uint32_t type) {
  switch (type) {
    case 1:    // other
    case 6:    // Ethernet
    case 23:   // PPP
    case 71:   // IEEE 802.11 wireless
    case 131:  // tunnel
      return true;
    default:
      return false;
  }
}

constexpr Ipv4Network kLocalIpv4[] = {
    {{0, 0, 0, 0}, 8},      {{127, 0, 0, 0}, 8},   {{10, 0, 0, 0}, 8},     {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16}, {{100, 64, 0, 0}, 10}, {{169, 254, 0, 0}, 16},
};

bool is_local_ipv4(const Ipv4Bytes& a) {
  return std::ranges::any_of(kLocalIpv4, [&](const Ipv4Network& n) { return ipv4_network_holds(n, a); });
}

// 198.18.0.0/15, the benchmarking range that fake-IP resolvers hand out.
bool in_benchmark_range(const Ipv4Bytes& a) { return ipv4_network_holds({{198, 18, 0, 0}, 15}, a); }

bool has_gateway(const AdapterSnapshot& a, IpFamily family) {
  return family == IpFamily::V4 ? a.has_ipv4_gateway : a.has_ipv6_gateway;
}

std::uint32_t metric_of(const AdapterSnapshot& a, IpFamily family) {
  return family == IpFamily::V4 ? a.ipv4_metric : a.ipv6_metric;
}

SocketAddress v4_server(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {IpBytes::v4_of({a, b, c, d}), 53};
}

}  // namespace

AdapterSnapshot adapter_snapshot(const AdapterRecord& record) {
  AdapterSnapshot out;
  out.friendly_name = record.friendly_name;
  out.dns_servers = record.dns_servers;
  out.ipv4_metric = record.ipv4_metric;
  out.ipv6_metric = record.ipv6_metric;
  // Types outside the known five all become 0, so 24 and 243 cannot be told apart afterwards.
  out.if_type = known_if_type(record.if_type) ? record.if_type : 0;
  out.is_up = record.oper_status == kOperStatusUp;
  out.has_ipv4_gateway = std::ranges::any_of(record.gateways, [](const IpBytes& g) { return !g.v6; });
  out.has_ipv6_gateway = std::ranges::any_of(record.gateways, [](const IpBytes& g) { return g.v6; });
  return out;
}

bool is_usable_adapter(const AdapterSnapshot& adapter) {
  return adapter.is_up && !adapter.friendly_name.starts_with("VexoWGRouting");
}

// The first choice is taken as given: neither its state nor its gateway is checked here, and its
// metric has to be the one of the same family.
AdapterChoice lowest_metric_adapter(AdapterChoice first, std::span<const AdapterSnapshot> rest, IpFamily family) {
  for (const auto& a : rest) {
    if (!is_usable_adapter(a) || !has_gateway(a, family)) continue;
    // The metric is replaced together with the adapter, so the next comparison is against the
    // lowest so far: 25, 24, 24 ends with the second.
    if (metric_of(a, family) < first.metric) first = {a, metric_of(a, family)};
  }
  return first;
}

std::optional<AdapterSnapshot> default_adapter(std::span<const AdapterSnapshot> adapters) {
  // IPv6 gets its turn only when no usable adapter has an IPv4 gateway, so an IPv4 metric of 500
  // still beats an IPv6 metric of 1.
  for (IpFamily family : {IpFamily::V4, IpFamily::V6}) {
    auto first = std::ranges::find_if(
        adapters, [&](const AdapterSnapshot& a) { return is_usable_adapter(a) && has_gateway(a, family); });
    if (first == adapters.end()) continue;
    // The search has already refused everything before the first match, so only the adapters after
    // it compete. When it is the last one, the span is empty and it is returned itself.
    return lowest_metric_adapter({*first, metric_of(*first, family)}, std::span(first + 1, adapters.end()), family)
        .adapter;
  }
  return std::nullopt;
}

bool is_local_address(const IpBytes& ip) {
  // Plain IPv4 and IPv4-mapped addresses are settled here, so the byte tests below see only other
  // IPv6 addresses.
  if (auto v4 = ipv4_form(ip)) return is_local_ipv4(*v4);
  const auto& b = ip.bytes;
  bool upper_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (upper_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // Clearing the lowest bit maps both fc and fd to fc, while fe stays fe.
  return (b[0] & 0xfe) == 0xfc;                               // fc00::/7
}

std::vector<IpBytes> ipv4_addresses_only(std::vector<IpBytes> ips) {
  std::erase_if(ips, [](const IpBytes& ip) { return ip.v6; });
  return ips;
}

std::vector<IpBytes> prefer_ipv4_answers(std::vector<IpBytes> ips, bool allow_ipv6_only) {
  if (std::ranges::any_of(ips, [](const IpBytes& ip) { return !ip.v6; })) return ipv4_addresses_only(std::move(ips));
  if (allow_ipv6_only) return ips;
  return {};
}

std::vector<IpBytes> answer_addresses_of_family(std::vector<IpBytes> ips, IpFamily family) {
  std::erase_if(ips, [&](const IpBytes& ip) {
    if (family_of(ip) != family || is_local_address(ip)) return true;
    auto v4 = ipv4_form(ip);
    return v4 && in_benchmark_range(*v4);
  });
  return ips;
}

std::vector<SocketAddress> socket_addresses_with_port(std::vector<IpBytes> ips, std::uint16_t port) {
  std::vector<SocketAddress> out;
  out.reserve(ips.size());
  for (auto& ip : ips) out.push_back({ip, port});
  return out;
}

std::vector<SocketAddress> usable_bootstrap_servers(std::vector<SocketAddress> servers) {
  std::erase_if(servers, [](const SocketAddress& s) {
    // Has to come before the IPv4 bytes are read; IPv4-mapped servers go here too.
    if (s.ip.v6) return true;
    auto a = s.ip.v4();
    return a == Ipv4Bytes{} || a[0] == 127 || in_benchmark_range(a);
  });
  return servers;
}

std::vector<SocketAddress> fallback_bootstrap_servers() {
  return {v4_server(1, 1, 1, 1), v4_server(8, 8, 8, 8), v4_server(9, 9, 9, 9)};
}

std::vector<SocketAddress> bootstrap_servers(std::vector<SocketAddress> servers) {
  auto usable = usable_bootstrap_servers(std::move(servers));
  if (usable.empty()) return fallback_bootstrap_servers();
  return usable;
}

std::optional<std::string> normalize_lookup_name(std::string_view name) { return lookup_host_name(name); }

std::vector<std::string> distinct_lookup_names(std::vector<std::string> names) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& n : names) {
    auto form = normalize_lookup_name(n);
    // Duplicates are found by the normalized form, so " B.Example. " is dropped after "b.example".
    // The set takes its own copy before the form is moved out below.
    if (!form || !seen.insert(*form).second) continue;
    out.push_back(*std::move(form));
  }
  return out;
}

std::string_view text(StubVerdict v) {
  switch (v) {
    case StubVerdict::NoDohAnswer:
      return "no DoH answer";
    case StubVerdict::NoGeoData:
      return "no geo data";
    case StubVerdict::AnswersNotPlaced:
      return "answers not placed";
    case StubVerdict::BudgetSpent:
      return "budget spent";
    case StubVerdict::Clean:
      return "clean";
    case StubVerdict::Stubbing:
      break;
  }
  return "stubbing";
}

std::optional<StubVerdict> overall_stub_verdict(std::span<const std::optional<StubVerdict>> verdicts) {
  for (const auto& v : verdicts) {
    // A probe that has not finished ran out of time.
    StubVerdict verdict = v.value_or(StubVerdict::BudgetSpent);
    // The first verdict that is not Clean wins, not the gravest: an unfinished probe ahead of a
    // Stubbing one gives BudgetSpent.
    if (verdict != StubVerdict::Clean) return verdict;
  }
  return std::nullopt;
}

}  // namespace vexo::core::records
