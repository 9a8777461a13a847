#pragma once
// A day of local statistics kept in memory behind the recorder's function
// values: changes run one after the other, stores are counted, and
// statistics are off while there is no day.
#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/localized_texts.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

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

// The controller tests' shared rig in a temporary folder of its own.
struct ControllerInTempDir {
  QTemporaryDir dir;
  control_testing::ControllerRig rig{std::filesystem::path(dir.path().toStdString())};
};

}  // namespace vexo::app::tunnels::statistics_testing
