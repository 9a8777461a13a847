/*
 * Runs the application's start as one ordered table of steps, awaiting each row that has a
 * function before going on to the next. The steps share one StartupContext: the locale and texts
 * are set early, the root widget near the end, and the last row waits on that widget's first
 * paint. An exception that leaves a step ends the walk, and startShell then shows an error view in
 * place of the app. The context is held by reference and by a pointer in the first-frame callback,
 * so it must outlive both.
 */
#include "app/shell/startup_sequence.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bridge/core_bridge.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/startup_error_view.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

namespace startup_detail {

using bridge::Future;

Future<void> startBridgeStep(StartupContext& c) {
  auto pending = c.services.startBridge();
  co_await pending;
}

Future<void> initStateStep(StartupContext& c) {
  auto pending = c.services.initState(false);
  co_await pending;
}

Future<void> resolveLocaleStep(StartupContext& c) {
  // The locale is stored first because the catalogue is looked up from it. Doing both this early
  // gives a failure in a later step translated texts for the error view.
  c.locale = QLocale::system();
  c.texts = texts::catalogueForLocale(c.locale);
  co_return;
}

// A false answer is an ordinary result, whereas an exception from the call leaves the step and
// ends the startup.
Future<void> checkAdminStep(StartupContext& c) {
  auto pending = c.services.checkAdmin();
  const bool elevated = co_await pending;
  c.elevated = elevated;
  // The administrator prompt of a non-elevated run is not built yet: go on.
  if (!elevated) uiLog(QStringLiteral("startup: not elevated; going on without the administrator prompt"));
}

// Keeps its own failure: the exception is logged and the walk goes on to step 12. The same throw
// from step 8 would end the startup.
Future<void> killSwitchRecoveryStep(StartupContext& c) {
  std::exception_ptr failure;
  try {
    auto pending = c.services.initKillSwitchRecovery();
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) uiLog(QStringLiteral("kill switch startup_recovery failed: ") + uiErrorLogText(failure));
}

void startBackgroundServices(StartupContext& c) {
  // A second call (a second first frame) starts nothing.
  if (c.background_started) return;
  // Set before the work below, so a call arriving while showLocation runs also returns at once.
  c.background_started = true;
  uiLog(QStringLiteral("startup: background services started"));
  // Until the splash page exists, the first frame of "/splash" leads home.
  if (c.app_root && c.app_root->location() == QLatin1String("/splash"))
    c.app_root->showLocation(QStringLiteral("/"));
}

// Must run before firstFrameStep, which watches c.app_root and does nothing when it is null. The
// new root has no parent until setRootContent gives it one.
Future<void> rootAppStep(StartupContext& c) {
  auto* root = new AppRoot;
  c.app_root = root;
  setRootContent(c.root_view, root);
  if (QWidget* window = c.root_view ? c.root_view->window() : nullptr)
    window->setWindowTitle(QString::fromLatin1(kAppTitle));
  co_return;
}

// Finishes as soon as the watch is installed, so the walk can end before anything is painted.
Future<void> firstFrameStep(StartupContext& c) {
  StartupContext* context = &c;
  afterFirstFrame(c.app_root, [context] { startBackgroundServices(*context); });
  co_return;
}

constexpr StepKind A = StepKind::awaited;
constexpr StepKind S = StepKind::started;
constexpr StepKind L = StepKind::later;

// Rows run from top to bottom; the number is only logged. A row without a function is logged and
// skipped. Keep step 7 ahead of 8, 10 and 11, which use the bridge it starts, and 58 ahead of 60.
constexpr StartupStep kSteps[] = {
    {1, "initialise the toolkit binding", A, nullptr},
    {2, "register the font licences", L, nullptr},
    {3, "UiPrefs load", L, nullptr},
    {4, "AppearanceModel load", L, nullptr},
    {5, "resolve the UI language", A, &resolveLocaleStep},
    {6, "terms acceptance", L, nullptr},
    {7, "startBridge", A, &startBridgeStep},
    {8, "init_state", A, &initStateStep},
    {9, "LogsModel and its log sources", L, nullptr},
    {10, "check_admin", A, &checkAdminStep},
    {11, "init_kill_switch_recovery", A, &killSwitchRecoveryStep},
    {12, "RoutingIssuesModel", L, nullptr},
    {13, "cleanRetiredGeoSlots", L, nullptr},
    {14, "geo start-up signal", L, nullptr},
    {15, "country database check", L, nullptr},
    {16, "ZaviraStore and ZaviraListModel", L, nullptr},
    {17, "ZaviraStarter and ActiveZaviraController", L, nullptr},
    {18, "SubscriptionsFile", L, nullptr},
    {19, "AutoEntries", L, nullptr},
    {20, "AutoGroupModel", L, nullptr},
    {21, "AutoGroupEventQueue", L, nullptr},
    {22, "AppStateModel", L, nullptr},
    {23, "tunnel list and app state load", L, nullptr},
    {24, "LinkSchemeModel", L, nullptr},
    {25, "preset migrations", L, nullptr},
    {26, "AutoGroupModel and AppStateModel hooks", L, nullptr},
    {27, "ensureActivePreset", L, nullptr},
    {28, "syncAutoEntriesAtStart", L, nullptr},
    {29, "SubscriptionsModel", L, nullptr},
    {30, "SubscriptionRefreshScheduler", L, nullptr},
    {31, "server recovery", L, nullptr},
    {32, "GeoFetchScheduler", L, nullptr},
    {33, "GeoFetchTrigger", L, nullptr},
    {34, "routing hooks", L, nullptr},
    {35, "region test", L, nullptr},
    {36, "CorporateController", L, nullptr},
    {37, "otherVpnAtStart", L, nullptr},
    {38, "loadCorporateAtStart", L, nullptr},
    {39, "findUpdateFolder", L, nullptr},
    {40, "readUpdateResumeAtStart", L, nullptr},
    {41, "readGpuRelaunchMarker", L, nullptr},
    {42, "automatic connection", L, nullptr},
    {43, "NetworkChangeReconnector", L, nullptr},
    {44, "connectivity watch", L, nullptr},
    {45, "diagnostics settings", L, nullptr},
    {46, "telemetry queue", L, nullptr},
    {47, "StatisticsRecorder", L, nullptr},
    {48, "error-sample reporter", L, nullptr},
    {49, "connection-event reporter", L, nullptr},
    {50, "feature tags", L, nullptr},
    {51, "AutoGroupStatisticsFeed", L, nullptr},
    {52, "statistics hooks", L, nullptr},
    {53, "checkCrashMarkerAtStart", L, nullptr},
    {54, "update downloads folder", L, nullptr},
    {55, "GpuRelaunchCoordinator", L, nullptr},
    {56, "UpdateController", L, nullptr},
    {57, "LiveViewRegistry", L, nullptr},
    {58, "root app", A, &rootAppStep},
    {59, "lifecycle listener", L, nullptr},
    {60, "after the first frame: startBackgroundServices", S, &firstFrameStep},
};
// Catches an added or dropped row, but not two swapped rows or a repeated number.
static_assert(std::size(kSteps) == 60);

// Calls the function after the first paint the widget receives.
class FirstFrameWatch : public QObject {
 public:
  // Being a child of the widget, the watch dies with it. It is also the timer's receiver, so a
  // widget destroyed between the paint and the queued call cancels that call.
  FirstFrameWatch(QWidget* widget, std::function<void()> fn) : QObject(widget), fn_(std::move(fn)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && fn_) {
      watched->removeEventFilter(this);
      // Queued: it runs once the frame is done, not inside the paint.
      QTimer::singleShot(0, this, [this, fn = std::move(fn_)] {
        fn();
        deleteLater();
      });
      // A moved-from std::function has an unspecified value, so it is cleared explicitly for the
      // fn_ test above to fail from now on.
      fn_ = nullptr;
    }
    // False lets the paint go on to the widget itself.
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace startup_detail

// Each function looks up the bridge only when its step calls it, so building this set does not
// touch the bridge.
StartupServices coreStartupServices() {
  StartupServices s;
  s.startBridge = [] { return bridge::CoreBridge::instance().init(); };
  s.initState = [](bool flag) { return bridge::CoreBridge::instance().api().initState(flag); };
  s.checkAdmin = [] { return bridge::CoreBridge::instance().api().checkAdmin(); };
  s.initKillSwitchRecovery = [] { return bridge::CoreBridge::instance().api().initKillSwitchRecovery(); };
  return s;
}

std::span<const StartupStep> startupSteps() { return startup_detail::kSteps; }

// Step 1 is marked awaited but has no function, so it logs its plain name; step 2, marked later,
// gets the suffix as well.
bridge::Future<void> runStartup(StartupContext& context) {
  for (const StartupStep& step : startupSteps()) {
    const QString line = QStringLiteral("startup: step %1 %2").arg(step.number).arg(QString::fromUtf8(step.name));
    if (!step.run) {
      uiLog(line + (step.kind == StepKind::later ? QStringLiteral(" (not built yet)") : QString()));
      continue;
    }
    uiLog(line);
    auto pending = step.run(context);
    co_await pending;
  }
}

bridge::Future<void> startShell(StartupContext& context) {
  std::exception_ptr failure;
  try {
    auto pending = runStartup(context);
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  uiLog(QStringLiteral("startup: stopped: ") + uiErrorLogText(failure));
  // Still empty if the failure came before step 5 had stored a catalogue, and the error view needs
  // one.
  if (!context.texts) context.texts = texts::catalogueForLocale(QLocale::system());
  std::function<void()> quit = context.quit;
  if (!quit) quit = [] { QCoreApplication::quit(); };
  auto* view = new StartupErrorView(*context.texts, startupFailureText(*context.texts, failure), quit);
  setRootContent(context.root_view, view);
  if (QWidget* window = context.root_view ? context.root_view->window() : nullptr)
    window->setWindowTitle(QString::fromLatin1(kAppTitle));
}

// Takes over `content`, which must be neither null nor the widget already shown, as the old one is
// scheduled for deletion. Without a root view nothing happens and `content` stays with the caller.
void setRootContent(QWidget* root_view, QWidget* content) {
  if (!root_view) return;
  QLayout* layout = root_view->layout();
  if (!layout) {
    layout = new QVBoxLayout(root_view);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // takeAt hands over the layout item but not its widget, so each is disposed of separately. The
  // widget goes through deleteLater and lives until the event loop deletes it.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  content->setParent(root_view);
  layout->addWidget(content);
  content->show();
}

void afterFirstFrame(QWidget* widget, std::function<void()> fn) {
  if (!widget) return;
  new startup_detail::FirstFrameWatch(widget, std::move(fn));
}

}  // namespace vexo::app::shell
