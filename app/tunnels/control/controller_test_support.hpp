#pragma once
// The controller over a fake core for the tests of its operations (one rig
// for the tests of every file of the controller).

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::control_testing {

namespace fs = std::filesystem;
namespace id = bridge::id;
using shell::AppStateModel;
using shell::AppStateModelOptions;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runPending;
using testing::runUntil;
using store_testing::settle_models;
using store_testing::wireGuard;

// The controller over a fake core, a store in a temporary folder, a hand-moved
// clock and a recorded log; entries "a" and "b" are saved with texts.
struct ControllerRig {
  explicit ControllerRig(const fs::path& dir)
      : folder(dir),
        store([this] { return folder / "tunnels.json"; }, secrets),
        list(store, clock),
        starter(core.api(), makeDnsContextHooks(core.api())),
        controller(starter, list, store, clock, {}, [this](const std::string& line) { log.push_back(line); }),
        appState(core.api(), appStateOptions()) {
    core.setReply(id::ZaviraHandle_connect_via_clash_passthrough, coreHandleReply(7));
    for (const char* name : {"a", "b"}) {
      auto saved = list.save(wireGuard(name), std::string("[Interface] ") + name);
      settle_models(saved);
    }
    appState.lastActiveZaviraId = "a";
  }
  AppStateModelOptions appStateOptions() { return quietAppStateOptions(clock); }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  bool loggedStart(const std::string& start) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
  // The configuration text of the last passthrough start.
  std::string lastStartedText() const {
    const auto [input] = core.lastArgs<bridge::ConnectZaviraInput>(id::ZaviraHandle_connect_via_clash_passthrough);
    return std::get<bridge::ConnectZaviraInput::WireguardConfText>(input.value).confText;
  }
  void settle(const bridge::Future<void>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
    runPending();
  }
  // Connects the saved entry (not automatic) and waits until the core's
  // state event has made the phase connected.
  void connectSaved(const std::string& entryId) {
    core.streamItem(id::ZaviraHandle_events,
                    bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
    auto connecting = controller.connect(*list.entryById(entryId), &appState, false);
    settle(connecting);
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<PhaseConnected>(controller.phase()); }));
    runPending();
  }

  fs::path folder;
  FakeCoreApi core;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::vector<std::string> log;
  ZaviraStore store;
  ZaviraListModel list;
  ZaviraStarter starter;
  ActiveZaviraController controller;
  AppStateModel appState;
};

}  // namespace vexo::app::tunnels::control_testing
