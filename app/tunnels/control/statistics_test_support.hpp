#pragma once
// A day of local statistics kept in memory behind the recorder's function
// values: changes run one after the other, stores are counted, and
// statistics are off while there is no day.
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::statistics_testing {

struct MemoryStatistics {
  std::optional<DayStatistics> day = DayStatistics{};  // none: statistics off
  int stores = 0;
  int changes = 0;
  std::vector<std::string> logLines;
  shell::SerialQueue queue;

  using ShapeOf = std::function<bridge::Future<std::optional<ShapeSummary>>(std::string)>;

  StatisticsRecorder recorder(ShapeOf shapeOf) {
    StatisticsRecorder r;
    r.update = [this](StatisticsRecorder::Change change) {
      return shell::runSerialized(queue, [this, change = std::move(change)] { return applyMemoryChange(this, change); });
    };
    r.shapeOf = std::move(shapeOf);
    r.log = [this](const std::string& line) { logLines.push_back(line); };
    return r;
  }

  // Every tunnel id has the shape of the same name's protocol; "unknown"
  // has none.
  StatisticsRecorder recorderByName() {
    return recorder([](std::string id) {
      bridge::Promise<std::optional<ShapeSummary>> shape;
      if (id == "unknown") {
        shape.set_value(std::nullopt);
      } else {
        shape.set_value(ShapeSummary{id, "", "", ""});
      }
      return shape.future();
    });
  }

  static bridge::Future<void> applyMemoryChange(MemoryStatistics* self, StatisticsRecorder::Change change) {
    if (!self->day) co_return;
    ++self->changes;
    auto running = change(*self->day);
    const bool changed = co_await running;
    if (changed) ++self->stores;
  }
};

// A controller over a fake core, its store in a temporary folder and a
// hand-moved clock driving its timers; the WireGuard entries named are saved
// with texts.
struct StatisticsControllerRig {
  explicit StatisticsControllerRig(const std::vector<std::string>& names)
      : store([this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets),
        list(store, clock),
        starter(core.api(), makeDnsContextHooks(core.api())),
        controller(starter, list, store, clock, clockTimers(clock), [](const std::string&) {}),
        appState(core.api(), control_testing::quietAppStateOptions(clock)) {
    for (const auto& name : names) {
      auto saved = list.save(store_testing::wireGuard(name), "[Interface] " + name);
      store_testing::settle_models(saved);
    }
  }

  QTemporaryDir dir;
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store;
  ZaviraListModel list;
  ZaviraStarter starter;
  ActiveZaviraController controller;
  shell::AppStateModel appState;
};

}  // namespace vexo::app::tunnels::statistics_testing
