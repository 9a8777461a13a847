/*
 * Holds the current appearance settings and keeps them in step with their file. load() reads the
 * file and applies what is valid in it. Each setter compares, stores and calls save(), which
 * notifies listeners and queues a write on the save chain.
 */
#include "app/shell/appearance_model.hpp"

#include <exception>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

// The getter is copied into file_ before it is moved into saves_. This relies on file_ being
// declared first, since members are initialised in declaration order.
AppearanceModel::AppearanceModel(AppearanceSaveChain::FileGetter file, AppearanceSaveChain::Writer write, LogSink log)
    : file_(file), saves_(std::move(file), std::move(write), std::move(log)) {}

bridge::Future<void> AppearanceModel::load() {
  std::optional<QString> text;
  bool readable = true;
  try {
    // The getter runs inside the try, so a path that cannot be found is treated like an unreadable
    // file.
    auto reading = common::readTextWithRecovery(file_());
    text = co_await reading;
  } catch (const std::exception&) {
    readable = false;
  }
  // A missing file gives no text, and text that is not a JSON object is refused as a whole; both
  // leave settings_ alone, and listeners are still notified.
  if (readable && text) applyStoredAppearance(text->toStdString(), settings_);
  emit changed();
}

void AppearanceModel::save() {
  saveAppearance(
      settings_, [this] { emit changed(); }, saves_);
}

void AppearanceModel::setMode(common::AppThemeMode mode) {
  if (settings_.mode == mode) return;
  settings_.mode = mode;
  save();
}

void AppearanceModel::setAccent(common::AppAccent accent) {
  if (settings_.accent == accent) return;
  settings_.accent = accent;
  save();
}

void AppearanceModel::setDensity(common::AppDensity density) {
  if (settings_.density == density) return;
  settings_.density = density;
  save();
}

void AppearanceModel::setShowThroughput(bool flag) {
  if (settings_.showThroughput == flag) return;
  settings_.showThroughput = flag;
  save();
}

void AppearanceModel::setShowActivity(bool flag) {
  if (settings_.showActivity == flag) return;
  settings_.showActivity = flag;
  save();
}

void AppearanceModel::setAutoExplained(bool flag) {
  if (settings_.autoExplained == flag) return;
  settings_.autoExplained = flag;
  save();
}

}  // namespace vexo::app::shell
