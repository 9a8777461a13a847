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

// Counts how often it is formatted.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace vexo::log

template <>
struct fmt::formatter<vexo::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const vexo::log::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace vexo::log {
namespace {

TEST(Log, FormattedLinesAreBuiltOnlyWhenTheirLevelIsOn) {
  CaptureSink capture;
  const Logger log{"vexo_wg_core::relay"};
  int formatted = 0;
  set_max_level(Level::Info);
  int described = 0;
  auto describe = [&] {
    ++described;
    return std::string("the peer");
  };
  log.debug("moved {} bytes for {}", 42, Costly{&formatted});
  log.trace("moved {} bytes for {}", 42, Costly{&formatted});
  log.debug("closed {}", lazy(describe));
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(described, 0);
  EXPECT_TRUE(capture.events().empty());
  // A directive that turns debug on for another target only leaves it off here.
  ASSERT_EQ(set_filter("info,vexo_wg_core::other=debug"), "");
  log.debug("moved {} bytes for {}", 42, Costly{&formatted});
  EXPECT_EQ(formatted, 0);

  ASSERT_EQ(set_filter("info,vexo_wg_core::relay=debug"), "");
  log.debug("moved {} bytes for {}", 42, Costly{&formatted});
  log.trace("moved {} bytes for {}", 43, Costly{&formatted});
  log.info("plain text {}", "stays");
  log.debug("closed {}", lazy(describe));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(described, 1);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(format_event(events[0]), "DEBUG vexo_wg_core::relay: moved 42 bytes for costly");
  EXPECT_EQ(format_event(events[1]), "INFO vexo_wg_core::relay: plain text stays");
  EXPECT_EQ(format_event(events[2]), "DEBUG vexo_wg_core::relay: closed the peer");
  EXPECT_TRUE(log.enabled(Level::Debug));
  EXPECT_FALSE(log.enabled(Level::Trace));
  set_max_level(Level::Info);
}

}  // namespace
}  // namespace vexo::log
