#pragma once
// The one-time notice that "Russia Default" was replaced by the starter
// preset: shown once per stored "replacedNoticePending" true, on the first
// screen after the splash. A close clears the flag; a host that goes away
// before the close leaves it for the next start. A damaged lineup file
// never brings the notice back.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

class Router;

// The dialog's content, keyed "preset-replaced-notice", with the toolkit's
// OK button ("preset-replaced-notice-ok") that calls `close`.
QWidget* makePresetReplacedDialog(const QString& text, std::function<void()> close);

class PresetReplacedNotice {
 public:
  struct Host {
    std::function<bool()> alive;           // the host screen is still there
    std::function<bool()> navigatorReady;  // a dialog can be shown now
    // Shows the dialog; true once it was closed, false when the host went
    // away first.
    std::function<bridge::Future<bool>()> show;
  };

  PresetReplacedNotice(std::filesystem::path lineupFile, Host host, LogSink log = defaultLogSink(),
                       std::shared_ptr<common::Clock> clock = common::systemClock());

  // Does nothing once handled or while a showing runs. Never fails.
  bridge::Future<void> showOnce();
  bool handled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The host over `router`: ready while a page is shown and it is not
// "/splash"; the dialog a modal entry whose close settles the wait.
// `alive` tells whether the host screen is still there.
PresetReplacedNotice::Host routerPresetReplacedHost(Router& router, std::function<bool()> alive,
                                                    std::function<QString()> text);

}  // namespace vexo::app::shell
