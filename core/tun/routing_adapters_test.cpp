/*
 * Checks the candidate names, the release of leftover devices and the wait for their
 * disappearance. The release runs against real kernel devices inside a network namespace, while
 * the wait runs against fakes for the adapter list and the aliases. Since the functions that
 * destroy and wait return nothing, their outcome is read from captured log events, some of them at
 * debug level, which is why the level is set to Trace.
 */
#include "core/tun/routing_adapters.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "platform/fake/fake_interface_aliases.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::tun {
namespace {

using log::testing::field_value;
using log::testing::first_starting;

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RoutingAdapters, FiftyOneCandidatesBaseFirst) {
  auto names = routing_adapter_candidates();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names[0], "VexoWGRouting");
  EXPECT_EQ(names[1], "VexoWGRouting 1");
  // The base takes index 0, so each numbered name sits at the index equal to its number.
  EXPECT_EQ(names[50], "VexoWGRouting 50");
}

TEST(RoutingAdapters, APersistentTunDeviceOfACrashedRunGoesAway) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("destroy");
  ASSERT_TRUE(ns) << ns.error();
  // "ip tuntap add" makes a persistent device and exits without holding it, which is the state a
  // crashed run leaves behind.
  ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "VexoWGRouting", "mode", "tun"}));
  // The counterpart: the same kind of device under a name outside the candidates, which must
  // survive.
  ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "other0", "mode", "tun"}));
  // Interface lookups and the attach act on the calling thread's namespace, so this must come
  // before destroy_routing_adapters for it to see the devices made above.
  platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  log::set_max_level(log::Level::Trace);
  {
    log::CaptureSink logs;
    destroy_routing_adapters();
    EXPECT_EQ(::if_nametoindex("VexoWGRouting"), 0u);
    EXPECT_NE(::if_nametoindex("other0"), 0u);
    auto present = first_starting(logs, "destroy_routing_adapters: present; closing the handle we opened");
    ASSERT_TRUE(present);
    EXPECT_EQ(field_value(*present, "name"), "VexoWGRouting");
    auto closed = first_starting(logs, "destroy_routing_adapters: closed handles to routing adapters");
    ASSERT_TRUE(closed);
    EXPECT_EQ(field_value(*closed, "closed"), "1");
  }
  // A device of that name that is no TUN device is left alone.
  ASSERT_TRUE(ns->ip({"link", "add", "VexoWGRouting", "type", "veth", "peer", "name", "peer0"}));
  log::CaptureSink logs;
  destroy_routing_adapters();
  // A veth device refuses the TUN attach in both queue modes, so release_tun_device returns false
  // and nothing is counted.
  EXPECT_NE(::if_nametoindex("VexoWGRouting"), 0u);
  EXPECT_TRUE(logs.contains("destroy_routing_adapters: none found"));
}

// The adapter list and the aliases are separate fakes so that a test can make them disagree, as
// when a name still resolves but is no longer listed.
class WaitGone : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_network_interfaces(interfaces);
    platform::set_interface_aliases(aliases);
    log::set_max_level(log::Level::Trace);
  }
  void TearDown() override {
    platform::set_network_interfaces(nullptr);
    platform::set_interface_aliases(nullptr);
  }
  // Returns when the wait and the optional unlisting have both finished, so a test takes the real
  // time of its delays. Both run on this one thread, so the list changes only while the wait is
  // asleep. An unlist_after of 0 leaves the list alone.
  void run(std::chrono::milliseconds budget, std::chrono::milliseconds unlist_after = 0ms) {
    asio::io_context io;
    asio::co_spawn(io, wait_routing_adapters_gone(budget), asio::detached);
    if (unlist_after > 0ms) asio::co_spawn(io, unlist(unlist_after), asio::detached);
    io.run();
  }
  asio::awaitable<void> unlist(std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    interfaces->set_adapters({});
  }
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
  std::shared_ptr<platform::FakeInterfaceAliases> aliases = std::make_shared<platform::FakeInterfaceAliases>();
};

TEST_F(WaitGone, AnAdapterListedForTheWholeBudgetGivesOneWarning) {
  // eth0 comes first to show that a listed adapter with another name is passed over.
  interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"VexoWGRouting 3", std::nullopt, 9, {}}});
  log::CaptureSink logs;
  run(250ms);
  auto warning = first_starting(logs,
                                "wait_routing_adapters_gone: adapter still listed after budget; proceeding anyway.");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(field_value(*warning, "budget_ms"), "250");
  EXPECT_EQ(field_value(*warning, "stuck_name"), "VexoWGRouting 3");
  // Sleeps of 100 ms against a budget of 250 ms normally make 3 ticks, and the lower bound leaves
  // room for one that runs late.
  EXPECT_GE(std::stoi(field_value(*warning, "ticks")), 2);
  EXPECT_FALSE(first_starting(logs, "wait_routing_adapters_gone: kernel released"));
}

TEST_F(WaitGone, ReleasedAdaptersAreReportedOnlyAfterAWait) {
  // The lower-case spelling must still be recognised as a routing adapter.
  interfaces->set_adapters({{"vexowgrouting", std::nullopt, 9, {}}});
  {
    log::CaptureSink logs;
    // Unlisting at 150 ms falls between the looks near 100 and 200 ms, so the wait has slept at
    // least once, and the 5000 ms budget is far from used up.
    run(5000ms, 150ms);
    auto released = first_starting(logs, "wait_routing_adapters_gone: kernel released all routing adapters");
    ASSERT_TRUE(released);
    EXPECT_GE(std::stoi(field_value(*released, "ticks")), 1);
  }
  // Gone before the first look: no release line; an alias that still
  // resolves is only noted.
  aliases->set_alias("VexoWGRouting", 9);
  log::CaptureSink logs;
  // The list is still empty from the first half, so the first look ends the loop with no ticks.
  run(5000ms);
  EXPECT_FALSE(first_starting(logs, "wait_routing_adapters_gone: kernel released"));
  auto stuck = first_starting(logs, "wait_routing_adapters_gone: alias still resolves");
  ASSERT_TRUE(stuck);
  EXPECT_EQ(field_value(*stuck, "stuck_name"), "VexoWGRouting");
}

TEST_F(WaitGone, AnUnreadableAdapterListFallsBackToTheAliases) {
  interfaces->fail_with(platform::SocketError{"netlink refused", 13});
  aliases->set_alias("VexoWGRouting 2", 4);
  EXPECT_EQ(find_listed_routing_adapter(), "VexoWGRouting 2");
  // The base and number 1 are asked before number 2 resolves, which makes at least three
  // questions.
  ASSERT_GE(aliases->asked().size(), 3u);
  EXPECT_EQ(aliases->asked()[0], "VexoWGRouting");
  log::CaptureSink logs;
  EXPECT_EQ(find_listed_routing_adapter(), "VexoWGRouting 2");
  EXPECT_TRUE(first_starting(logs, "wait_routing_adapters_gone: adapter list unreadable; asking by alias"));
}

}  // namespace
}  // namespace vexo::core::tun
