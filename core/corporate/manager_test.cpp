#include "core/corporate/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/corporate/corporate_fakes_test_support.hpp"
#include "core/corporate/gateway_announce.hpp"
#include "core/corporate/local_nets.hpp"
#include "base/log/log.hpp"

namespace vexo::core::corporate {

void PrintTo(const CorpState& state, std::ostream* out) { *out << corp_state_text(state); }

namespace {

namespace oc = engine::proxy::openconnect;
using testing::FakeEngine;
using testing::drive_until;
using testing::run_task;

engine::session::IpAddr ip(std::string_view text) { return boost::asio::ip::make_address(text); }

bridge::CorpProfile test_profile(std::string id) {
  bridge::CorpProfile p;
  p.id = std::move(id);
  p.name = "Work";
  p.server_url = "https://vpn.corp.example";
  p.username = "alice";
  p.password = "hunter2";
  p.allow_local_lan = false;
  return p;
}

GatewaySession test_session() { return {"token-abc", "https://vpn.corp.example/", "pin-sha256:x"}; }

CorpLinkStatus up_with(std::optional<std::int64_t> session_timeout, std::string_view include = "10.8.0.0/16") {
  auto config = std::make_shared<ZaviraConfig>();
  config->address = boost::asio::ip::make_address_v4("10.8.0.20");
  config->split_include = {*engine::session::parse_ip_network(include)};
  config->split_include_sent = true;
  if (session_timeout) config->session_timeout = std::chrono::seconds(*session_timeout);
  return oc::CorpLinkUp{config};
}

struct Announced {
  std::mutex mutex;
  std::vector<std::string> calls;
};

class CorporateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_corporate_entries_for_tests();
    engine_ = std::make_shared<FakeEngine>(context_);
    set_corporate_engine_source([this]() -> CorporateEnginePtr { return engine_on_ ? engine_ : nullptr; });
    set_corporate_clock([this] { return now_; });
    set_local_networks_override(std::vector<records::Ipv4Network>{});
    listener_ = std::make_shared<const GatewayAddressListener>(
        [a = announced_](GatewayAnnounce k, const platform::IpBytes& b) {
          std::lock_guard lock(a->mutex);
          a->calls.push_back(std::string(k == GatewayAnnounce::Add ? "add " : "remove ") + records::ip_address_text(b));
        });
    register_gateway_address_listener(listener_);
    events_ = subscribe_corporate_events();
  }
  void TearDown() override {
    unregister_gateway_address_listener(listener_);
    forget_corporate_entries_for_tests();
    set_corporate_engine_source(nullptr);
    set_corporate_clock(nullptr);
    set_local_networks_override(std::nullopt);
  }

  CorpState state_of(const std::string& id) {
    for (auto& [eid, state] : corporate_states_snapshot()) {
      if (eid == id) return state;
    }
    return CorpState::off();
  }
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    for (;;) {
      auto read = events_.try_next();
      if (auto* item = std::get_if<CorpEventItem>(&read)) {
        out.push_back(item->first + " " + corp_state_text(item->second));
      } else if (std::holds_alternative<CorpEventReceiver::Lagged>(read)) {
        out.push_back("lagged");
      } else {
        return out;
      }
    }
  }
  std::vector<std::string> take_announced() {
    std::lock_guard lock(announced_->mutex);
    return std::exchange(announced_->calls, {});
  }
  std::uint64_t generation_of(const std::string& id) {
    auto& registry = corporate_registry();
    std::lock_guard lock(registry.mutex);
    auto* entry = find_entry(registry, id);
    return entry ? entry->generation : 0;
  }
  std::expected<void, CorpFailure> connect(const bridge::CorpProfile& p) {
    return run_task(context_, switch_on_corporate(p));
  }
  // Signed in and switched on, the link Up.
  void bring_up(const bridge::CorpProfile& p, CorpLinkStatus up) {
    store_signed_in_session(p, test_session());
    ASSERT_TRUE(connect(p).has_value());
    engine_->last_link()->set(std::move(up));
    ASSERT_TRUE(drive_until(context_, [&] { return state_of(p.id).kind == CorpState::Kind::Connected; }));
  }

  boost::asio::io_context context_;
  std::shared_ptr<FakeEngine> engine_;
  bool engine_on_ = true;
  std::uint64_t now_ = 1000;
  std::shared_ptr<Announced> announced_ = std::make_shared<Announced>();
  GatewayAddressListenerPtr listener_;
  CorpEventReceiver events_;
};

TEST_F(CorporateManagerTest, SwitchOnRefusalsTable) {
  struct Case {
    const char* name;
    bool signed_in;
    bool engine;
    bool lookup_times_out;
    std::optional<std::string> add_failure;
    CorpFailure failure;
  };
  const std::vector<Case> cases = {
      {"no session", false, true, false, std::nullopt, CorpFailure::Protocol("not signed in")},
      {"no engine", true, false, false, std::nullopt, CorpFailure::NoRuntime()},
      {"gateway lookup timed out", true, true, true, std::nullopt, CorpFailure::Unreachable()},
      {"outbound not set up", true, true, false, "bad profile", CorpFailure::Protocol("bad profile")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = test_profile("refused-" + std::to_string(n++));
    if (c.signed_in) store_signed_in_session(p, test_session());
    engine_on_ = c.engine;
    engine_->lookup_times_out = c.lookup_times_out;
    engine_->add_failure = c.add_failure;
    auto got = connect(p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.failure) << c.name;
    EXPECT_EQ(state_of(p.id), CorpState::failed(c.failure)) << c.name;
    EXPECT_TRUE(engine_->layer_names().empty()) << c.name;
  }
}

TEST_F(CorporateManagerTest, ConnectFollowsTheLinkAndNeverKeepsThePassword) {
  const auto p = test_profile("c1");
  engine_->gateway_answer = std::vector{ip("203.0.113.7")};
  bring_up(p, up_with(std::nullopt));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"c1 Connecting", "c1 Connected"}));
  EXPECT_EQ(take_announced(), std::vector<std::string>{"add 203.0.113.7"});
  ASSERT_EQ(engine_->added_profiles.size(), 1u);
  EXPECT_FALSE(engine_->added_profiles[0].password.has_value());
  EXPECT_EQ(engine_->added_sessions[0], test_session());
  {
    auto& registry = corporate_registry();
    std::lock_guard lock(registry.mutex);
    EXPECT_FALSE(find_entry(registry, "c1")->profile.password.has_value());
  }
  // The route set went to the layer, with the gateway kept out of it.
  ASSERT_TRUE(engine_->routes.contains("corp-c1"));
  EXPECT_EQ(engine_->routes["corp-c1"].exclude.back().to_string(), "203.0.113.7/32");
  const auto info = state_of("c1").info;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->address, "10.8.0.20");
  EXPECT_EQ(info->connected_since, 1000u);
  EXPECT_TRUE(any_corporate_live());

  // The same information again sends nothing.
  EXPECT_TRUE(publish_corporate_state("c1", generation_of("c1"), up_with(std::nullopt), false));
  EXPECT_TRUE(take_events().empty());
}

TEST_F(CorporateManagerTest, SessionDeadlineTable) {
  const auto p = test_profile("c2");
  bring_up(p, up_with(3600));
  const auto gen = generation_of("c2");
  struct Step {
    std::uint64_t now;
    std::optional<std::int64_t> timeout;
    std::optional<std::uint64_t> deadline;
  };
  const std::vector<Step> steps = {
      {1100, 1800, 2900},                  // shorter: earlier
      {1200, 7200, 2900},                  // longer: the earlier one stays
      {1300, std::nullopt, std::nullopt},  // none: cleared
      {1400, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},  // saturates
  };
  EXPECT_EQ(state_of("c2").info->session_deadline, 4600u);
  for (const auto& s : steps) {
    now_ = s.now;
    ASSERT_TRUE(publish_corporate_state("c2", gen, up_with(s.timeout), false));
    EXPECT_EQ(state_of("c2").info->session_deadline, s.deadline) << s.now;
    EXPECT_EQ(state_of("c2").info->connected_since, 1000u);
  }
}

TEST_F(CorporateManagerTest, LinkStatusTransitionsTable) {
  struct Case {
    const char* name;
    std::vector<CorpLinkStatus> statuses;
    CorpState final_state;
  };
  const std::vector<Case> cases = {
      {"ended while connected", {oc::CorpLinkEnded{}}, CorpState::reconnecting()},
      {"ended while failed",
       {oc::CorpLinkFailed{"gateway closed"}, oc::CorpLinkEnded{}},
       CorpState::failed(CorpFailure::Protocol("gateway closed"))},
      {"reconnecting", {oc::CorpLinkReconnecting{}}, CorpState::reconnecting()},
      {"session expired", {oc::CorpLinkSessionExpired{}}, CorpState::sign_in_required()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    bring_up(test_profile(id), up_with(std::nullopt));
    const auto gen = generation_of(id);
    for (const auto& s : c.statuses) publish_corporate_state(id, gen, s, false);
    EXPECT_EQ(state_of(id), c.final_state) << c.name;
  }
  // A status of an older generation changes nothing.
  EXPECT_FALSE(publish_corporate_state("t2", generation_of("t2") - 1, oc::CorpLinkSessionExpired{}, false));
  EXPECT_EQ(state_of("t2"), CorpState::reconnecting());
  // An expired session is dropped: the next switch-on of the connection that
  // stays on waits for a sign-in.
  auto again = connect(test_profile("t3"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(state_of("t3"), CorpState::sign_in_required());
}

TEST_F(CorporateManagerTest, ThePumpFollowsTheLinkUntilItsSenderIsGone) {
  bring_up(test_profile("p1"), up_with(std::nullopt));
  take_events();
  auto link = engine_->last_link();
  link->set(oc::CorpLinkReconnecting{});
  ASSERT_TRUE(drive_until(context_, [&] { return state_of("p1").kind == CorpState::Kind::Reconnecting; }));
  link->set(up_with(std::nullopt));
  ASSERT_TRUE(drive_until(context_, [&] { return state_of("p1").kind == CorpState::Kind::Connected; }));
  link->drop_sender();
  ASSERT_TRUE(drive_until(context_, [&] { return state_of("p1").kind == CorpState::Kind::Reconnecting; }));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"p1 Reconnecting", "p1 Connected", "p1 Reconnecting"}));
  EXPECT_TRUE(link->stopped());
}

TEST_F(CorporateManagerTest, GatewayAddressesAndTheMainTunnel) {
  auto p = test_profile("g1");
  engine_->gateway_answer = std::vector{ip("203.0.113.7"), ip("2001:db8::7")};
  bring_up(p, up_with(std::nullopt));
  EXPECT_EQ(take_announced(), (std::vector<std::string>{"add 203.0.113.7", "add 2001:db8::7"}));

  // A lookup without addresses keeps the stored ones.
  log::CaptureSink logs;
  {
    auto& registry = corporate_registry();
    std::lock_guard lock(registry.mutex);
    auto* entry = find_entry(registry, "g1");
    sync_gateway_addresses(*entry, std::vector<engine::session::IpAddr>{}, true);
    EXPECT_EQ(entry->gateway_addresses.size(), 2u);
    // Through "PROXY" nothing is announced, and what was is withdrawn.
    sync_gateway_addresses(*entry, std::nullopt, false);
    EXPECT_TRUE(entry->announced_addresses.empty());
  }
  EXPECT_TRUE(logs.contains("corporate connection: the gateway did not resolve"));
  EXPECT_EQ(take_announced(), (std::vector<std::string>{"remove 203.0.113.7", "remove 2001:db8::7"}));

  // A dial through the main tunnel announces nothing.
  engine_->has_proxy = true;
  p = test_profile("g2");
  p.via_main_vpn = true;
  bring_up(p, up_with(std::nullopt));
  EXPECT_TRUE(take_announced().empty());
  const auto calls = engine_->take_calls();
  EXPECT_NE(std::ranges::find(calls, "add corp-g2 via PROXY"), calls.end());
}

TEST_F(CorporateManagerTest, SwitchOffRemovesWithdrawsAndSendsOff) {
  engine_->gateway_answer = std::vector{ip("203.0.113.9")};
  bring_up(test_profile("s1"), up_with(std::nullopt));
  take_events();
  take_announced();
  run_task(context_, switch_off_corporate("s1"));
  EXPECT_TRUE(engine_->layer_names().empty());
  EXPECT_EQ(take_announced(), std::vector<std::string>{"remove 203.0.113.9"});
  run_task(context_, switch_off_corporate("never-known"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"s1 Off", "never-known Off"}));
  EXPECT_TRUE(corporate_states_snapshot().empty());
}

TEST_F(CorporateManagerTest, EngineRestartHoldsOrRedials) {
  bring_up(test_profile("r1"), up_with(std::nullopt));
  bring_up(test_profile("r2"), up_with(std::nullopt));
  publish_corporate_state("r2", generation_of("r2"), oc::CorpLinkSessionExpired{}, false);
  take_events();

  corporate_end_of_run();
  EXPECT_EQ(take_events(), std::vector<std::string>{"r1 Reconnecting"});
  EXPECT_FALSE(any_corporate_live());

  // A new engine run with an empty layer.
  auto old_engine = engine_;
  engine_ = std::make_shared<FakeEngine>(context_);
  run_task(context_, redial_in_new_runtime());
  auto calls = engine_->take_calls();
  EXPECT_NE(std::ranges::find(calls, "hold corp-r2"), calls.end());
  EXPECT_NE(std::ranges::find(calls, "add corp-r1"), calls.end());
  // A re-dial keeps the stored addresses; the gateway watcher looks once
  // after the tunnel was added.
  const auto added = std::ranges::find(calls, "add corp-r1");
  EXPECT_EQ(std::find(calls.begin(), added, "resolve vpn.corp.example"), added);
  EXPECT_EQ(state_of("r1"), CorpState::reconnecting());
  EXPECT_EQ(state_of("r2"), CorpState::sign_in_required());
  engine_->last_link()->set(up_with(std::nullopt));
  ASSERT_TRUE(drive_until(context_, [&] { return state_of("r1").kind == CorpState::Kind::Connected; }));
}

TEST_F(CorporateManagerTest, RedialFailuresTable) {
  struct Case {
    const char* name;
    bool closed;
    std::optional<std::string> add_failure;
    CorpState state;
  };
  const std::vector<Case> cases = {
      {"the new layer is closed", true, std::nullopt, CorpState::reconnecting()},
      {"the outbound is not set up", false, "bad gateway url",
       CorpState::failed(CorpFailure::Protocol("bad gateway url"))},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::string("f").append(std::to_string(n++));
    engine_ = std::make_shared<FakeEngine>(context_);
    bring_up(test_profile(id), up_with(std::nullopt));
    corporate_end_of_run();
    engine_ = std::make_shared<FakeEngine>(context_);
    engine_->closed = c.closed;
    engine_->add_failure = c.add_failure;
    run_task(context_, redial_in_new_runtime());
    EXPECT_EQ(state_of(id), c.state) << c.name;
    forget_corporate_entries_for_tests();
  }
}

TEST_F(CorporateManagerTest, ADialHoldsEarlierRoutesOrWaitsForTheOldName) {
  // A connection that had routes is held before its tunnel is added.
  bring_up(test_profile("h1"), up_with(std::nullopt));
  publish_corporate_state("h1", generation_of("h1"), oc::CorpLinkFailed{"gone"}, false);
  engine_->take_calls();
  ASSERT_TRUE(connect(test_profile("h1")).has_value());
  auto calls = engine_->take_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "hold corp-h1");
  EXPECT_EQ(calls[2], "add corp-h1");

  // Without routes, a name still listed from an earlier dial is waited for
  // a bounded while, then the tunnel is added regardless.
  engine_->names.push_back("corp-h2");
  store_signed_in_session(test_profile("h2"), test_session());
  ASSERT_TRUE(connect(test_profile("h2")).has_value());
  calls = engine_->take_calls();
  EXPECT_EQ(std::ranges::find(calls, "hold corp-h2"), calls.end());
  EXPECT_NE(std::ranges::find(calls, "add corp-h2"), calls.end());
}

TEST_F(CorporateManagerTest, LocalNetworkChangeResetsRoutes) {
  auto p = test_profile("l1");
  p.allow_local_lan = true;
  bring_up(p, up_with(std::nullopt));
  take_events();
  reroute_after_local_change();
  EXPECT_TRUE(take_events().empty());  // nothing changed

  set_local_networks_override(std::vector<records::Ipv4Network>{{{192, 168, 7, 0}, 24}});
  log::CaptureSink logs;
  reroute_after_local_change();
  EXPECT_TRUE(logs.contains("corporate connection: local networks changed, routes reset"));
  EXPECT_EQ(take_events(), std::vector<std::string>{"l1 Connected"});
  EXPECT_EQ(state_of("l1").info->local_networks, std::vector<std::string>{"192.168.7.0/24"});
  EXPECT_EQ(engine_->routes["corp-l1"].exclude.front().to_string(), "192.168.7.0/24");
}

TEST_F(CorporateManagerTest, EventStreamSnapshotThenChangesThenEverythingAfterALag) {
  store_signed_in_session(test_profile("e1"), test_session());
  CorpEventStream stream;
  auto first = stream.next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (CorpEventItem{"e1", CorpState::off()}));
  EXPECT_TRUE(stream.next().empty());
  ASSERT_TRUE(connect(test_profile("e1")).has_value());
  auto changes = stream.next();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes[0], (CorpEventItem{"e1", CorpState::connecting()}));

  auto& registry = corporate_registry();
  for (int i = 0; i < 70; ++i) {
    std::lock_guard lock(registry.mutex);
    set_corporate_state(registry, *find_entry(registry, "e1"),
                        i % 2 ? CorpState::reconnecting() : CorpState::failed(CorpFailure::Unreachable()));
  }
  log::CaptureSink logs;
  log::set_max_level(log::Level::Debug);
  EXPECT_EQ(stream.next(), (std::vector<CorpEventItem>{{"e1", CorpState::reconnecting()}}));
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains("corporate events: fell behind, sending every state"));
  EXPECT_TRUE(stream.next().empty());
}

TEST(CorporateEventChannel, KeepsTheLatest64AndSaysItFellBehind) {
  CorpEventChannel channel;
  auto receiver = channel.subscribe();
  for (int i = 0; i < 70; ++i) channel.send({std::to_string(i), CorpState::off()});
  auto lagged = receiver.try_next();
  ASSERT_TRUE(std::holds_alternative<CorpEventReceiver::Lagged>(lagged));
  EXPECT_EQ(std::get<CorpEventReceiver::Lagged>(lagged).skipped, 6u);
  auto first = receiver.try_next();
  ASSERT_TRUE(std::holds_alternative<CorpEventItem>(first));
  EXPECT_EQ(std::get<CorpEventItem>(first).first, "6");
  int rest = 0;
  while (std::holds_alternative<CorpEventItem>(receiver.try_next())) ++rest;
  EXPECT_EQ(rest, 63);
}

boost::asio::awaitable<void> corp_wait_then_mark(CorpEventReceiver& receiver, bool& woke) {
  co_await receiver.wait_readable();
  woke = true;
}

TEST(CorporateEventChannel, AWaitingReaderWakesOnTheNextSend) {
  CorpEventChannel channel;
  auto receiver = channel.subscribe();
  boost::asio::io_context context;
  bool woke = false;
  boost::asio::co_spawn(boost::asio::make_strand(context), corp_wait_then_mark(receiver, woke), boost::asio::detached);
  context.poll();
  EXPECT_FALSE(woke);
  channel.send({"w", CorpState::connecting()});
  testing::drive_until(context, [&] { return woke; });
  EXPECT_TRUE(woke);
  // Something to read: the wait ends at once.
  woke = false;
  boost::asio::co_spawn(boost::asio::make_strand(context), corp_wait_then_mark(receiver, woke), boost::asio::detached);
  testing::drive_until(context, [&] { return woke; });
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace vexo::core::corporate

namespace vexo::core::corporate {
namespace {

TEST(CorporateGatewayAnnounce, GoesToTheRegisteredListenerOnly) {
  std::vector<std::string> first_got;
  std::vector<std::string> second_got;
  auto listener_for = [](std::vector<std::string>& into) {
    return std::make_shared<const GatewayAddressListener>([&into](GatewayAnnounce k, const platform::IpBytes& b) {
      into.push_back(std::string(k == GatewayAnnounce::Add ? "+" : "-") + records::ip_address_text(b));
    });
  };
  const auto a = platform::IpBytes::v4_of({192, 0, 2, 1});
  announce_gateway_address(GatewayAnnounce::Add, a);  // nobody listens: dropped
  auto first = listener_for(first_got);
  auto second = listener_for(second_got);
  register_gateway_address_listener(first);
  announce_gateway_address(GatewayAnnounce::Add, a);
  announce_gateway_address(GatewayAnnounce::Remove, a);
  register_gateway_address_listener(second);
  // The first run's end leaves the second run's listener in place.
  unregister_gateway_address_listener(first);
  announce_gateway_address(GatewayAnnounce::Add, a);
  unregister_gateway_address_listener(second);
  announce_gateway_address(GatewayAnnounce::Add, a);
  EXPECT_EQ(first_got, (std::vector<std::string>{"+192.0.2.1", "-192.0.2.1"}));
  EXPECT_EQ(second_got, std::vector<std::string>{"+192.0.2.1"});
}

}  // namespace
}  // namespace vexo::core::corporate
