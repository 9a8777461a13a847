#include "core/log/log.hpp"

#include <gtest/gtest.h>

namespace vexo::log {
namespace {

TEST(Log, FilterPicksLongestTargetPrefix) {
  ASSERT_EQ(set_filter("warn,vexo_wg_core::routes=debug"), "");
  EXPECT_TRUE(enabled(Level::Debug, "vexo_wg_core::routes"));
  EXPECT_TRUE(enabled(Level::Debug, "vexo_wg_core::routes::fixup"));
  EXPECT_FALSE(enabled(Level::Debug, "vexo_wg_core::routesx"));
  EXPECT_FALSE(enabled(Level::Info, "vexo_wg_core::app_state"));
  EXPECT_TRUE(enabled(Level::Warn, "vexo_wg_core::app_state"));
  // A bad directive leaves the filter in force.
  EXPECT_NE(set_filter("info,x=loud"), "");
  EXPECT_FALSE(enabled(Level::Info, "vexo_wg_core::app_state"));
  set_max_level(Level::Info);
}

TEST(Log, SinkReceivesStructuredEvents) {
  set_max_level(Level::Info);
  CaptureSink capture;
  const Logger log{"vexo_wg_core::app_state"};
  log.warn("app_state read failed", {{"error", "denied"}, {"code", 13}});
  log.debug("not shown");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vexo_wg_core::app_state");
  EXPECT_EQ(format_event(events[0]), "WARN vexo_wg_core::app_state: app_state read failed error=denied code=13");
}

}  // namespace
}  // namespace vexo::log
