// The graphics relaunch on the real core with wireguard-go in a network
// namespace (root only; skips otherwise): while the tunnel runs, the desktop
// program's "prepareRelaunch" writes the marker and takes the tunnel down;
// the next start's models read the marker and connect the same tunnel again,
// and traffic passes through it. A marker dated 301 s back connects nothing.
//
// The two runs are two sets of models over one state folder in this test
// process (the core library stays loaded, as it would in a fresh process
// after the old one ended).

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/root/startup_steps_markers.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_core_lab_test_support.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/messenger.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace relaunch_lab_test {

namespace fs = std::filesystem;
namespace lab = tunnels::lab;
namespace ts = engine::test_support;
using namespace std::chrono_literals;

// Two RelaunchRun objects play the old and the new process: each has its own store, list, starter
// and controller, and they share the state folder, the secure storage and the core. The first run
// connects and gets "prepareRelaunch" over a messenger link; the second runs gpuRelaunchMarkerStep
// and then autoConnectStep, in that order, since the marker the first step puts into the context
// is what the second resumes from. Waits are bounded by real time, because the core and
// wireguard-go work outside the test's control.
bool relaunchWaitFor(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer waited;
  waited.start();
  // The wait also ends once more than `ms` have passed; asking done() again afterwards tells
  // success from a timeout.
  app::testing::runUntil([&] { return done() || waited.elapsed() > ms; });
  return done();
}

// One run's models over the shared state folder, provided the way the
// start-up hands them to the steps.
struct RelaunchRun {
  // The controller is built on references to the starter, the list and the store, so it is
  // declared after them and is destroyed before them.
  std::shared_ptr<tunnels::ZaviraStore> store;
  std::shared_ptr<tunnels::ZaviraListModel> list;
  std::shared_ptr<tunnels::ZaviraStarter> starter;
  std::shared_ptr<tunnels::ActiveZaviraController> controller;
  StartupContext context;
  std::vector<std::string> log;

  RelaunchRun(const bridge::CoreApi& api, const fs::path& folder, std::shared_ptr<uikit::FakeSecureStorage> secrets) {
    store = std::make_shared<tunnels::ZaviraStore>([folder] { return folder / "tunnels.json"; }, secrets);
    list = std::make_shared<tunnels::ZaviraListModel>(*store);
    starter = std::make_shared<tunnels::ZaviraStarter>(api, tunnels::makeDnsContextHooks(api));
    // The log callback holds this run's address, so a run must stay where it was built; newRun
    // makes it on the heap and hands out a unique_ptr.
    controller = std::make_shared<tunnels::ActiveZaviraController>(
        *starter, *list, *store, common::systemClock(), tunnels::TimerFactory{},
        [this](const std::string& line) { log.push_back(line); });
    context.api = &api;
    context.app_support = folder;
    context.app_state = std::make_shared<AppStateModel>(
        api, tunnels::control_testing::quietAppStateOptions(common::systemClock()));
    context.app_state->routingEnabled = false;
    context.providers.provide(list);
    context.providers.provide(controller);
  }

  bool connected() const { return std::holds_alternative<tunnels::PhaseConnected>(controller->phase()); }
};

class RelaunchLabTest : public ::testing::Test {
 protected:
  // The lab's base and network are shared by the tests of this suite, so they are closed once
  // after the last test and not in TearDown.
  static void TearDownTestSuite() {
    lab::closeLabBase();
    lab::closeLabNetwork();
  }

  void SetUp() override {
    // A missing privilege, namespace or lab skips the test; a lab that started but whose engine
    // cannot be set up fails it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for wireguard-go in a network namespace";
    const lab::LabNetwork& net = lab::labNetwork();
    if (!net.wgWhy.empty()) GTEST_SKIP() << "the lab needs its network namespace: " << net.wgWhy;
    (void)lab::controlLabBase();
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(lab::quietEngine(lab_.api(), lab_.mixedPort()), "");
  }

  void TearDown() override {
    // Runs after a skipped SetUp too, when neither run exists, hence the null check. A tunnel
    // still up is taken down and waited for before its models are released, and the run's log is
    // printed if the test failed.
    for (auto* run : {second_.get(), first_.get()}) {
      if (!run) continue;
      auto done = run->controller->disconnect(true);
      lab::settle(done);
      if (HasFailure())
        for (const auto& line : run->log) std::cerr << "log: " << line << "\n";
    }
    second_.reset();
    first_.reset();
  }

  std::unique_ptr<RelaunchRun> newRun() {
    auto run = std::make_unique<RelaunchRun>(lab_.api(), folder(), secrets_);
    auto loading = run->list->reload();
    // The list must be loaded before a test reads its entries. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_TRUE(lab::settle(loading));
    return run;
  }

  fs::path folder() const { return dir_.path(); }
  fs::path marker() const { return gpuRelaunchMarkerFile(folder()); }

  // A failed ASSERT here leaves this helper but not the test, so callers check HasFatalFailure
  // afterwards.
  void saveTunnel(RelaunchRun& run) {
    auto saving = run.list->save(tunnels::store_testing::wireGuard("wg-lab"), lab::wireguardConf());
    ASSERT_TRUE(lab::settle(saving));
    ASSERT_FALSE(saving.failed()) << errorText(saving.error());
  }

  lab::Fetched fetchSoon() {
    lab::Fetched fetched;
    // Traffic may need a moment after the phase says connected, so up to 20 tries are made, with
    // the pending UI work run in between. The last result is returned either way, so a failure
    // keeps its exit code and error text.
    for (int i = 0; i < 20; ++i) {
      fetched = lab::fetchThrough(lab_.mixedPort(), lab::wgUrl(lab::kWgWebPort, "hello.txt"));
      app::testing::runPending();
      if (fetched.exitCode == 0) break;
    }
    return fetched;
  }

  lab::AutoCoreLab lab_;
  ts::ScratchDir dir_{"relaunch-lab-state"};
  // Shared by both runs like the folder, so the second run's store finds what the first one saved.
  std::shared_ptr<uikit::FakeSecureStorage> secrets_ = std::make_shared<uikit::FakeSecureStorage>();
  std::unique_ptr<RelaunchRun> first_;
  std::unique_ptr<RelaunchRun> second_;
};

TEST_F(RelaunchLabTest, ADeviceLossWhileConnectedIsResumedByTheNextStart) {
  first_ = newRun();
  saveTunnel(*first_);
  ASSERT_FALSE(HasFatalFailure());
  auto connecting = first_->controller->connect(first_->list->entries().at(0), first_->context.app_state.get(), false);
  ASSERT_TRUE(lab::settle(connecting));
  ASSERT_TRUE(relaunchWaitFor([&] { return first_->connected(); }));
  // Traffic passes before the relaunch, so a later failure to fetch points to the resume and not
  // to the lab.
  ASSERT_EQ(fetchSoon().exitCode, 0);

  // The desktop program lost the device: "prepareRelaunch" on the channel.
  uikit::ManualExecutor loop;
  uikit::MessengerLink link(loop);
  first_->context.messenger = &link.app();
  auto installing = startup_markers::gpuRelaunchCoordinatorStep(first_->context);
  ASSERT_TRUE(lab::settle(installing));
  uikit::MethodChannel desktop(link.host(), kDisplayChannel);
  bool answered = false;
  uikit::MethodResultCallbacks cb;
  cb.on_success = [&](uikit::Value) { answered = true; };
  desktop.invoke_method("prepareRelaunch", {}, std::move(cb));
  ASSERT_TRUE(relaunchWaitFor([&] {
    // The link's messages move when the test runs its loop, so the loop is run at every poll until
    // the answer is in.
    loop.run_all();
    return answered;
  }));
  // The answer comes after the steps, so the controller is already idle when it arrives.
  EXPECT_TRUE(first_->controller->idle());
  ASSERT_TRUE(fs::exists(marker()));
  std::ifstream in(marker());
  const auto written = parseGpuRelaunchMarker(QString::fromStdString({std::istreambuf_iterator<char>(in), {}}));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->zaviraId, "wg-lab");
  // The messenger must outlive the coordinator. The link ends with this test body while first_
  // stays until TearDown, so the coordinator and the pointer are dropped here.
  first_->context.gpu_relaunch.reset();
  first_->context.messenger = nullptr;

  // The next start: marker, then the automatic connection.
  second_ = newRun();
  auto reading = startup_markers::gpuRelaunchMarkerStep(second_->context);
  ASSERT_TRUE(lab::settle(reading));
  ASSERT_TRUE(second_->context.gpu_relaunch_marker);
  // Reading the marker also deletes it, so a further start would not resume the same tunnel again.
  EXPECT_FALSE(fs::exists(marker()));
  auto starting = startup_markers::autoConnectStep(second_->context);
  ASSERT_TRUE(lab::settle(starting));
  ASSERT_TRUE(second_->context.auto_connect_run);
  ASSERT_TRUE(relaunchWaitFor([&] { return second_->connected(); }))
      << "phase " << second_->controller->phase().index();
  EXPECT_EQ(second_->controller->activeZaviraId(), std::optional<std::string>("wg-lab"));
  const auto hello = fetchSoon();
  ASSERT_EQ(hello.exitCode, 0) << hello.error;
  EXPECT_EQ(hello.body, lab::kWgPageText);
}

TEST_F(RelaunchLabTest, AMarkerDated301sBackConnectsNothing) {
  // One run is enough here. The tunnel is saved first so that the marker names a real entry, and
  // its age is the one reason left for not connecting.
  second_ = newRun();
  saveTunnel(*second_);
  ASSERT_FALSE(HasFatalFailure());
  auto writing = writeGpuRelaunchMarker(marker(), {"wg-lab", {}, std::chrono::system_clock::now() - 301s});
  ASSERT_FALSE(writing.failed());
  auto reading = startup_markers::gpuRelaunchMarkerStep(second_->context);
  ASSERT_TRUE(lab::settle(reading));
  EXPECT_FALSE(second_->context.gpu_relaunch_marker);
  // A marker that is too old is not taken into the context, but its file is removed all the same.
  EXPECT_FALSE(fs::exists(marker()));
  auto starting = startup_markers::autoConnectStep(second_->context);
  ASSERT_TRUE(lab::settle(starting));
  EXPECT_FALSE(second_->context.startup_zavira_id);
  EXPECT_FALSE(second_->context.auto_connect_run);
  // Gives a connect that was queued by mistake the chance to start before the controller is
  // checked for idle.
  app::testing::runPending();
  EXPECT_TRUE(second_->controller->idle());
}

}  // namespace relaunch_lab_test
}  // namespace vexo::app::shell
