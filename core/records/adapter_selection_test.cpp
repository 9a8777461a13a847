/*
 * Checks the adapter choice, the address and server filters, the lookup names and the overall stub
 * verdict through their public functions. Small helpers turn address texts into bytes and build
 * adapters, so that a case fits on a line or two. The larger tests walk a table and print the
 * label or input of the failing row. The functions keep no state, so the tests do not depend on
 * each other. Lists are compared element by element, which means that an expected list also fixes
 * the order of the result.
 */
#include "core/records/adapter_selection.hpp"

#include <gtest/gtest.h>

#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;

std::vector<IpBytes> ips(std::initializer_list<const char*> texts) {
  std::vector<IpBytes> out;
  for (const char* t : texts) out.push_back(ip_bytes(t));
  return out;
}

SocketAddress sa(const char* ip, std::uint16_t port) { return {ip_bytes(ip), port}; }

// The defaults describe an adapter that is up and has no IPv6 gateway. Interface type and DNS
// servers keep their initial values, because the choice of an adapter does not read them. A down
// adapter needs all six arguments, since the state comes last.
AdapterSnapshot adapter(std::string name, std::uint32_t v4_metric, bool v4_gw, std::uint32_t v6_metric = 0,
                        bool v6_gw = false, bool up = true) {
  AdapterSnapshot a;
  a.friendly_name = std::move(name);
  a.ipv4_metric = v4_metric;
  a.ipv6_metric = v6_metric;
  a.is_up = up;
  a.has_ipv4_gateway = v4_gw;
  a.has_ipv6_gateway = v6_gw;
  return a;
}

TEST(AdapterSnapshot, CopiesTheRecordAndKeepsOnlyKnownInterfaceTypes) {
  // The only gateway is an IPv6 one while the DNS servers are of both families, so the gateway
  // flags below can be right only if they are taken from the gateways.
  AdapterRecord record{.friendly_name = "Wi-Fi",
                       .dns_servers = ips({"192.168.1.1", "fd00::1"}),
                       .ipv4_metric = 25,
                       .ipv6_metric = 30,
                       .if_type = 71,
                       .oper_status = kOperStatusUp,
                       .gateways = ips({"fe80::1"})};
  auto s = adapter_snapshot(record);
  EXPECT_EQ(s.friendly_name, "Wi-Fi");
  EXPECT_EQ(s.dns_servers, ips({"192.168.1.1", "fd00::1"}));
  EXPECT_EQ(s.ipv4_metric, 25u);
  EXPECT_EQ(s.ipv6_metric, 30u);
  EXPECT_EQ(s.if_type, 71u);
  EXPECT_TRUE(s.is_up);
  EXPECT_FALSE(s.has_ipv4_gateway);
  EXPECT_TRUE(s.has_ipv6_gateway);

  // Changing the gateway and the status turns all three flags round, so none of them can be a
  // constant.
  record.gateways = ips({"192.168.1.1"});
  record.oper_status = 2;  // down
  s = adapter_snapshot(record);
  EXPECT_FALSE(s.is_up);
  EXPECT_TRUE(s.has_ipv4_gateway);
  EXPECT_FALSE(s.has_ipv6_gateway);

  // Pairs of the reported type and the expected one. The five known numbers come back unchanged;
  // the other six give 0, among them 7, right beside the known 6, and 0 itself.
  const std::pair<std::uint32_t, std::uint32_t> types[] = {{1, 1},   {6, 6}, {23, 23}, {71, 71}, {131, 131}, {24, 0},
                                                           {243, 0}, {0, 0}, {53, 0},  {144, 0}, {7, 0}};
  for (auto [in, out] : types) {
    record.if_type = in;
    EXPECT_EQ(adapter_snapshot(record).if_type, out) << in;
  }
}

TEST(AdapterSnapshot, UsableAdapters) {
  EXPECT_TRUE(is_usable_adapter(adapter("Ethernet", 1, true)));
  EXPECT_FALSE(is_usable_adapter(adapter("Ethernet", 1, true, 0, false, /*up=*/false)));
  EXPECT_FALSE(is_usable_adapter(adapter("VexoWGRouting", 1, true)));
  EXPECT_FALSE(is_usable_adapter(adapter("VexoWGRouting 2", 1, true)));
  // Nothing has to separate the prefix from what follows it: a space and a number, a letter or the
  // end of the name all count as a routing adapter.
  EXPECT_FALSE(is_usable_adapter(adapter("VexoWGRoutingX", 1, true)));
  // The match is case-sensitive and tied to the start of the name, so lower case here and leading
  // text in the next line both leave the adapter usable.
  EXPECT_TRUE(is_usable_adapter(adapter("vexowgrouting", 1, true)));
  EXPECT_TRUE(is_usable_adapter(adapter("My VexoWGRouting", 1, true)));
}

// Reduces the choice to the adapter's name, so a row of the table can state its result as text.
// This works because the names within a row differ; no choice stays an empty optional.
std::optional<std::string> default_name(const std::vector<AdapterSnapshot>& adapters) {
  auto chosen = default_adapter(adapters);
  if (!chosen) return std::nullopt;
  return chosen->friendly_name;
}

TEST(AdapterSnapshot, DefaultAdapter) {
  struct Case {
    const char* what;
    std::vector<AdapterSnapshot> adapters;
    std::optional<std::string> chosen;
  };
  // The metrics are set so that a wrong rule picks a wrong name. The routing adapters have 1 and 0
  // against Ethernet's 50, so either would win if it counted. In the row with only IPv6 gateways,
  // the IPv4 metrics 1 and 99 favour "v6 heavy", but the IPv6 metrics 40 and 10 decide for "v6
  // light".
  const Case cases[] = {
      {"tie on the IPv4 metric: the first listed", {adapter("first", 25, true), adapter("second", 25, true)}, "first"},
      {"a strictly lower metric later wins", {adapter("first", 25, true), adapter("second", 24, true)}, "second"},
      {"the routing adapter is never chosen",
       {adapter("VexoWGRouting 3", 1, true), adapter("Ethernet", 50, true), adapter("VexoWGRouting", 0, true)},
       "Ethernet"},
      {"a down adapter is never chosen",
       {adapter("down", 1, true, 0, false, false), adapter("Ethernet", 50, true)},
       "Ethernet"},
      {"an adapter without an IPv4 gateway does not compete on IPv4",
       {adapter("Ethernet", 50, true), adapter("no gateway", 1, false)},
       "Ethernet"},
      {"only an IPv6 gateway: chosen by the IPv6 metric",
       {adapter("v6 heavy", 1, false, 40, true), adapter("v6 light", 99, false, 10, true)},
       "v6 light"},
      {"IPv4 first, whatever the IPv6 metrics",
       {adapter("v6 only", 1, false, 1, true), adapter("v4", 500, true, 900, true)},
       "v4"},
      {"nothing usable", {adapter("VexoWGRouting", 1, true), adapter("down", 1, true, 1, true, false)}, std::nullopt},
      {"no adapters", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_name(c.adapters), c.chosen) << c.what;
}

TEST(AdapterSnapshot, LowestMetricAdapterKeepsTheFirstCandidateOnTies) {
  // The metric is given a second time beside the adapter and has to agree with it, because
  // candidates are compared with this number and not with the adapter's own fields.
  AdapterChoice first{adapter("first", 10, true), 10};
  // None of these may replace the first: "same" only ties at 10, and the other three have the
  // lower metric 1 but are routing adapters or down.
  std::vector<AdapterSnapshot> rest{adapter("same", 10, true), adapter("VexoWGRouting", 1, true),
                                    adapter("VexoWGRouting 1", 1, true), adapter("down", 1, true, 1, true, false)};
  EXPECT_EQ(lowest_metric_adapter(first, rest, IpFamily::V4), first);
  // 9 is strictly below 10, so this one does replace the first on IPv4. It has no IPv6 gateway,
  // which is why the IPv6 call at the end still returns the first.
  rest.push_back(adapter("lower", 9, true));
  EXPECT_EQ(lowest_metric_adapter(first, rest, IpFamily::V4), (AdapterChoice{rest.back(), 9}));
  // The IPv6 metric counts for IPv6, and only adapters with an IPv6 gateway.
  EXPECT_EQ(lowest_metric_adapter(first, rest, IpFamily::V6), first);
}

TEST(Addresses, IsLocalAddress) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      // 0.0.0.0/8
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      // 127.0.0.0/8
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      // 10.0.0.0/8
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      // 172.16.0.0/12
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      // 192.168.0.0/16
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      // 100.64.0.0/10
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      // 169.254.0.0/16
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      // public IPv4, the benchmarking range among them (it is not local)
      {"8.8.8.8", false},
      {"198.18.0.1", false},
      {"255.255.255.255", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"fc00::", true},
      {"fdff:ffff::1", true},
      {"fbff:ffff::1", false},
      {"fe00::", false},
      {"fe80::", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"2001:db8::1", false},
      {"ff02::1", false},
      {"1::", false},
      // IPv4-mapped IPv6: local when the IPv4 address is
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.20.0.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:172.32.0.1", false},
      // not IPv4-mapped: IPv4-compatible and NAT64 forms are plain IPv6
      {"::127.0.0.1", false},
      {"::fffe:127.0.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"::1:ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(ip_bytes(c.ip)), c.local) << c.ip;
}

TEST(Addresses, AnswerAddressesOfFamily) {
  auto answer = ips({"::ffff:198.18.0.1", "::1", "2001:db8::1", "fe80::1", "93.184.216.34", "fd00::5",
                     "::ffff:93.184.216.34", "::ffff:198.20.0.1"});
  EXPECT_EQ(answer_addresses_of_family(answer, IpFamily::V6),
            ips({"2001:db8::1", "fe80::1", "::ffff:93.184.216.34", "::ffff:198.20.0.1"}));
  // An A answer keeps no IPv6 address, whatever it is.
  EXPECT_EQ(answer_addresses_of_family(answer, IpFamily::V4), ips({"93.184.216.34"}));
  EXPECT_EQ(answer_addresses_of_family(ips({"198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0", "10.0.0.1",
                                            "127.0.0.1", "0.0.0.0", "100.64.0.1", "1.1.1.1"}),
                                       IpFamily::V4),
            ips({"198.17.255.255", "198.20.0.0", "1.1.1.1"}));
}

TEST(Addresses, PreferIpv4Answers) {
  struct Case {
    const char* what;
    std::vector<IpBytes> in;
    bool allow_v6_only;
    std::vector<IpBytes> out;
  };
  // The flag matters only for a list without IPv4: in the mixed rows the result is the IPv4 part
  // whether it is set or not.
  const Case cases[] = {
      {"mixed: the IPv4 ones", ips({"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}), false,
       ips({"192.0.2.1", "192.0.2.2"})},
      {"mixed, flag set: still the IPv4 ones", ips({"2001:db8::1", "192.0.2.1"}), true, ips({"192.0.2.1"})},
      {"IPv6 only, allowed", ips({"2001:db8::1", "2001:db8::2"}), true, ips({"2001:db8::1", "2001:db8::2"})},
      {"IPv6 only, not allowed", ips({"2001:db8::1"}), false, {}},
      {"an IPv4-mapped address is IPv6", ips({"::ffff:192.0.2.1"}), false, {}},
      {"empty", {}, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefer_ipv4_answers(c.in, c.allow_v6_only), c.out) << c.what;
  EXPECT_EQ(ipv4_addresses_only(ips({"::1", "10.0.0.1", "fd00::1", "8.8.8.8"})), ips({"10.0.0.1", "8.8.8.8"}));
}

TEST(Addresses, SocketAddressesWithPort) {
  // Port 0 is passed through like any other number, and IPv4 and IPv6 addresses are treated alike.
  EXPECT_EQ(socket_addresses_with_port(ips({"192.0.2.1", "2001:db8::1"}), 0),
            (std::vector<SocketAddress>{sa("192.0.2.1", 0), sa("2001:db8::1", 0)}));
  EXPECT_EQ(socket_addresses_with_port(ips({"192.0.2.1"}), 51820),
            (std::vector<SocketAddress>{sa("192.0.2.1", 51820)}));
  EXPECT_TRUE(socket_addresses_with_port({}, 53).empty());
}

TEST(Bootstrap, UsableServersAndTheFallback) {
  std::vector<SocketAddress> given{sa("198.20.1.1", 53),   sa("198.19.255.255", 53), sa("127.0.0.53", 53),
                                   sa("0.0.0.0", 53),      sa("2001:db8::1", 53),    sa("192.168.1.1", 53),
                                   sa("198.18.0.0", 5353), sa("198.17.0.1", 5353),   sa("0.0.0.1", 53)};
  const std::vector<SocketAddress> kept{sa("198.20.1.1", 53), sa("192.168.1.1", 53), sa("198.17.0.1", 5353),
                                        sa("0.0.0.1", 53)};
  EXPECT_EQ(usable_bootstrap_servers(given), kept);
  // With usable servers at hand the fallback is not mixed in: the result is exactly the filtered
  // list.
  EXPECT_EQ(bootstrap_servers(given), kept);

  const std::vector<SocketAddress> fallback{sa("1.1.1.1", 53), sa("8.8.8.8", 53), sa("9.9.9.9", 53)};
  EXPECT_EQ(fallback_bootstrap_servers(), fallback);
  // The list given here is not empty, but the filtered one is. The fallback has to depend on what
  // is left after filtering.
  EXPECT_EQ(bootstrap_servers({sa("2001:db8::1", 53), sa("::1", 53)}), fallback);
  EXPECT_EQ(bootstrap_servers({}), fallback);
}

TEST(LookupNames, NormalizeLookupName) {
  struct Case {
    // A view made from this pointer ends at the first zero byte, so the case with a NUL has to
    // bring it in as "%00", which becomes a real zero byte only when decoded.
    const char* name;
    // None means that the name is refused; no row expects an empty string.
    std::optional<std::string> form;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the break, the "c" of "cher" would become part of "\xBC". "\xC3\x9F.de" needs no
  // break, as a dot is no hex digit. Among the refused names, "." passes the number test and
  // becomes empty only when its dot is removed, while "0x7f.1" and "example.123" fail on their
  // last label.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"  Example.COM.  ", "example.com"},
      {"\t\xE2\x80\x83WWW.Example.org\xC2\xA0", "www.example.org"},  // Unicode spaces around
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"B\xC3\x9C"
       "CHER.DE",
       "xn--bcher-kva.de"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"\xC3\x9F.de", "xn--zca.de"},  // non-transitional: ß stays
      {"\xEF\xBC\xA1\xE3\x80\x82"
       "com",
       "a.com"},                                 // full-width letter and ideographic dot
      {"my--site.example", "my--site.example"},  // hyphens in third and fourth place
      {"-lead.example", "-lead.example"},
      {"under_score.example", "under_score.example"},
      {"ex%61mple.com", "example.com"},  // percent-decoded
      {"a..b", "a..b"},
      {"a.com..", "a.com."},  // only one dot goes
      {"localhost", "localhost"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {" . ", std::nullopt},
      {"a b.com", std::nullopt},
      {"a/b", std::nullopt},
      {"host:443", std::nullopt},
      {"user@host", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"192.0.2.1", std::nullopt},  // an address needs no lookup
      {"192.0.2.1.", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"example.123", std::nullopt},  // ends in a number: not a name
      {"123.example", "123.example"},
      {"ex%zzample", std::nullopt},  // malformed escape
      {"ex%2Fample", std::nullopt},  // decodes to "/"
      {"ex%00ample", std::nullopt},
      {"xn--zz.com", std::nullopt},  // bad punycode
      {"\xEF\xBC\x8F"
       "a.com",
       std::nullopt},                  // full-width solidus maps to "/"
      {"\xFF\xFE.com", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lookup_name(c.name), c.form) << c.name;
}

TEST(LookupNames, DistinctLookupNames) {
  EXPECT_EQ(distinct_lookup_names({"example.com", "example.com"}), (std::vector<std::string>{"example.com"}));
  // Nine names give three forms. The second and fifth repeat "b.example", "a b" and the empty name
  // have no form, and the address needs no lookup. The name with the umlaut and its "xn--"
  // spelling share one form. "b.example" stays ahead of "a.example": the result follows the first
  // appearance and is not sorted.
  EXPECT_EQ(distinct_lookup_names({"b.example", " B.Example. ", "a b", "a.example", "b.example", "", "192.0.2.1",
                                   "b\xC3\xBC"
                                   "cher.de",
                                   "xn--bcher-kva.de"}),
            (std::vector<std::string>{"b.example", "a.example", "xn--bcher-kva.de"}));
  EXPECT_TRUE(distinct_lookup_names({}).empty());
}

TEST(StubCheck, OverallVerdict) {
  using V = StubVerdict;
  struct Case {
    const char* what;
    std::vector<std::optional<V>> verdicts;
    // An empty optional means different things in the two fields: in the list it is a probe that
    // has not finished, here it says that no probe objected.
    std::optional<V> overall;
  };
  // The first two rows hold the same three verdicts in a different order and give different
  // results, so position decides and not gravity. In the fifth row NoGeoData wins over NoDohAnswer
  // for the same reason, although its number is the higher one.
  const Case cases[] = {
      {"clean, stubbing, unfinished", {V::Clean, V::Stubbing, std::nullopt}, V::Stubbing},
      {"clean, unfinished, stubbing", {V::Clean, std::nullopt, V::Stubbing}, V::BudgetSpent},
      {"no probe", {}, std::nullopt},
      {"every probe clean", {V::Clean, V::Clean}, std::nullopt},
      {"the first inconclusive one", {V::Clean, V::NoGeoData, V::NoDohAnswer}, V::NoGeoData},
      {"answers not placed", {V::AnswersNotPlaced, V::Stubbing}, V::AnswersNotPlaced},
  };
  for (const auto& c : cases) EXPECT_EQ(overall_stub_verdict(c.verdicts), c.overall) << c.what;

  // The wording is compared literally for each of the six verdicts, so a changed text has to be
  // changed here too.
  EXPECT_EQ(text(V::NoDohAnswer), "no DoH answer");
  EXPECT_EQ(text(V::NoGeoData), "no geo data");
  EXPECT_EQ(text(V::AnswersNotPlaced), "answers not placed");
  EXPECT_EQ(text(V::BudgetSpent), "budget spent");
  EXPECT_EQ(text(V::Clean), "clean");
  EXPECT_EQ(text(V::Stubbing), "stubbing");
}

}  // namespace
}  // namespace vexo::core::records
