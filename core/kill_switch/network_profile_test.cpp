// The network profile: the summary of the connected networks, the skip
// choice, the one-shot queries, and the watcher's messages over a scripted
// network list (poll interval shortened, never timed).

#include "core/kill_switch/network_profile.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "platform/fake/fake_interface_aliases.hpp"
#include "platform/fake/fake_network_list.hpp"
#include "platform/fake/fake_user_environment.hpp"
#include "platform/testing/test_files.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::kill_switch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::ConnectedNetwork;
using platform::FakeNetworkList;
using platform::NetworkListError;
using P = NetworkProfile;

constexpr std::uint64_t kRoutingLuid = 7;

// Waits for a condition the watcher thread brings about; the limit only
// keeps a broken build from hanging.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 60000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

asio::awaitable<void> pop_nlm_into(NlmWatchQueue* queue, std::optional<NlmWatchEvent>* out) {
  auto item = co_await queue->pop();
  *out = std::move(item);
}

class NetworkProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_network_list(list);
    platform::set_interface_aliases(aliases);
    aliases->set_alias(std::string(kRoutingAdapterAlias), kRoutingLuid);
  }
  void TearDown() override {
    platform::set_network_list(nullptr);
    platform::set_interface_aliases(nullptr);
  }

  std::shared_ptr<NlmWatchQueue> make_queue(std::size_t capacity = 8) {
    return std::make_shared<NlmWatchQueue>(io.get_executor(), capacity);
  }
  // The next message, waiting for it; none once the queue is closed.
  std::optional<NlmWatchEvent> next(NlmWatchQueue& queue) {
    std::optional<NlmWatchEvent> out;
    asio::co_spawn(io, pop_nlm_into(&queue, &out), asio::detached);
    io.restart();
    io.run();
    return out;
  }
  // Every message up to and with the ended one.
  std::vector<NlmWatchEvent> until_ended(NlmWatchQueue& queue) {
    std::vector<NlmWatchEvent> events;
    while (auto event = next(queue)) {
      events.push_back(*event);
      if (std::holds_alternative<NlmEnded>(*event)) break;
    }
    return events;
  }

  asio::io_context io;
  std::shared_ptr<FakeNetworkList> list = std::make_shared<FakeNetworkList>();
  std::shared_ptr<platform::FakeInterfaceAliases> aliases = std::make_shared<platform::FakeInterfaceAliases>();
};

ConnectedNetwork net(std::uint64_t luid, std::uint32_t category) { return {luid, category}; }
const ConnectedNetwork kPublic = net(2, platform::kNetworkCategoryPublic);
const ConnectedNetwork kPrivate = net(3, platform::kNetworkCategoryPrivate);
const ConnectedNetwork kDomain = net(4, platform::kNetworkCategoryDomain);
const ConnectedNetwork kRoutingPublic = net(kRoutingLuid, platform::kNetworkCategoryPublic);

TEST(SummariseNetworkProfile, CountsOnlyKnownNetworksOfOtherInterfaces) {
  using E = NetworkCategoryEntry;
  struct Case {
    const char* name;
    std::vector<E> entries;
    std::optional<std::uint64_t> skipped;
    P expected;
  } cases[] = {
      {"nothing connected", {}, std::nullopt, P::Unknown},
      {"only the routing adapter", {{7, P::Public}}, 7, P::Unknown},
      {"one public, one private", {{2, P::Public}, {3, P::Private}}, std::nullopt, P::Public},
      {"private and domain", {{3, P::Private}, {4, P::Domain}}, std::nullopt, P::Private},
      {"only unknown categories", {{2, P::Unknown}, {3, P::Unknown}}, std::nullopt, P::Unknown},
      {"the public one skipped", {{2, P::Public}, {3, P::Private}}, 2, P::Private},
      {"skip of an absent interface", {{2, P::Public}}, 9, P::Public},
  };
  for (const auto& c : cases) EXPECT_EQ(summarise_network_profile(c.entries, c.skipped), c.expected) << c.name;
}

TEST_F(NetworkProfileTest, SkipsTheRoutingAdapterOrTheGivenInterface) {
  struct Case {
    const char* name;
    bool routing_adapter_exists;
    bool skip_given;
    std::uint64_t luid;
    P expected;
  } cases[] = {
      {"routing adapter skipped by its alias", true, false, 0, P::Private},
      {"no routing adapter: nothing skipped", false, false, 0, P::Public},
      {"given interface skipped instead", true, true, kPrivate.interface_luid, P::Public},
      {"given 0 skips no real interface", true, true, 0, P::Public},
  };
  list->set_networks({kRoutingPublic, kPrivate});
  for (const auto& c : cases) {
    aliases = std::make_shared<platform::FakeInterfaceAliases>();
    if (c.routing_adapter_exists) aliases->set_alias(std::string(kRoutingAdapterAlias), kRoutingLuid);
    platform::set_interface_aliases(aliases);
    EXPECT_EQ(current_network_profile(c.skip_given, c.luid), c.expected) << c.name;
  }
}

TEST_F(NetworkProfileTest, CategoriesBeyondDomainAreUnknownAndListingFailuresAreErrors) {
  list->set_networks({net(2, 3), net(5, 42), kDomain});
  EXPECT_EQ(current_network_profile(false, 0), P::Private);
  list->set_networks({net(5, 42)});
  EXPECT_EQ(current_network_profile(false, 0), P::Unknown);

  list->fail_listing_with(NetworkListError{0x80004005u, "GetNetworkConnections"});
  EXPECT_EQ(current_network_profile(false, 0).error(), "GetNetworkConnections: 0x80004005");
}

TEST_F(NetworkProfileTest, OneShotQueriesTurnEveryFailureIntoUnknown) {
  list->set_networks({kPublic});
  EXPECT_EQ(network_profile_now(), P::Public);
  EXPECT_EQ(query_network_profile_on_thread(), P::Public);
  EXPECT_EQ(list->sessions_opened(), 2);
  EXPECT_EQ(list->sessions_closed(), 2);

  list->fail_listing_with(NetworkListError{5, "listing"});
  EXPECT_EQ(network_profile_now(), P::Unknown);
  EXPECT_EQ(list->sessions_closed(), list->sessions_opened());

  list->fail_listing_with(std::nullopt);
  list->fail_sessions_with(0x80010106u);
  const int listed = list->listings();
  EXPECT_EQ(network_profile_now(), P::Unknown);
  EXPECT_EQ(list->listings(), listed);  // nothing asked without a session
}

// A network list that throws: the query thread ends abnormally.
class ThrowingNetworkList final : public platform::NetworkList {
 public:
  std::expected<void, std::uint32_t> open_session() override { return {}; }
  void close_session() override {}
  std::expected<std::vector<ConnectedNetwork>, NetworkListError> connected_networks() override {
    throw std::runtime_error("list broke");
  }
};

TEST_F(NetworkProfileTest, AnAbnormallyEndedQueryThreadAnswersUnknown) {
  platform::set_network_list(std::make_shared<ThrowingNetworkList>());
  EXPECT_EQ(network_profile_now(), P::Unknown);
}

// Scripted answers, one per poll: the changed messages follow the changes.
TEST_F(NetworkProfileTest, WatcherSendsOneChangedPerChange) {
  using Answer = FakeNetworkList::Answer;
  const Answer pub{std::vector{kPublic}};
  const Answer priv{std::vector{kPrivate, kDomain}};
  const Answer none{std::vector<ConnectedNetwork>{}};
  const Answer only_routing{std::vector{kRoutingPublic}};
  const Answer failed{std::unexpected(NetworkListError{5, "listing"})};
  struct Case {
    const char* name;
    std::vector<Answer> polls;  // the last one stays
    std::vector<P> changes;
  } cases[] = {
      {"steady public", {pub, pub, pub}, {P::Public}},
      {"each change once", {pub, priv, priv, pub, pub, priv}, {P::Public, P::Private, P::Public, P::Private}},
      {"nothing connected", {none, none}, {P::Unknown}},
      {"a failed query counts as unknown", {pub, failed, failed, pub}, {P::Public, P::Unknown, P::Public}},
      {"routing adapter only", {only_routing, priv}, {P::Unknown, P::Private}},
  };
  for (const auto& c : cases) {
    list = std::make_shared<FakeNetworkList>();
    platform::set_network_list(list);
    list->queue_answers(c.polls);
    list->set_networks(*c.polls.back());
    auto queue = make_queue();
    auto watcher = spawn_nlm_watcher(queue, false, 0, 1ms);
    ASSERT_TRUE(watcher) << watcher.error();
    // A few polls past the script, with the last answer steady.
    const int wanted = static_cast<int>(c.polls.size()) + 3;
    EXPECT_TRUE(eventually([&] { return list->listings() >= wanted; })) << c.name;
    watcher->stop_and_join();

    std::vector<NlmWatchEvent> expected{NlmStarted{}};
    for (P p : c.changes) expected.emplace_back(NlmChanged{p});
    expected.emplace_back(NlmEnded{"stop_flag set"});
    EXPECT_EQ(until_ended(*queue), expected) << c.name;
    EXPECT_EQ(list->sessions_opened(), 1) << c.name;
    EXPECT_EQ(list->sessions_closed(), 1) << c.name;
  }
}

TEST_F(NetworkProfileTest, WatcherWithoutASessionEndsAtOnceWithTheCode) {
  list->fail_sessions_with(0x8001010eu);
  auto queue = make_queue();
  auto watcher = spawn_nlm_watcher(queue, false, 0, 1ms);
  ASSERT_TRUE(watcher);
  watcher->thread.join();  // it ends by itself
  EXPECT_EQ(until_ended(*queue), std::vector<NlmWatchEvent>{NlmEnded{"CoInitializeEx failed: 0x8001010e"}});
  EXPECT_EQ(list->listings(), 0);
  EXPECT_EQ(list->sessions_closed(), 0);
}

// With a poll interval far longer than any test, the flag still ends the
// sleep: no further poll, and the thread ends.
TEST_F(NetworkProfileTest, WatcherStopsWithinOnePollOfTheFlag) {
  list->set_networks({kPublic});
  auto queue = make_queue();
  auto watcher = spawn_nlm_watcher(queue, false, 0, std::chrono::hours(1));
  ASSERT_TRUE(watcher);
  EXPECT_EQ(next(*queue), NlmWatchEvent{NlmStarted{}});
  EXPECT_EQ(next(*queue), NlmWatchEvent{NlmChanged{P::Public}});

  char name[32] = {};
  ASSERT_EQ(::pthread_getname_np(watcher->thread.native_handle(), name, sizeof name), 0);
  EXPECT_STREQ(name, "nlm_watcher");

  watcher->stop_and_join();
  EXPECT_EQ(list->listings(), 1);
  EXPECT_EQ(next(*queue), NlmWatchEvent{NlmEnded{"stop_flag set"}});
}

// A queue of one: the watcher waits for room, so every change arrives.
TEST_F(NetworkProfileTest, AFullQueueLosesNoChange) {
  using Answer = FakeNetworkList::Answer;
  const Answer pub{std::vector{kPublic}};
  const Answer priv{std::vector{kPrivate}};
  list->queue_answers({pub, priv, pub, priv});
  list->set_networks({kPrivate});
  auto queue = make_queue(1);
  auto watcher = spawn_nlm_watcher(queue, false, 0, 1ms);
  ASSERT_TRUE(watcher);

  std::vector<NlmWatchEvent> seen;
  for (int i = 0; i < 5; ++i) {
    // Let the watcher fill the queue and wait on it before taking the item.
    ASSERT_TRUE(eventually([&] { return queue->size() == 1; }));
    seen.push_back(*next(*queue));
  }
  EXPECT_TRUE(eventually([&] { return list->listings() >= 6; }));
  watcher->stop_and_join();
  auto rest = until_ended(*queue);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen,
            (std::vector<NlmWatchEvent>{NlmStarted{}, NlmChanged{P::Public}, NlmChanged{P::Private},
                                        NlmChanged{P::Public}, NlmChanged{P::Private}, NlmEnded{"stop_flag set"}}));
}

// The owner went away: the watcher polls on until its flag is set.
TEST_F(NetworkProfileTest, AClosedQueueKeepsTheWatcherPollingUntilStopped) {
  list->set_networks({kPublic});
  auto queue = make_queue(1);
  queue->close();
  auto watcher = spawn_nlm_watcher(queue, false, 0, 1ms);
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(eventually([&] { return list->listings() >= 5; }));
  watcher->stop_and_join();
  EXPECT_EQ(list->sessions_closed(), 1);
}

// End to end over the Linux services in namespaces of the test's own: a
// public routing adapter and a private LAN give private, since the routing
// adapter is found by its alias and skipped; without the skip, public.
TEST(NetworkProfileLinux, RealInterfacesWithTheRoutingAdapterSkipped) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("nprof");
  ASSERT_TRUE(ns) << ns.error();
  auto far = platform::testing::NetNamespace::create("nproffar");
  ASSERT_TRUE(far) << far.error();
  const std::pair<const char*, const char*> links[] = {{"VexoWGRouting", "10.78.0.1/24"}, {"lan0", "10.78.1.1/24"}};
  for (const auto& [name, address] : links) {
    const std::string peer = std::string(name).substr(0, 8) + "p";
    ASSERT_TRUE(ns->ip({"link", "add", name, "type", "veth", "peer", "name", peer, "netns", far->name()}));
    ASSERT_TRUE(ns->ip({"addr", "add", address, "dev", name}));
    ASSERT_TRUE(ns->ip({"link", "set", name, "up"}));
    ASSERT_TRUE(far->ip({"link", "set", peer, "up"}));
  }
  const auto dir = platform::testing::fresh_test_dir("network_profile", "linux");
  std::filesystem::create_directories(dir / "vexo-wg-client");
  std::ofstream(dir / "vexo-wg-client" / "network_categories") << "VexoWGRouting=public\nlan0=private\n";
  auto env = std::make_shared<platform::FakeUserEnvironment>();
  env->set_variable("XDG_CONFIG_HOME", dir.string());
  platform::set_user_environment(env);

  {
    platform::testing::EnterNamespace inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(current_network_profile(false, 0), P::Private);
    EXPECT_EQ(current_network_profile(true, 0), P::Public);
    // The one-shot query's thread starts in this thread's namespace.
    EXPECT_EQ(network_profile_now(), P::Private);
  }
  platform::set_user_environment(nullptr);
}

}  // namespace
}  // namespace vexo::core::kill_switch
