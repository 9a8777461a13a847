/*
 * Checks how the state base is chosen: from given values, from the live environment, and from a
 * development base. The first two leave no lasting state in the process, while the development
 * base cannot be undone and so is set only in a child process.
 */
#include "core/records/state_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/env_var.hpp"

namespace vexo::core::records {
namespace {

namespace fs = std::filesystem;

using platform::testing::EnvVar;

TEST(StateDir, BaseFromTheEnvironment) {
  using O = std::optional<std::string_view>;
  struct Case {
    O xdg, home;
    std::optional<fs::path> want;
  };
  // An XDG value counts only when it is absolute; an unset, empty or relative one falls through to
  // the home folder. Home has to be absolute too, so "home/u" gives no base at all, yet a valid
  // XDG value is enough without any home.
  const std::vector<Case> cases = {
      {"/x/state", "/home/u", fs::path("/x/state")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/state")},
      {"", "/home/u", fs::path("/home/u/.local/state")},
      {"relative/state", "/home/u", fs::path("/home/u/.local/state")},
      {"/x/state", std::nullopt, fs::path("/x/state")},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "home/u", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_base_from(c.xdg, c.home), c.want)
        << (c.xdg ? *c.xdg : "<unset>") << " / " << (c.home ? *c.home : "<unset>");
  }
}

TEST(StateDir, ReadsTheEnvironmentOnEveryCall) {
  {
    EnvVar xdg("XDG_STATE_HOME", "/tmp/vexo-a");
    EXPECT_EQ(default_state_base(), fs::path("/tmp/vexo-a"));
    // Holds only while no development base is set in this process, since that would hide the
    // environment.
    EXPECT_EQ(state_base_dir(), fs::path("/tmp/vexo-a"));
    EXPECT_EQ(require_client_state_dir(), fs::path("/tmp/vexo-a/vexo-wg-client"));
  }
  {
    EnvVar xdg("XDG_STATE_HOME", nullptr);
    EnvVar home("HOME", "/tmp/vexo-home");
    // Without XDG_STATE_HOME the base comes from HOME, and the new value is seen although the
    // block above already asked once.
    EXPECT_EQ(state_base_dir(), fs::path("/tmp/vexo-home/.local/state"));
    EXPECT_EQ(require_state_dir(), fs::path("/tmp/vexo-home/.local/state"));
  }
  EXPECT_EQ(state_base_override(), std::nullopt);
}

TEST(StateDir, TheMissingFolderError) {
  IoError e = cannot_resolve_state_dir();
  EXPECT_EQ(e.to_string(), "cannot resolve state dir");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(state_dir_in("/b"), fs::path("/b/vexo-wg-client"));
}

// set_state_base holds for the rest of the process, so it is checked in a
// child process and leaves this one untouched.
TEST(StateDirDeathTest, TheFirstDevelopmentBaseStays) {
  // The threadsafe style runs the test binary anew for the child, so the once flag starts out
  // unused there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if the second base was ignored, the sub-folder
  // was still added, and default_state_base kept following the environment.
  EXPECT_EXIT(
      {
        ::setenv("XDG_STATE_HOME", "/tmp/vexo-env", 1);
        set_state_base("/tmp/vexo-dev/vexo-wg-client-dev");
        set_state_base("/tmp/other");
        bool ok = state_base_dir() == fs::path("/tmp/vexo-dev/vexo-wg-client-dev") &&
                  require_client_state_dir() == fs::path("/tmp/vexo-dev/vexo-wg-client-dev/vexo-wg-client") &&
                  default_state_base() == fs::path("/tmp/vexo-env");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexo::core::records
