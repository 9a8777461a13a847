#pragma once
// The kill switch block of the network settings: the switch, and while it
// is on the allow-LAN choice with, in automatic mode, the detected network
// and whether LAN is let through now.
//
// Everything shown comes from the AppStateModel in the provider scope; the
// section rebuilds once per loop turn after it changed. Its one state of
// its own is the network-profile poll (every 5 s on the scope's clock while
// the kill switch is on in automatic mode), which goes with the section.
// Refused changes only reach the log: the controls keep the stored values.
#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/bridge/types_settings.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class AppStateModel;
class NetworkProfilePoll;
}  // namespace vexo::app::shell

namespace vexo::app::settings {

// LAN is let through now: never no, always yes, auto only on a private network.
bool lanCurrentlyAllowed(bridge::AllowLanMode mode, bridge::NetworkProfile profile);

// Keys: "kill-switch-switch", "kill-switch-subtitle", "kill-switch-lan-mode",
// "kill-switch-detected", "kill-switch-lan-status" (the pill).
class KillSwitchSettings : public QWidget {
 public:
  // `parent` must already sit in the provider scope that holds the model.
  explicit KillSwitchSettings(QWidget* parent, shell::LogSink log = shell::defaultLogSink());
  ~KillSwitchSettings() override;

  // The pending rebuild, at once (tests and the first show).
  void rebuildNow();
  // The switch and the drop-down, as their user changes run.
  void toggleKillSwitch(bool on);
  void chooseLanMode(bridge::AllowLanMode mode);
  bool pollsNetwork() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void scheduleRebuild();
  QWidget* buildCard();

  QPointer<shell::AppStateModel> state_;
  shell::LogSink log_;
  std::unique_ptr<shell::NetworkProfilePoll> poll_;
  QWidget* body_ = nullptr;
  bool rebuildQueued_ = false;
};

}  // namespace vexo::app::settings
