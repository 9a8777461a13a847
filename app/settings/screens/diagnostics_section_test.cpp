/*
 * Drives a real DiagnosticsSection inside a settings root and checks what reaches the fake core,
 * the stored telemetry map, the report queue, the log and the snack bar. SectionHost fills its
 * temporary folder and loads the telemetry model before the section exists; its section() then
 * hands over the report actions, shows the root and waits for the count. Results arrive as
 * futures, so runUntil waits for them before they are compared. The messenger key and the
 * corporate region flag are app-wide, so the code that sets them also puts them back.
 */
#include "app/settings/screens/diagnostics_section.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QRegularExpression>
#include <QScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/settings/settings_test_support.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::settings {
namespace {

namespace ds = diagnostics;
using app::testing::runUntil;
namespace id = bridge::id;

// The section in a settings root with the statistics switch of a temporary
// folder, the app's messenger and queued-report actions the test scripts.
class SectionHost : public testing_support::SettingsHost {
 public:
  // The order matters: the sharing choice is written and awaited first, the model then loads it,
  // and only the loaded model is provided to the scope. With withMessenger false nothing is
  // attached to the app-wide key and messenger stays null.
  SectionHost(app::testing::FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock, bool sharing,
              bool withMessenger = true)
      : SettingsHost(core, clock) {
    prefs = ds::TelemetryPrefs::open(dir.path().toStdString());
    if (sharing) {
      // Besides the switch itself the map holds a period, a watermark and a crash marker, so a
      // test can see which entries survive when sharing is turned off.
      auto writing = prefs->write(ds::TelemetryMap{{"enabled", true},
                                                   {"period", {{"periodDay", "2026-03-05"}}},
                                                   {"autoEventWatermark", 5},
                                                   {"crashMarker", "x"}});
      runUntil([&] { return writing.ready(); });
    }
    // The model gets a sink that drops its lines, which keeps them out of host.logs.
    telemetry = std::make_shared<ds::TelemetryModel>(prefs, [](const std::string&) {});
    auto loading = telemetry->load();
    runUntil([&] { return loading.ready(); });
    scope.provide(telemetry);
    if (!withMessenger) return;
    messenger = std::make_unique<shell::ScaffoldMessenger>(root, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
  }
  // The body runs before the members are destroyed, so the key lets go of the messenger while it
  // still exists.
  ~SectionHost() {
    if (messenger) shell::appScaffoldMessengerKey().detach(messenger.get());
  }

  // Call it once per host, since it gives root its layout. The actions are set before root is
  // shown, so the count read awaited below goes through them.
  DiagnosticsSection* section(QueuedReportActions actions) {
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    section_ = new DiagnosticsSection(root, log());
    section_->setQueuedReportActions(std::move(actions));
    column->addWidget(section_);
    root->resize(360, 600);
    root->show();
    runUntil([&] { return section_->isVisible() && section_->countRead().ready(); });
    for (int i = 0; i < 3; ++i) QTest::qWait(1);  // the rows made at the first show are laid out
    return section_;
  }
  // Only for hosts made with a messenger. No bar and a bar without the named label both give
  // nullopt, so a test can poll this until the text is there.
  std::optional<QString> snack() const {
    QWidget* shown = messenger->currentWidget();
    if (!shown) return std::nullopt;
    const auto* label = shown->findChild<QLabel*>(QStringLiteral("snackBarContent"));
    return label ? std::optional(label->text()) : std::nullopt;
  }
  // A missing tile gives an empty string, which then fails the comparison with the expected text.
  QString subtitle(const char* row) const {
    auto* tile = root->findChild<SettingsTile*>(QString::fromLatin1(row));
    return tile ? tile->subtitleText() : QString();
  }

  // Declared first, so it is destroyed last of these members: the preferences, the model and the
  // messenger are let go before the folder is removed.
  QTemporaryDir dir;
  std::shared_ptr<ds::TelemetryPrefs> prefs;
  std::shared_ptr<ds::TelemetryModel> telemetry;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;

 private:
  DiagnosticsSection* section_ = nullptr;
};

// Only the count is scripted, and it is ready at once. sendNow and clear stay unset, so a test
// that uses them supplies its own.
QueuedReportActions queueOf(int items) {
  QueuedReportActions actions;
  actions.count = [items] { return shell::readyFuture(items); };
  return actions;
}

class DiagnosticsSectionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so call counts and scripted failures of the
  // core do not carry over.
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

TEST_F(DiagnosticsSectionTest, TheSameLevelSendsNothingAndAFailureKeepsTheStoredOne) {
  SectionHost host(core, clock, false);
  DiagnosticsSection* section = host.section(queueOf(0));
  // The stored level starts at info, so this choice equals it and the call count must stay 0;
  // debug afterwards brings it to exactly 1.
  auto same = section->chooseLogLevel(bridge::LogLevel::info);
  ASSERT_TRUE(runUntil([&] { return same.ready(); }));
  EXPECT_EQ(core.calls(id::set_log_level), 0);

  auto debug = section->chooseLogLevel(bridge::LogLevel::debug);
  ASSERT_TRUE(runUntil([&] { return debug.ready(); }));
  EXPECT_EQ(core.calls(id::set_log_level), 1);
  EXPECT_EQ(host.state->coreLogLevel, bridge::LogLevel::debug);

  // From here the core refuses the change. The returned future still succeeds, because the error
  // ends in a snack bar, and the state keeps debug from the step before.
  core.fail(id::set_log_level, bridge::WgError{bridge::WgError::ZaviraInit{"bad level"}});
  auto trace = section->chooseLogLevel(bridge::LogLevel::trace);
  ASSERT_TRUE(runUntil([&] { return trace.ready(); }));
  EXPECT_FALSE(trace.failed());
  EXPECT_EQ(host.state->coreLogLevel, bridge::LogLevel::debug);
  ASSERT_TRUE(runUntil([&] { return host.snack().has_value(); }));
  EXPECT_TRUE(host.snack()->startsWith("setLogLevel failed: ")) << host.snack()->toStdString();
  // The menu is back at the stored level.
  ASSERT_TRUE(runUntil([&] {
    auto* menu = host.find<QComboBox>("diagnostics-log-level-menu");
    return menu && menu->currentText() == "Debug";
  }));
}

TEST_F(DiagnosticsSectionTest, SwitchingSharingOffForgetsTheDayAndHidesWhatIsSent) {
  SectionHost host(core, clock, true);
  host.section(queueOf(0));
  EXPECT_NE(host.find<QWidget>("diagnostics-telemetry"), nullptr);
  ASSERT_TRUE(host.find<QCheckBox>("diagnostics-sharing-switch")->isChecked());
  // Sharing was loaded as on, so one click turns it off. Both effects are awaited together: the
  // telemetry block is gone and the model reports disabled.
  host.find<SettingsSwitchTile>("diagnostics-sharing")->click();
  ASSERT_TRUE(
      runUntil([&] { return host.find<QWidget>("diagnostics-telemetry") == nullptr && !host.telemetry->enabled(); }));
  auto reading = host.prefs->read();
  ASSERT_TRUE(runUntil([&] { return reading.ready(); }));
  // The period and the watermark are dropped, enabled becomes false and the crash marker stays, so
  // the map is edited rather than wiped.
  EXPECT_EQ(reading.get(), (ds::TelemetryMap{{"enabled", false}, {"crashMarker", "x"}}));
}

TEST_F(DiagnosticsSectionTest, TheSharingNoteNamesCorporateNetworksOnlyWhereTheyAreOffered) {
  struct Case {
    bool experiment;
    bool withheld;
    bool corporateSentence;
  };
  // The corporate sentence needs the experiment on and a region that does not withhold it: {true,
  // false} shows it, while {true, true} and {false, false} give the other text.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.experiment << c.withheld);
    // Set before the host is built, so the section already sees the flag the first time it makes
    // its rows.
    shell::setRegionBlocksCorporate(c.withheld);
    SectionHost host(core, clock, false);
    host.state->experimentCorporateConnections = c.experiment;
    host.section(queueOf(0));
    const texts::AppLocalizations& l = shell::localizedTexts(host.root);
    EXPECT_EQ(host.subtitle("diagnostics-sharing"),
              c.corporateSentence ? texts::countersWhichProtocolsConnect(l) : texts::countersWhichProtocols(l));
  }
  // The loop uses EXPECT, which does not return from the test on a mismatch, so this reset is
  // still reached.
  shell::setRegionBlocksCorporate(false);
}

TEST_F(DiagnosticsSectionTest, TheQueuedBlockAppearsOnlyWithReports) {
  for (const int items : {0, 2}) {
    SectionHost host(core, clock, false);
    DiagnosticsSection* section = host.section(queueOf(items));
    EXPECT_EQ(section->queuedCount(), items);
    auto* block = host.find<QWidget>("diagnostics-queued-block");
    // The block exists in both cases and only its visibility differs: with 0 items it is hidden
    // and has no divider, with 2 it states the count and offers the send button.
    EXPECT_EQ(block->isHidden(), items == 0);
    if (items > 0) {
      EXPECT_EQ(host.find<SettingsTile>("diagnostics-queued")->titleLabel()->text(), "2 report(s) queued");
      EXPECT_NE(host.find<QPushButton>("diagnostics-send-now"), nullptr);
    } else {
      EXPECT_EQ(block->findChild<QWidget*>("diagnostics-divider"), nullptr);
    }
  }
}

TEST_F(DiagnosticsSectionTest, SendNowWithNoEndpointLeavesTheReportsAndTellsSo) {
  SectionHost host(core, clock, false);
  // The real send over the queue in the folder, with no endpoint configured.
  const std::filesystem::path support = host.dir.path().toStdString();
  const tunnels::DiagnosticsQueue queue = tunnels::DiagnosticsQueue::open(support);
  auto adding = queue.append(tunnels::QueueItem{{"reportId", "r1"}});
  ASSERT_TRUE(runUntil([&] { return adding.ready(); }));
  QueuedReportActions actions;
  actions.count = [support] { return tunnels::queuedReportCount(support); };
  // The init capture copies the fixture's shared pointer, since a class member cannot be captured
  // by its plain name. Each send gets its own SendReportsParts.
  actions.sendNow = [support, clock = clock](QPointer<QWidget> element) {
    tunnels::SendReportsParts parts;
    parts.appSupport = support;
    parts.clock = clock;
    parts.log = [](const std::string&) {};
    return tunnels::sendQueuedReportsNow(std::move(element), std::move(parts));
  };
  // Clearing is a write of an empty list, and the lambda holds its own copy of the queue.
  actions.clear = [queue] { return queue.writeAll({}); };
  DiagnosticsSection* section = host.section(actions);
  EXPECT_EQ(section->queuedCount(), 1);
  host.find<QPushButton>("diagnostics-send-now")->click();
  ASSERT_TRUE(runUntil([&] { return host.snack().has_value(); }));
  EXPECT_EQ(*host.snack(), "Still unavailable — left in the queue");

  // Without this the earlier bar could satisfy the next wait, and its text would be the one
  // compared.
  host.messenger->clearSnackBars();
  auto clearing = section->clearQueue();
  ASSERT_TRUE(runUntil([&] { return clearing.ready() && host.snack().has_value(); }));
  EXPECT_EQ(*host.snack(), "Queue cleared");
  auto reading = queue.readAll();
  ASSERT_TRUE(runUntil([&] { return reading.ready(); }));
  EXPECT_TRUE(reading.get().empty());
  // The count shown stays until the section is built again.
  EXPECT_EQ(section->queuedCount(), 1);
  // The rebuild reads the count again, so the number is compared only once countRead() is ready;
  // it goes from 1 to 0.
  section->rebuild();
  ASSERT_TRUE(runUntil([&] { return section->countRead().ready(); }));
  EXPECT_EQ(section->queuedCount(), 0);
}

TEST_F(DiagnosticsSectionTest, FailingActionsAreLoggedNotThrown) {
  SectionHost host(core, clock, false);
  QueuedReportActions actions = queueOf(1);
  // The failure travels inside the future that an action returns, not as a throw from the action
  // itself.
  auto boom = [] { return std::make_exception_ptr(std::runtime_error("disk gone")); };
  actions.sendNow = [boom](QPointer<QWidget>) { return bridge::Future<tunnels::SendReportsResult>::failure(boom()); };
  actions.clear = [boom] { return bridge::Future<void>::failure(boom()); };
  DiagnosticsSection* section = host.section(actions);
  auto sending = section->sendNow();
  auto clearing = section->clearQueue();
  ASSERT_TRUE(runUntil([&] { return sending.ready() && clearing.ready(); }));
  EXPECT_FALSE(sending.failed());
  EXPECT_FALSE(clearing.failed());
  // The lines name the action and the error's type, not its text: "disk gone" appears in neither.
  // The vectors are compared in order, so the send, started first, must also log first.
  EXPECT_EQ(host.logs,
            (std::vector<std::string>{"[DiagnosticsSection] sending the queued reports failed: runtime_error",
                                      "[DiagnosticsSection] clearing the report queue failed: runtime_error"}));
  EXPECT_FALSE(host.snack().has_value());
}

TEST_F(DiagnosticsSectionTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  // The hosts stay in this vector until the test ends, so the models and the temporary folder
  // behind each grabbed widget outlive the grab.
  std::vector<std::unique_ptr<SectionHost>> hosts;
  const QStringList files = app::testing::grabScreens(
      "diagnostics-section",
      [&]() -> QWidget* {
        // Sharing is on so that the telemetry block is drawn. There is no messenger, as several
        // hosts live at once while the app key is shared by all of them.
        hosts.push_back(std::make_unique<SectionHost>(core, clock, true, false));
        SectionHost& one = *hosts.back();
        // The General page scrolls; so does this stand-in.
        auto* column = new QVBoxLayout(one.root);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* section = new DiagnosticsSection;
        section->setQueuedReportActions(queueOf(3));
        scroll->setWidget(section);
        column->addWidget(scroll);
        return one.release();
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
  // Every row fits the narrow window.
  SectionHost host(core, clock, true);
  host.section(queueOf(3));
  // right() is x plus width minus 1, so a row that fills the 360 pixel window from x 0 gives 359.
  for (const QWidget* row : host.root->findChildren<QWidget*>(QRegularExpression("^diagnostics-[a-z-]+$")))
    EXPECT_LE(row->geometry().right(), 360) << row->objectName().toStdString();
}

}  // namespace
}  // namespace vexo::app::settings
