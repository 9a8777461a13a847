// The system proxy over a fake Internet-settings key: the bypass text, each
// mode's writes, the snapshot and its restore, the live switches, and the
// broadcast that follows every successful change.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "core/system_proxy/system_proxy.hpp"
#include "platform/fake/fake_internet_settings.hpp"

namespace vexo::core::system_proxy {
namespace {

using Values = platform::InternetSettingsValues;
constexpr std::uint16_t kPort = 7891;
// Must stay the local address for kPort, because the snapshot cases rely on system_proxy_apply
// recognising it as its own.
const std::string kOwn = "127.0.0.1:7891";
const ProxySettings kSettings{kPort, "localhost;10.*", true};

// The triggers of the broadcasts a sink saw, in order.
std::vector<std::string> broadcasts(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    // Warnings about failed options carry the other target, "vexo_wg_core::system_proxy", and are
    // passed over here.
    if (e.target != "system_proxy") continue;
    EXPECT_EQ(e.level, log::Level::Info);
    EXPECT_EQ(e.message, "InternetSetOption: broadcasting SETTINGS_CHANGED + REFRESH");
    EXPECT_EQ(e.fields.size(), 1u);
    // The size check above does not stop the function, so an event without fields must be ruled
    // out again before fields[0] is read.
    if (!e.fields.empty() && e.fields[0].key == "trigger") out.push_back(e.fields[0].value);
  }
  return out;
}

// Installs a fake key where platform::internet_settings() finds it. GoogleTest builds a new
// fixture object for each test, so values, failures and recorded options start fresh, and TearDown
// uninstalls the fake for whatever runs next.
class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_internet_settings(key_); }
  void TearDown() override { platform::set_internet_settings(nullptr); }
  std::shared_ptr<platform::FakeInternetSettings> key_ = std::make_shared<platform::FakeInternetSettings>();
};

TEST(SystemProxyOverride, TrimsTheListAndAddsLocal) {
  struct Case {
    std::string_view bypass;
    bool local;
    std::string_view expected;
  };
  // The ";;" case trims to nothing and so must behave like the empty list, and the tab case shows
  // that trimming is not limited to blanks.
  for (const auto& c : {Case{" ;intranet;*.lan; ", false, "intranet;*.lan"},
                        Case{" ;intranet;*.lan; ", true, "intranet;*.lan;<local>"}, Case{"", true, "<local>"},
                        Case{"", false, ""}, Case{";;", true, "<local>"}, Case{"\tlocalhost ", false, "localhost"}}) {
    EXPECT_EQ(system_proxy_override(c.bypass, c.local), c.expected) << "\"" << c.bypass << "\" " << c.local;
  }
}

TEST_F(SystemProxy, EachModeWritesItsValues) {
  struct Case {
    SystemProxyMode mode;
    Values after;
  };
  const Values user{1, "corp:3128", "intranet"};
  for (const auto& c :
       {Case{SystemProxyMode::DoNotChange, user}, Case{SystemProxyMode::Set, {1, kOwn, "localhost;10.*;<local>"}},
        Case{SystemProxyMode::Clear, {0, "corp:3128", "intranet"}}}) {
    // Set again for each case, since the case before may have changed the key. DoNotChange and
    // Clear are then measured against the same user values as Set.
    key_->set_values(user);
    ASSERT_TRUE(write_wininet_proxy(*key_, c.mode, kSettings));
    EXPECT_EQ(key_->values(), c.after) << static_cast<int>(c.mode);
  }
}

TEST_F(SystemProxy, ApplySnapshotsTheUsersValuesAndRestorePutsThemBack) {
  // snapshot is what apply must return and applied is what the key must hold before the restore.
  struct Case {
    const char* what;
    Values before;
    SystemProxyMode mode;
    SystemProxySnapshot snapshot;
    Values applied;
  };
  // The cases turn on the address for port 7891. With the proxy on and that address set, the flag
  // is recorded as 0, while port 7890 does not match and keeps its 1. The last case also keeps an
  // empty override distinct from an absent one.
  const std::vector<Case> cases{
      {"clear with the proxy on",
       {1, "corp:3128", "intranet"},
       SystemProxyMode::Clear,
       {1, "corp:3128", "intranet"},
       {0, "corp:3128", "intranet"}},
      {"set over no values",
       {},
       SystemProxyMode::Set,
       {0, std::nullopt, std::nullopt},
       {1, kOwn, "localhost;10.*;<local>"}},
      {"our own proxy left on",
       {1, kOwn, "x"},
       SystemProxyMode::Set,
       {0, kOwn, "x"},
       {1, kOwn, "localhost;10.*;<local>"}},
      {"our own address but off",
       {0, kOwn, std::nullopt},
       SystemProxyMode::Clear,
       {0, kOwn, std::nullopt},
       {0, kOwn, std::nullopt}},
      {"another port of ours is not ours now",
       {1, "127.0.0.1:7890", ""},
       SystemProxyMode::Set,
       {1, "127.0.0.1:7890", ""},
       {1, kOwn, "localhost;10.*;<local>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_->set_values(c.before);
    log::CaptureSink sink;
    auto applied = system_proxy_apply(c.mode, kSettings);
    ASSERT_TRUE(applied);
    // Two layers are checked before the double dereference: the outer one says that no error
    // occurred, the inner one that a snapshot was given.
    ASSERT_TRUE(*applied);
    EXPECT_EQ(**applied, c.snapshot);
    EXPECT_EQ(key_->values(), c.applied);
    ASSERT_TRUE(system_proxy_restore(**applied));
    // Compared with the snapshot and not with before, because the two differ for "our own proxy
    // left on": before has flag 1, the snapshot has 0, and the restore must leave the proxy off.
    EXPECT_EQ(key_->values(), (Values{c.snapshot.proxy_enable, c.snapshot.proxy_server, c.snapshot.proxy_override}));
    EXPECT_EQ(broadcasts(sink), (std::vector<std::string>{"apply", "restore"}));
  }
}

TEST_F(SystemProxy, DoNotChangeTouchesNothing) {
  key_->set_values({1, "corp:3128", std::nullopt});
  // With writes failing, an attempted write would surface as an error in the results below, even
  // one that stored the same values again.
  key_->fail_writes(true);
  log::CaptureSink sink;
  auto applied = system_proxy_apply(SystemProxyMode::DoNotChange, kSettings);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  auto live = system_proxy_apply_live(SystemProxyMode::DoNotChange, kSettings, std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);
  EXPECT_TRUE(broadcasts(sink).empty());
  // The log shows that no broadcast was announced, and this shows that no option was sent either.
  EXPECT_TRUE(key_->options().empty());
}

TEST_F(SystemProxy, RestoreDeletesWhatTheSnapshotLacks) {
  struct Case {
    const char* what;
    Values before;
  };
  // The first case deletes values that are not there, which must still succeed. The second has a
  // server and an override to remove and a flag to bring from 1 to 0.
  for (const auto& c :
       {Case{"no value there", {0, std::nullopt, std::nullopt}}, Case{"ours there", {1, kOwn, "localhost;<local>"}}}) {
    SCOPED_TRACE(c.what);
    key_->set_values(c.before);
    ASSERT_TRUE(system_proxy_restore({0, std::nullopt, std::nullopt}));
    EXPECT_EQ(key_->values(), (Values{0, std::nullopt, std::nullopt}));
  }
}

TEST_F(SystemProxy, LiveSwitches) {
  const Values user{1, "corp:3128", "intranet"};
  const SystemProxySnapshot user_snapshot{1, "corp:3128", "intranet"};
  key_->set_values(user);
  log::CaptureSink sink;

  // Off to set: a new snapshot.
  auto set = system_proxy_apply_live(SystemProxyMode::Set, kSettings, std::nullopt);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, user_snapshot);
  // Set to clear with the snapshot kept: the same snapshot comes back.
  auto cleared = system_proxy_apply_live(SystemProxyMode::Clear, kSettings, *set);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, user_snapshot);
  // Clear keeps the server and override that Set wrote, since it rereads the key and changes only
  // the flag. The user's "corp:3128" exists only in the snapshot at this point.
  EXPECT_EQ(key_->values(), (Values{0, kOwn, "localhost;10.*;<local>"}));
  // Back to set, then to do-not-change: the user's values, and no snapshot.
  ASSERT_TRUE(system_proxy_apply_live(SystemProxyMode::Set, kSettings, *cleared));
  auto off = system_proxy_apply_live(SystemProxyMode::DoNotChange, kSettings, *cleared);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::nullopt);
  EXPECT_EQ(key_->values(), user);
  // The first switch had no kept snapshot and went through system_proxy_apply, hence "apply". The
  // two with one give "apply_live", and DoNotChange ends in system_proxy_restore.
  EXPECT_EQ(broadcasts(sink), (std::vector<std::string>{"apply", "apply_live", "apply_live", "restore"}));
}

TEST_F(SystemProxy, AFailedWriteIsReturnedAndNotBroadcast) {
  key_->set_values({1, "corp:3128", std::nullopt});
  key_->fail_writes(true);
  log::CaptureSink sink;
  EXPECT_FALSE(system_proxy_apply(SystemProxyMode::Set, kSettings));
  // A kept snapshot, even a default one, selects the branch that writes at once here and the
  // restoring branch in the next call. With std::nullopt the next call would succeed without
  // touching the key.
  EXPECT_FALSE(system_proxy_apply_live(SystemProxyMode::Clear, kSettings, SystemProxySnapshot{}));
  EXPECT_FALSE(system_proxy_apply_live(SystemProxyMode::DoNotChange, kSettings, SystemProxySnapshot{}));
  EXPECT_FALSE(system_proxy_restore({}));
  EXPECT_TRUE(broadcasts(sink).empty());
  EXPECT_TRUE(key_->options().empty());
  EXPECT_EQ(key_->values(), (Values{1, "corp:3128", std::nullopt}));
}

TEST_F(SystemProxy, BroadcastSendsBothOptionsWhateverFails) {
  struct Case {
    const char* what;
    // The code the fake reports for that option, where 0 lets it succeed.
    int fail_changed;
    int fail_refresh;
    std::vector<std::string> warnings;
  };
  const std::string changed_warning = "InternetSetOption(SETTINGS_CHANGED) failed; proxy-aware apps may lag by minutes";
  const std::string refresh_warning =
      "InternetSetOption(REFRESH) failed; proxy reload may wait for the next WinINET cache expiry";
  const std::vector<Case> cases{
      {"both sent", 0, 0, {}},
      {"settings-changed fails", 5, 0, {changed_warning}},
      {"refresh fails", 0, 6, {refresh_warning}},
      {"both fail", 5, 6, {changed_warning, refresh_warning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case replaces the fixture's, so that options() starts empty and no
    // failure carries over from the case before.
    auto key = std::make_shared<platform::FakeInternetSettings>();
    platform::set_internet_settings(key);
    key->fail_option(kInternetOptionSettingsChanged, c.fail_changed);
    key->fail_option(kInternetOptionRefresh, c.fail_refresh);
    log::CaptureSink sink;
    broadcast_proxy_change("apply");
    // 39 is settings-changed and 37 is refresh. Both must appear in this order in every case, so a
    // failed first option must not end the broadcast early.
    EXPECT_EQ(key->options(), (std::vector<std::uint32_t>{39, 37}));
    // The info event is logged before either option is sent, so it appears once even when both
    // fail.
    EXPECT_EQ(broadcasts(sink), std::vector<std::string>{"apply"});
    std::vector<std::string> warnings;
    for (const auto& e : sink.events()) {
      if (e.target != "vexo_wg_core::system_proxy") continue;
      EXPECT_EQ(e.level, log::Level::Warn);
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].key, "error");
      warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace vexo::core::system_proxy
