#pragma once
// The big round button of the selected tunnel's status card: it shows the
// controller's phase when the tunnel is the active one (idle otherwise),
// refuses a connect with TUN on and no administrator rights (the tooltip
// says why), and runs the connect button's press action.
//
//   auto* control = new ZaviraConnectControl(entry);   // below a provider scope
//   card->setLeading(control);
//
// It reads the ActiveZaviraController and the AppStateModel from the
// provider scope once it is shown, and rebuilds once per loop turn after
// either changes.
#include <QPointer>
#include <QWidget>

#include <memory>

#include "app/common/clock.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
class ConnectButton;
}  // namespace vexo::app::shell

namespace vexo::app::tunnels::screens {

class ZaviraConnectControl : public QWidget {
  Q_OBJECT

 public:
  // The key other code and the Xvfb tests look for.
  static constexpr const char* kObjectName = "zavira-connect-button";

  explicit ZaviraConnectControl(ZaviraEntry entry, QWidget* parent = nullptr);

  // Another entry (the page's selection moved).
  void setEntry(ZaviraEntry entry);
  const ZaviraEntry& entry() const { return entry_; }

  // What the control shows now (after the last rebuild).
  bool blocked() const { return blocked_; }
  shell::ConnectButton* button() const { return button_; }

  // The models read (once the control is below a provider scope) and the
  // rebuild done at once; also run when shown.
  void rebuildNow();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void bindModels();
  void scheduleRebuild();
  void press();

  ZaviraEntry entry_;
  shell::ConnectButton* button_ = nullptr;
  QPointer<ActiveZaviraController> controller_;
  QPointer<shell::AppStateModel> appState_;
  bool bound_ = false;
  bool rebuildQueued_ = false;
  bool blocked_ = false;
};

}  // namespace vexo::app::tunnels::screens
