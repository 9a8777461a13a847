// Start-up on scripted core calls: the table's order, the log of the steps,
// the handled kill-switch failure, and the error view for what no step
// handles (a core of another API definition, a failing init_state).

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "app/bridge/core_bridge.hpp"
#include "app/bridge/errors.hpp"
#include "app/bridge/types_settings.hpp"
#include "uikit/testing/qt_test_app.hpp"
#include "app/root/app_root.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_transition.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/root/startup_error_view.hpp"
#include "app/root/startup_sequence.hpp"
#include "uikit/plugins/url_launcher.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/core_error_text.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/tunnels/auto/balancer_members_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace {

template <class T>
bridge::Future<T> readyValue(T v) {
  bridge::Promise<T> p;
  p.set_value(std::move(v));
  return p.future();
}
bridge::Future<void> readyVoid() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}
template <class E>
bridge::Future<void> failing(E e) {
  bridge::Promise<void> p;
  p.set_error(std::make_exception_ptr(std::move(e)));
  return p.future();
}

// Records the UI log while it lives.
struct LogRecorder {
  QStringList lines;
  int id;
  LogRecorder() : id(addUiLogSink([this](const QString& l) { lines << l; })) {}
  ~LogRecorder() { removeUiLogSink(id); }
  int indexOf(const QString& l) const { return lines.indexOf(l); }
};

// Every core call answers at once and is counted.
struct ScriptedCore {
  QStringList calls;
  std::function<bridge::Future<void>()> bridge_start = [] { return readyVoid(); };
  std::function<bridge::Future<void>()> init_state = [] { return readyVoid(); };
  std::function<bridge::Future<void>()> kill_switch = [] { return readyVoid(); };
  StartupServices services() {
    StartupServices s;
    s.startBridge = [this] {
      calls << "startBridge";
      return bridge_start();
    };
    s.initState = [this](bool flag) {
      calls << QStringLiteral("init_state %1").arg(flag);
      return init_state();
    };
    s.checkAdmin = [this] {
      calls << "check_admin";
      return readyValue(true);
    };
    s.initKillSwitchRecovery = [this] {
      calls << "init_kill_switch_recovery";
      return kill_switch();
    };
    return s;
  }
};

class StartupSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uikit::testing::qt_test_app(); }
  void SetUp() override {
    root.resize(480, 800);
    root.show();
    context.root_view = &root;
    context.services = core.services();
    context.quit = [this] { ++quits; };
    useFolder(std::filesystem::path(support.path().toStdString()));
  }
  // A state folder whose terms are accepted, so the gate lets start-up on.
  void useFolder(const std::filesystem::path& folder) {
    context.app_support = folder;
    std::ofstream(folder / "terms.json") << R"({"version": "2026-11-25"})";
  }
  // Runs start-up and lets the first frame's callback run.
  bridge::Future<void> start() {
    auto done = startShell(context);
    for (int i = 0; i < 20; ++i) QTest::qWait(5);
    return done;
  }
  StartupErrorView* errorView() const { return root.findChild<StartupErrorView*>(); }

  QTemporaryDir support;
  QWidget root;
  ScriptedCore core;
  StartupContext context;
  LogRecorder log;
  int quits = 0;
};

TEST(StartupTable, HoldsSixtyStepsInOrderWithTheCoreStepsBuilt) {
  const auto steps = startupSteps();
  ASSERT_EQ(steps.size(), 60u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(steps[i].kind == StepKind::later, steps[i].run == nullptr) << steps[i].name;
  }
  for (int built : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 22, 23, 25, 58, 60})
    EXPECT_NE(steps[built - 1].run, nullptr) << built;
}

TEST_F(StartupSequence, RunsTheStepsInOrderThenShowsHomeAfterTheSplash) {
  auto done = start();
  EXPECT_TRUE(done.ready());
  EXPECT_EQ(core.calls, (QStringList{"startBridge", "init_state 0", "check_admin", "init_kill_switch_recovery"}));
  // Every step is logged once, in the table's order.
  int last = -1;
  for (const StartupStep& step : startupSteps()) {
    const QString prefix = QStringLiteral("startup: step %1 %2").arg(step.number).arg(QString::fromUtf8(step.name));
    const int at = static_cast<int>(
        std::find_if(log.lines.begin(), log.lines.end(), [&](const QString& l) { return l.startsWith(prefix); }) -
        log.lines.begin());
    ASSERT_LT(at, log.lines.size()) << prefix.toStdString();
    EXPECT_GT(at, last) << prefix.toStdString();
    last = at;
  }
  ASSERT_NE(context.app_root, nullptr);
  // The splash hands over once its shortest showing is over.
  EXPECT_TRUE(QTest::qWaitFor([&] { return context.app_root->location() == "/"; }, 3000));
  EXPECT_LT(log.indexOf("route: /splash"), log.indexOf("route: /"));
  EXPECT_EQ(context.app_root->location(), "/");
  EXPECT_EQ(root.window()->windowTitle(), "Vexo Zavira");
  EXPECT_EQ(errorView(), nullptr);
  EXPECT_EQ(context.elevated, std::optional<bool>(true));
}

TEST_F(StartupSequence, KillSwitchRecoveryFailureIsLoggedAndStartUpGoesOn) {
  core.kill_switch = [] {
    return failing(
        bridge::WgErrorException(bridge::WgError{bridge::WgError::KillSwitchInternal{"wfp https://h.example/x?t=1"}}));
  };
  start();
  const auto it = std::find_if(log.lines.begin(), log.lines.end(),
                               [](const QString& l) { return l.startsWith("kill switch startup_recovery failed: "); });
  ASSERT_NE(it, log.lines.end());
  EXPECT_FALSE(it->contains("h.example")) << it->toStdString();
  ASSERT_NE(context.app_root, nullptr);
  EXPECT_EQ(context.app_root->location(), "/");
}

TEST_F(StartupSequence, ACoreOfAnotherApiDefinitionEndsOnTheErrorViewNamingBothHashes) {
  core.bridge_start = [] { return failing(bridge::StateError(bridge::content_hash_mismatch_text(11, 22))); };
  auto done = start();
  EXPECT_TRUE(done.ready());
  EXPECT_NO_THROW(done.get());
  // Nothing after the bridge ran.
  EXPECT_EQ(core.calls, QStringList{"startBridge"});
  EXPECT_EQ(context.app_root, nullptr);
  StartupErrorView* view = errorView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->messageLabel()->text().contains("11"));
  EXPECT_TRUE(view->messageLabel()->text().contains("22"));
  EXPECT_EQ(view->messageLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(view->quitButton()->text(), texts::quitZavira(*context.texts));
  EXPECT_EQ(root.window()->windowTitle(), "Vexo Zavira");
  QTest::mouseClick(view->quitButton(), Qt::LeftButton);
  EXPECT_EQ(quits, 1);
}

TEST_F(StartupSequence, AFailingInitStateShowsTheCoreErrorsCatalogueText) {
  const bridge::WgError error{bridge::WgError::ZaviraInit{"<b>state</b> folder"}};
  core.init_state = [error] { return failing(bridge::WgErrorException(error)); };
  start();
  StartupErrorView* view = errorView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->messageLabel()->text(), texts::coreErrorText(*context.texts, error));
  // The core's markup stays text.
  EXPECT_EQ(view->messageLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(core.calls, (QStringList{"startBridge", "init_state 0"}));
}

TEST_F(StartupSequence, TheRootAppShowsTheStoredAppearanceAndBlendsToAChange) {
  const QPalette before = QApplication::palette();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path folder = dir.path().toStdString();
  std::ofstream(folder / "appearance.json") << R"({"mode":"warm","accent":"gold","density":"compact"})";
  useFolder(folder);
  start();
  ASSERT_NE(context.app_root, nullptr);
  ASSERT_NE(context.appearance, nullptr);
  EXPECT_EQ(context.appearance->accent(), common::AppAccent::gold);
  const AppTheme warm = warmAppTheme(common::AppAccent::gold, common::AppDensity::compact);
  EXPECT_EQ(themeOf(context.app_root).colors.background, warm.colors.background);
  EXPECT_EQ(context.app_root->palette().color(QPalette::Window), warm.colors.background);
  // The application's palette too: a widget the style sheet polished before
  // it was placed keeps what it had then.
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), warm.colors.background);

  context.appearance->setMode(common::AppThemeMode::light);
  ASSERT_NE(context.theme, nullptr);
  EXPECT_TRUE(context.theme->running());
  const AppTheme light = lightAppTheme(common::AppAccent::gold, common::AppDensity::compact, {});
  EXPECT_EQ(context.theme->target().colors.background, light.colors.background);
  context.theme->animation().setCurrentTime(ThemeTransition::kDurationMs);
  EXPECT_EQ(themeOf(context.app_root).colors.background, light.colors.background);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), light.colors.background);
  QApplication::setPalette(before);
  auto saved = context.appearance->pendingSave();
  for (int i = 0; i < 50 && !saved.ready(); ++i) QTest::qWait(5);
  std::ifstream in(folder / "appearance.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"light\""), std::string::npos) << text;
}

TEST_F(StartupSequence, ArabicAndPersianLayTheUiOutRightToLeftFromStartAndOnAChange) {
  std::ofstream(*context.app_support / "ui_prefs.json") << R"({"locale":"ar"})";
  start();
  ASSERT_NE(context.app_root, nullptr);
  ASSERT_NE(context.ui_prefs, nullptr);
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(context.app_root->layoutDirection(), Qt::RightToLeft);
  const struct {
    const char* language;
    Qt::LayoutDirection direction;
  } changes[] = {{"en", Qt::LeftToRight},
                 {"fa", Qt::RightToLeft},
                 {"ja", Qt::LeftToRight},
                 {"ar", Qt::RightToLeft},
                 {"en", Qt::LeftToRight}};
  for (const auto& change : changes) {
    auto saved = context.ui_prefs->setLocale(UiLocale{QString::fromLatin1(change.language), {}});
    for (int i = 0; i < 50 && !saved.ready(); ++i) QTest::qWait(5);
    EXPECT_EQ(QGuiApplication::layoutDirection(), change.direction) << change.language;
    EXPECT_EQ(context.app_root->layoutDirection(), change.direction) << change.language;
  }
}

TEST_F(StartupSequence, SavedTunnelsAndTheControllerComeBeforeTheListIsLoaded) {
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString();
  auto secrets = std::make_shared<uikit::FakeSecureStorage>();
  {
    // A tunnel saved by an earlier run.
    tunnels::ZaviraStore earlier([folder] { return folder / "tunnels.json"; }, secrets);
    auto saved = earlier.save(tunnels::store_testing::wireGuard("a"), "[Interface]\n");
    for (int i = 0; i < 20 && !saved.ready(); ++i) QTest::qWait(5);
    ASSERT_TRUE(saved.ready());
  }
  testing::FakeCoreApi fake;
  context.api = &fake.api();
  useFolder(folder);
  context.secrets = secrets;
  auto done = start();
  EXPECT_TRUE(done.ready());
  ASSERT_NE(context.tunnel_list, nullptr);
  ASSERT_NE(context.controller, nullptr);
  EXPECT_EQ(context.providers.find<tunnels::ActiveZaviraController>(), context.controller.get());
  ASSERT_EQ(context.tunnel_list->entries().size(), 1u);
  EXPECT_EQ(tunnels::entryId(context.tunnel_list->entries()[0]), "a");
  EXPECT_TRUE(context.controller->idle());
  // What the tunnel screens ask for: the balancer members of standalone
  // engine tunnels and the connection test of the tunnel page.
  EXPECT_NE(context.providers.find<tunnels::BalancerMembersModel>(), nullptr);
  const auto* test = context.providers.find<tunnels::ConnectionTestModel>();
  ASSERT_NE(test, nullptr);
  EXPECT_FALSE(test->running());
  EXPECT_FALSE(test->outcome().has_value());
}

TEST_F(StartupSequence, TheScreensFindTheLinkLauncherGivenToStartUp) {
  auto links = std::make_shared<uikit::FakeUrlLauncher>();
  context.links = links;
  auto done = start();
  EXPECT_TRUE(done.ready());
  EXPECT_EQ(context.providers.find<uikit::UrlLauncher>(), links.get());
}

TEST_F(StartupSequence, WithoutASecureStoreThereAreNoSavedTunnels) {
  auto done = start();
  EXPECT_TRUE(done.ready());
  // Links still open: the desktop's launcher stands in.
  EXPECT_NE(context.providers.find<uikit::UrlLauncher>(), nullptr);
  EXPECT_EQ(context.store, nullptr);
  EXPECT_EQ(context.controller, nullptr);
  EXPECT_GE(log.indexOf("startup: no secure store or state folder; no saved tunnels"), 0);
}

}  // namespace
}  // namespace vexo::app::shell
