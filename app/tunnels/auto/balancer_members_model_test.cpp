/*
 * Drives the model against a fake core and a map of stored texts. Answers and stream items are
 * queued on the fake first, then a call is started and the Qt loop is pumped until its future is
 * ready. The tests check what reaches the core, what stays cached and what remains after a failed
 * test. The counters for reads and change signals show work that return values alone wouldn't.
 */
#include "app/tunnels/auto/balancer_members_model.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/bridge/errors.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace id = bridge::id;
using testing::runUntil;

// The model is declared last, so it is built after the fake core and the counters its functions
// refer to, and destroyed before them.
class BalancerMembersModelTest : public ::testing::Test {
 protected:
  BalancerMembersModelTest()
      : model(
            [this](const std::string& tunnel) {
              // Counted on each read of the stored text, so a test can tell a cached answer from a
              // repeated one.
              ++reads;
              bridge::Promise<std::optional<std::string>> p;
              const auto it = texts.find(tunnel);
              // The promise is settled before its future is returned; a tunnel missing from the
              // map counts as one without text.
              p.set_value(it == texts.end() ? std::nullopt : std::optional(it->second));
              return p.future();
            },
            BalancerMembersModel::coreMembers(core.api()), BalancerMembersModel::coreDelayStream(core.api())) {
    testing::ensureQtApp();
    QObject::connect(&model, &BalancerMembersModel::changed, [this] { ++changes; });
  }
  // Pumps the loop until the future is ready, then takes its value; a failed future throws from
  // get(). EXPECT is used since ASSERT can't stand in a function that returns a value.
  template <class T>
  T settle(bridge::Future<T> f) {
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    return f.get();
  }

  testing::FakeCoreApi core;
  std::map<std::string, std::string> texts = {{"lb", "proxy-groups: [...]"}};
  int reads = 0;
  int changes = 0;
  BalancerMembersModel model;
};

const std::vector<bridge::BalancerMember> kMembers = {
    {"Oslo", "oslo.example:443", "oslo.example", "trojan", "trojan://a"},
    {"Riga", "riga.example:443", "riga.example", "vless", "vless://b"}};

TEST_F(BalancerMembersModelTest, MembersAreReadOnceAndATunnelWithoutTextHasNone) {
  core.answer(id::balancer_members, kMembers);
  EXPECT_EQ(settle(model.membersOf("lb")), kMembers);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::balancer_members)), "proxy-groups: [...]");
  EXPECT_EQ(settle(model.membersOf("lb")), kMembers);
  // Still one core call and one read after two requests: the second came from the cache.
  EXPECT_EQ(core.calls(id::balancer_members), 1);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(model.cachedMembers("lb"), kMembers);

  // A deleted tunnel's text is gone: no members, no core call.
  EXPECT_TRUE(settle(model.membersOf("gone")).empty());
  EXPECT_EQ(core.calls(id::balancer_members), 1);
  // The empty list is cached as a value, unlike the nullopt of a tunnel nobody asked for.
  EXPECT_EQ(model.cachedMembers("gone"), std::vector<bridge::BalancerMember>{});
  EXPECT_EQ(model.cachedMembers("never-asked"), std::nullopt);
}

TEST_F(BalancerMembersModelTest, AFailedCoreCallIsNotKept) {
  core.panic(id::balancer_members, "boom");
  // Not passed to settle(), whose get() would throw; only the failed state is checked.
  auto failed = model.membersOf("lb");
  ASSERT_TRUE(runUntil([&] { return failed.ready(); }));
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(model.cachedMembers("lb"), std::nullopt);
  // The same tunnel now loads, which shows that the failure left nothing behind in the cache.
  core.answer(id::balancer_members, kMembers);
  EXPECT_EQ(settle(model.membersOf("lb")), kMembers);
}

TEST_F(BalancerMembersModelTest, ATestStreamsEachMembersDelayByItsShareLink) {
  core.answer(id::balancer_members, kMembers);
  // One measured delay and one error: both kinds of answer must end up as a result row.
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"Oslo", 42u, std::nullopt});
  core.streamItem(id::test_subscription_delays_stream,
                  bridge::SubscriptionDelay{"Riga", std::nullopt, std::string("timeout")});
  core.addStreamMessage(id::test_subscription_delays_stream, {2});  // the stream's end
  auto testing = model.testMembers("lb");
  // True before the loop is pumped, because testMembers runs up to its first suspension inside the
  // call.
  EXPECT_TRUE(model.isTesting("lb"));
  // A second test of the same tunnel while one runs does nothing.
  auto again = model.testMembers("lb");
  settle(std::move(again));
  settle(std::move(testing));
  EXPECT_FALSE(model.isTesting("lb"));
  // One stream for two testMembers calls: the second returned before it reached the core.
  EXPECT_EQ(core.calls(id::test_subscription_delays_stream), 1);
  const auto [pairs] = core.lastArgs<std::vector<bridge::SubscriptionEntry>>(id::test_subscription_delays_stream);
  // Each pair joins a member's first text, the name, with its last one, the link; the address and
  // host are not sent.
  EXPECT_EQ(pairs, (std::vector<bridge::SubscriptionEntry>{{"Oslo", "trojan://a"}, {"Riga", "vless://b"}}));
  const auto results = model.resultsOf("lb");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ(results->at("Oslo").delay_ms, 42u);
  EXPECT_EQ(results->at("Riga").error, "timeout");
  EXPECT_GE(changes, 4);  // started, two results, ended
}

TEST_F(BalancerMembersModelTest, AFailedTestDropsItsResultsAndFailsWithTheCoresText) {
  core.answer(id::balancer_members, kMembers);
  // One result arrives before the error, so there is something partial to drop.
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"Oslo", 42u, std::nullopt});
  core.streamError(id::test_subscription_delays_stream, "engine gone");
  auto testing = model.testMembers("lb");
  ASSERT_TRUE(runUntil([&] { return testing.ready(); }));
  try {
    testing.get();
    ADD_FAILURE() << "the test should fail";
  } catch (const bridge::StateError& e) {
    EXPECT_STREQ(e.what(), "engine gone");
  }
  EXPECT_FALSE(model.isTesting("lb"));
  // Expects nullopt, not an empty map: after a failure the tunnel looks as if it had never been
  // tested.
  EXPECT_EQ(model.resultsOf("lb"), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::tunnels
