/*
 * Checks the weight rule, the selection of specs and the name tests on small hand-made lists. The
 * block and permit helpers build specs that differ only in what a case needs, and names_of reduces
 * a result to names so that order and content are compared in one step. The LAN cases take the
 * real network table, build permits from it and run them through the weight check beside a block.
 * No test installs anything or depends on another.
 */
#include "core/records/kill_switch_filters.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexo::core::records {
namespace {

// Equals the weight permits_outweigh_blocks assumes when a list has no permit, so cases can sit
// exactly on that limit and one below it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The layer is left at its default, which is harmless here because the weight functions never read
// it.
KillSwitchFilterSpec block(std::uint64_t weight, std::string name = "block") {
  return {.conditions = {}, .name = std::move(name), .weight = weight, .is_block = true};
}
KillSwitchFilterSpec permit(std::uint64_t weight, std::string name = "permit") {
  return {.conditions = {}, .name = std::move(name), .weight = weight, .is_block = false};
}
// For tests where just the name decides; weight 128 is a filler that the selecting functions
// ignore.
KillSwitchFilterSpec named(std::string name) { return permit(128, std::move(name)); }

std::vector<std::string> names_of(const std::vector<KillSwitchFilterSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

TEST(KillSwitchSpec, WeightFoldsLookAtTheirOwnKindOnly) {
  std::vector<KillSwitchFilterSpec> specs{block(5), permit(1), block(9), permit(300), block(2)};
  EXPECT_EQ(max_block_weight(specs, 0), 9u);
  // The start value takes part in the fold: 10 beats the heaviest block, 9, while the permit of
  // 300 is passed over.
  EXPECT_EQ(max_block_weight(specs, 10), 10u);
  EXPECT_EQ(max_block_weight({}, 7), 7u);
  EXPECT_EQ(min_permit_weight(specs, kMax), 1u);
  // No unsigned weight is below 0, so this start value wins whatever the permits weigh.
  EXPECT_EQ(min_permit_weight(specs, 0), 0u);
  EXPECT_EQ(min_permit_weight({}, 7), 7u);
}

TEST(KillSwitchSpec, WeightCheck) {
  struct Case {
    const char* what;
    std::vector<KillSwitchFilterSpec> specs;
    bool passes;
  };
  // Several rows sit on the edges of the strict comparison. Blocks alone pass up to kMax - 1,
  // since the absent permit counts as kMax, and fail at kMax itself. Two rows put the deciding
  // spec last, which catches a check that looks only at the first of each kind.
  const Case cases[] = {
      {"empty list", {}, true},
      {"permits only", {permit(128), permit(1)}, true},
      {"permits only, one weighs 0", {permit(128), permit(0)}, false},
      {"blocks only", {block(0), block(kMax - 1)}, true},
      {"blocks only, one weighs the maximum", {block(1), block(kMax)}, false},
      {"block 128 beside permit 128", {block(128), permit(128)}, false},
      {"block 128 beside permit 129", {block(128), permit(129)}, true},
      {"the heaviest block is not the first", {block(1), permit(200), block(200)}, false},
      {"the lightest permit is not the first", {permit(300), block(100), permit(100)}, false},
      {"permit first, every block lighter", {permit(300), block(100), permit(101), block(99)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(permits_outweigh_blocks(c.specs), c.passes) << c.what;
}

TEST(KillSwitchSpec, SelectTunSpecsKeepsTheTunPrefixExactly) {
  // "tun" lacks the dash and the upper-case spellings differ in their bytes, so they are dropped,
  // while the bare prefix "tun-" is enough to stay.
  auto kept = select_tun_specs({named("tun-out-v4"), named("tun-in-v6"), named("block-all-out-v4"), named("tun"),
                                named("TUN-out-v4"), named("Tun-out-v4"), named("tun-")});
  EXPECT_EQ(names_of(kept), (std::vector<std::string>{"tun-out-v4", "tun-in-v6", "tun-"}));
}

TEST(KillSwitchSpec, SpecsNotInstalledSkipsTheTable) {
  // The ids 11 and 12 play no part, and "block-all-out-v4", installed but not asked for, must not
  // show up in the result.
  InstalledFilters installed{{"tun-out-v4", 11}, {"block-all-out-v4", 12}};
  auto todo = specs_not_installed({named("tun-out-v4"), named("tun-out-v6"), named("tun-in-v4")}, installed);
  EXPECT_EQ(names_of(todo), (std::vector<std::string>{"tun-out-v6", "tun-in-v4"}));
}

TEST(KillSwitchSpec, LanInPermitSpecs) {
  auto networks = lan_proxy_networks();
  // Stops the test if the table changes size, because the loop below indexes the four-element
  // `nets` by the number of specs.
  ASSERT_EQ(networks.size(), 4u);
  auto specs = lan_in_permit_specs(networks, 7890);
  EXPECT_EQ(names_of(specs),
            (std::vector<std::string>{"proxy-lan-in-10", "proxy-lan-in-172", "proxy-lan-in-192", "proxy-lan-in-169"}));
  const std::array<RemoteIpv4NetworkCondition, 4> nets{{
      {{10, 0, 0, 0}, 8},
      {{172, 16, 0, 0}, 12},
      {{192, 168, 0, 0}, 16},
      {{169, 254, 0, 0}, 16},
  }};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    EXPECT_EQ(s.weight, 128u);
    EXPECT_FALSE(s.is_block);
    EXPECT_EQ(s.layer, FilterLayer::InboundV4);
    EXPECT_EQ(static_cast<int>(s.layer), 2);
    // Vector equality also fixes the order of the conditions, and variant equality their kinds, so
    // a local port cannot pass for a remote one.
    EXPECT_EQ(s.conditions, (std::vector<FilterCondition>{IpProtocolCondition{6}, LocalPortCondition{7890}, nets[i]}))
        << s.name;
  }
  // The proxy's permits never fail the check against the kill switch's
  // blocks, which weigh less than 128.
  auto all = specs;
  // 127 is the heaviest block that 128 still outweighs; a block of 128 would tie and fail.
  all.push_back(block(127, "block-all-in-v4"));
  EXPECT_TRUE(permits_outweigh_blocks(all));
  EXPECT_TRUE(lan_in_permit_specs({}, 7890).empty());
}

TEST(KillSwitchSpec, LanNameTests) {
  struct Case {
    const char* name;
    bool lan_in_permit;
    bool lan_permit;
  };
  // No row is true in both columns: "proxy-lan-in-10" does contain "lan-", but not at its start.
  const Case cases[] = {
      {"proxy-lan-in-10", true, false},
      {"proxy-lan-in-", true, false},
      {"proxy-lan-in", false, false},
      {"Proxy-lan-in-10", false, false},
      {"lan-10-out", false, true},
      {"lan-", false, true},
      {"lan", false, false},
      {"LAN-10-out", false, false},
      {"", false, false},
      {"tun-out-v4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lan_in_permit_name(c.name), c.lan_in_permit) << c.name;
    EXPECT_EQ(is_lan_permit_name(c.name), c.lan_permit) << c.name;
  }
}

TEST(KillSwitchSpec, EachUpdateCollectsOnlyItsOwnNames) {
  // The ids are distinct yet absent from the expected lists, which hold names alone, in the map's
  // key order: "lan-10-out" sorts before "lan-192-out" because '0' precedes '9'.
  InstalledFilters installed{{"block-all-out-v4", 1}, {"lan-10-out", 2},       {"lan-192-out", 3},
                             {"proxy-lan-in-10", 4},  {"proxy-lan-in-172", 5}, {"tun-out-v4", 6}};
  EXPECT_EQ(installed_names_passing(installed, is_lan_in_permit_name),
            (std::vector<std::string>{"proxy-lan-in-10", "proxy-lan-in-172"}));
  EXPECT_EQ(installed_names_passing(installed, is_lan_permit_name),
            (std::vector<std::string>{"lan-10-out", "lan-192-out"}));
}

TEST(KillSwitchSpec, NetworkProfileNames) {
  EXPECT_EQ(name(NetworkProfile::Public), "public");
  EXPECT_EQ(name(NetworkProfile::Private), "private");
  EXPECT_EQ(name(NetworkProfile::Domain), "domain");
  EXPECT_EQ(name(NetworkProfile::Unknown), "unknown");
}

}  // namespace
}  // namespace vexo::core::records
