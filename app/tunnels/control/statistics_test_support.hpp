#pragma once
// The statistics recorder over a telemetry.json of its own in a temporary
// folder: shapes are named after the tunnel id (or member key), "unknown"
// has none, and the record's day stays put whatever the tests' clocks do.
#include <QTemporaryDir>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels::statistics_testing {

using ShapeResolver = std::function<bridge::Future<std::optional<diagnostics::StatisticsShape>>(std::string)>;

inline ShapeResolver shapesByName() {
  return [](std::string key) {
    bridge::Promise<std::optional<diagnostics::StatisticsShape>> shape;
    if (key == "unknown") shape.set_value(std::nullopt);
    else shape.set_value(diagnostics::StatisticsShape{key, "", "", ""});
    return shape.future();
  };
}

struct RecordedStatistics {
  explicit RecordedStatistics(bool on = true, ShapeResolver resolver = shapesByName()) {
    app::testing::ensureQtApp();
    diagnostics::StatisticsRecorder::Parts parts;
    parts.prefs = prefs;
    parts.clock = dayClock;
    parts.resolveShape = std::move(resolver);
    parts.log = [this](const std::string& line) { logLines.push_back(line); };
    recorder = std::make_shared<diagnostics::StatisticsRecorder>(std::move(parts));
    auto switching = prefs->setEnabled(on);
    app::testing::runUntil([&] { return switching.ready(); });
  }

  // Today's stored record once every step queued before has run; none
  // while statistics are off or nothing was counted.
  std::optional<diagnostics::DayStatistics> day() {
    auto settling = recorder->noteExperiments();  // a step that counts nothing
    app::testing::runUntil([&] { return settling.ready(); });
    auto reading = prefs->readPeriod();
    app::testing::runUntil([&] { return reading.ready(); });
    return reading.get();
  }

  // The connect counts of the shape named `name` (zero when it has none).
  diagnostics::ConnectStatistics shape(const std::string& name) {
    const auto d = day();
    const diagnostics::ConnectStatistics* s = d ? d->shapes.find({name, "", "", ""}) : nullptr;
    return s != nullptr ? *s : diagnostics::ConnectStatistics{};
  }
  bool hasShape(const std::string& name) {
    const auto d = day();
    return d && d->shapes.contains({name, "", "", ""});
  }

  // The held seconds by member key.
  std::map<std::string, std::int64_t> heldSeconds() {
    std::map<std::string, std::int64_t> held;
    if (const auto d = day())
      for (const auto& [shape, member] : d->autoSelect.members)
        if (member.heldSec > 0) held[shape.protocol] = member.heldSec;
    return held;
  }

  QTemporaryDir dir;
  std::shared_ptr<app::testing::ManualClock> dayClock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<diagnostics::TelemetryPrefs> prefs = diagnostics::TelemetryPrefs::open(
      std::filesystem::path(dir.path().toStdString()));
  std::shared_ptr<diagnostics::StatisticsRecorder> recorder;
  std::vector<std::string> logLines;
};

// The controller tests' shared rig in a temporary folder of its own.
struct ControllerInTempDir {
  QTemporaryDir dir;
  control_testing::ControllerRig rig{std::filesystem::path(dir.path().toStdString())};
};

}  // namespace vexo::app::tunnels::statistics_testing
