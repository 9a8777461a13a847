// The kill switch with the built core library, in the lab's own network
// namespace: with the kill switch on and TUN off the core refuses the
// connect, the notice of that refusal says why, and its "Turn TUN on"
// switches TUN on in the core and connects again.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/routing/connection_failure_notice.hpp"
#include "app/routing/network_notices.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_core_lab_test_support.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::settings {
namespace {

namespace lab = tunnels::lab;
namespace ts = engine::test_support;
using lab::settle;

bool ksLabWaitFor(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer waited;
  waited.start();
  app::testing::runUntil([&] { return done() || waited.elapsed() > ms; });
  return done();
}

bool killSwitchUnavailable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return std::holds_alternative<bridge::WgError::KillSwitchUnavailable>(e.error().value);
  } catch (...) {
  }
  return false;
}

class KillSwitchLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    lab::closeLabBase();
    lab::closeLabNetwork();
  }

  void SetUp() override {
    // A TUN connect changes the network it runs in: only in the lab's own.
    const lab::LabNetwork& net = lab::labNetwork();
    if (!net.wgWhy.empty()) GTEST_SKIP() << "the lab needs its network namespace: " << net.wgWhy;
    (void)lab::controlLabBase();
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    const bridge::CoreApi& api = lab_.api();
    ASSERT_EQ(lab::quietEngine(api, lab_.mixedPort()), "");
    store_ = std::make_unique<tunnels::ZaviraStore>([dir = dir_.path()] { return dir / "tunnels.json"; },
                                                    std::make_shared<uikit::FakeSecureStorage>());
    list_ = std::make_unique<tunnels::ZaviraListModel>(*store_);
    starter_ = std::make_unique<tunnels::ZaviraStarter>(api, tunnels::makeDnsContextHooks(api));
    controller_ = std::make_unique<tunnels::ActiveZaviraController>(
        *starter_, *list_, *store_, common::systemClock(), tunnels::TimerFactory{},
        [this](const std::string& line) { log_.push_back(line); });
    appState_ = std::make_unique<shell::AppStateModel>(
        api, tunnels::control_testing::quietAppStateOptions(common::systemClock()));
    auto loading = appState_->load();
    ASSERT_TRUE(settle(loading));
    appState_->routingEnabled = false;
  }

  void TearDown() override {
    if (controller_) {
      auto done = controller_->disconnect(true);
      settle(done);
    }
    if (HasFailure())
      for (const auto& line : log_) std::cerr << "log: " << line << "\n";
    controller_.reset();
    if (lab_.mixedPort() != 0) (void)lab::quietEngine(lab_.api(), lab_.mixedPort());
  }

  lab::AutoCoreLab lab_;
  ts::ScratchDir dir_{"kill-switch-lab-store"};
  std::unique_ptr<tunnels::ZaviraStore> store_;
  std::unique_ptr<tunnels::ZaviraListModel> list_;
  std::unique_ptr<tunnels::ZaviraStarter> starter_;
  std::unique_ptr<tunnels::ActiveZaviraController> controller_;
  std::unique_ptr<shell::AppStateModel> appState_;
  std::vector<std::string> log_;
};

TEST_F(KillSwitchLabTest, WithTunOffTheConnectIsRefusedAndTurnTunOnConnectsAgain) {
  auto killSwitchOn = appState_->setKillSwitchEnabled(true);
  ASSERT_TRUE(settle(killSwitchOn));
  ASSERT_FALSE(killSwitchOn.failed()) << shell::errorText(killSwitchOn.error());
  ASSERT_TRUE(appState_->killSwitchEnabled);
  ASSERT_FALSE(appState_->tunEnabled);

  tunnels::ClashZaviraEntry clash;
  clash.id = "kill-switch-lab";
  clash.displayName = "kill switch lab";
  clash.createdAt = tunnels::store_testing::atSeconds(1767225600);
  const tunnels::ZaviraEntry entry = clash;
  auto saving = list_->save(entry, "mixed-port: " + std::to_string(lab_.mixedPort()) + "\n" + lab_.memberYaml(0, "tj") +
                                       "rules:\n  - MATCH,tj\n");
  ASSERT_TRUE(settle(saving));
  ASSERT_FALSE(saving.failed()) << shell::errorText(saving.error());

  // The failed phase is what the app's failure notice reads; the clean-up
  // after it follows at once, so it is caught as it passes.
  std::vector<std::exception_ptr> failures;
  QObject::connect(controller_.get(), &tunnels::ActiveZaviraController::changed, controller_.get(), [&] {
    if (const auto* failed = std::get_if<tunnels::PhaseFailed>(&controller_->phase()))
      if (failures.empty() || failures.back() != failed->error) failures.push_back(failed->error);
  });
  auto refused = controller_->connect(entry, appState_.get(), false);
  ASSERT_TRUE(settle(refused));
  ASSERT_TRUE(ksLabWaitFor([&] { return !failures.empty(); }));
  EXPECT_TRUE(routing::killSwitchNeedsTun(failures[0])) << shell::errorText(failures[0]);

  // The failure's notice: the reason and the way out.
  QWidget host;
  auto connect = [this, entry] { return controller_->connect(entry, appState_.get(), false); };
  QWidget* notice = routing::makeKillSwitchTunNotice(std::function<void()>([this, connect] {
                                                       (void)shell::turnTunOnAndConnect(
                                                           appState_.get(), connect,
                                                           [this](const std::string& line) { log_.push_back(line); });
                                                     }),
                                                     &host);
  auto* text = notice->findChild<QLabel*>("kill-switch-tun-text");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().startsWith("The kill switch works in TUN mode: ")) << text->text().toStdString();
  auto* turnOn = notice->findChild<QAbstractButton*>("kill-switch-tun-on");
  ASSERT_NE(turnOn, nullptr);
  turnOn->click();

  ASSERT_TRUE(ksLabWaitFor([&] { return appState_->tunEnabled; }));
  auto state = lab_.api().getAppState();
  ASSERT_TRUE(settle(state));
  ASSERT_FALSE(state.failed());
  EXPECT_TRUE(state.get().tun_enabled);
  // The second connect gets past the refusal: it runs, or ends for a reason
  // of its own.
  ASSERT_TRUE(ksLabWaitFor(
      [&] { return failures.size() > 1 || std::holds_alternative<tunnels::PhaseConnected>(controller_->phase()); },
      30000));
  if (failures.size() > 1) {
    EXPECT_FALSE(routing::killSwitchNeedsTun(failures[1]));
    // The filters tell this program's traffic apart by its cgroup; a test
    // process in the root cgroup cannot have them.
    if (killSwitchUnavailable(failures[1]))
      GTEST_SKIP() << "the kill switch cannot install its filters here: " << shell::errorText(failures[1]);
    FAIL() << "the connect with TUN on failed: " << shell::errorText(failures[1]);
  }
}

}  // namespace
}  // namespace vexo::app::settings
