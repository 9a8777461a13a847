/*
 * Tests the kill switch section against a fake core and a clock that the tests move by hand. The
 * fixture writes values straight into the host's model, settle() rebuilds the section from them,
 * and the checks find the controls by object name. Where the core takes part, a test prepares its
 * answer if it needs one, triggers the call and runs the loop until the call count, the model, a
 * label or the log shows the outcome. The LAN rule also has a table of its own, and the last test
 * grabs the automatic mode in the theme's looks.
 */
#include "app/settings/kill_switch_settings.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include "app/routing/network_notices.hpp"
#include "app/settings/settings_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::settings {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using bridge::AllowLanMode;
using bridge::NetworkProfile;
using namespace std::chrono_literals;

// The section in a column of the stand-in page.
class KillSwitchHost : public testing_support::SettingsHost {
 public:
  using SettingsHost::SettingsHost;
  KillSwitchSettings* section() {
    // Built on first use, so the state a test stores beforehand is what the first build shows. The
    // pointer keeps its value after a test deletes the section, so section() must not be called
    // past that point.
    if (!section_) {
      auto* column = new QVBoxLayout(root);
      section_ = new KillSwitchSettings(root, log());
      column->addWidget(section_);
    }
    return section_;
  }
  void settle() {
    // Queued work runs first and the rebuild second, so the card ends up matching the model
    // whether or not the model announced its change.
    testing::runPending();
    section()->rebuildNow();
  }

 private:
  KillSwitchSettings* section_ = nullptr;
};

class KillSwitchSettingsTest : public ::testing::Test {
 protected:
  // Assigns the model's fields directly instead of going through the core's setters; a
  // host.settle() afterwards brings them on screen.
  void setState(bool on, AllowLanMode mode, NetworkProfile profile, bool admin = true) {
    host.state->killSwitchEnabled = on;
    host.state->allowLanMode = mode;
    host.state->networkProfile = profile;
    host.state->isAdministrator = admin;
  }
  FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  // Declared after the core and the clock it is built from, so it is also destroyed before them.
  KillSwitchHost host{core, clock};
};

TEST(KillSwitchLanRule, LanIsLetThroughByModeAndProfile) {
  struct Case {
    AllowLanMode mode;
    NetworkProfile profile;
    bool allowed;
  };
  // Never holds even on a private network and always even on a public one. The other four rows
  // take automatic mode through the four profiles, and only private lets LAN through.
  const Case cases[] = {
      {AllowLanMode::never, NetworkProfile::private_, false}, {AllowLanMode::always, NetworkProfile::public_, true},
      {AllowLanMode::auto_, NetworkProfile::private_, true},  {AllowLanMode::auto_, NetworkProfile::public_, false},
      {AllowLanMode::auto_, NetworkProfile::domain, false},   {AllowLanMode::auto_, NetworkProfile::unknown, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lanCurrentlyAllowed(c.mode, c.profile), c.allowed)
        << static_cast<int>(c.mode) << "/" << static_cast<int>(c.profile);
}

// What the rows show for each stored state: the LAN row, the status line,
// the pill and whether the network is polled.
TEST_F(KillSwitchSettingsTest, TheRowsFollowTheStoredState) {
  struct Case {
    bool on;
    AllowLanMode mode;
    NetworkProfile profile;
    const char* lanChoice;  // nullptr: no LAN row
    const char* detected;   // nullptr: no status line
    const char* pill;
  };
  // A nullptr stands for a widget that must be absent: off has neither LAN row nor status line, a
  // fixed mode has the LAN row only, and automatic mode has both.
  const Case cases[] = {
      {false, AllowLanMode::auto_, NetworkProfile::private_, nullptr, nullptr, nullptr},
      {true, AllowLanMode::always, NetworkProfile::public_, "Always", nullptr, nullptr},
      {true, AllowLanMode::never, NetworkProfile::private_, "Never", nullptr, nullptr},
      {true, AllowLanMode::auto_, NetworkProfile::private_, "Auto", "Currently detected: Private", "LAN allowed"},
      {true, AllowLanMode::auto_, NetworkProfile::public_, "Auto", "Currently detected: Public", "LAN blocked"},
      {true, AllowLanMode::auto_, NetworkProfile::unknown, "Auto", "Currently detected: Unknown", "LAN blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lanChoice ? c.lanChoice : "off") + " " + (c.detected ? c.detected : ""));
    setState(c.on, c.mode, c.profile);
    // One host goes through the cases in turn, so a row left over from the case before would be
    // found here and fail the checks for absence.
    host.settle();
    auto* toggle = host.find<QCheckBox>("kill-switch-switch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->isChecked(), c.on);
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_TRUE(host.find<QLabel>("kill-switch-subtitle")->text().startsWith("Works in TUN mode."));
    auto* modes = host.find<QComboBox>("kill-switch-lan-mode");
    // Comparing the two conditions fails in both directions: for a row that is missing and for one
    // that should not be there.
    ASSERT_EQ(modes != nullptr, c.lanChoice != nullptr);
    if (modes) {
      EXPECT_EQ(modes->currentText(), QString::fromUtf8(c.lanChoice));
      ASSERT_EQ(modes->count(), 3);
      EXPECT_EQ(modes->itemText(0), "Auto");
      EXPECT_EQ(modes->itemText(1), "Always");
      EXPECT_EQ(modes->itemText(2), "Never");
    }
    auto* detected = host.find<QLabel>("kill-switch-detected");
    ASSERT_EQ(detected != nullptr, c.detected != nullptr);
    if (detected) {
      EXPECT_EQ(detected->text(), QString::fromUtf8(c.detected));
    }
    auto* pill = host.root->findChild<routing::LanStatusPill*>("kill-switch-lan-status");
    ASSERT_EQ(pill != nullptr, c.pill != nullptr);
    if (pill) {
      EXPECT_EQ(pill->label(), QString::fromUtf8(c.pill));
    }
    // Polling goes together with the status line: both need the switch on and the mode automatic.
    EXPECT_EQ(host.section()->pollsNetwork(), c.detected != nullptr);
  }
}

TEST_F(KillSwitchSettingsTest, AutoModeReadsTheNetworkAtOnceThenEvery5sAndShowsAChangedProfile) {
  setState(true, AllowLanMode::auto_, NetworkProfile::public_);
  // The answer is prepared before settle(), because building the section starts the poll.
  core.answer(id::get_kill_switch_state, bridge::KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::public_});
  host.settle();
  // The first read is due without delay; advancing by 0 ms lets it run and uses up nothing of the
  // 5 s interval.
  clock->advance(0ms);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::get_kill_switch_state) == 1; }));
  // The network becomes private outside the app: the next tick shows it.
  core.answer(id::get_kill_switch_state, bridge::KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::private_});
  // 4999 ms and 1 ms make up the 5000 ms interval: after the first step the count is still 1, and
  // the last millisecond brings the second read.
  clock->advance(4999ms);
  testing::runPending();
  EXPECT_EQ(core.calls(id::get_kill_switch_state), 1);
  clock->advance(1ms);
  // There is no settle() here: the new profile has to reach the label through the section's own
  // rebuild. The label is looked up on each try because a rebuild replaces it.
  ASSERT_TRUE(runUntil([&] {
    auto* detected = host.find<QLabel>("kill-switch-detected");
    return detected && detected->text() == "Currently detected: Private";
  }));
  EXPECT_EQ(host.root->findChild<routing::LanStatusPill*>("kill-switch-lan-status")->label(), "LAN allowed");
  EXPECT_EQ(core.calls(id::get_kill_switch_state), 2);
}

TEST_F(KillSwitchSettingsTest, ChoosingAlwaysStopsThePollAndTheSectionsEndCancelsIt) {
  setState(true, AllowLanMode::auto_, NetworkProfile::public_);
  core.answer(id::get_kill_switch_state, bridge::KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::public_});
  host.settle();
  ASSERT_TRUE(host.section()->pollsNetwork());
  host.section()->chooseLanMode(AllowLanMode::always);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_allow_lan_mode) == 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<AllowLanMode>(id::set_allow_lan_mode)), AllowLanMode::always);
  // The core call is counted when it is made, and the model may take the new mode later, so each
  // has its own wait.
  ASSERT_TRUE(runUntil([&] { return host.state->allowLanMode == AllowLanMode::always; }));
  host.settle();
  EXPECT_FALSE(host.section()->pollsNetwork());
  EXPECT_EQ(host.find<QComboBox>("kill-switch-lan-mode")->currentText(), "Always");
  // Back to auto, then the section goes: no tick reads the network after it.
  host.section()->chooseLanMode(AllowLanMode::auto_);
  ASSERT_TRUE(runUntil([&] { return host.state->allowLanMode == AllowLanMode::auto_; }));
  host.settle();
  ASSERT_TRUE(host.section()->pollsNetwork());
  // Counted just before the deletion, so a read caused by the return to automatic mode is already
  // included. The 20 s that follow would have room for four more ticks.
  const int reads = core.calls(id::get_kill_switch_state);
  delete host.section();
  clock->advance(20s);
  testing::runPending();
  EXPECT_EQ(core.calls(id::get_kill_switch_state), reads);
}

TEST_F(KillSwitchSettingsTest, WithoutAdministratorTheSwitchIsLockedAndCallsNothing) {
  setState(false, AllowLanMode::auto_, NetworkProfile::private_, false);
  host.settle();
  auto* toggle = host.find<QCheckBox>("kill-switch-switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_EQ(host.find<QLabel>("kill-switch-subtitle")->text(),
            QString::fromUtf8("Kill switch requires administrator rights \u2014 restart the app as administrator."));
  // setChecked() works on a disabled box as well, and the direct call bypasses the box, so both
  // ways to the core are tried.
  toggle->setChecked(true);
  host.section()->toggleKillSwitch(true);
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_kill_switch_enabled), 0);
}

TEST_F(KillSwitchSettingsTest, ARefusedSwitchKeepsTheStoredValueAndOnlyLogs) {
  setState(false, AllowLanMode::auto_, NetworkProfile::private_);
  // The refusal is set up before the switch is touched, so the first and only call meets it.
  core.fail(id::set_kill_switch_enabled, bridge::WgError{bridge::WgError::Clash{"no filters"}});
  host.settle();
  // The box is unchecked before this, so setChecked() emits toggled and runs the same handler as a
  // click.
  host.find<QCheckBox>("kill-switch-switch")->setChecked(true);
  // The log line shows that the refused call has come back. The pending events after it leave room
  // for a queued rebuild.
  ASSERT_TRUE(runUntil([&] { return !host.logs.empty(); }));
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_kill_switch_enabled), 1);
  EXPECT_FALSE(host.state->killSwitchEnabled);
  // The box is looked up again, because the rebuild deleted the one that was switched on.
  EXPECT_FALSE(host.find<QCheckBox>("kill-switch-switch")->isChecked());
  EXPECT_EQ(host.find<QComboBox>("kill-switch-lan-mode"), nullptr);
  EXPECT_TRUE(host.logs[0].starts_with("KillSwitchSettings: turning the kill switch on failed: ")) << host.logs[0];
}

TEST_F(KillSwitchSettingsTest, AFailedNetworkReadKeepsTheProfileAndLogsWithoutTheAddress) {
  setState(true, AllowLanMode::auto_, NetworkProfile::private_);
  // The text of the failure carries an address with a query value. In the log the address must
  // become <url> and the value must be gone.
  core.panic(id::get_kill_switch_state, "probe https://probe.example/t?token=s3cret refused");
  host.settle();
  clock->advance(0ms);
  ASSERT_TRUE(runUntil([&] { return !host.logs.empty(); }));
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_TRUE(host.logs[0].starts_with("KillSwitchSettings: reading the network failed: ")) << host.logs[0];
  EXPECT_NE(host.logs[0].find("<url>"), std::string::npos) << host.logs[0];
  EXPECT_EQ(host.logs[0].find("s3cret"), std::string::npos) << host.logs[0];
  // The rebuild shows what the model holds after the failure: still the private profile set at the
  // start.
  host.settle();
  EXPECT_EQ(host.find<QLabel>("kill-switch-detected")->text(), "Currently detected: Private");
  // One failed read does not end the poll, so a later tick can still bring a new profile.
  EXPECT_TRUE(host.section()->pollsNetwork());
}

// The section in automatic mode on a public network, at the two widths
// of the settings frame.
TEST_F(KillSwitchSettingsTest, ScreenshotsOfTheAutoMode) {
  core.answer(id::get_kill_switch_state, bridge::KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::public_});
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(1280, 800), QSize(640, 900)};
  // The grabs get only the root widget, while the section in it goes on using its host's model and
  // scope, so the hosts are kept here until the test ends.
  std::vector<std::unique_ptr<KillSwitchHost>> hosts;
  const QStringList files = testing::grabScreens(
      "kill-switch-section-auto",
      [&]() -> QWidget* {
        hosts.push_back(std::make_unique<KillSwitchHost>(core, clock));
        KillSwitchHost& one = *hosts.back();
        // Each grab has a host of its own, so the state is set on that one and not through
        // setState(), which writes to the fixture's host.
        one.state->killSwitchEnabled = true;
        one.state->allowLanMode = AllowLanMode::auto_;
        one.state->networkProfile = NetworkProfile::public_;
        one.section();
        // The cast relies on section() having run just before, since that is what gives the root
        // its QVBoxLayout. The stretch takes the spare height, so the section stays at the top at
        // its own size.
        static_cast<QVBoxLayout*>(one.root->layout())->addStretch(1);
        return one.release();
      },
      looks, sizes);
  // Two looks at two sizes make the four files.
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::settings
