/*
 * Drives the shared steps and the core call guard against a fake core that is told beforehand what
 * to answer, fail or panic with. Each test of a core call starts the step, waits until its future
 * is ready, and then checks both the result and the arguments the fake recorded. The guard and
 * idle step tests run no event loop, so they also show that those futures settle at once.
 */
#include "app/common/shared_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/common/core_call_guard.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;

// Ready covers failures too, so the failure tests wait with this before get() throws.
template <class T>
bool settled(const bridge::Future<T>& f) {
  return testing::runUntil([&] { return f.ready(); });
}

TEST(ProbeEntryDelays, SendsTheEntriesInOrderAndKeepsTheCoresOrder) {
  FakeCoreApi core;
  const bridge::ZaviraHandle handle(core.coreBridge().session(), 7, 0x70);
  // The answer lists b before a, the reverse of the request, so putting the results back into
  // request order would fail the comparison.
  core.answer(id::ZaviraHandle_test_subscription_delays,
              std::vector<bridge::SubscriptionDelay>{{"b", std::nullopt, "timeout"}, {"a", 42, std::nullopt}});
  auto probing = probeEntryDelays(handle, {{"a", "vless://a"}, {"b", "trojan://b"}});
  ASSERT_TRUE(settled(probing));
  EXPECT_EQ(probing.get(), (std::vector<EntryDelayResult>{{std::nullopt, "timeout", "b"}, {42, std::nullopt, "a"}}));
  const auto [sent, entries] = core.lastArgs<std::uint64_t, std::vector<bridge::SubscriptionEntry>>(
      id::ZaviraHandle_test_subscription_delays);
  // The 7 given to the handle's constructor comes back as the call's first argument, ahead of the
  // entries.
  EXPECT_EQ(sent, 7u);
  EXPECT_EQ(entries, (std::vector<bridge::SubscriptionEntry>{{"a", "vless://a"}, {"b", "trojan://b"}}));
}

TEST(ProbeEntryDelays, AnEmptyListSendsAnEmptyRequestAndAnswersEmpty) {
  FakeCoreApi core;
  const bridge::ZaviraHandle handle(core.coreBridge().session(), 7, 0x70);
  core.answer(id::ZaviraHandle_test_subscription_delays, std::vector<bridge::SubscriptionDelay>{});
  auto probing = probeEntryDelays(handle, {});
  ASSERT_TRUE(settled(probing));
  EXPECT_TRUE(probing.get().empty());
  // An empty list is no shortcut: the core is still asked once, with an empty request.
  EXPECT_EQ(core.calls(id::ZaviraHandle_test_subscription_delays), 1);
  const auto [sent, entries] = core.lastArgs<std::uint64_t, std::vector<bridge::SubscriptionEntry>>(
      id::ZaviraHandle_test_subscription_delays);
  EXPECT_TRUE(entries.empty());
}

TEST(ProbeEntryDelays, TheCoresFailurePassesOn) {
  FakeCoreApi core;
  const bridge::ZaviraHandle handle(core.coreBridge().session(), 7, 0x70);
  // The probe has no guard around it, so the bridge's own exception type arrives, not a
  // GeoFetchError as with the rule list counts below.
  core.fail(id::ZaviraHandle_test_subscription_delays, bridge::WgError{bridge::WgError::Clash{"engine gone"}});
  auto probing = probeEntryDelays(handle, {{"a", "vless://a"}});
  ASSERT_TRUE(settled(probing));
  EXPECT_THROW(probing.get(), bridge::WgErrorException);
}

TEST(RuleListCountsStep, TakesTheCountsOrNoneAndWrapsFailures) {
  FakeCoreApi core;
  // The 12 and 3 are the numbers that must reach the result.
  core.answer(id::rule_set_info,
              std::optional<bridge::RuleSetInfo>(bridge::RuleSetInfo{"text", "domain", 12, 3, std::nullopt, 100}));
  auto counts = ruleListCounts(core.api(), "https://lists.example/ads.txt");
  ASSERT_TRUE(settled(counts));
  EXPECT_EQ(counts.get(), (RuleListCounts{12, 3}));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::rule_set_info)), "https://lists.example/ads.txt");

  // An empty answer is a success without counts, so get() returns nothing and does not throw.
  core.answer(id::rule_set_info, std::optional<bridge::RuleSetInfo>());
  auto none = ruleListCounts(core.api(), "https://lists.example/ads.txt");
  ASSERT_TRUE(settled(none));
  EXPECT_EQ(none.get(), std::nullopt);

  // A panic of the core comes back as the guarded failure, its text
  // without the source's address.
  core.panic(id::rule_set_info, "lost https://lists.example/ads.txt?token=s3cret");
  auto failing = ruleListCounts(core.api(), "https://lists.example/ads.txt?token=s3cret");
  ASSERT_TRUE(settled(failing));
  try {
    failing.get();
    ADD_FAILURE() << "no failure";
  } catch (const GeoFetchError& e) {
    // A panic carries text but no WgError, so the failure has no cause to offer.
    EXPECT_FALSE(e.cause().has_value());
    EXPECT_FALSE(e.message().contains(QStringLiteral("s3cret"))) << e.message().toStdString();
  }
}

TEST(GuardCoreCall, KeepsTheCoreErrorAndPassesAGuardedFailureUnchanged) {
  const bridge::WgError corrupt{bridge::WgError::GeoCorrupt{"bad header"}};
  auto guarded = guardCoreCall(
      bridge::Future<int>::failure(std::make_exception_ptr(bridge::WgErrorException(corrupt))));
  // The input has already failed, so the guarded future is ready without any waiting.
  ASSERT_TRUE(guarded.ready());
  try {
    guarded.get();
    ADD_FAILURE() << "no failure";
  } catch (const GeoFetchError& e) {
    EXPECT_EQ(e.cause(), corrupt);
    EXPECT_TRUE(e.corrupt());
  }
  // This failure already has the guard's own type; its message must come through a second guard
  // unaltered.
  const GeoFetchError inner(QStringLiteral("preset x not found"), std::nullopt);
  auto again = guardCoreCall(bridge::Future<void>::failure(std::make_exception_ptr(inner)));
  ASSERT_TRUE(again.ready());
  try {
    again.get();
    ADD_FAILURE() << "no failure";
  } catch (const GeoFetchError& e) {
    EXPECT_EQ(e.message(), inner.message());
  }
  // Over an open promise the guard stays pending, and it settles within set_value itself, with the
  // 5 unchanged.
  bridge::Promise<int> answered;
  auto passing = guardCoreCall(answered.future());
  EXPECT_FALSE(passing.ready());
  answered.set_value(5);
  ASSERT_TRUE(passing.ready());
  EXPECT_EQ(passing.get(), 5);
}

TEST(IdleStep, CompletesAtOnce) {
  auto step = idleStep();
  EXPECT_TRUE(step.ready());
  EXPECT_FALSE(step.failed());
}

}  // namespace
}  // namespace vexo::app::common
