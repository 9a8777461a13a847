/*
 * Exercises the trusted network listing, the firewall port test, the network categories, the
 * loopback exemptions and the resolved hosts batch, mostly through tables of inputs and expected
 * results. Trusted networks are also read from JSON first, so that the path from file text to
 * listing is covered. Where one function builds on another, as with the port list and the profile
 * entries, both levels are tested. The cases touch neither the system nor a file on disk.
 */
#include "core/records/lan_firewall.hpp"

#include <gtest/gtest.h>

#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;

TEST(TrustedNetworks, ListingMarksEveryStoredNetworkTrusted) {
  EXPECT_EQ(trusted_network_listing({"net-1", "router-1", true}),
            (TrustedNetworkListing{"net-1", "router-1", true, true}));
  // A network stored without a router text is still listed, and still as trusted.
  EXPECT_EQ(trusted_network_listing({"net-2", "", false}), (TrustedNetworkListing{"net-2", "", false, true}));

  // From the file, in file order.
  auto file = read_trust_file(
      R"({"networks": [{"id": "b", "router": "rb", "wifi": true}, {"id": "a", "router": "ra"}]})");
  // Ends the test with the reader's own error before the result is dereferenced.
  ASSERT_TRUE(file) << file.error();
  // "b" ahead of "a" shows that nothing sorts the list, and the entry without a "wifi" key comes
  // out as false.
  EXPECT_EQ(trusted_network_listings(*file),
            (std::vector<TrustedNetworkListing>{{"b", "rb", true, true}, {"a", "ra", false, true}}));
  EXPECT_TRUE(trusted_network_listings(TrustFile{}).empty());
}

TEST(FirewallPorts, LocalPortTextCoversThePort) {
  struct Case {
    const char* local_ports;
    bool covers;
  };
  // All rows ask about port 7890. The bytes C2 A0 are a UTF-8 no-break space, so trimming has to
  // go beyond ASCII. "7,890" is two pieces, ports 7 and 890, and not a grouped number. 0x1ED2 is
  // 7890 in hexadecimal (4096 + 3584 + 208 + 2) and is refused because only decimal is read.
  const Case cases[] = {
      {"7890", true},
      {"  7890  ", true},
      {"\t7890\xC2\xA0", true},
      {"80, 7000-8000", true},
      {"80,7000 - 8000", true},
      {"7000-7890", true},
      {"7890-7890", true},
      {"7891-8000", false},
      {"8000-7000", false},  // reversed
      {"7000-abc", false},   // a side that is not a number
      {"7890-", false},      // a lone "-"
      {"-7890", false},
      {"7000-8000-9000", false},
      {"+7890", false},
      {"07890", true},        // leading zeros read
      {"7000-70000", false},  // beyond 16 bits
      {"80, 443", false},
      {"80,,7890", true},  // an empty piece covers nothing, the next one does
      {"80, *", true},
      {"*", true},
      {"", true},
      {"   ", true},
      {"7,890", false},
      {"0x1ED2", false},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(local_ports_cover(c.local_ports, 7890), c.covers) << '"' << c.local_ports << '"';
  }
}

TEST(FirewallPorts, PortListCoversAskedPieceByPiece) {
  // The first piece keeps its blanks on purpose: port_list_covers has to trim pieces itself and
  // cannot rely on the splitter having done so.
  const std::string_view pieces[] = {" 80 ", "7000-8000"};
  EXPECT_TRUE(port_list_covers(pieces, 7890));
  EXPECT_TRUE(port_list_covers(pieces, 80));
  EXPECT_FALSE(port_list_covers(pieces, 81));
  EXPECT_FALSE(port_list_covers({}, 7890));
  const std::string_view empty_piece[] = {""};
  // Asking for port 0 catches a reader that turns an empty text into the number 0.
  EXPECT_FALSE(port_list_covers(empty_piece, 0));
  const std::string_view edges[] = {"0-65535"};
  // Both ends of a range are inclusive, here at the limits of 16 bits.
  EXPECT_TRUE(port_list_covers(edges, 0));
  EXPECT_TRUE(port_list_covers(edges, 65535));
}

TEST(NetworkProfiles, EntriesThatCountAndTheirCombination) {
  using P = NetworkProfile;
  struct Case {
    const char* what;
    std::vector<NetworkCategoryEntry> entries;
    std::optional<std::uint64_t> excluded;
    P combined;
  };
  // Public wins over everything else that counts, and Domain alone is reported as Private.
  // Interface 7 shows the effect of the exclusion: its public entry is ignored, and when it is the
  // only entry the result is Unknown and not Private.
  const Case cases[] = {
      {"private and domain", {{1, P::Private}, {2, P::Domain}}, std::nullopt, P::Private},
      {"private and public", {{1, P::Private}, {2, P::Public}}, std::nullopt, P::Public},
      {"domain only", {{1, P::Domain}}, std::nullopt, P::Private},
      {"only unknown", {{1, P::Unknown}, {2, P::Unknown}}, std::nullopt, P::Unknown},
      {"none", {}, std::nullopt, P::Unknown},
      {"the excluded interface's public entry", {{1, P::Private}, {7, P::Public}}, 7, P::Private},
      {"only the excluded interface", {{7, P::Public}}, 7, P::Unknown},
      {"an exclusion that matches nothing", {{1, P::Public}}, 9, P::Public},
      {"unknown beside private", {{1, P::Unknown}, {2, P::Private}}, std::nullopt, P::Private},
  };
  for (const auto& c : cases) EXPECT_EQ(combined_network_profile(c.entries, c.excluded), c.combined) << c.what;

  // Interface 3 appears twice with different categories, so excluding it must remove both entries;
  // without an exclusion both stay, in their places.
  const NetworkCategoryEntry entries[] = {
      {1, P::Public}, {2, P::Unknown}, {3, P::Private}, {4, P::Domain}, {3, P::Public}};
  EXPECT_EQ(known_profile_entries(entries, 3), (std::vector<NetworkCategoryEntry>{{1, P::Public}, {4, P::Domain}}));
  EXPECT_EQ(known_profile_entries(entries, std::nullopt),
            (std::vector<NetworkCategoryEntry>{{1, P::Public}, {3, P::Private}, {4, P::Domain}, {3, P::Public}}));
}

TEST(LoopbackExemptions, SidsNotYetExempt) {
  // Case differs in both directions: "222" is lower-case in the current list, "333" in the wanted
  // one. Both count as held.
  const std::string wanted[] = {"S-1-15-2-111", "S-1-15-2-222", "s-1-15-2-333", "S-1-15-2-444"};
  const std::string current[] = {"s-1-15-2-222", "S-1-15-2-333", "S-1-15-2-999"};
  EXPECT_EQ(sids_not_yet_exempt(wanted, current), (std::vector<std::string>{"S-1-15-2-111", "S-1-15-2-444"}));
  EXPECT_EQ(sids_not_yet_exempt(wanted, {}), (std::vector<std::string>(std::begin(wanted), std::end(wanted))));
  EXPECT_TRUE(sids_not_yet_exempt({}, current).empty());
  // Only ASCII letters fold.
  const std::string wanted_u[] = {"S-1-15-\xC3\x84"};
  // The bytes are the UTF-8 forms of "Ä" and "ä". A comparison that folded all of Unicode would
  // call the two texts equal and drop the wanted SID.
  const std::string current_u[] = {"S-1-15-\xC3\xA4"};
  EXPECT_EQ(sids_not_yet_exempt(wanted_u, current_u), (std::vector<std::string>{"S-1-15-\xC3\x84"}));
}

TEST(ResolvedHosts, OnlyHostsWithAddressesAreWritten) {
  std::vector<HostLookup> batch{{"a.example", {ip_bytes("192.0.2.1")}},
                                {"gone.example", {}},
                                {"b.example", {ip_bytes("2001:db8::1"), ip_bytes("192.0.2.2")}}};
  // `batch` is passed as a copy, so its elements are intact for the comparison on the next line.
  auto kept = hosts_with_addresses(batch);
  EXPECT_EQ(kept, (std::vector<HostLookup>{batch[0], batch[2]}));
  EXPECT_TRUE(resolved_hosts_batch_writes(kept, 0));

  // Every host resolved to nothing and none is removed: the file stays as
  // it is.
  auto none = hosts_with_addresses({{"x.example", {}}, {"y.example", {}}});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(resolved_hosts_batch_writes(none, 0));
  // One host to remove is reason enough to write, even with no host to add.
  EXPECT_TRUE(resolved_hosts_batch_writes(none, 1));
}

}  // namespace
}  // namespace vexo::core::records
