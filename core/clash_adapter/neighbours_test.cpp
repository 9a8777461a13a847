// The adapter's neighbours: the kill switch over the fake packet filters,
// the system proxy through core/system_proxy, the network category from
// the network profile, and the stand-ins of the subsystems this build lacks.

#include <gtest/gtest.h>

#include "core/clash_adapter/neighbours.hpp"
#include "platform/fake/fake_interface_aliases.hpp"
#include "platform/fake/fake_internet_settings.hpp"
#include "platform/fake/fake_network_list.hpp"
#include "platform/fake/fake_packet_filter.hpp"

namespace vexo::core::clash_adapter {
namespace {

TEST(Neighbours, KillSwitchInstallsWhenOnAndNeedsTun) {
  auto filters = std::make_shared<platform::FakePacketFilters>();
  // Must come before the installs below, which would otherwise not go to the fake.
  platform::set_packet_filters(filters);
  Neighbours n;
  records::AppState state;
  // A default AppState has the switch off. That is a success without a holder, and the empty
  // backend list shows that no packet filter was even opened.
  auto off = n.install_kill_switch(state);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->installed);
  EXPECT_FALSE(off->holder);
  EXPECT_TRUE(filters->backends().empty());

  state.kill_switch_enabled = true;
  auto on = n.install_kill_switch(state);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_TRUE(on->installed);
  EXPECT_TRUE(on->phase2_pending);
  // Both levels are checked, the shared slot and the kill switch inside it, since the next line
  // dereferences the two.
  ASSERT_TRUE(on->holder && on->holder->value);
  EXPECT_EQ(on->holder->value->installed().size(), 14u);
  ASSERT_EQ(filters->backends().size(), 1u);
  // The last holder of the state closes the backend.
  const auto backend = filters->backends().front();
  // Overwriting the result drops the one holder there is, so the kill switch is destroyed and its
  // filters go with it. `backend` was copied beforehand so that it can still be asked.
  on = KillSwitchState{};
  EXPECT_TRUE(backend->list_installed_filters().empty());

  // From here opening a backend fails, and the platform's own text must come through at the end of
  // the WgError.
  filters->set_failures({.open = "nft_ctx_new failed"});
  auto refused = n.install_kill_switch(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "kill switch unavailable: phase1: nft_ctx_new failed");
  platform::set_packet_filters(nullptr);

  // These checks depend on their two flags alone, so they need no fake in place.
  auto needs = n.check_kill_switch_needs_tun(true, false);
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error().kind(), records::WgErrorKind::KillSwitchRequiresTun);
  EXPECT_TRUE(n.check_kill_switch_needs_tun(true, true));
  EXPECT_TRUE(n.check_kill_switch_needs_tun(false, false));
}

// The rules themselves are core/system_proxy's; here only that the
// defaults go through them, broadcast included, and carry failures as text.
TEST(Neighbours, SystemProxyGoesThroughTheSystemProxyOperations) {
  auto store = std::make_shared<platform::FakeInternetSettings>();
  // A proxy the user already had; the snapshot must carry exactly these values so that the restore
  // can bring them back.
  store->set_values({1, "corp-proxy:3128", "intranet"});
  platform::set_internet_settings(store);
  Neighbours n;
  records::AppState settings;
  settings.mixed_port = 7891;
  settings.system_proxy_bypass = "localhost;10.*";

  // DoNotChange succeeds without a snapshot, as there is nothing to undo later.
  auto off = n.system_proxy_apply(records::SystemProxyMode::DoNotChange, settings);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->snapshot);

  auto set = n.system_proxy_apply(records::SystemProxyMode::Set, settings);
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->snapshot);
  // The snapshot holds the values from before the write, while the store now has the local proxy
  // on port 7891 and a bypass list with "<local>" added at its end.
  EXPECT_EQ(*set->snapshot, (records::SystemProxySnapshot{1, "corp-proxy:3128", "intranet"}));
  EXPECT_EQ(store->values(), (platform::InternetSettingsValues{1, "127.0.0.1:7891", "localhost;10.*;<local>"}));

  auto live = n.system_proxy_apply_live(records::SystemProxyMode::Clear, "x", 7891, false, set->snapshot);
  ASSERT_TRUE(live);
  // Clearing with a snapshot in hand returns that same snapshot. One taken afresh would hold our
  // own proxy, and the restore below would bring back the wrong values.
  EXPECT_EQ(*live, set->snapshot);
  ASSERT_TRUE(n.system_proxy_restore(*set->snapshot));
  EXPECT_EQ(store->values(), (platform::InternetSettingsValues{1, "corp-proxy:3128", "intranet"}));
  // Three changes give three 39, 37 pairs: the Set, the live Clear and the restore. DoNotChange
  // adds none.
  EXPECT_EQ(store->options(), (std::vector<std::uint32_t>{39, 37, 39, 37, 39, 37}));

  // With writes failing, all three operations must report an error, the first one as text and not
  // as SystemProxyUnsupported.
  store->fail_writes(true);
  auto failed = n.system_proxy_apply(records::SystemProxyMode::Set, settings);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<std::string>(failed.error()));
  EXPECT_FALSE(n.system_proxy_restore(*set->snapshot));
  EXPECT_FALSE(n.system_proxy_apply_live(records::SystemProxyMode::Set, "", 7891, true, std::nullopt));
  platform::set_internet_settings(nullptr);
}

// The category comes from the network list, the routing adapter skipped.
TEST(Neighbours, NetworkCategoryFromTheNetworkList) {
  auto list = std::make_shared<platform::FakeNetworkList>();
  auto aliases = std::make_shared<platform::FakeInterfaceAliases>();
  // Interface 7 becomes the routing adapter, so networks listed on index 7 must not count.
  aliases->set_alias("VexoWGRouting", 7);
  platform::set_network_list(list);
  platform::set_interface_aliases(aliases);
  // Row two has just the routing adapter, which equals no network at all. In row three its public
  // category is ignored and the domain network on interface 2 gives Private. In row four one
  // public network outweighs a private one.
  struct Case {
    std::vector<platform::ConnectedNetwork> networks;
    records::NetworkProfile profile;
    std::optional<bool> is_public;
  } cases[] = {
      {{}, records::NetworkProfile::Unknown, std::nullopt},
      {{{7, platform::kNetworkCategoryPublic}}, records::NetworkProfile::Unknown, std::nullopt},
      {{{7, platform::kNetworkCategoryPublic}, {2, platform::kNetworkCategoryDomain}},
       records::NetworkProfile::Private,
       false},
      {{{2, platform::kNetworkCategoryPublic}, {3, platform::kNetworkCategoryPrivate}},
       records::NetworkProfile::Public,
       true},
  };
  Neighbours n;
  for (const auto& c : cases) {
    // The same Neighbours serves every row: it keeps nothing between calls, so each query reads
    // the list just set.
    list->set_networks(c.networks);
    EXPECT_EQ(n.query_network_profile(), c.profile) << c.networks.size();
    EXPECT_EQ(n.current_network_is_public(), c.is_public) << c.networks.size();
  }
  // Takes both fakes out again, since they were set for the whole process and not for this test
  // alone.
  platform::set_network_list(nullptr);
  platform::set_interface_aliases(nullptr);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
