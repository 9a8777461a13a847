/*
 * Checks the hold and release controls of FakeCoreApi through real CoreApi calls, turning the Qt
 * loop between steps so that answers can arrive.
 */
#include "app/testing/fake_core_api.hpp"

#include <gtest/gtest.h>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::testing {
namespace {

namespace id = bridge::id;

TEST(FakeCoreApiHold, CallsWaitUntilReleasedOldestFirst) {
  FakeCoreApi core;
  auto held = core.hold(id::clear_shipped_preset_dns);
  auto first = core.api().clearShippedPresetDns();
  auto second = core.api().clearShippedPresetDns();
  // Turning the loop first makes the checks below meaningful: the calls are unanswered because
  // they are held, not because delivery had no chance to run.
  runPending();
  EXPECT_EQ(held.waiting(), 2);
  EXPECT_EQ(core.calls(id::clear_shipped_preset_dns), 2);
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(second.ready());

  ASSERT_TRUE(held.releaseWith(std::uint32_t{7}));
  ASSERT_TRUE(runUntil([&] { return first.ready(); }));
  EXPECT_EQ(first.get(), 7u);
  // Gives a wrongly released second answer time to show up before it is ruled out.
  runPending();
  EXPECT_FALSE(second.ready());

  // Scripted after both calls were made, so getting 3 proves the reply is looked up at release.
  core.answer(id::clear_shipped_preset_dns, std::uint32_t{3});
  ASSERT_TRUE(held.release());  // what is scripted at release time
  ASSERT_TRUE(runUntil([&] { return second.ready(); }));
  EXPECT_EQ(second.get(), 3u);
  EXPECT_FALSE(held.release());  // none waits any more
}

TEST(FakeCoreApiHold, ErrorReleaseAndStop) {
  FakeCoreApi core;
  auto held = core.hold(id::apply_system_proxy_bypass_live);
  auto failing = core.api().applySystemProxyBypassLive();
  runPending();
  ASSERT_EQ(held.waiting(), 1);
  ASSERT_TRUE(held.releaseWithError(bridge::WgError{bridge::WgError::ZaviraInit{"held"}}));
  ASSERT_TRUE(runUntil([&] { return failing.ready(); }));
  EXPECT_TRUE(failing.failed());

  held.stop();
  auto direct = core.api().applySystemProxyBypassLive();
  ASSERT_TRUE(runUntil([&] { return direct.ready(); }));
  // The released error answered one call only; with nothing scripted, this call succeeds.
  EXPECT_FALSE(direct.failed());
  EXPECT_EQ(held.waiting(), 0);
}

TEST(FakeCoreApiHold, OtherFunctionsAnswerAtOnce) {
  FakeCoreApi core;
  // The returned handle is dropped, yet the function stays held.
  core.hold(id::clear_shipped_preset_dns);
  core.answer(id::check_admin, true);
  auto other = core.api().checkAdmin();
  ASSERT_TRUE(runUntil([&] { return other.ready(); }));
  EXPECT_TRUE(other.get());
}

}  // namespace
}  // namespace vexo::app::testing
