#pragma once
// AppearanceModel: the theme mode, accent, density and the three display
// switches, kept in "appearance.json". A change notifies at once and is
// written in the background, one write after the other.
#include <QObject>
#include <filesystem>
#include <functional>

#include "app/bridge/future.hpp"
#include "app/shell/appearance_save.hpp"

namespace vexo::app::shell {

class AppearanceModel : public QObject {
  Q_OBJECT

 public:
  // `file` is asked when a read or a write needs it; `write` and `log`
  // default to the state files and the UI debug log.
  explicit AppearanceModel(AppearanceSaveChain::FileGetter file, AppearanceSaveChain::Writer write = {},
                           LogSink log = {});

  const AppearanceSettings& settings() const { return settings_; }
  common::AppThemeMode mode() const { return settings_.mode; }
  common::AppAccent accent() const { return settings_.accent; }
  common::AppDensity density() const { return settings_.density; }
  bool showThroughput() const { return settings_.showThroughput; }
  bool showActivity() const { return settings_.showActivity; }
  bool autoExplained() const { return settings_.autoExplained; }

  // Takes what the stored file holds (unknown names and non-boolean
  // switches keep their values; an unreadable file changes nothing), then
  // notifies.
  bridge::Future<void> load();

  // Each setter does nothing for the stored value (no notice, no write).
  void setMode(common::AppThemeMode mode);
  void setAccent(common::AppAccent accent);
  void setDensity(common::AppDensity density);
  void setShowThroughput(bool flag);
  void setShowActivity(bool flag);
  void setAutoExplained(bool flag);

  // The last queued save; settled once it finished or failed.
  const bridge::Future<void>& pendingSave() const { return saves_.pendingSave(); }

 signals:
  void changed();

 private:
  void save();

  AppearanceSaveChain::FileGetter file_;
  AppearanceSaveChain saves_;
  AppearanceSettings settings_;
};

}  // namespace vexo::app::shell
