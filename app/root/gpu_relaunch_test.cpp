// The "vexo/display" side of the UI: what "prepareRelaunch" writes and takes
// down, the step limit that always lets the answer through, the way back of
// "relaunchFailed", and the answer to any other method.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/root/gpu_relaunch.hpp"
#include "app/testing/manual_clock.hpp"
#include "uikit/messenger.hpp"

namespace vexo::app::shell {
namespace gpu_relaunch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using app::testing::ManualClock;

// Drives a GpuRelaunchCoordinator built by GpuRelaunchRig, whose hooks note their calls and answer
// with a finished future, a throw or a future the test holds open. The rig's ManualClock stamps
// the marker and feeds the step timers, so the step limit is reached by advancing it, not by
// waiting. The marker is a real file in the rig's temporary folder and is read back from disk. The
// hooks and the log sink point into the rig, so the rig has to outlive the coordinator: the tests
// declare it first.
bridge::Future<void> gpuTestDone() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

struct GpuRelaunchRig {
  QTemporaryDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Lines log;
  Lines calls;
  std::optional<std::string> active;
  std::vector<std::string> corporate;
  // A step that never ends until the test settles it.
  std::optional<bridge::Promise<void>> heldDisconnect;
  // Makes the corporate hook throw before it has returned a future, so the coordinator has to
  // catch a hook's own throw as well as a failed or late future.
  bool failCorporate = false;
  std::vector<GpuRelaunchMarker> restored;

  fs::path markerPath() const { return gpuRelaunchMarkerFile(fs::path(dir.path().toStdString())); }

  std::unique_ptr<GpuRelaunchCoordinator> make() {
    GpuRelaunchHooks hooks;
    hooks.activeZaviraId = [this] { return active; };
    hooks.corporateOnIds = [this] { return corporate; };
    hooks.disconnectZavira = [this]() -> bridge::Future<void> {
      calls.push_back("disconnect");
      // The call is noted before the held future is handed out, so "disconnect" in calls means the
      // step began, not that it ended.
      if (heldDisconnect) return heldDisconnect->future();
      return gpuTestDone();
    };
    hooks.switchAllCorporateOff = [this]() -> bridge::Future<void> {
      calls.push_back("corporate off");
      if (failCorporate) throw std::invalid_argument("no runtime");
      return gpuTestDone();
    };
    hooks.restore = [this](const GpuRelaunchMarker& m) {
      calls.push_back("restore");
      restored.push_back(m);
      return gpuTestDone();
    };
    const fs::path file = markerPath();
    hooks.markerFile = [file] { return file; };
    // One clock serves both as the coordinator's time and as the source of its timers; with two,
    // an advance would not move the marker's time and the step limit together.
    return std::make_unique<GpuRelaunchCoordinator>(std::move(hooks), clock, tunnels::clockTimers(clock),
                                                    [this](const std::string& l) { log.push_back(l); });
  }
};

TEST(GpuRelaunchCoordinator, TunnelOffAndNoCorporateOnlyWritesTheMarker) {
  GpuRelaunchRig rig;
  auto coordinator = rig.make();
  auto done = coordinator->prepareRelaunch();
  // With no tunnel and no corporate connection no hook that takes something down is called, so the
  // future is ready without moving the clock.
  ASSERT_TRUE(done.ready());
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_EQ(rig.log,
            Lines{"gpu relaunch: the graphics device was lost; restarting the app (tunnel off, 0 corporate on)"});
  std::ifstream in(rig.markerPath());
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Nothing to resume is still written out: null for the tunnel and an empty list for the
  // corporate ids, with the manual clock's start as the time.
  EXPECT_EQ(text, R"({"at":"2026-01-01T00:00:00.000Z","corporate_ids":[],"zavira_id":null})");
  ASSERT_TRUE(coordinator->pending());
  EXPECT_EQ(coordinator->pending()->zaviraId, std::nullopt);
}

TEST(GpuRelaunchCoordinator, AHangingStepEndsAfter10sAndTheOthersStillRun) {
  GpuRelaunchRig rig;
  rig.active = "wg-1";
  // The empty id in the middle is dropped: the log counts 2 corporate connections and the marker
  // holds c1 and c2.
  rig.corporate = {"c1", "", "c2"};
  rig.heldDisconnect.emplace();
  rig.failCorporate = true;
  auto coordinator = rig.make();
  auto done = coordinator->prepareRelaunch();
  // The steps run one after the other: while the disconnect hangs, the corporate switch-off has
  // not begun.
  EXPECT_EQ(rig.calls, Lines{"disconnect"});
  // 9999 ms and then 1 ms make exactly the 10 s limit. The corporate step then throws at once, so
  // the whole run ends at 10 s and not at 20 s.
  rig.clock->advance(9999ms);
  EXPECT_FALSE(done.ready());
  rig.clock->advance(1ms);
  ASSERT_TRUE(done.ready());
  // Two steps failed, yet the future itself succeeds; the failures show in the log alone, by the
  // exception's type name.
  EXPECT_FALSE(done.failed());
  EXPECT_EQ(rig.calls, (Lines{"disconnect", "corporate off"}));
  EXPECT_EQ(rig.log,
            (Lines{"gpu relaunch: the graphics device was lost; restarting the app (tunnel up, 2 corporate on)",
                   "gpu relaunch: the disconnect failed (TimeoutException); going on",
                   "gpu relaunch: the corporate switch-off failed (invalid_argument); going on"}));
  const auto marker = parseGpuRelaunchMarker([&] {
    std::ifstream in(rig.markerPath());
    return QString::fromStdString({std::istreambuf_iterator<char>(in), {}});
  }());
  ASSERT_TRUE(marker);
  // The marker's time is taken before the steps run. The clock has since moved 9999 + 1 ms, so
  // now() - 10s is the moment prepareRelaunch was called.
  EXPECT_EQ(*marker, (GpuRelaunchMarker{"wg-1", {"c1", "c2"}, rig.clock->now() - 10s}));
}

TEST(GpuRelaunchCoordinator, AMarkerThatCannotBeWrittenIsLoggedAndTheTunnelStillGoesDown) {
  GpuRelaunchRig rig;
  rig.active = "wg-1";
  auto coordinator = rig.make();
  fs::create_directories(rig.markerPath());  // a folder where the file goes
  auto done = coordinator->prepareRelaunch();
  ASSERT_TRUE(done.ready());
  EXPECT_EQ(rig.calls, Lines{"disconnect"});
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[1], "gpu relaunch: the marker failed (StateFileError); going on");
}

TEST(GpuRelaunchCoordinator, RelaunchFailedDeletesTheMarkerAndRestoresOnlyWhatWasPending) {
  GpuRelaunchRig rig;
  auto coordinator = rig.make();
  // Nothing is pending yet: the file exists, but prepareRelaunch has not run. Both the marker and
  // its ".tmp" neighbour must go, and restore must not be called, because what to restore comes
  // from pending() and not from the file.
  std::ofstream(rig.markerPath()) << "{}";
  std::ofstream(rig.markerPath().string() + ".tmp") << "{}";
  ASSERT_TRUE(coordinator->relaunchFailed().ready());
  EXPECT_FALSE(fs::exists(rig.markerPath()));
  EXPECT_FALSE(fs::exists(rig.markerPath().string() + ".tmp"));
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_EQ(rig.log, Lines{"gpu relaunch: the new process did not start; staying"});

  rig.active = "wg-1";
  ASSERT_TRUE(coordinator->prepareRelaunch().ready());
  // Drops the "disconnect" that prepareRelaunch noted, so that what is left can only come from
  // relaunchFailed.
  rig.calls.clear();
  ASSERT_TRUE(coordinator->relaunchFailed().ready());
  EXPECT_EQ(rig.calls, Lines{"restore"});
  ASSERT_EQ(rig.restored.size(), 1u);
  EXPECT_EQ(rig.restored[0].zaviraId, "wg-1");
  EXPECT_FALSE(coordinator->pending());
  EXPECT_FALSE(fs::exists(rig.markerPath()));
}

// Over the channel: the desktop program's calls and their answers.
TEST(GpuRelaunchCoordinator, TheChannelAnswersBothMethodsAndRefusesOthers) {
  GpuRelaunchRig rig;
  // Messages move when run_all is called, which ask does after each call, so the answers arrive in
  // the order asked.
  uikit::ManualExecutor loop;
  uikit::MessengerLink link(loop);
  auto coordinator = rig.make();
  coordinator->install(link.app());
  coordinator->install(link.app());  // a second install changes nothing
  uikit::MethodChannel desktop(link.host(), kDisplayChannel);

  std::vector<std::string> answers;
  auto ask = [&](const std::string& method, uikit::Value args = {}) {
    uikit::MethodResultCallbacks cb;
    cb.on_success = [&, method](uikit::Value v) { answers.push_back(method + (v.is_null() ? ": ok" : ": ok+value")); };
    cb.on_error = [&, method](std::string code, std::string, uikit::Value) { answers.push_back(method + ": " + code); };
    cb.on_not_implemented = [&, method] { answers.push_back(method + ": not implemented"); };
    cb.on_no_handler = [&, method] { answers.push_back(method + ": no handler"); };
    desktop.invoke_method(method, std::move(args), std::move(cb));
    loop.run_all();
  };
  ask("prepareRelaunch");
  ask("relaunchFailed");
  // The handler does not look at the arguments: an unexpected integer gets the same empty success.
  ask("prepareRelaunch", uikit::Value(std::int32_t{7}));
  ask("reload");
  EXPECT_EQ(answers,
            (Lines{"prepareRelaunch: ok", "relaunchFailed: ok", "prepareRelaunch: ok", "reload: not implemented"}));
  // "no handler" differs from "not implemented": the first means that the destructor took the
  // handler off the messenger, the second that a handler was there and refused the method.
  coordinator.reset();
  answers.clear();
  ask("prepareRelaunch");
  EXPECT_EQ(answers, Lines{"prepareRelaunch: no handler"});  // nothing left behind
}

}  // namespace gpu_relaunch_test
}  // namespace vexo::app::shell
