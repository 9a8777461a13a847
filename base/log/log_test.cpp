#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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


// What the standard-error sink writes for one warning, read back through a
// pseudo-terminal or a pipe, in a child so the sink stays out of this process.
std::string stderr_line(bool terminal, const char* no_color) {
  int fds[2] = {-1, -1};
  if (terminal) {
    if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) return "openpty failed";
  } else if (::pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    if (no_color) ::setenv("NO_COLOR", no_color, 1);
    else ::unsetenv("NO_COLOR");
    set_max_level(Level::Info);
    install_stderr_sink();
    Logger{"vexo_wg_core::colours"}.warn("tunnel down");
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST(Log, StandardErrorColoursTheLevelOnATerminalUnlessNoColorIsSet) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool coloured;
  };
  for (const Case& c :
       {Case{true, nullptr, true}, Case{true, "", true}, Case{true, "1", false}, Case{false, nullptr, false}}) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    const std::string line = stderr_line(c.terminal, c.no_color);
    EXPECT_NE(line.find("vexo_wg_core::colours: tunnel down"), std::string::npos) << line;
    EXPECT_EQ(line.find("\x1b[33mWARN\x1b[0m ") != std::string::npos, c.coloured) << line;
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
  }
}

}  // namespace
}  // namespace vexo::log
