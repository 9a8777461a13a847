// The kill switch over the fake packet filters: the filter table, the
// phases, the LAN permit updates with their failed deletes, the release by
// close and by destruction, the LAN decision and the start-up sweep.

#include "core/kill_switch/kill_switch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/kill_switch/platform_filters.hpp"
#include "core/kill_switch/sweep.hpp"
#include "base/log/log.hpp"
#include "platform/fake/fake_packet_filter.hpp"

namespace vexo::core::kill_switch {
namespace {

using records::FilterLayer;
using records::KillSwitchFilterSpec;

// Keeps the specs' own order, so a comparison with a literal list also checks the order in which
// the filters are built.
std::vector<std::string> names_of(const std::vector<KillSwitchFilterSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// Takes the tracked name-to-id entries and drops the ids. The one caller looks at the size of the
// result, not at its order.
std::vector<std::string> names_of(const records::InstalledFilters& installed) {
  std::vector<std::string> out;
  for (const auto& [name, id] : installed) out.push_back(name);
  return out;
}

// Every row of the table: name, layer, block, weight.
struct Row {
  const char* name;
  FilterLayer layer;
  bool block;
  std::uint64_t weight;
};
// The order matters as much as the values: the tests below address rows by position. Rows 1 to 14
// are the base set, 15 to 19 come with the LAN flag and 20 to 23 with the tunnel flag. A new row
// in the middle shifts the row numbers and the fixed indexes used below. Blocks weigh 0 and the
// lightest permit weighs 16.
const std::vector<Row> kAllRows{
    {"block-all-out-v4", FilterLayer::OutboundV4, true, 0},
    {"block-all-out-v6", FilterLayer::OutboundV6, true, 0},
    {"block-all-in-v4", FilterLayer::InboundV4, true, 0},
    {"block-all-in-v6", FilterLayer::InboundV6, true, 0},
    {"loopback-out-v4", FilterLayer::OutboundV4, false, 16},
    {"loopback-out-v6", FilterLayer::OutboundV6, false, 16},
    {"loopback-in-v4", FilterLayer::InboundV4, false, 16},
    {"loopback-in-v6", FilterLayer::InboundV6, false, 16},
    {"dhcp-out-v4", FilterLayer::OutboundV4, false, 32},
    {"dhcp-in-v4", FilterLayer::InboundV4, false, 32},
    {"ndp-out-v6", FilterLayer::OutboundV6, false, 32},
    {"ndp-in-v6", FilterLayer::InboundV6, false, 32},
    {"own-app-out-v4", FilterLayer::OutboundV4, false, 64},
    {"own-app-out-v6", FilterLayer::OutboundV6, false, 64},
    {"lan-10-out", FilterLayer::OutboundV4, false, 128},
    {"lan-172-out", FilterLayer::OutboundV4, false, 128},
    {"lan-192-out", FilterLayer::OutboundV4, false, 128},
    {"lan-fe80-out-v6", FilterLayer::OutboundV6, false, 128},
    {"lan-multicast-out-v6", FilterLayer::OutboundV6, false, 128},
    {"tun-out-v4", FilterLayer::OutboundV4, false, 256},
    {"tun-out-v6", FilterLayer::OutboundV6, false, 256},
    {"tun-in-v4", FilterLayer::InboundV4, false, 256},
    {"tun-in-v6", FilterLayer::InboundV6, false, 256},
};

// Builds the expected row numbers for the four flag combinations and compares the builder's output
// with them position by position, so a missing, extra or reordered row fails.
TEST(KillSwitchTable, RowsPerFlagCombination) {
  struct Case {
    bool lan;
    bool tun;
    std::vector<int> rows;  // 1-based row numbers
  };
  // The parentheses give sizes: 14 base rows, 19 with the LAN rows and 23 with everything. The
  // tunnel list starts empty and is filled after the loop because its numbers have a gap.
  std::vector<int> base(14), lan(19), tun, both(23);
  for (int i = 0; i < 23; ++i) {
    if (i < 14) base[i] = i + 1;
    if (i < 19) lan[i] = i + 1;
    both[i] = i + 1;
  }
  // Tunnel without LAN is rows 1 to 14 followed by 20 to 23, 18 rows in all. Rows 15 to 19 are
  // skipped, so a plain count up to 18 would name the wrong filters.
  tun = base;
  for (int r = 20; r <= 23; ++r) tun.push_back(r);
  for (const Case& c :
       {Case{false, false, base}, Case{true, false, lan}, Case{false, true, tun}, Case{true, true, both}}) {
    const auto specs = build_kill_switch_filters(c.lan, c.tun, 42);
    // Must stop the test on a mismatch: the loop below runs over the specs and indexes the
    // expected rows with the same counter, so a surplus spec would read past their end.
    ASSERT_EQ(specs.size(), c.rows.size()) << c.lan << c.tun;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Row numbers are 1-based and the vector is 0-based: row 20 is element 19, "tun-out-v4".
      const Row& row = kAllRows[static_cast<std::size_t>(c.rows[i] - 1)];
      EXPECT_EQ(specs[i].name, row.name);
      EXPECT_EQ(specs[i].layer, row.layer) << row.name;
      EXPECT_EQ(specs[i].is_block, row.block) << row.name;
      EXPECT_EQ(specs[i].weight, row.weight) << row.name;
    }
    // Checked for each combination, since adding the optional rows must not bring in a permit that
    // a block can match or beat.
    EXPECT_TRUE(records::permits_outweigh_blocks(specs)) << c.lan << c.tun;
  }
}

TEST(KillSwitchTable, Conditions) {
  using namespace records;
  const std::array<std::uint8_t, 4> lo{127, 0, 0, 0};
  // The IPv6 loopback address ::1 has only its last byte set, and it is paired with prefix 128
  // below so that just this one address matches.
  std::array<std::uint8_t, 16> lo6{};
  lo6[15] = 1;
  // The remaining 14 bytes are zero. With prefix 10 only the first byte and the top two bits of
  // 0x80 count, which is the link-local range fe80::/10.
  std::array<std::uint8_t, 16> fe80{0xfe, 0x80};
  struct Case {
    const char* name;
    std::vector<FilterCondition> conditions;
  };
  // The conditions are compared as whole vectors, so their order counts too. An empty list means
  // nothing narrows the block. Protocol 17 is UDP, with DHCP's client port 68 and server port 67;
  // the inbound DHCP row names no remote port. Protocol 58 is ICMPv6, where the local port
  // conditions carry the neighbour discovery message types 133 to 136.
  const std::vector<Case> cases{
      {"block-all-in-v6", {}},
      {"loopback-out-v4", {LocalIpv4NetworkCondition{lo, 8}, RemoteIpv4NetworkCondition{lo, 8}}},
      {"loopback-in-v6", {LocalIpv6NetworkCondition{lo6, 128}, RemoteIpv6NetworkCondition{lo6, 128}}},
      {"dhcp-out-v4", {IpProtocolCondition{17}, LocalPortCondition{68}, RemotePortCondition{67}}},
      {"dhcp-in-v4", {IpProtocolCondition{17}, LocalPortCondition{68}}},
      {"ndp-out-v6",
       {IpProtocolCondition{58}, LocalPortCondition{133}, LocalPortCondition{134}, LocalPortCondition{135},
        LocalPortCondition{136}}},
      {"ndp-in-v6",
       {IpProtocolCondition{58}, LocalPortCondition{133}, LocalPortCondition{134}, LocalPortCondition{135},
        LocalPortCondition{136}}},
      {"own-app-out-v6", {OwnApplicationCondition{}}},
      {"lan-172-out", {RemoteIpv4NetworkCondition{{172, 16, 0, 0}, 12}}},
      {"lan-fe80-out-v6", {RemoteIpv6NetworkCondition{fe80, 10}}},
      {"tun-in-v4", {LocalInterfaceCondition{42}}},
  };
  // Both flags are on so that the LAN and tunnel rows exist to be looked up. The 42 has to come
  // back in the interface condition of "tun-in-v4".
  const auto specs = build_kill_switch_filters(true, true, 42);
  for (const Case& c : cases) {
    auto at = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == c.name; });
    // Has to end the test when the name is missing, because the next line dereferences the
    // iterator.
    ASSERT_NE(at, specs.end()) << c.name;
    EXPECT_EQ(at->conditions, c.conditions) << c.name;
  }
}

TEST(KillSwitchTable, PlatformFormOfIpv4Networks) {
  struct Case {
    std::uint8_t prefix;
    std::uint32_t mask;
  };
  // The prefixes include both ends of the range. Prefix 0 must give mask 0, and it needs care in
  // any shift-based computation because shifting a 32-bit value by 32 is undefined in C++. Prefix
  // 12 keeps the top twelve bits: 0xFFF00000.
  for (const Case& c : {Case{0, 0}, Case{1, 0x80000000u}, Case{8, 0xFF000000u}, Case{12, 0xFFF00000u},
                        Case{31, 0xFFFFFFFEu}, Case{32, 0xFFFFFFFFu}}) {
    const auto pf = packet_filter_condition(records::RemoteIpv4NetworkCondition{{10, 1, 2, 3}, c.prefix});
    EXPECT_EQ(pf, (platform::PacketFilterCondition{platform::PfIpv4Network{true, 0x0A010203u, c.mask}}))
        << int(c.prefix);
  }
  // With both flags off there are 14 base rows, so index 4 is "loopback-out-v4" and index 8 is
  // "dhcp-out-v4". The interface value 0 is not used by any of them.
  const auto specs = build_kill_switch_filters(false, false, 0);
  const auto loopback = packet_filter_spec(specs[4]);
  EXPECT_EQ(loopback.layer, platform::PacketFilterLayer::ConnectV4);
  EXPECT_EQ(loopback.conditions,
            (std::vector<platform::PacketFilterCondition>{platform::PfIpv4Network{false, 0x7F000000u, 0xFF000000u},
                                                          platform::PfIpv4Network{true, 0x7F000000u, 0xFF000000u}}));
  const auto dhcp = packet_filter_spec(specs[8]);
  EXPECT_EQ(dhcp.conditions, (std::vector<platform::PacketFilterCondition>{
                                 platform::PfProtocol{17}, platform::PfPort{false, 68}, platform::PfPort{true, 67}}));
}

TEST(KillSwitchTable, ProxyLanPermits) {
  // These permits come from their own builder and are not rows of the main table. They are inbound
  // IPv4 only and share weight 128 with the outbound LAN rows, which keeps them above the blocks.
  const auto specs = build_proxy_lan_permits(7890);
  EXPECT_EQ(names_of(specs),
            (std::vector<std::string>{"proxy-lan-in-10", "proxy-lan-in-172", "proxy-lan-in-192", "proxy-lan-in-169"}));
  for (const auto& s : specs) {
    EXPECT_EQ(s.layer, FilterLayer::InboundV4);
    EXPECT_EQ(s.weight, 128u);
    EXPECT_FALSE(s.is_block);
  }
}

// A fresh fake factory in the platform slot for each test.
class KillSwitchFake : public ::testing::Test {
 protected:
  // The install and sweep entry points take no factory argument, so the tests reach the fake
  // through this slot.
  void SetUp() override { platform::set_packet_filters(filters); }
  // Empties the slot so that a later test cannot pick up this test's fake with its journal and
  // failures.
  void TearDown() override { platform::set_packet_filters(nullptr); }

  // Uses EXPECT because gtest's fatal assertions return without a value and so need a void
  // function. The error text may be read only when the install failed, hence the conditional in
  // the message. The handle is moved out to the caller, whose scope then decides when the backend
  // closes.
  KillSwitch phase1(bool lan) {
    auto ks = kill_switch_phase1(filters->make_backend(), lan);
    EXPECT_TRUE(ks) << (ks ? "" : ks.error());
    return std::move(*ks);
  }
  // The journal is held in one local so that both iterators come from the same container. Entries
  // must match in full: "close" does not count a longer line that contains it.
  std::size_t count_in_journal(const std::string& entry) const {
    const auto journal = filters->journal();
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), entry));
  }

  std::shared_ptr<platform::FakePacketFilters> filters = std::make_shared<platform::FakePacketFilters>();
};

TEST_F(KillSwitchFake, PhaseOneInstallsInTableOrder) {
  auto ks = phase1(false);
  // The engine has to be open and the provider and sublayer in place before the first filter goes
  // in. After that the adds follow the table's order exactly.
  std::vector<std::string> expected{"open", "provider", "sublayer"};
  for (const auto& name : names_of(build_kill_switch_filters(false, false, 0))) expected.push_back("add " + name);
  EXPECT_EQ(filters->journal(), expected);
  EXPECT_EQ(ks.installed().size(), 14u);
  const auto record = ks.backend()->list_installed_filters();
  ASSERT_EQ(record.size(), 14u);
  // The handle tracks ids by name, and later deletes depend on them. Each id must therefore be the
  // one the backend itself recorded for that name.
  for (const auto& f : record) EXPECT_EQ(ks.installed().at(f.spec.name), f.id);
}

TEST_F(KillSwitchFake, ExistingProviderAndSublayerStillSucceed) {
  // Containers that are already there are reported as "exists" in the journal and do not count as
  // an error. The full set of 14 base and 5 LAN filters still goes in.
  filters->set_containers_exist(true);
  auto ks = phase1(true);
  EXPECT_EQ(ks.installed().size(), 19u);
  EXPECT_EQ(count_in_journal("provider exists"), 1u);
  EXPECT_EQ(count_in_journal("sublayer exists"), 1u);
}

TEST_F(KillSwitchFake, PhaseOneFailuresLeaveNothingInstalled) {
  struct Case {
    platform::FakePacketFilters::Failures failures;
    std::string error;
  };
  // One case for each step that can fail: open, provider, sublayer and a single filter. The
  // expected text is the step's own error behind a fixed prefix. "own-app-out-v4" is row 13, so
  // twelve filters are already in when it is refused, and those must be gone afterwards as well.
  const std::vector<Case> cases{
      {{.open = "nft_ctx_new failed"}, "kill switch unavailable: phase1: nft_ctx_new failed"},
      {{.provider = "nft add table inet vexowg failed: Operation not supported"},
       "kill switch unavailable: phase1: nft add table inet vexowg failed: Operation not supported"},
      {{.sublayer = "nft add chain inet vexowg failed: x"},
       "kill switch unavailable: phase1: nft add chain inet vexowg failed: x"},
      {{.add_by_name = {{"own-app-out-v4", "nft add rule (own-app-out-v4) failed: own application: root cgroup"}}},
       "kill switch unavailable: phase1: nft add rule (own-app-out-v4) failed: own application: root cgroup"},
  };
  records::AppState state;
  state.kill_switch_enabled = true;
  // With this mode the network profile is not consulted, which is why the null callback below can
  // be passed.
  state.allow_lan_mode = records::AllowLanMode::Never;
  for (const Case& c : cases) {
    filters->set_failures(c.failures);
    auto installed = install_kill_switch(state, nullptr);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), records::WgErrorKind::KillSwitchUnavailable);
    EXPECT_EQ(installed.error().display(), c.error);
    const auto backend = filters->backends().back();
    EXPECT_TRUE(backend->list_installed_filters().empty()) << c.error;
    // Whatever was opened is closed again.
    const auto journal = filters->journal();
    // A failed open leaves nothing to close, so "open" stays the last entry. A failure in a later
    // step must end with "close".
    EXPECT_EQ(journal.back(), c.failures.open ? "open" : "close") << c.error;
    // Without this an entry from the previous case could satisfy the check on the last journal
    // line.
    filters->clear_journal();
  }
}

TEST_F(KillSwitchFake, WeightInvariantCheckedBeforeThePlatform) {
  auto specs = build_kill_switch_filters(false, false, 0);
  // Equal weight already breaks the rule: a permit must be strictly heavier than a block, and 16
  // against 16 is not.
  specs[0].weight = 16;  // a block as heavy as the loopback permits
  auto ks = install_phase1_specs(filters->make_backend(), specs);
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error(), "weight invariant violated in phase1 spec");
  // The check has to come before the engine is even opened, so there is nothing to undo.
  EXPECT_TRUE(filters->journal().empty());
}

TEST_F(KillSwitchFake, InstallOffInstallsNothing) {
  records::AppState state;
  auto installed = install_kill_switch(state, [] { return records::NetworkProfile::Private; });
  // Two layers are told apart here: the outer result is a success and the inner optional is empty.
  // A switched-off kill switch is not an error, and no backend is created for it.
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  EXPECT_TRUE(filters->backends().empty());
}

TEST_F(KillSwitchFake, PhaseTwiceAddsNothingTheSecondTime) {
  auto ks = phase1(false);
  filters->clear_journal();
  ASSERT_TRUE(kill_switch_phase2(ks, 9));
  EXPECT_EQ(filters->journal(),
            (std::vector<std::string>{"add tun-out-v4", "add tun-out-v6", "add tun-in-v4", "add tun-in-v6"}));
  filters->clear_journal();
  // The names from the first call are tracked already, so the repeat succeeds without touching the
  // platform. The total stays at 14 + 4 = 18.
  ASSERT_TRUE(kill_switch_phase2(ks, 9));
  EXPECT_TRUE(filters->journal().empty());
  EXPECT_EQ(ks.installed().size(), 18u);
}

TEST_F(KillSwitchFake, PhaseTwoKeepsWhatWasAddedBeforeAFailure) {
  auto ks = phase1(false);
  // "tun-in-v4" is the third of four tunnel filters. The two before it stay installed and tracked,
  // with no rollback as in phase one, and the retry adds just what is still absent.
  filters->set_failures({.add_by_name = {{"tun-in-v4", "refused"}}});
  auto second = kill_switch_phase2(ks, 9);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "refused");
  EXPECT_TRUE(ks.installed().contains("tun-out-v6"));
  EXPECT_FALSE(ks.installed().contains("tun-in-v4"));
  filters->set_failures({});
  ASSERT_TRUE(kill_switch_phase2(ks, 9));
  EXPECT_TRUE(ks.installed().contains("tun-in-v6"));
}

TEST_F(KillSwitchFake, ProxyLanPermitsFollowThePort) {
  auto ks = phase1(false);
  // Reads the ports from the backend's record and not from the handle's map, so an old permit left
  // behind on the platform would show up here.
  auto permit_ports = [&] {
    std::vector<std::uint16_t> ports;
    for (const auto& f : ks.backend()->list_installed_filters()) {
      if (!records::is_lan_in_permit_name(f.spec.name)) continue;
      for (const auto& c : f.spec.conditions) {
        // A condition is a variant; those that are not ports yield null and are skipped.
        if (const auto* p = std::get_if<platform::PfPort>(&c)) ports.push_back(p->port);
      }
    }
    return ports;
  };
  ASSERT_TRUE(update_kill_switch_lan_permits(ks, 7890));
  // The parentheses matter: they make four copies of the port, one for each private range. Braces
  // would make the two elements 4 and 7890.
  EXPECT_EQ(permit_ports(), (std::vector<std::uint16_t>(4, 7890)));
  ASSERT_TRUE(update_kill_switch_lan_permits(ks, 7891));
  // A change of port must replace the four permits. Had the old ones survived, eight ports would
  // be listed.
  EXPECT_EQ(permit_ports(), (std::vector<std::uint16_t>(4, 7891)));
  ASSERT_TRUE(update_kill_switch_lan_permits(ks, std::nullopt));
  EXPECT_TRUE(permit_ports().empty());
  EXPECT_EQ(ks.installed().size(), 14u);
}

TEST_F(KillSwitchFake, LanOutPermitsFollowAllowAndLeaveTheProxyPermits) {
  auto ks = phase1(false);
  // The proxy permits go in first so that the outbound updates below have something they could
  // wrongly remove. The two groups are managed separately although both concern the LAN.
  ASSERT_TRUE(update_kill_switch_lan_permits(ks, 7890));
  ASSERT_TRUE(update_kill_switch_lan_out_permits(ks, true));
  for (const char* name : {"lan-10-out", "lan-172-out", "lan-192-out", "lan-fe80-out-v6", "lan-multicast-out-v6"}) {
    EXPECT_TRUE(ks.installed().contains(name)) << name;
  }
  // Allowing twice adds nothing: 14 base, 4 proxy and 5 outbound filters. Withdrawing then takes
  // away just the 5.
  ASSERT_TRUE(update_kill_switch_lan_out_permits(ks, true));
  EXPECT_EQ(ks.installed().size(), 14u + 4u + 5u);
  ASSERT_TRUE(update_kill_switch_lan_out_permits(ks, false));
  EXPECT_EQ(ks.installed().size(), 14u + 4u);
  EXPECT_TRUE(ks.installed().contains("proxy-lan-in-169"));
  EXPECT_EQ(ks.backend()->list_installed_filters().size(), 18u);
}

// A failed delete keeps the name tracked, so the filter is not left
// installed and forgotten, and the next update removes it.
TEST_F(KillSwitchFake, FailedDeleteKeepsTheEntryForTheNextUpdate) {
  auto ks = phase1(false);
  ASSERT_TRUE(update_kill_switch_lan_permits(ks, 7890));
  ASSERT_TRUE(update_kill_switch_lan_out_permits(ks, true));
  struct Case {
    const char* name;
    // The lambdas hold the handle by reference, so the failing call and its retry work on the same
    // tracked state.
    std::function<std::expected<void, std::string>()> update;
  };
  const std::vector<Case> cases{
      {"proxy-lan-in-172", [&] { return update_kill_switch_lan_permits(ks, std::nullopt); }},
      {"lan-192-out", [&] { return update_kill_switch_lan_out_permits(ks, false); }},
  };
  for (const Case& c : cases) {
    // The injected failure is keyed by filter id, so the id has to be looked up while the entry is
    // still tracked, before the update runs.
    const std::uint64_t id = ks.installed().at(c.name);
    filters->set_failures(
        {.delete_by_id = {{id, "nft delete rule (handle 0x" + std::to_string(id) + ") failed: busy"}}});
    auto failed = c.update();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_NE(failed.error().find("failed: busy"), std::string::npos);
    EXPECT_TRUE(ks.installed().contains(c.name));
    const auto record = ks.backend()->list_installed_filters();
    // The map and the platform must agree: the name is still tracked and the filter with that very
    // id is still installed.
    EXPECT_TRUE(std::any_of(record.begin(), record.end(), [&](const auto& f) { return f.id == id; }));
    filters->set_failures({});
    ASSERT_TRUE(c.update()) << c.name;
    EXPECT_FALSE(ks.installed().contains(c.name));
  }
  // Both groups are withdrawn by now, so 14 + 4 + 5 is back to the 14 base filters in the handle
  // and in the backend alike.
  EXPECT_EQ(names_of(ks.installed()).size(), 14u);
  EXPECT_EQ(ks.backend()->list_installed_filters().size(), 14u);
}

TEST_F(KillSwitchFake, DroppedKillSwitchClosesItsBackend) {
  // Declared outside the scope so that this second reference keeps the backend alive after the
  // handle is gone and its record can still be read.
  std::shared_ptr<platform::PacketFilterBackend> backend;
  {
    auto ks = phase1(true);
    backend = filters->backends().back();
    // Both handles are destroyed at the closing brace, yet exactly one "close" may appear. The
    // move itself must neither close the engine nor lose any of the 19 filters.
    KillSwitch moved = std::move(ks);  // the moved-from one closes nothing
    EXPECT_EQ(count_in_journal("close"), 0u);
    EXPECT_EQ(backend->list_installed_filters().size(), 19u);
  }
  EXPECT_EQ(count_in_journal("close"), 1u);
  EXPECT_TRUE(backend->list_installed_filters().empty());
}

TEST_F(KillSwitchFake, CloseTwiceClosesOnce) {
  auto ks = phase1(false);
  auto backend = filters->backends().back();
  close_kill_switch(ks);
  close_kill_switch(ks);
  // Goes past the handle, which has dropped its backend by now. The backend itself must also
  // ignore a repeated close.
  backend->close_engine();
  EXPECT_EQ(count_in_journal("close"), 1u);
  EXPECT_TRUE(ks.installed().empty());
  EXPECT_EQ(ks.backend(), nullptr);
  // An update on a closed handle has to come back as an error, since there is no backend left to
  // call.
  auto after = update_kill_switch_lan_permits(ks, 7890);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "engine not open");
}

TEST(KillSwitchLanDecision, ByModeAndProfile) {
  using records::AllowLanMode;
  using records::NetworkProfile;
  struct Case {
    AllowLanMode mode;
    NetworkProfile profile;
    bool lan;
  };
  // In Auto mode only a Private profile opens the LAN; Public, Unknown and Domain all keep it
  // shut. Never and Always are paired with the profile that would suggest the opposite, which
  // shows that it has no influence.
  for (const Case& c : {Case{AllowLanMode::Never, NetworkProfile::Private, false},
                        Case{AllowLanMode::Always, NetworkProfile::Public, true},
                        Case{AllowLanMode::Auto, NetworkProfile::Private, true},
                        Case{AllowLanMode::Auto, NetworkProfile::Public, false},
                        Case{AllowLanMode::Auto, NetworkProfile::Unknown, false},
                        Case{AllowLanMode::Auto, NetworkProfile::Domain, false}}) {
    int asked = 0;
    const bool lan = network_profile_at_install(c.mode, [&] {
      ++asked;
      return c.profile;
    });
    EXPECT_EQ(lan, c.lan) << records::name(c.mode) << " " << records::name(c.profile);
    // The profile is queried once in Auto mode and not at all in the fixed modes.
    EXPECT_EQ(asked, c.mode == AllowLanMode::Auto ? 1 : 0);
  }
}

TEST_F(KillSwitchFake, InstallDecidesTheLanFromTheProfile) {
  records::AppState state;
  state.kill_switch_enabled = true;
  state.allow_lan_mode = records::AllowLanMode::Auto;
  for (const auto& [profile, count] :
       {std::pair{records::NetworkProfile::Private, 19u}, std::pair{records::NetworkProfile::Public, 14u}}) {
    // The profile is copied into the lambda under its own name, so the callback does not depend on
    // the loop's binding.
    auto installed = install_kill_switch(state, [p = profile] { return p; });
    // The order is needed: the inner optional may be looked at only once the outer result is known
    // to hold a value.
    ASSERT_TRUE(installed && *installed);
    EXPECT_EQ((*installed)->installed().size(), count);
  }
}

// ---- Sweep ----

using platform::LeftoverPacketFilter;
using platform::PacketFilterLayer;

TEST_F(KillSwitchFake, SweepDeletesLeftoversAndCountsLive) {
  struct Case {
    std::vector<LeftoverPacketFilter> leftovers;
    std::map<std::uint64_t, std::string> failing;
    SweepCounts counts;
    std::vector<std::uint64_t> remaining;
  };
  // The flag on a leftover decides its fate: true is deleted, false is counted as live and left
  // alone. With ids 1 to 4 true and id 5 false the counts are 4 deleted and 1 live, and id 5
  // remains. In the last case id 1 cannot be deleted, so it enters neither count and remains,
  // while id 2 still goes.
  const std::vector<Case> cases{
      {{}, {}, {0, 0}, {}},
      {{{1, PacketFilterLayer::ConnectV4, true},
        {2, PacketFilterLayer::ConnectV6, true},
        {3, PacketFilterLayer::RecvAcceptV4, true},
        {4, PacketFilterLayer::RecvAcceptV6, true},
        {5, PacketFilterLayer::RecvAcceptV6, false}},
       {},
       {4, 1},
       {5}},
      // A failed delete is logged and the sweep goes on.
      {{{1, PacketFilterLayer::ConnectV4, true}, {2, PacketFilterLayer::ConnectV4, true}}, {{1, "busy"}}, {1, 0}, {1}},
  };
  for (const Case& c : cases) {
    filters->set_leftovers(c.leftovers);
    filters->set_failures({.sweep_delete = c.failing});
    // Has to exist before the sweep runs in order to catch its lines. A new one for each case
    // keeps the lines of earlier cases out.
    log::CaptureSink sink;
    auto swept = sweep();
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, c.counts);
    // The summary line carries both counts; each failed delete its id.
    std::vector<std::string> lines;
    for (const auto& e : sink.events()) lines.push_back(log::format_event(e));
    // The whole formatted line is compared, level and target included, and it is expected even
    // when the sweep found nothing.
    const std::string summary = "INFO vexo_wg_core::kill_switch: kill switch startup sweep deleted=" +
                                std::to_string(c.counts.deleted) + " live=" + std::to_string(c.counts.live);
    EXPECT_NE(std::find(lines.begin(), lines.end(), summary), lines.end()) << summary;
    for (const auto& [id, error] : c.failing) {
      const std::string warning = "WARN vexo_wg_core::kill_switch: kill switch sweep: delete failed: " + error +
                                  " id=" + std::to_string(id);
      EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << warning;
    }
    std::vector<std::uint64_t> remaining;
    for (const auto& f : filters->leftovers()) remaining.push_back(f.id);
    EXPECT_EQ(remaining, c.remaining);
    // Expected in each case, including those where a live or undeletable filter remains.
    EXPECT_TRUE(filters->containers_removed());
  }
}

TEST_F(KillSwitchFake, SweepFailures) {
  filters->set_failures({.sweep_open = "nft_ctx_new failed"});
  auto opened = sweep();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "kill switch unavailable: sweep: nft_ctx_new failed");

  // The leftovers sit in the layers on either side of the one whose listing fails, so the result
  // shows how far the sweep got.
  filters->set_leftovers({{1, PacketFilterLayer::ConnectV4, true}, {2, PacketFilterLayer::RecvAcceptV4, true}});
  // Replaces the earlier failure set, so the open now succeeds. Unlike a failed delete, a failed
  // listing ends the sweep with an error.
  filters->set_failures({.sweep_list = {{PacketFilterLayer::ConnectV6, "listing refused"}}});
  auto listed = sweep();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "kill switch unavailable: sweep: listing refused");
  // The sweep stopped at the failing layer: the later layer's leftover stays.
  ASSERT_EQ(filters->leftovers().size(), 1u);
  // Id 1 was deleted before the failure and is not restored.
  EXPECT_EQ(filters->leftovers()[0].id, 2u);
}

}  // namespace
}  // namespace vexo::core::kill_switch
