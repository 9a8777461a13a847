/*
 * Pins down how texts from a name-server list are sorted, rewritten and parsed. Most tests are
 * tables whose cases are fed to one function, with the expected answer beside the input. The test
 * for choosing a list also captures the log, because skipped entries show up there as warnings and
 * not in the returned list.
 */
#include "core/records/dns_entries.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;
using Strings = std::vector<std::string>;

constexpr std::string_view kSkipped = "DNS entry skipped for the WireGuard tunnel: not a plain resolver address";

// The message is compared as a whole, so any change to its wording brings the count to 0 and fails
// the cases that expect warnings. The target is checked here too, so a right message under a wrong
// target also fails.
std::size_t skipped_warnings(const log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) {
    if (e.message == kSkipped) {
      EXPECT_EQ(e.target, "vexo_wg_core::dns_policy");
      ++n;
    }
  }
  return n;
}

TEST(FirstPlainResolverList, TakesTheFirstListWithAPlainResolver) {
  const Strings urls{"https://dns.example/dns-query", "tls://192.0.2.53", "dhcp://system"};
  const Strings plain{" udp://192.0.2.1:5353 ", "192.0.2.2"};
  const Strings v6{"2001:db8::53", "[2001:db8::54]:53", "[2001:db8::55]", "192.0.2.1:99999", "192.0.2.1#PROXY"};
  const Strings empty;
  struct Case {
    const char* what;
    std::vector<std::span<const std::string>> candidates;
    Strings result;
    // One warning is due for each entry refused in the lists that were actually read. In "the
    // first list wins", v6 has five entries: two are kept and three warn, and plain is not
    // reached. In "nothing plain", urls stands twice, so its three entries warn twice, giving 6.
    std::size_t warnings;
  };
  for (const auto& c : std::vector<Case>{
           {"urls, then one plain list", {urls, plain, v6}, {"192.0.2.1:5353", "192.0.2.2"}, 3},
           {"the first list wins", {v6, plain}, {"2001:db8::53", "[2001:db8::54]:53"}, 3},
           {"empty lists are passed", {empty, empty, plain}, {"192.0.2.1:5353", "192.0.2.2"}, 0},
           {"nothing plain", {urls, empty, urls}, {}, 6},
           {"all empty", {empty, empty, empty}, {}, 0},
           {"no candidates", {}, {}, 0},
       }) {
    // A new sink for each case keeps the warnings of one case out of the next count.
    log::CaptureSink sink;
    EXPECT_EQ(first_plain_resolver_list(std::span(c.candidates)), c.result) << c.what;
    EXPECT_EQ(skipped_warnings(sink), c.warnings) << c.what;
  }
  // The callers' form: the candidates listed in place.
  EXPECT_EQ(first_plain_resolver_list({urls, empty, plain}), (Strings{"192.0.2.1:5353", "192.0.2.2"}));
}

TEST(RouteDnsEntriesThrough, AddsTheOutboundWhereNoneIsNamed) {
  // An entry that already has a "#" part is expected back unchanged, whether it names an outbound
  // or, like "#h3=true", just sets an option.
  const Strings entries{"192.0.2.1", "192.0.2.1#DIRECT", "https://dns.example/dns-query", "tls://192.0.2.9#h3=true"};
  Strings got;
  for (const auto& v : route_dns_entries_through(entries, "PROXY")) {
    // ASSERT stops the test here, so scalar_text is not asked of a value that is not a text.
    ASSERT_TRUE(v.is_text());
    got.push_back(v.scalar_text());
  }
  EXPECT_EQ(got, (Strings{"192.0.2.1#proxy=PROXY", "192.0.2.1#DIRECT", "https://dns.example/dns-query#proxy=PROXY",
                          "tls://192.0.2.9#h3=true"}));
  EXPECT_TRUE(route_dns_entries_through({}, "PROXY").empty());
}

TEST(IsDirectDnsEntry, ReadsTheHashPart) {
  struct Case {
    const char* entry;
    bool direct;
  };
  // The "#" part is cut at "&", and a piece without "=" or one whose key is proxy makes the entry
  // not direct. So "#h3=true&GROUP" fails on its second piece, while "#=x" has a "=" and passes.
  for (auto [entry, direct] : std::initializer_list<Case>{
           {"192.0.2.1", true},
           {"https://dns.example/dns-query", true},
           {"192.0.2.1#PROXY", false},
           {"192.0.2.1#h3=true", true},
           {"192.0.2.1#h3=true&ecs=192.0.2.0/24", true},
           {"192.0.2.1#h3=true&proxy=GROUP", false},
           {"192.0.2.1#proxy=GROUP", false},
           {"192.0.2.1#h3=true&GROUP", false},
           {"192.0.2.1#h3=true&", false},  // an empty last piece has no "="
           {"192.0.2.1#", false},
           {"192.0.2.1#=x", true},
           {"192.0.2.1#a=b#proxy=c", true},  // the "#" part runs from the first "#": one piece, a=b#proxy=c
       }) {
    EXPECT_EQ(is_direct_dns_entry(entry), direct) << entry;
  }
}

TEST(DnsEntriesToSocketAddresses, ReadsPlainEntriesOnce) {
  const Strings entries{"192.0.2.1",
                        " udp://192.0.2.2:5353\t",
                        "[2001:db8::1]:853",
                        "2001:db8::2",
                        "https://192.0.2.3/dns-query",
                        "udp://tls://192.0.2.4",
                        "192.0.2.5#PROXY",
                        "192.0.2.1:53",  // the first one again
                        "dns.example",
                        "192.0.2.6:65536",
                        "010.0.0.1",
                        ""};
  std::vector<SocketAddress> want{{ip_bytes("192.0.2.1"), 53},
                                  {ip_bytes("192.0.2.2"), 5353},
                                  {ip_bytes("2001:db8::1"), 853},
                                  {ip_bytes("2001:db8::2"), 53}};
  EXPECT_EQ(dns_entries_to_socket_addresses(entries), want);
}

TEST(DnsEntriesToSocketAddresses, OneResolverWrittenThreeWays) {
  const Strings entries{"udp://192.0.2.9", "192.0.2.9:53", "https://192.0.2.9/dns-query"};
  EXPECT_EQ(dns_entries_to_socket_addresses(entries), (std::vector<SocketAddress>{{ip_bytes("192.0.2.9"), 53}}));
}

}  // namespace
}  // namespace vexo::core::records
