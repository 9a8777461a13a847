/*
 * Runs the routing list routines on literal inputs and compares whole vectors, so the order of the
 * entries is checked along with their content. Most tests walk a table of cases whose label is
 * printed on failure. State that a routine changes, such as a seen set or the registered
 * addresses, is created anew for each table case, so the cases don't depend on their order.
 * Separate blocks after some tables cover what happens when that state is carried over or the
 * input runs out.
 */
#include "core/records/corporate_routing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;
using Strings = std::vector<std::string>;

Ipv4Network net(const char* address, std::uint8_t prefix) { return {ip_bytes(address).v4(), prefix}; }

std::vector<IpBytes> ips(std::initializer_list<const char*> texts) {
  std::vector<IpBytes> out;
  for (const char* t : texts) out.push_back(ip_bytes(t));
  return out;
}

// Both ends are included: 64 to 127 gives 64 zones.
Strings zone_range(unsigned from, unsigned to, std::string_view suffix) {
  Strings out;
  for (unsigned v = from; v <= to; ++v) out.push_back(fmt::format("{}.{}", v, suffix));
  return out;
}

// The address under test ends in .20. The /28 at .16 spans .16 to .31 and so holds it, and the /31
// written as .21 covers .20 and .21. The 32 and 33 cases use the very address, so only the length
// can rule them out.
TEST(MostSpecificLocalPrefix, TakesTheLongestQualifyingOnLinePrefix) {
  const auto address = ip_bytes("192.168.1.20").v4();
  struct Case {
    const char* what;
    std::vector<AdapterPrefix> entries;
    std::uint8_t start;
    std::uint8_t result;
  };
  for (const auto& c : std::vector<Case>{
           {"no entries", {}, 24, 24},
           {"the longest that holds the address",
            {{ip_bytes("192.168.0.0"), 16}, {ip_bytes("192.168.1.0"), 24}, {ip_bytes("192.168.1.16"), 28}},
            16,
            28},
           {"only 0, 32 and IPv6",
            {{ip_bytes("0.0.0.0"), 0}, {ip_bytes("192.168.1.20"), 32}, {ip_bytes("fe80::"), 64}},
            8,
            8},
           {"a longer start stays", {{ip_bytes("192.168.1.0"), 24}}, 30, 30},
           {"bits past the prefix do not count", {{ip_bytes("192.168.1.255"), 24}}, 8, 24},
           {"another network", {{ip_bytes("192.168.2.0"), 24}, {ip_bytes("10.0.0.0"), 8}}, 16, 16},
           {"31 qualifies", {{ip_bytes("192.168.1.21"), 31}}, 24, 31},
           {"a length past 32", {{ip_bytes("192.168.1.20"), 33}}, 24, 24},
       }) {
    EXPECT_EQ(most_specific_local_prefix(address, c.entries, c.start), c.result) << c.what;
  }
}

// Six texts yield three domains. The third call steps over nothing, the second steps over "..."
// and the blank text in one go, and a fourth uses up the final empty text and returns none, which
// ends the loop with `rest` empty.
TEST(NormalizeProfileDomain, YieldsTheNextDomainThatIsNotEmpty) {
  const Strings texts{" .Corp.Example.COM. ", "...", " \t ", "LAB.example", "ÄBC.Example", ""};
  std::span<const std::string> rest(texts);
  Strings got;
  while (auto d = normalize_profile_domain(rest)) got.push_back(*d);
  // Only ASCII letters are lowered here.
  EXPECT_EQ(got, (Strings{"corp.example.com", "lab.example", "Äbc.example"}));
  EXPECT_TRUE(rest.empty());

  // With nothing but blanks, a single call consumes the whole list before it reports none.
  const Strings empty_only{"..", " "};
  std::span<const std::string> none(empty_only);
  EXPECT_FALSE(normalize_profile_domain(none));
  EXPECT_TRUE(none.empty());
}

// Unlike the profile rule, "Ä" is lowered here too. U+3000, the ideographic space, is trimmed as
// white space and so uncovers the dots behind it. In ". a ." the outer dots shield the inner
// spaces from the first trim, and there is no second one.
TEST(NormalizeCorporateDomain, TrimsAndLowersFully) {
  struct Case {
    const char* text;
    std::optional<std::string> result;
  };
  for (const auto& c : std::vector<Case>{
           {" .Corp.Example. ", "corp.example"},
           {"ÄBC.Example", "äbc.example"},
           {"\u3000..CORP..\u3000", "corp"},
           {"...", std::nullopt},
           {"  ", std::nullopt},
           {"", std::nullopt},
           {". a .", " a "},  // white space goes first, then the dots
       }) {
    EXPECT_EQ(normalize_corporate_domain(c.text), c.result) << c.text;
  }
}

// The front value is written ahead of the reversed bytes: 10 and 1 with a front of 255 give
// 255.1.10. With no bytes at all, the suffix stands alone or directly after the front value.
TEST(Ipv4ReverseName, WritesTheBytesBackwards) {
  const std::array<std::uint8_t, 4> b{10, 1, 2, 3};
  EXPECT_EQ(ipv4_reverse_name(std::span(b).first(0)), "in-addr.arpa");
  EXPECT_EQ(ipv4_reverse_name(std::span(b).first(1)), "10.in-addr.arpa");
  EXPECT_EQ(ipv4_reverse_name(std::span(b)), "3.2.1.10.in-addr.arpa");
  EXPECT_EQ(ipv4_reverse_name(std::span(b).first(2), 255), "255.1.10.in-addr.arpa");
  EXPECT_EQ(ipv4_reverse_name(std::span(b).first(0), 7), "7.in-addr.arpa");
}

TEST(ReverseLookupZones, GivesTheZonesOfEachNetworkOnce) {
  struct Case {
    const char* what;
    std::vector<Ipv4Network> networks;
    Strings zones;
  };
  for (const auto& c : std::vector<Case>{
           {"a whole byte", {net("10.0.0.0", 8)}, {"10.in-addr.arpa"}},
           {"the 16 zones of 172.16.0.0/12",
            {net("172.16.0.0", 12)},
            {"16.172.in-addr.arpa", "17.172.in-addr.arpa", "18.172.in-addr.arpa", "19.172.in-addr.arpa",
             "20.172.in-addr.arpa", "21.172.in-addr.arpa", "22.172.in-addr.arpa", "23.172.in-addr.arpa",
             "24.172.in-addr.arpa", "25.172.in-addr.arpa", "26.172.in-addr.arpa", "27.172.in-addr.arpa",
             "28.172.in-addr.arpa", "29.172.in-addr.arpa", "30.172.in-addr.arpa", "31.172.in-addr.arpa"}},
           {"the 64 zones of 100.64.0.0/10", {net("100.64.0.0", 10)}, zone_range(64, 127, "100.in-addr.arpa")},
           {"bits past the prefix are cleared", {net("172.20.9.9", 12)}, zone_range(16, 31, "172.in-addr.arpa")},
           {"a /9 spans half the byte", {net("10.200.0.0", 9)}, zone_range(128, 255, "10.in-addr.arpa")},
           {"a /23", {net("192.168.3.0", 23)}, {"2.168.192.in-addr.arpa", "3.168.192.in-addr.arpa"}},
           {"16 and 24",
            {net("192.168.0.0", 16), net("192.168.1.0", 24)},
            {"168.192.in-addr.arpa", "1.168.192.in-addr.arpa"}},
           {"a /25 gives its /24 once", {net("192.168.1.0", 24), net("192.168.1.128", 25)}, {"1.168.192.in-addr.arpa"}},
           {"two networks in one /24", {net("192.168.1.0", 26), net("192.168.1.192", 30)}, {"1.168.192.in-addr.arpa"}},
           {"one network twice", {net("10.0.0.0", 8), net("10.0.0.0", 8)}, {"10.in-addr.arpa"}},
           {"a host", {net("10.1.2.3", 32)}, {"3.2.1.10.in-addr.arpa"}},
           {"a prefix past 32 counts as 32", {net("10.1.2.3", 40)}, {"3.2.1.10.in-addr.arpa"}},
           {"below 8", {net("10.0.0.0", 7), net("0.0.0.0", 0), net("128.0.0.0", 1)}, {}},
       }) {
    // A new set for each case is essential: several cases expect 10.in-addr.arpa, and a shared set
    // would drop it from all but the first.
    SeenTexts seen;
    EXPECT_EQ(reverse_lookup_zones(c.networks, seen), c.zones) << c.what;
  }
  // One seen set across calls: what an earlier part gave is not repeated.
  SeenTexts seen{"11.172.in-addr.arpa", "17.172.in-addr.arpa"};
  // The /14 spans 16 to 19 in the second byte. 17 is already in the set and is left out, while the
  // 11 there lies outside the range and changes nothing.
  auto zones = reverse_lookup_zones(std::vector{net("172.16.0.0", 14)}, seen);
  EXPECT_EQ(zones, (Strings{"16.172.in-addr.arpa", "18.172.in-addr.arpa", "19.172.in-addr.arpa"}));
}

// The set compares bytes and folds no case, so callers must normalise a domain before they offer
// it. The refused repeat leaves the size at 2.
TEST(KeepFirstOccurrence, KeepsOnlyTheFirst) {
  SeenTexts seen;
  EXPECT_TRUE(keep_first_occurrence("corp.example", seen));
  EXPECT_FALSE(keep_first_occurrence("corp.example", seen));
  EXPECT_TRUE(keep_first_occurrence("Corp.example", seen));  // byte for byte
  EXPECT_EQ(seen.size(), 2u);
}

TEST(DnsSuffixList, OrdersGatewayProfileAndZonesEachOnce) {
  TunnelParameters params;
  // Once trimmed and lowered this is "corp.example", which makes "CORP.example" in the split-DNS
  // list a repeat. The "..." entry normalises to nothing and is dropped.
  params.default_domain = " Corp.Example. ";
  params.split_dns = {"lab.corp.example", "CORP.example", "...", "Eng.Corp.Example"};
  // The first domain repeats a split-DNS one after its final dot is trimmed. The last has the text
  // of a zone and comes earlier, so the zone adds nothing.
  const Strings profile{"eng.corp.example.", "home.example", "  ", "10.in-addr.arpa"};
  const Strings zones{"10.in-addr.arpa", "16.172.in-addr.arpa", "16.172.in-addr.arpa"};
  SeenTexts seen;
  EXPECT_EQ(dns_suffix_list(params, profile, zones, seen),
            (Strings{"corp.example", "lab.corp.example", "eng.corp.example", "home.example", "10.in-addr.arpa",
                     "16.172.in-addr.arpa"}));

  // Without a default domain, the split-DNS domains lead.
  TunnelParameters bare;
  bare.split_dns = {"B.example"};
  SeenTexts fresh;
  const Strings zone_case{"B.example"};  // zones are not normalised
  EXPECT_EQ(dns_suffix_list(bare, {}, zone_case, fresh), (Strings{"b.example", "B.example"}));
}

TEST(Ipv4NameServers, KeepsDistinctIpv4InCanonicalForm) {
  struct Case {
    std::vector<IpBytes> servers;
    std::vector<IpBytes> result;
  };
  for (const auto& c : std::vector<Case>{
           {ips({"10.0.0.53", "::ffff:10.0.0.53", "2001:db8::53"}), ips({"10.0.0.53"})},
           {ips({"::ffff:10.0.0.54", "10.0.0.53", "10.0.0.54"}), ips({"10.0.0.54", "10.0.0.53"})},
           {ips({"2001:db8::53", "::10.0.0.1"}), {}},
           {{}, {}},
       }) {
    EXPECT_EQ(ipv4_name_servers(c.servers), c.result);
  }
}

TEST(GatewayHostRoutes, AppendsHostNetworksOfCanonicalAddresses) {
  // One route is present beforehand, to show that the call appends and leaves earlier entries
  // alone.
  std::vector<IpNetwork> routes{{ip_bytes("198.51.100.0"), 24}};
  gateway_host_routes(routes, ips({"::ffff:192.0.2.10", "2001:db8::1", "203.0.113.5"}));
  // The mapped gateway address becomes a /32, because its canonical form is taken before the host
  // length is chosen.
  std::vector<IpNetwork> want{{ip_bytes("198.51.100.0"), 24},
                              {ip_bytes("192.0.2.10"), 32},
                              {ip_bytes("2001:db8::1"), 128},
                              {ip_bytes("203.0.113.5"), 32}};
  EXPECT_EQ(routes, want);
}

TEST(GatewayAddressChanges, WithdrawsTheGoneAndRegistersTheNew) {
  struct Case {
    const char* what;
    std::vector<IpBytes> registered, next, withdrawals, registrations;
  };
  for (const auto& c : std::vector<Case>{
           {"the same addresses", ips({"192.0.2.1", "192.0.2.2"}), ips({"192.0.2.2", "192.0.2.1"}), {}, {}},
           {"all gone",
            ips({"192.0.2.1", "2001:db8::1", "192.0.2.2"}),
            {},
            ips({"192.0.2.1", "2001:db8::1", "192.0.2.2"}),
            {}},
           {"all new", {}, ips({"192.0.2.3", "192.0.2.1"}), {}, ips({"192.0.2.3", "192.0.2.1"})},
           {"some of each", ips({"192.0.2.1", "192.0.2.2"}), ips({"192.0.2.3", "192.0.2.2"}), ips({"192.0.2.1"}),
            ips({"192.0.2.3"})},
           // Membership is plain equality: the mapped form is another address.
           {"no canonical forms", ips({"192.0.2.1"}), ips({"::ffff:192.0.2.1"}), ips({"192.0.2.1"}),
            ips({"::ffff:192.0.2.1"})},
       }) {
    // The case is const and the call overwrites its first argument, so it works on a copy.
    auto registered = c.registered;
    auto changes = gateway_address_changes(registered, c.next);
    EXPECT_EQ(changes.withdrawals, c.withdrawals) << c.what;
    EXPECT_EQ(changes.registrations, c.registrations) << c.what;
    // The stored list must take over the new order as well, even when there was nothing to
    // withdraw or register.
    EXPECT_EQ(registered, c.next) << c.what;
  }
}

}  // namespace
}  // namespace vexo::core::records
