/*
 * Checks the folder rules against a fake environment, mostly as tables of variable values and
 * expected paths, then the replacement of the process-wide environment and the platform's own one.
 * In the tables an empty optional means an unset variable or no folder, while an empty string
 * means a variable that is set but empty. The two are kept apart because both have to lead to the
 * same fall-back.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fake/fake_user_environment.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
using O = std::optional<std::string>;
using P = std::optional<fs::path>;

// The tables fill this by position: home, config, state, runtime, account. The {} entries in a row
// skip members to reach a later one.
struct Env {
  O home = {}, config = {}, state = {}, runtime = {}, account = {};
};

std::shared_ptr<FakeUserEnvironment> fake_of(const Env& e) {
  auto fake = std::make_shared<FakeUserEnvironment>();
  fake->set_variable("HOME", e.home);
  fake->set_variable("XDG_CONFIG_HOME", e.config);
  fake->set_variable("XDG_STATE_HOME", e.state);
  fake->set_variable("XDG_RUNTIME_DIR", e.runtime);
  fake->set_account_home(e.account);
  return fake;
}

std::string shown(const O& value) { return value ? "\"" + *value + "\"" : "<unset>"; }

TEST(UserFolders, HomeUnderEachRule) {
  struct Case {
    Env env;
    P absolute, or_account, non_empty;
  };
  // In the second row HOME is the relative "home/u": Absolute rejects it, AbsoluteOrAccount goes
  // on to /home/acct, and NonEmpty returns it as it stands. In the last row the account is ignored
  // because HOME is already usable.
  const std::vector<Case> cases = {
      {{"/home/u"}, "/home/u", "/home/u", "/home/u"},
      {{"home/u", {}, {}, {}, "/home/acct"}, {}, "/home/acct", "home/u"},
      {{"", {}, {}, {}, "/home/acct"}, {}, "/home/acct", {}},
      {{{}, {}, {}, {}, "/home/acct"}, {}, "/home/acct", {}},
      {{{}, {}, {}, {}, "relative/acct"}, {}, {}, {}},
      {{{}, {}, {}, {}, {}}, {}, {}, {}},
      {{"/home/u", {}, {}, {}, "/home/acct"}, "/home/u", "/home/u", "/home/u"},
  };
  for (const auto& c : cases) {
    auto env = fake_of(c.env);
    SCOPED_TRACE("HOME " + shown(c.env.home) + ", account " + shown(c.env.account));
    EXPECT_EQ(home_folder(*env, HomeRule::Absolute), c.absolute);
    EXPECT_EQ(home_folder(*env, HomeRule::AbsoluteOrAccount), c.or_account);
    EXPECT_EQ(home_folder(*env, HomeRule::NonEmpty), c.non_empty);
  }
}

TEST(UserFolders, XdgFoldersFallBackToTheHomeFolder) {
  struct Case {
    Env env;
    HomeRule rule;
    P config, state;
  };
  // Empty and relative XDG values fall back alike. The fifth row has no home at all and still
  // succeeds, since absolute XDG values don't need one.
  const std::vector<Case> cases = {
      {{"/home/u", "/x/config", "/x/state"}, HomeRule::Absolute, "/x/config", "/x/state"},
      {{"/home/u"}, HomeRule::Absolute, "/home/u/.config", "/home/u/.local/state"},
      {{"/home/u", "", ""}, HomeRule::Absolute, "/home/u/.config", "/home/u/.local/state"},
      {{"/home/u", "rel/config", "rel/state"}, HomeRule::Absolute, "/home/u/.config", "/home/u/.local/state"},
      {{{}, "/x/config", "/x/state"}, HomeRule::Absolute, "/x/config", "/x/state"},
      {{{}, {}, {}, {}, "/home/acct"}, HomeRule::Absolute, {}, {}},
      {{{}, {}, {}, {}, "/home/acct"}, HomeRule::AbsoluteOrAccount, "/home/acct/.config", "/home/acct/.local/state"},
      {{"home/u"}, HomeRule::Absolute, {}, {}},
      {{"home/u"}, HomeRule::NonEmpty, "home/u/.config", "home/u/.local/state"},
      {{""}, HomeRule::NonEmpty, {}, {}},
  };
  for (const auto& c : cases) {
    auto env = fake_of(c.env);
    SCOPED_TRACE("HOME " + shown(c.env.home) + ", config " + shown(c.env.config) + ", rule " +
                 std::to_string(static_cast<int>(c.rule)));
    EXPECT_EQ(config_folder(*env, c.rule), c.config);
    EXPECT_EQ(state_folder(*env, c.rule), c.state);
  }
}

TEST(UserFolders, DataFolderFromItsVariableElseBelowHome) {
  struct Case {
    O home, data;
    P expected;
  };
  const std::vector<Case> cases = {
      {"/home/u", "/x/data", "/x/data"},
      {"/home/u", {}, "/home/u/.local/share"},
      {"/home/u", "", "/home/u/.local/share"},
      {"/home/u", "rel/data", "/home/u/.local/share"},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto env = fake_of({c.home});
    // Env has no member for this variable, so it is set on the fake afterwards.
    env->set_variable("XDG_DATA_HOME", c.data);
    SCOPED_TRACE("HOME " + shown(c.home) + ", data " + shown(c.data));
    EXPECT_EQ(data_folder(*env, HomeRule::Absolute), c.expected);
  }
}

TEST(UserFolders, RuntimeFolderOnlyWhenAbsoluteAndAsGiven) {
  for (const auto& [value, want] : std::vector<std::pair<O, P>>{
           {"/run/user/1000", "/run/user/1000"},
           {"/run/user/1000/", "/run/user/1000/"},
           {"run/user", {}},
           {"", {}},
           {{}, {}},
       }) {
    // Paths compare element by element and a trailing separator counts, so "/run/user/1000/" would
    // not equal "/run/user/1000".
    EXPECT_EQ(runtime_folder(*fake_of(Env{"/home/u", {}, {}, value})), want) << shown(value);
  }
}

TEST(UserFolders, TheProcessEnvironmentCanBeReplaced) {
  auto fake = fake_of(Env{"/home/fake", {}, "/x/state", "/run/fake"});
  fake->set_user_id(4242);
  // From here to the reset below the whole process sees the fake, so the checks between use
  // EXPECT, which goes on after a failure and lets the reset run.
  set_user_environment(fake);
  EXPECT_EQ(config_folder(HomeRule::Absolute), fs::path("/home/fake/.config"));
  EXPECT_EQ(state_folder(HomeRule::Absolute), fs::path("/x/state"));
  EXPECT_EQ(runtime_folder(), fs::path("/run/fake"));
  EXPECT_EQ(user_id(), 4242u);
  set_user_environment(nullptr);
  // The test still holds the fake, so its address can't have been reused by the restored
  // environment.
  EXPECT_NE(user_environment(), fake);
  EXPECT_EQ(user_id(), ::getuid());
}

TEST(UserFolders, ThePlatformsOwnReadsTheEnvironmentAndTheAccount) {
  auto own = make_platform_user_environment();
  const char* saved = std::getenv("VEXO_USER_FOLDERS_PROBE");
  // Stops if the variable is already set, because the unsetenv below would wipe out its value.
  ASSERT_EQ(saved, nullptr);
  ::setenv("VEXO_USER_FOLDERS_PROBE", "/probe", 1);
  EXPECT_EQ(own->variable("VEXO_USER_FOLDERS_PROBE"), "/probe");
  ::unsetenv("VEXO_USER_FOLDERS_PROBE");
  // The same object must report the removal, which shows that it doesn't keep an earlier value.
  EXPECT_EQ(own->variable("VEXO_USER_FOLDERS_PROBE"), std::nullopt);
  // Every account here has a home folder in the database.
  auto account = own->account_home();
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->empty());
}

}  // namespace
}  // namespace vexo::platform
