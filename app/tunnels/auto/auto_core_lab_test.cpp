// The automatic group end to end with the built core library: the group's
// YAML from the core's own builder over two trojan servers on loopback,
// started as an engine YAML of its own, its events from the tunnel's
// stream, and the marks reaching the running group.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/errors.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using lab::AutoCoreLab;
using lab::settle;

// Why a future failed, for the failure text.
template <class T>
std::string failureText(const bridge::Future<T>& f) {
  if (!f.ready()) return "no answer";
  if (!f.failed()) return "";
  try {
    std::rethrow_exception(f.error());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "unknown";
}

class AutoCoreLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    const bridge::CoreApi& api = lab_.api();
    // No TUN and no public resolver: the engine only listens on its mixed
    // port and every name it could ask for is an address already.
    auto tun = api.setTunEnabled(false);
    auto kill = api.setKillSwitchEnabled(false);
    auto dns = api.setDefaultDns({"127.0.0.1"}, {"127.0.0.1"}, bridge::DirectMode::custom);
    ASSERT_TRUE(settle(tun) && settle(kill) && settle(dns));
    ASSERT_FALSE(tun.failed() || kill.failed() || dns.failed()) << failureText(dns);
  }
  void TearDown() override {
    subscription_.cancel();
    if (handle_) {
      auto done = handle_->disconnect();
      settle(done);
      handle_.reset();
    }
  }

  // The group of key `key` over the two servers (entry ids "a" and "b"),
  // started; its events are kept in `events_`.
  void connect(const std::string& key) {
    const bridge::CoreApi& api = lab_.api();
    auto built = api.buildAutoGroupYaml(
        key, {{"a", lab_.memberYaml(0, "a")}, {"b", lab_.memberYaml(1, "b")}}, std::nullopt);
    ASSERT_TRUE(settle(built));
    ASSERT_FALSE(built.failed()) << failureText(built);
    const std::string yaml = lab_.runnable(built.get());
    ASSERT_FALSE(HasFatalFailure());
    auto connected = api.connectViaClash(bridge::ClashConnectInput{yaml});
    ASSERT_TRUE(settle(connected));
    ASSERT_FALSE(connected.failed()) << failureText(connected);
    handle_.emplace(connected.get());
    subscription_ = handle_->events().listen([this](const bridge::ZaviraEvent& e) { events_.push_back(e); },
                                             [](std::exception_ptr) {});
  }

  // The lab page, fetched once the engine's port answers (a few tries).
  lab::Fetched fetchSoon() {
    lab::Fetched fetched;
    for (int i = 0; i < 20 && !fetched.ok(); ++i) {
      fetched = lab_.fetch();
      testing::runPending();
    }
    return fetched;
  }

  // The server (0 or 1) that carried the first fetch.
  std::optional<std::size_t> currentServer() {
    const auto fetched = fetchSoon();
    EXPECT_TRUE(fetched.ok()) << fetched.exitCode << " " << fetched.error;
    if (!fetched.ok()) return std::nullopt;
    if (lab_.carried(0) > 0 && lab_.carried(1) == 0) return 0;
    if (lab_.carried(1) > 0 && lab_.carried(0) == 0) return 1;
    ADD_FAILURE() << "carried by both or neither: " << lab_.carried(0) << " " << lab_.carried(1);
    return std::nullopt;
  }

  std::vector<bridge::AutoGroupEventKind::Switched> switches(const std::string& key) const {
    std::vector<bridge::AutoGroupEventKind::Switched> out;
    for (const auto& e : events_) {
      const auto* group = std::get_if<bridge::ZaviraEvent::AutoGroup>(&e.value);
      if (group == nullptr || group->field0.group != key) continue;
      if (const auto* s = std::get_if<bridge::AutoGroupEventKind::Switched>(&group->field0.kind.value)) {
        out.push_back(*s);
      }
    }
    return out;
  }

  // Runs the loop until `done` holds or about a second has passed: the
  // core's events arrive a moment after the connection that caused them.
  static void waitBriefly(const std::function<bool()>& done) {
    int spins = 0;
    testing::runUntil([&] { return done() || ++spins > 200; });
  }

  static std::string member(std::size_t server) { return server == 0 ? "a" : "b"; }

  AutoCoreLab lab_;
  std::optional<bridge::ZaviraHandle> handle_;
  bridge::Subscription subscription_;
  std::vector<bridge::ZaviraEvent> events_;
};

TEST_F(AutoCoreLabTest, StoppingTheCurrentServerSwitchesToTheOther) {
  const std::string key = "lab-switch";
  connect(key);
  ASSERT_FALSE(HasFatalFailure());
  const auto current = currentServer();
  ASSERT_TRUE(current);
  const std::size_t other = 1 - *current;

  lab_.stopServer(*current);
  // The next connections fail on the stopped server until the group moves
  // off it; each fetch either fails or is carried by the other server.
  const std::string from = "PROXY-" + member(*current);
  const std::string to = "PROXY-" + member(other);
  auto switchedAway = [&] {
    for (const auto& s : switches(key)) {
      if (s.from == from && s.to == to) return true;
    }
    return false;
  };
  // The group pauses a member after its second failed connect.
  for (int i = 0; i < 10 && !switchedAway(); ++i) {
    (void)lab_.fetch();
    waitBriefly(switchedAway);
  }
  ASSERT_TRUE(switchedAway()) << "events: " << events_.size();
  for (const auto& s : switches(key)) {
    if (s.from == from) EXPECT_EQ(s.reason, bridge::AutoSwitchReason::paused);
  }
  const std::size_t before = lab_.carried(other);
  const auto fetched = lab_.fetch();
  EXPECT_TRUE(fetched.ok()) << fetched.error;
  EXPECT_EQ(lab_.carried(other), before + 1);
}

TEST_F(AutoCoreLabTest, OneMarkWithOnlyMarkedSendsTheTrafficThroughThatServerAlone) {
  const std::string key = "lab-marks";
  connect(key);
  ASSERT_FALSE(HasFatalFailure());
  const auto current = currentServer();
  ASSERT_TRUE(current);
  // The mark goes on the server the group is not using.
  const std::size_t marked = 1 - *current;
  const bridge::CoreApi& api = lab_.api();
  auto stored = api.autoMemorySetMarks(key, true, {"PROXY-" + member(marked)});
  ASSERT_TRUE(settle(stored));
  ASSERT_FALSE(stored.failed()) << failureText(stored);
  auto memory = api.autoMemoryLoad(key);
  ASSERT_TRUE(settle(memory));
  ASSERT_FALSE(memory.failed()) << failureText(memory);
  EXPECT_TRUE(memory.get().only_marked);
  EXPECT_EQ(memory.get().marked, std::vector<std::string>{"PROXY-" + member(marked)});

  auto pushed = api.autoSetOnly(key, std::vector<std::string>{member(marked)});
  ASSERT_TRUE(settle(pushed));
  ASSERT_FALSE(pushed.failed()) << failureText(pushed);
  EXPECT_TRUE(pushed.get());

  const std::size_t unmarkedBefore = lab_.carried(*current);
  const std::size_t markedBefore = lab_.carried(marked);
  for (int i = 0; i < 3; ++i) {
    const auto fetched = lab_.fetch();
    EXPECT_TRUE(fetched.ok()) << fetched.error;
  }
  EXPECT_EQ(lab_.carried(*current), unmarkedBefore);
  EXPECT_EQ(lab_.carried(marked), markedBefore + 3);
  // The group has left the member the marks no longer allow.
  auto movedToMarked = [&] {
    for (const auto& sw : switches(key)) {
      if (sw.to == "PROXY-" + member(marked) && sw.reason == bridge::AutoSwitchReason::marked) return true;
    }
    return false;
  };
  waitBriefly(movedToMarked);
  EXPECT_TRUE(movedToMarked());
}

}  // namespace
}  // namespace vexo::app::tunnels
