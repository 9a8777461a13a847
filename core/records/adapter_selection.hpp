#pragma once
// What the DNS decisions share about the machine's adapters and addresses:
// the adapter snapshot and the choice of the default adapter, the bootstrap
// servers of a fetch that goes past the tunnel, the filters of secure-lookup
// answers, socket addresses, the names to look up and the overall verdict of
// the stub check. Pure routines: the adapters are read by their owner and
// handed in as records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ip_addresses.hpp"

namespace vexo::core::records {

// ---- Adapters ----

// One adapter as the system's adapter-addresses query reports it (the parts
// the snapshot reads).
struct AdapterRecord {
  std::string friendly_name;  // the adapter's alias, UTF-8
  std::vector<IpBytes> dns_servers;
  std::uint32_t ipv4_metric = 0;
  std::uint32_t ipv6_metric = 0;
  std::uint32_t if_type = 0;      // the interface type number
  std::uint32_t oper_status = 0;  // kOperStatusUp when the adapter is up
  std::vector<IpBytes> gateways;
};

inline constexpr std::uint32_t kOperStatusUp = 1;

// The core's summary of one adapter.
struct AdapterSnapshot {
  std::string friendly_name;
  std::vector<IpBytes> dns_servers;  // in the query's order
  std::uint32_t ipv4_metric = 0;
  std::uint32_t ipv6_metric = 0;
  // 1 (other), 6 (Ethernet), 23 (PPP), 71 (802.11 wireless) or 131 (tunnel);
  // 0 for every other type.
  std::uint32_t if_type = 0;
  bool is_up = false;
  bool has_ipv4_gateway = false;
  bool has_ipv6_gateway = false;
  bool operator==(const AdapterSnapshot&) const = default;
};

AdapterSnapshot adapter_snapshot(const AdapterRecord& record);

// Up, and not one of our routing adapters (the friendly name does not begin
// with "VexoWGRouting", exact bytes).
bool is_usable_adapter(const AdapterSnapshot& adapter);

struct AdapterChoice {
  AdapterSnapshot adapter;
  std::uint32_t metric = 0;
  bool operator==(const AdapterChoice&) const = default;
};

// The lowest metric of `family` among `first` and those of `rest` that are
// usable and have a gateway of that family; a later adapter replaces the
// choice only with a strictly lower metric, so ties go to the earlier one.
AdapterChoice lowest_metric_adapter(AdapterChoice first, std::span<const AdapterSnapshot> rest, IpFamily family);

// The default adapter among `adapters` (in the query's order): the usable
// one with an IPv4 gateway and the lowest IPv4 metric; only when there is
// none, the usable one with an IPv6 gateway and the lowest IPv6 metric.
std::optional<AdapterSnapshot> default_adapter(std::span<const AdapterSnapshot> adapters);

// ---- Addresses ----

// Addresses no public answer should hold: IPv4 0/8, 127/8, 10/8,
// 172.16/12, 192.168/16, 100.64/10, 169.254/16; IPv6 ::, ::1 and fc00::/7;
// an IPv4-mapped IPv6 address whose IPv4 address is in the IPv4 list.
// Link-local IPv6 (fe80::/10) is not local here.
bool is_local_address(const IpBytes& ip);

// The IPv4 addresses of the list.
std::vector<IpBytes> ipv4_addresses_only(std::vector<IpBytes> ips);

// The IPv4 addresses when the list holds any; otherwise the list itself when
// `allow_ipv6_only`, else nothing.
std::vector<IpBytes> prefer_ipv4_answers(std::vector<IpBytes> ips, bool allow_ipv6_only);

// The addresses of an answer to a query for `family` that may be used: of
// that family, not local, and whose IPv4 form (the address, or the one an
// IPv4-mapped IPv6 address carries) is not in 198.18.0.0/15.
std::vector<IpBytes> answer_addresses_of_family(std::vector<IpBytes> ips, IpFamily family);

// Each address with `port`.
std::vector<SocketAddress> socket_addresses_with_port(std::vector<IpBytes> ips, std::uint16_t port);

// ---- Bootstrap servers of a fetch past the tunnel ----

// The IPv4 servers that are not 0.0.0.0, loopback (127/8) or the
// benchmarking range 198.18.0.0/15, with their ports; IPv6 servers go.
std::vector<SocketAddress> usable_bootstrap_servers(std::vector<SocketAddress> servers);

// Three public resolvers on port 53: 1.1.1.1, 8.8.8.8, 9.9.9.9.
std::vector<SocketAddress> fallback_bootstrap_servers();

// The usable servers, or the fallback list when none is usable.
std::vector<SocketAddress> bootstrap_servers(std::vector<SocketAddress> servers);

// ---- Names ----

// The form of a user-given name that DNS lookups take: trimmed of white
// space, parsed as a URL host (percent-decoding, then the ASCII form of an
// internationalised name by UTS #46, which also lower-cases it), without
// one trailing ".". None when the host does not parse, holds a code point a
// host may not hold, is an IP address (it needs no lookup), or is empty.
std::optional<std::string> normalize_lookup_name(std::string_view name);

// The lookup forms of `names`, in order, each once; names without one go.
std::vector<std::string> distinct_lookup_names(std::vector<std::string> names);

// ---- The stub check ----

// The verdict of one probe. The first four are inconclusive.
enum class StubVerdict : std::uint8_t {
  NoDohAnswer = 0,
  NoGeoData = 1,
  AnswersNotPlaced = 2,
  BudgetSpent = 3,
  Clean = 4,
  Stubbing = 5,
};

// "no DoH answer", "no geo data", "answers not placed", "budget spent",
// "clean", "stubbing".
std::string_view text(StubVerdict v);

// The first verdict, in probe order, that is not Clean; a probe without a
// verdict yet counts as BudgetSpent. None when every probe is clean or there
// is no probe (the check reports that as clean).
std::optional<StubVerdict> overall_stub_verdict(std::span<const std::optional<StubVerdict>> verdicts);

}  // namespace vexo::core::records
