/*
 * Retires one shipped preset in favour of the default one and keeps the progress as two flags in a
 * small JSON file. Each run reads the flags, reloads the preset list and then picks its path by
 * whether the old preset exists and is active. The retired flag is written after the preset is
 * gone, so a run that broke off is taken up by the next one. The entry points for the retirement
 * and for the DNS cleanup log failures instead of passing them on.
 */
#include "app/shell/preset_migrations.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "app/common/state_files.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"

namespace vexo::app::shell {

namespace preset_migrations_detail {

using common::LineupState;

constexpr auto kLineupRetryDelay = std::chrono::milliseconds(200);
constexpr const char* kRetirementTag = "Russia Default retirement: ";

// The callback holds a copy of the promise that shares its state with the returned future, so the
// wait completes after this function has returned.
bridge::Future<void> lineupDelay(common::Clock& clock, std::chrono::milliseconds delay) {
  bridge::Promise<void> done;
  clock.schedule(delay, [done]() mutable { done.set_value(); });
  return done.future();
}

std::string shortError(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

// A link is examined itself and not followed, so one whose target is missing still counts as a
// file. An error while looking counts as no file.
bool lineupFileExists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !ec;
}

// "AI services via Comss" of a stored preset; none when it was not read,
// logged with `what` in front.
bridge::Future<std::optional<bool>> readAiOption(const PresetMigrationsDeps& d, std::string id, std::string what) {
  // `d` is a reference into the caller's coroutine, which has to stay alive until this one ends;
  // the caller does so by awaiting it. The strings are copies because they may come from
  // temporaries.
  std::exception_ptr failure;
  std::optional<bool> option;
  try {
    auto pending = d.api->readPreset(id);
    const bridge::Preset preset = co_await pending;
    option = preset.ai_via_comss;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) d.log(kRetirementTag + what + shortError(failure));
  co_return option;
}

// The retirement's steps; what fails here ends the run.
bridge::Future<void> retirementSteps(PresetMigrationsDeps d) {
  auto reading = readLineup(d.lineupFile);
  LineupState state = co_await reading;
  if (state.russiaDefaultRetired) co_return;

  auto reloading = d.presets->reload();
  co_await reloading;
  const std::optional<std::string> active = d.appState->activePresetId;
  // With no active preset this is false, as an empty optional equals no string.
  const bool activeIsRetired = active == std::string(kRetiredPresetId);

  if (!d.presets->has(kRetiredPresetId)) {
    if (activeIsRetired) {
      // The preset is gone but still named active: move to the replacement
      // now; the next start finds nothing to do and ends the retirement.
      auto finding = d.presets->ensureDefaultPreset();
      const std::string replacement = co_await finding;
      auto activating = d.appState->setActivePreset(replacement);
      co_await activating;
      auto writing = writeLineup(d.lineupFile, state.with(std::nullopt, true), d.clock);
      co_await writing;
      co_return;
    }
    // The preset is neither stored nor in use, so recording the retirement is all that is left.
    auto writing = writeLineup(d.lineupFile, state.with(true), d.clock);
    co_await writing;
    co_return;
  }

  if (!activeIsRetired) {
    if (!active && !d.appState->stateRead) {
      // Without the app state the active preset is unknown: deleting now
      // could remove the one in use.
      d.log(std::string(kRetirementTag) + "postponed: the app state was not read");
      co_return;
    }
    // Deletes before it writes the flag. If the write fails, the next run finds the preset missing
    // and just records it.
    auto deleting = d.presets->deletePreset(kRetiredPresetId);
    co_await deleting;
    auto writing = writeLineup(d.lineupFile, state.with(true), d.clock);
    co_await writing;
    co_return;
  }

  // The notice is stored before anything is switched. If the run breaks off after the switch but
  // before the deletion, the next run sees another preset active, deletes the old one and keeps
  // the notice pending.
  state = state.with(std::nullopt, true);
  auto notePending = writeLineup(d.lineupFile, state, d.clock);
  co_await notePending;
  auto readingOld = readAiOption(
      d, kRetiredPresetId, "its \"AI services via Comss\" was not read, and the replacement's is left as it is: ");
  const std::optional<bool> oldOption = co_await readingOld;
  auto finding = d.presets->ensureDefaultPreset();
  const std::string replacement = co_await finding;
  if (oldOption) {
    auto readingNew = readAiOption(
        d, replacement, "the replacement's \"AI services via Comss\" was not read, and is written all the same: ");
    const std::optional<bool> newOption = co_await readingNew;
    // A value that could not be read is none and differs from any that was: old true with new none
    // is written, true with true is skipped.
    if (newOption != oldOption) {
      auto copying = d.api->setPresetAiViaComss(replacement, *oldOption);
      co_await copying;
    }
  }
  // Switching before deleting means the active id does not name a preset that has just been
  // removed.
  auto activating = d.appState->setActivePreset(replacement);
  co_await activating;
  auto deleting = d.presets->deletePreset(kRetiredPresetId);
  co_await deleting;
  auto writing = writeLineup(d.lineupFile, LineupState{true, true}, d.clock);
  co_await writing;
}

}  // namespace preset_migrations_detail

std::filesystem::path presetLineupFile(const std::filesystem::path& appSupport) {
  return appSupport / "preset_lineup.json";
}

// No text gives {false, false} when there is no file and {true, false} when there is one. The text
// "[]" is valid JSON but no object, so it gives {true, false} as well.
common::LineupState parseLineupText(const std::optional<QString>& text, bool fileExists) {
  using common::LineupState;
  // Empty or unreadable counts as done: a damaged file must not make the
  // retirement run again over the user's presets.
  if (!text) return fileExists ? LineupState{true, false} : LineupState{false, false};
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) return LineupState{true, false};
  return LineupState::fromJson(doc.object());
}

QString lineupText(const common::LineupState& state) {
  // Written by hand: a JSON object of Qt's sorts its keys, and the file
  // keeps them in their documented order.
  const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringLiteral("{\"russiaDefaultRetired\":%1,\"replacedNoticePending\":%2}")
      .arg(flag(state.russiaDefaultRetired), flag(state.replacedNoticePending));
}

bridge::Future<common::LineupState> readLineup(std::filesystem::path file) {
  auto reading = common::readTextWithRecovery(file);
  const std::optional<QString> text = co_await reading;
  // Existence is needed because a missing text alone does not tell a first start from a file that
  // could not be read.
  co_return parseLineupText(text, preset_migrations_detail::lineupFileExists(file));
}

// Takes a function and not a future, because the second try has to start the work anew. Errors
// other than file errors are passed on at once, and so is a failure of the second try.
bridge::Future<void> retryOnceOnFileError(std::function<bridge::Future<void>()> attempt,
                                          std::shared_ptr<common::Clock> clock) {
  std::exception_ptr failure;
  try {
    auto first = attempt();
    co_await first;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!common::isFileSystemError(failure)) std::rethrow_exception(failure);
  auto waiting = preset_migrations_detail::lineupDelay(*clock, preset_migrations_detail::kLineupRetryDelay);
  co_await waiting;
  auto again = attempt();
  co_await again;
}

bridge::Future<void> writeLineup(std::filesystem::path file, common::LineupState state,
                                 std::shared_ptr<common::Clock> clock) {
  // The error is not looked at here: if the folder could not be made, the write below fails and
  // reports it.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const QString text = lineupText(state);
  // The lambda holds its own copies of the path and the text, since it may be called twice.
  auto writing = retryOnceOnFileError([file, text] { return common::writeTextAtomically(file, text); },
                                      std::move(clock));
  co_await writing;
}

bridge::Future<void> retireRussiaDefault(PresetMigrationsDeps deps) {
  std::exception_ptr failure;
  // Copied out first, because `deps` is moved into the steps and the log is needed after they
  // fail.
  const LogSink log = deps.log;
  try {
    auto running = preset_migrations_detail::retirementSteps(std::move(deps));
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    log(std::string(preset_migrations_detail::kRetirementTag) + preset_migrations_detail::shortError(failure));
}

bridge::Future<void> clearShippedPresetDns(PresetMigrationsDeps deps) {
  std::exception_ptr failure;
  std::uint32_t changed = 0;
  try {
    auto pending = deps.api->clearShippedPresetDns();
    changed = co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  // A count of 0 is not logged, so a start with nothing to clear leaves no line.
  if (failure) {
    deps.log("presets: shipped direct DNS cleanup failed: " + preset_migrations_detail::shortError(failure));
  } else if (changed > 0) {
    deps.log("presets: shipped direct DNS cleared from " + std::to_string(changed));
  }
}

}  // namespace vexo::app::shell
