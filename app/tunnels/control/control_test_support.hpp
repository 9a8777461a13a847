#pragma once
// What the controller's tests share: the controller and the models it is
// built on, over one scriptable core and a clock the test moves, with its
// log lines recorded.
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::control_testing {

// A handle reply of the core: the handle's address and a size hint of 0x70.
inline testing::FakeCoreApi::Bytes handleReply(std::uint8_t address) {
  return {0, address, 0, 0, 0, 0, 0, 0, 0, 0x70, 0, 0, 0};
}

// App-state options that read nothing of this machine.
inline shell::AppStateModelOptions quietAppStateOptions(std::shared_ptr<common::Clock> clock) {
  shell::AppStateModelOptions o;
  o.clock = std::move(clock);
  o.log = [](const std::string&) {};
  o.readLogonEntry = [] { return std::optional<std::string>(); };
  return o;
}

// The controller in start-up order; its and the starter's lines in logLines.
struct ControllerRig {
  ControllerRig()
      : store([this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets),
        list(store, clock),
        starter(core.api(), makeDnsContextHooks(core.api())),
        controller(starter, list, store, clock, clockTimers(clock), [this](const std::string& line) {
          logLines.push_back(line);
        }),
        appState(core.api(), quietAppStateOptions(clock)) {
    starter.log = [this](const std::string& line) { logLines.push_back(line); };
  }

  bool logged(const std::string& line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }
  // Runs the loop's queued work, then moves the clock.
  void advance(std::chrono::milliseconds by) {
    testing::runPending();
    clock->advance(by);
    testing::runPending();
  }

  QTemporaryDir dir;
  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store;
  ZaviraListModel list;
  ZaviraStarter starter;
  std::vector<std::string> logLines;
  ActiveZaviraController controller;
  shell::AppStateModel appState;
};

}  // namespace vexo::app::tunnels::control_testing
