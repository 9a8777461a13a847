#pragma once
// The body of the General settings page's "DNS" group: the direct card
// (network DNS or the user's list, with the core's current decision and
// why), the remote list, and the info line with "Reset to defaults".
//
// It takes the AppStateModel from the provider scope and, through the
// scope's DirectDnsStatusFactory, a direct-DNS status watcher of its own
// that goes with it, and rebuilds once per loop turn after
// either changed. List edits go to the model at once (saved 400 ms after
// the last edit); the mode switch saves at once.
#include <QPointer>
#include <QWidget>

#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::tunnels {
class DirectDnsStatusWatcher;
struct DirectDnsStatusFactory;
}  // namespace vexo::app::tunnels

namespace vexo::app::routing {

class DnsSettingsSection : public QWidget {
 public:
  // `parent` must already sit in the provider scope that holds the models.
  explicit DnsSettingsSection(QWidget* parent, shell::LogSink log = shell::defaultLogSink());

  // The pending rebuild, at once (tests and the first show).
  void rebuildNow();
  // The "Network DNS" switch and the reset button, as their presses run.
  void toggleNetworkDns(bool on);
  void pressReset();

 protected:
  // A new theme on the root: the cards take its colours.
  void changeEvent(QEvent* event) override;

 private:
  void scheduleRebuild();
  QWidget* buildDirectCard();
  QWidget* buildRemoteCard();
  QWidget* buildInfoLine();

  QPointer<shell::AppStateModel> state_;
  QPointer<tunnels::DirectDnsStatusWatcher> status_;
  shell::LogSink log_;
  QWidget* body_ = nullptr;
  bool rebuildQueued_ = false;
  bool ownEdit_ = false;  // a list edit the editor already shows
};

}  // namespace vexo::app::routing
