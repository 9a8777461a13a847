/*
 * Runs the notice against a controller rig and a real messenger, then checks which bar is up and
 * what its buttons do. The fixture's enter() sets a phase and waits for the frame in which the
 * notice does its queued work, and control() finds buttons and labels in the current bar by object
 * name. Shown notices are counted from the UI log, connects from the rig's core calls. Bars age on
 * the rig's clock, which the tests advance by hand. The last test grabs pictures of both kinds of
 * notice.
 */
#include "app/routing/connection_failure_notice.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "app/bridge/types_settings.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::routing {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using tunnels::PhaseFailed;
using tunnels::control_testing::ControllerRig;

// Holds the one error alternative that killSwitchNeedsTun looks for, which sends showNotice down
// its TUN branch.
std::exception_ptr killSwitchError() {
  return std::make_exception_ptr(
      bridge::WgErrorException(bridge::WgError{bridge::WgError::KillSwitchRequiresTun{"proxy mode"}}));
}

namespace key_grab_detail {
// Shows the notice of a failed connect of `entry` on `messenger` over `host`.
void showFailure(shell::ScaffoldMessenger& messenger, QWidget* host, const tunnels::ZaviraEntry& entry,
                 std::exception_ptr error) {
  // No models are set: showNotice needs only the key and the wrapper, and the direct call skips
  // the wait for a frame. The notice is destroyed on return, so the bar's buttons do nothing
  // afterwards.
  shell::ScaffoldMessengerKey key;
  key.attach(&messenger);
  ConnectionFailureNotice notice(key, host, {}, {});
  tunnels::PhaseFailed failed{entry, "handshake timed out", std::move(error)};
  notice.showNotice(failed);
}
}  // namespace key_grab_detail

class ConnectionFailureNoticeTest : public ::testing::Test {
 protected:
  ConnectionFailureNoticeTest() {
    host.resize(900, 600);
    host.show();
    // Without an attached messenger key.currentState() has nothing to give, and showNotice returns
    // early.
    key.attach(&messenger);
    notice.setModels(&r.controller, &r.appState);
    // The sink hears the log line of any ConnectionFailureNotice, not just the fixture's own; the
    // test with the deleted wrapper relies on that.
    sink = shell::addUiLogSink([this](const QString& line) {
      if (line.startsWith(QStringLiteral("connection failure notice: shown"))) ++shown;
    });
  }
  ~ConnectionFailureNoticeTest() override {
    // The sink captures `this`, so it must be gone before the fixture is.
    shell::removeUiLogSink(sink);
    key.detach(&messenger);
  }

  // The name must be in the rig's list, since the result is dereferenced unchecked.
  tunnels::ZaviraEntry entry(const std::string& name) { return *r.list.entryById(name); }
  // Puts the controller into `phase` and lets the frame after it pass.
  void enter(tunnels::ZaviraPhase phase) {
    r.controller.setPhase(std::move(phase));
    frame();
  }
  // Waits until a callback queued now has run; the tests count on the notice's earlier one being
  // done by then. A failed ASSERT returns from this helper only, so after a timeout the calling
  // test still goes on.
  void frame() {
    bool drawn = false;
    shell::afterNextFrame([&] { drawn = true; });
    ASSERT_TRUE(testing::runUntil([&] { return drawn; }));
    testing::runPending();
  }
  QWidget* bar() const { return messenger.currentWidget(); }
  template <class W>
  W* control(const char* name) const {
    // Null means either no bar or a bar without that control, so tests that expect null first
    // assert that the notice is showing.
    return bar() ? bar()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  int connects() const { return r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough); }

  // The order of these members matters. The rig works in dir, the messenger takes host and the
  // rig's clock, and the notice takes key, host, reports and the rig's log. Destruction runs
  // backwards, so the notice goes before what it refers to.
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  QWidget host;
  shell::ScaffoldMessenger messenger{&host, r.clock};
  shell::ScaffoldMessengerKey key;
  std::vector<QString> reports;
  ConnectionFailureNotice notice{key, &host, [this](const QString& message) { reports.push_back(message); },
                                 [this](const std::string& line) { r.log.push_back(line); }};
  int shown = 0;
  int sink = 0;
};

TEST_F(ConnectionFailureNoticeTest, TheSameFailureShowsOnceUntilAnotherPhaseComesBetween) {
  enter(PhaseFailed{entry("a"), "handshake timed out", nullptr});
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(notice.showing());
  EXPECT_EQ(notice.lastKey(), QStringLiteral("a|handshake timed out"));
  EXPECT_TRUE(shell::shownSnackText(messenger).endsWith(QStringLiteral("handshake timed out")))
      << shell::shownSnackText(messenger).toStdString();
  // The controller tells again with the same failure: nothing new.
  r.controller.setPhase(
      PhaseFailed{entry("a"), "handshake timed out", std::make_exception_ptr(std::runtime_error("x"))});
  // The direct call puts the failure through the key check whatever setPhase signalled. The
  // exception is new, but the key is still "a|handshake timed out".
  notice.onPhaseChanged();
  frame();
  EXPECT_EQ(shown, 1);
  // Idle between them: the notice stays, the next same failure shows again.
  enter(tunnels::PhaseIdle{});
  EXPECT_FALSE(notice.lastKey().has_value());
  EXPECT_TRUE(notice.showing());
  // Idle cleared the key, so the same text counts as a new failure and the count goes from 1 to 2.
  enter(PhaseFailed{entry("a"), "handshake timed out", nullptr});
  EXPECT_EQ(shown, 2);
  // Another entry with the same message is another failure.
  enter(PhaseFailed{entry("b"), "handshake timed out", nullptr});
  // No other phase was needed in between: the key changed from "a|handshake timed out" to
  // "b|handshake timed out".
  EXPECT_EQ(shown, 3);
  // Each notice hides the one before it, so none is left queued.
  EXPECT_EQ(messenger.waitingCount(), 0);
}

TEST_F(ConnectionFailureNoticeTest, WithoutAnEntryOnlyReportIsOfferedAndTheNoticeGoesAfter30Seconds) {
  enter(PhaseFailed{std::nullopt, "engine refused the configuration", nullptr});
  ASSERT_TRUE(notice.showing());
  EXPECT_EQ(control<QPushButton>("connection-error-retry"), nullptr);
  EXPECT_EQ(control<QToolButton>("snackBarClose"), nullptr);
  ASSERT_NE(control<QPushButton>("connection-error-report"), nullptr);
  // The bar lasts 30,000 ms: it is still up at 29,999 and the next millisecond ends it.
  r.clock->advance(29'999ms);
  EXPECT_TRUE(notice.showing());
  r.clock->advance(1ms);
  testing::runPending();
  EXPECT_FALSE(notice.showing());
  EXPECT_EQ(bar(), nullptr);
}

TEST_F(ConnectionFailureNoticeTest, WithAnEntryTheNoticeWaitsAndReportOpensTheReportWithTheMessage) {
  enter(PhaseFailed{entry("a"), "handshake timed out", nullptr});
  // Four times the notice's duration; the bar persists because the failure has an entry.
  r.clock->advance(120s);
  ASSERT_TRUE(notice.showing());
  ASSERT_NE(control<QToolButton>("snackBarClose"), nullptr);
  control<QPushButton>("connection-error-report")->click();
  testing::runPending();
  EXPECT_FALSE(notice.showing());
  // The report gets the plain failure text, without the entry id that the key carries.
  EXPECT_EQ(reports, std::vector<QString>{QStringLiteral("handshake timed out")});
  EXPECT_EQ(connects(), 0);
}

TEST_F(ConnectionFailureNoticeTest, RetryHidesTheNoticeAndConnectsTheEntryAgain) {
  enter(PhaseFailed{entry("b"), "handshake timed out", nullptr});
  auto* retry = control<QPushButton>("connection-error-retry");
  ASSERT_NE(retry, nullptr);
  retry->click();
  // The click only starts the connect, so the test waits for the core call to be counted.
  ASSERT_TRUE(testing::runUntil([&] { return connects() == 1; }));
  testing::runPending();
  EXPECT_FALSE(notice.showing());
  EXPECT_EQ(r.controller.activeZaviraId(), "b");
  EXPECT_TRUE(reports.empty());
}

TEST_F(ConnectionFailureNoticeTest, TheKillSwitchNoticeTurnsTunOnAndConnectsAgain) {
  // TUN starts off so that the checks below can show the button's effect.
  r.appState.tunEnabled = false;
  enter(PhaseFailed{entry("a"), "kill switch", killSwitchError()});
  ASSERT_TRUE(notice.showing());
  EXPECT_EQ(control<QPushButton>("connection-error-retry"), nullptr);
  auto* text = control<QLabel>("kill-switch-tun-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("The kill switch works in TUN mode: turn TUN on, or turn the kill switch off "
                                         "in Settings."));
  auto* turnOn = control<QPushButton>("kill-switch-tun-on");
  ASSERT_NE(turnOn, nullptr);
  EXPECT_EQ(turnOn->text(), QStringLiteral("Turn TUN on"));
  turnOn->click();
  // The connect is the step handed to turnTunOnAndConnect, so the wait is for that call and the
  // TUN setting is checked afterwards.
  ASSERT_TRUE(testing::runUntil([&] { return connects() == 1; }));
  testing::runPending();
  EXPECT_EQ(r.core.calls(id::set_tun_enabled), 1);
  EXPECT_TRUE(r.appState.tunEnabled);
  EXPECT_FALSE(notice.showing());
}

TEST_F(ConnectionFailureNoticeTest, AKillSwitchFailureWithoutAnEntryOffersNoButton) {
  enter(PhaseFailed{std::nullopt, "kill switch", killSwitchError()});
  ASSERT_TRUE(notice.showing());
  EXPECT_NE(control<QLabel>("kill-switch-tun-text"), nullptr);
  EXPECT_EQ(control<QPushButton>("kill-switch-tun-on"), nullptr);
  // Report belongs to the general error notice, which the kill switch branch does not build.
  EXPECT_EQ(control<QPushButton>("connection-error-report"), nullptr);
}

TEST_F(ConnectionFailureNoticeTest, ANewConnectHidesTheNoticeAndDisconnectingLeavesIt) {
  enter(PhaseFailed{entry("a"), "handshake timed out", nullptr});
  // Disconnecting clears the key, but it is not a starting phase, so the bar stays.
  enter(tunnels::PhaseDisconnecting{entry("a")});
  EXPECT_TRUE(notice.showing());
  enter(PhaseFailed{entry("b"), "handshake timed out", nullptr});
  // The bar is closed by a callback queued for after the frame, which enter() waits for.
  enter(tunnels::PhaseConnecting{entry("b")});
  EXPECT_FALSE(notice.showing());
  EXPECT_EQ(bar(), nullptr);
}

TEST_F(ConnectionFailureNoticeTest, AFailureAfterTheWrapperWentShowsNothing) {
  {
    auto* wrapper = new QWidget(&host);
    ConnectionFailureNotice gone(key, wrapper, {}, {});
    gone.setModels(&r.controller, &r.appState);
    r.controller.setPhase(PhaseFailed{entry("a"), "late", nullptr});
    // The phase change has already queued the work, so the wrapper goes between the signal and the
    // frame. showNotice then finds its guarded pointer null.
    delete wrapper;
    frame();
  }
  // Only the fixture's own notice shows.
  EXPECT_EQ(shown, 1);
}

TEST(ConnectionFailureNoticeGrab, BothNoticesOnTheirSnackBars) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  const struct {
    const char* name;
    std::exception_ptr error;
  } kinds[] = {{"connection-failure-notice", nullptr}, {"connection-failure-kill-switch", killSwitchError()}};
  for (const auto& kind : kinds) {
    QPointer<QWidget> root;
    std::shared_ptr<shell::ScaffoldMessenger> messenger;
    std::vector<testing::GrabLook> looks;
    for (const auto& look : shell::themeGrabLooks()) {
      // The bar takes its colours when it comes: after the look is on.
      looks.push_back({look.name, [&, apply = look.apply](QWidget* w) {
                         apply(w);
                         key_grab_detail::showFailure(*messenger, w, *r.list.entryById("a"), kind.error);
                       }});
    }
    const QStringList files = testing::grabScreens(
        QString::fromLatin1(kind.name),
        [&] {
          auto* w = new QWidget;
          messenger = std::make_shared<shell::ScaffoldMessenger>(w, r.clock);
          // The messenger was built on this widget, so it is dropped when the widget is destroyed.
          QObject::connect(w, &QObject::destroyed, [&messenger] { messenger.reset(); });
          root = w;
          return w;
        },
        looks);
    EXPECT_EQ(files.size(), 4) << kind.name;
  }
}

}  // namespace
}  // namespace vexo::app::routing
