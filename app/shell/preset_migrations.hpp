#pragma once
// The two one-time changes of the user's presets that every start runs
// before the first screen: the retirement of the no longer shipped preset
// "Russia Default" in favour of "Russian Default All", remembered in
// "preset_lineup.json", and the core's removal of the direct DNS servers
// that older shipped presets carried. Both are idempotent; a failure is
// logged and start-up goes on, and the lineup file keeps what was written
// so far so that the next start resumes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "app/bridge/core_api.hpp"
#include "app/common/clock.hpp"
#include "app/common/values.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

class AppStateModel;
class PresetsListModel;

// "preset_lineup.json" in the application support folder.
std::filesystem::path presetLineupFile(const std::filesystem::path& appSupport);

// The state from what was read: `text` none when nothing could be read,
// `fileExists` whether the file is there at all.
common::LineupState parseLineupText(const std::optional<QString>& text, bool fileExists);
// The file's text as writeLineup stores it.
QString lineupText(const common::LineupState& state);

// Nothing readable: (true, false) when the file exists, (false, false) when
// it does not; not JSON or not an object: (true, false); else each flag is
// true only when its key holds true. Other read failures reach the caller.
bridge::Future<common::LineupState> readLineup(std::filesystem::path file);

// Runs `attempt`; when it fails with a file-system error, once more 200 ms
// later on `clock`, and that second failure reaches the caller. Other
// failures reach the caller at once.
bridge::Future<void> retryOnceOnFileError(std::function<bridge::Future<void>()> attempt,
                                          std::shared_ptr<common::Clock> clock = common::systemClock());

// Creates the folder when it is missing; a failed atomic write is tried once
// more 200 ms later, and a second failure reaches the caller.
bridge::Future<void> writeLineup(std::filesystem::path file, common::LineupState state,
                                 std::shared_ptr<common::Clock> clock = common::systemClock());

struct PresetMigrationsDeps {
  const bridge::CoreApi* api = nullptr;
  AppStateModel* appState = nullptr;
  PresetsListModel* presets = nullptr;
  std::filesystem::path lineupFile;
  std::shared_ptr<common::Clock> clock = common::systemClock();
  LogSink log = defaultLogSink();
};

// Never fails: every failure is logged as "Russia Default retirement: ...".
bridge::Future<void> retireRussiaDefault(PresetMigrationsDeps deps);

// Never fails: logs the number of presets changed when above 0, or the
// failure.
bridge::Future<void> clearShippedPresetDns(PresetMigrationsDeps deps);

}  // namespace vexo::app::shell
