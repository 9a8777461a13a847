// The main window against fake OS services and the stand-in UI module, on
// the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <QAction>
#include <QMenu>

#include "runner/app_window.hpp"
#include "uikit/messenger.hpp"
#include "uikit/qt_executor.hpp"

namespace vexo::runner {
namespace {

namespace fs = std::filesystem;

struct FakeProgram : ProgramLocator {
  fs::path ProgramPath() const override { return "/opt/vexo/vexo_wg_client"; }
};

// Starts nothing and records each call. result is read at the launch, so a test can still change
// it after the window is built.
struct FakeLauncher : ProcessLauncher {
  bool result = true;
  std::vector<std::pair<fs::path, std::vector<std::string>>> launches;
  bool Launch(const fs::path& p, const std::vector<std::string>& a) override {
    launches.emplace_back(p, a);
    return result;
  }
};

// Keeps the window's two callbacks, so a test plays a device loss by calling removed(). Both
// hardware answers stay false, so no relaunch here depends on an adapter being present.
struct FakeDevices : DeviceEvents {
  std::function<void()> removed, changed;
  bool Watch(std::function<void()> r, std::function<void()> c) override {
    removed = std::move(r);
    changed = std::move(c);
    return true;
  }
  bool StartedOnHardware() const override { return false; }
  bool HasHardwareAdapter() const override { return false; }
};

// No time passes here: a timer runs only when a test calls Fire. Starting a running id replaces
// it, and stopping an unknown one does nothing.
struct FakeTimers : TimerService {
  std::map<std::uint32_t, std::pair<std::uint64_t, std::function<void()>>> running;
  void Start(std::uint32_t id, std::uint64_t ms, std::function<void()> fire) override {
    running[id] = {ms, std::move(fire)};
  }
  void Stop(std::uint32_t id) override { running.erase(id); }
  // The callback is copied and its entry erased before the call, because it may start or stop the
  // same id while it runs. An id that is not running makes at() throw, which fails the test.
  void Fire(std::uint32_t id) {
    auto fn = running.at(id).second;
    running.erase(id);
    fn();
  }
};

// Emptied on every call: the relaunch test uses one name twice, and the second round must not find
// the first one's events.
fs::path TestDir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "runner_window" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that does not exist yet reads as an empty string, so waiting code can poll from the
// start.
std::string Events(const fs::path& dir) {
  std::ifstream in(dir / "events.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Pred>
bool PumpUntil(Pred pred) {
  // Queued calls and channel messages move only while events are processed, so a plain sleep would
  // wait in vain. The condition is tested first; after 5 seconds the answer is false.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The window holds references to the fakes and its clock reads now. It is declared last and so
// destroyed before them.
struct Harness {
  fs::path dir;
  FakeProgram program;
  FakeLauncher launcher;
  FakeDevices devices;
  FakeTimers timers;
  std::uint64_t now = 1000;
  std::unique_ptr<AppWindow> window;

  Harness(const std::string& name, bool hidden, std::int32_t count, std::string link = {}) {
    dir = TestDir(name);
    // Set before Create loads the module, whose events are read back from this folder.
    qputenv("VEXO_TEST_OUT", QByteArray::fromStdString(dir.string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
    logic::EngineProject project;
    project.app_module = VEXO_RUNNER_TEST_APP;
    project.entrypoint_arguments = {"--flag"};
    window = std::make_unique<AppWindow>(std::move(project), hidden, std::move(link), count,
                                         AppWindowServices{program, launcher, devices, timers, [this] { return now; }});
    EXPECT_TRUE(window->Create("Vexo Zavira", {10, 10}, {1280, 720}));
    // Both waits bring the test to a settled state: the UI has fetched its links, and the tray is
    // ready, so a close hides. They are EXPECTs because a constructor cannot use ASSERT.
    EXPECT_TRUE(PumpUntil([&] { return Events(dir).find("takePending done") != std::string::npos; }));
    EXPECT_TRUE(PumpUntil([&] { return window->statusItem()->trayReady(); }));
  }
};

TEST(AppWindow, DeviceLossRelaunchesWithTheArguments) {
  struct Case {
    bool hidden;
    std::int32_t count;
    std::vector<std::string> args;
  };
  // The count goes up by one, 0 to 1 and 2 to 3, and a hidden window adds "--hidden" so the new
  // program starts hidden too.
  for (const Case& c : {Case{false, 0, {"--relaunch", "--gpu-relaunch=1"}},
                        Case{true, 2, {"--relaunch", "--gpu-relaunch=3", "--hidden"}}}) {
    Harness h("relaunch", c.hidden, c.count);
    EXPECT_EQ(h.window->isVisible(), !c.hidden);
    h.devices.removed();
    h.devices.removed();  // a second notice changes nothing
    ASSERT_EQ(h.timers.running.count(logic::kDeviceCheckTimerId), 1u);
    EXPECT_EQ(h.timers.running[logic::kDeviceCheckTimerId].first, 5000u);
    // The clock moves with the timer, from 1000 to 6000, as it would after a real period.
    h.now += 5000;
    h.timers.Fire(logic::kDeviceCheckTimerId);
    EXPECT_EQ(h.timers.running.count(logic::kAnswerTimerId), 1u);
    // The module answers "prepareRelaunch"; the relaunch follows at once.
    ASSERT_TRUE(PumpUntil([&] { return !h.launcher.launches.empty(); }));
    EXPECT_NE(Events(h.dir).find("prepareRelaunch"), std::string::npos);
    EXPECT_EQ(h.launcher.launches[0].first, fs::path("/opt/vexo/vexo_wg_client"));
    EXPECT_EQ(h.launcher.launches[0].second, c.args);
    // The answer stopped this timer; the test never fired it.
    EXPECT_EQ(h.timers.running.count(logic::kAnswerTimerId), 0u);
    // The launch and the close happen in one run of actions, so no further waiting is needed here.
    EXPECT_TRUE(h.window->quitting());
    EXPECT_FALSE(h.window->isVisible());
    EXPECT_EQ(h.launcher.launches.size(), 1u);
  }
}

TEST(AppWindow, FailedLaunchTellsTheUiAndKeepsRunning) {
  Harness h("failed", false, 0);
  // Set after the start and before the loss, so only the relaunch is refused.
  h.launcher.result = false;
  h.devices.removed();
  h.timers.Fire(logic::kDeviceCheckTimerId);
  ASSERT_TRUE(PumpUntil([&] { return Events(h.dir).find("relaunchFailed") != std::string::npos; }));
  // One attempt only: a refused launch is not repeated.
  EXPECT_EQ(h.launcher.launches.size(), 1u);
  EXPECT_FALSE(h.window->quitting());
  EXPECT_TRUE(h.window->isVisible());
}

TEST(AppWindow, LinksReachTheUiOnlyAsLinks) {
  Harness h("links", false, 0, "clash://install-config?url=a");
  // The link stands directly before "takePending done": it came with that answer, having waited
  // since before the module ran.
  EXPECT_NE(Events(h.dir).find("link clash://install-config?url=a\ntakePending done"), std::string::npos);
  // Encoding and parsing a frame gives the link the form a later start hands over.
  auto frame = logic::EncodeLinkFrame("vexotunnel://b");
  ASSERT_TRUE(frame);
  auto link = logic::ParseLinkFrame(*frame);
  ASSERT_TRUE(link);
  // Hidden first, so the last check proves that the link brought the window back.
  h.window->hide();
  h.window->OnHandOverLink(*link);
  ASSERT_TRUE(PumpUntil([&] { return Events(h.dir).find("link vexotunnel://b") != std::string::npos; }));
  EXPECT_TRUE(h.window->isVisible());
}

TEST(AppWindow, CloseHidesToTheTrayAndQuitCloses) {
  Harness h("close", false, 0);
  EXPECT_GE(h.window->minimumWidth(), kMinWindowWidth);
  EXPECT_GE(h.window->minimumHeight(), kMinWindowHeight);
  EXPECT_EQ(h.window->statusItem()->MenuTexts(),
            (std::vector<std::string>{"Disconnected", "Connect", "-", "Open Vexo Zavira", "-", "Quit Vexo Zavira"}));
  EXPECT_EQ(h.window->statusItem()->Tooltip(), QStringLiteral("Vexo Zavira\nDisconnected"));
  EXPECT_TRUE(h.window->isVisible());
  // The quitting hook (the instance guard's end of hand-overs) runs once,
  // at the quit, never for a close that only hides.
  int quittingHooks = 0;
  h.window->SetQuittingHook([&] { ++quittingHooks; });
  // close() reaches closeEvent directly, so the checks below need no event loop.
  h.window->close();
  EXPECT_FALSE(h.window->isVisible());
  EXPECT_FALSE(h.window->quitting());
  EXPECT_EQ(quittingHooks, 0);
  h.window->BringToFront();
  EXPECT_TRUE(h.window->isVisible());
  // The hook runs inside the call, but the close is only queued, hence the wait. closeEvent then
  // finds the hook gone and the count stays 1.
  h.window->RequestQuit();
  EXPECT_EQ(quittingHooks, 1);
  ASSERT_TRUE(PumpUntil([&] { return !h.window->isVisible(); }));
  EXPECT_TRUE(h.window->quitting());
  EXPECT_EQ(quittingHooks, 1);
}


// Runs the tray part without a window: the item sits on the link's host side and the test plays
// the UI on the app side.
TEST(StatusItem, UpdateFillsTheMenuAndTooltip) {
  QObject context;
  uikit::QtExecutor executor(&context);
  uikit::MessengerLink link(executor);
  int shows = 0, quits = 0;
  StatusItemController item(
      link.host(), [&] { ++shows; }, [&] { ++quits; });
  // Before any update there are only the default labels, with no toggle.
  EXPECT_EQ(item.MenuTexts(),
            (std::vector<std::string>{"Vexo Zavira", "-", "Open Vexo Zavira", "-", "Quit Vexo Zavira"}));
  EXPECT_FALSE(item.trayReady());

  // 60 entries go over the limit of 50. Entry 1 has no id and only entry 0 is on, which the action
  // and tooltip checks rely on.
  uikit::ValueList corp;
  for (int i = 0; i < 60; ++i) {
    corp.push_back(uikit::ValueMap{{"id", i == 1 ? std::string() : std::string("c").append(std::to_string(i))},
                                   {"line", std::string("line").append(std::to_string(i))},
                                   {"action", std::string("act").append(std::to_string(i))},
                                   {"on", i == 0}});
  }
  uikit::MethodChannel ui(link.app(), "vexo/status_item");
  bool answered = false;
  uikit::MethodResultCallbacks cb;
  cb.on_success = [&](uikit::Value) { answered = true; };
  ui.invoke_method("update",
                   uikit::ValueMap{{"state", "On"},
                                   {"toggle", "Off"},
                                   {"quit", "Leave"},
                                   {"open", ""},
                                   {"accent", std::int64_t{0x1ff00ff00}},
                                   {"corporate", std::move(corp)}},
                   std::move(cb));
  ASSERT_TRUE(PumpUntil([&] { return answered; }));
  EXPECT_TRUE(item.trayReady());
  auto texts = item.MenuTexts();
  // State, 50 corporate lines, toggle, 49 actions (the one without id has none), open and quit.
  ASSERT_EQ(texts.size(), 1u + 50 + 1 + 49 + 4);
  EXPECT_EQ(texts[0], "On");
  EXPECT_EQ(texts[50], "line49");
  EXPECT_EQ(texts[51], "Off");
  EXPECT_EQ(texts[52], "act0");
  EXPECT_EQ(texts[53], "act2");
  EXPECT_EQ(texts.back(), "Leave");
  // act1 is left out for its empty id, so act2 follows act0.
  EXPECT_EQ(texts[texts.size() - 3], "Open Vexo Zavira");
  // Only entry 0 is on, and the missing detail adds no line.
  EXPECT_EQ(item.Tooltip(), QStringLiteral("Vexo Zavira\nOn\nline0"));

  bool showAnswered = false;
  uikit::MethodResultCallbacks showCb;
  showCb.on_success = [&](uikit::Value) { showAnswered = true; };
  ui.invoke_method("show", {}, std::move(showCb));
  ASSERT_TRUE(PumpUntil([&] { return showAnswered; }));
  EXPECT_EQ(shows, 1);
  // The last item is quit; trigger() acts like a click on it.
  item.menu()->actions().back()->trigger();
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace vexo::runner

// The application lives in main: a static one would be torn down after
// Qt's own globals.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must come before QApplication, which picks its platform when it is built. A platform set from
  // outside is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
