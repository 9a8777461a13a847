#pragma once
// The three controls of the tunnel pane's title row: the engine-kind chip
// of the running tunnel, the TUN switch and the system-proxy mode selector.
// What they show is a pure function of the models; what they do goes
// through the AppStateModel and the controller.

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/app_dropdown_button.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels::screens {

// ---- engine-kind chip ----

enum class EngineKindIcon { crossingArrows, branchingRoute };

struct EngineKindLook {
  EngineKindIcon icon;
  QString text;  // engine words, never translated
  QString tooltip;
  bool operator==(const EngineKindLook&) const = default;
};

EngineKindLook engineKindLook(const texts::AppLocalizations& l, bridge::ZaviraBackendKind kind);

// The engine kind of the running tunnel when it is `entryId`'s; none when
// another (or no) tunnel runs.
std::optional<bridge::ZaviraBackendKind> engineKindFor(const ActiveZaviraController& controller,
                                                       const std::string& entryId);

class EngineKindChip : public QLabel {
 public:
  static constexpr const char* kObjectName = "engine-kind-chip";
  EngineKindChip(const texts::AppLocalizations& l, bridge::ZaviraBackendKind kind, QWidget* parent = nullptr);
};

// ---- TUN switch ----

struct TunSwitchLook {
  QString tooltip;
  bool enabled = true;
  bool operator==(const TunSwitchLook&) const = default;
};

TunSwitchLook tunSwitchLook(const texts::AppLocalizations& l, const ZaviraPhase& phase);

// "TUN" and a switch showing the app state's TUN flag. Turning it stores
// the flag and, while a tunnel is connecting or connected, reconnects it; a
// failing store leaves the flag as it was and goes to the UI log.
class TunModeSwitch : public QWidget {
 public:
  static constexpr const char* kObjectName = "tun-mode-switch";
  TunModeSwitch(ActiveZaviraController* controller, shell::AppStateModel* appState, QWidget* parent = nullptr);

  void refresh();
  QCheckBox* toggle() const { return toggle_; }
  // The running turn (for tests and for callers that wait).
  const std::optional<bridge::Future<void>>& pending() const { return pending_; }

 private:
  QPointer<ActiveZaviraController> controller_;
  QPointer<shell::AppStateModel> appState_;
  QCheckBox* toggle_;
  std::optional<bridge::Future<void>> pending_;
};

// ---- system-proxy mode selector ----

using SystemProxyPicker = common::AppDropdownButton<bridge::SystemProxyMode>;

inline constexpr int kSystemProxySelectorMaxWidth = 206;

std::vector<SystemProxyPicker::Item> systemProxyItems(const texts::AppLocalizations& l);

// A chosen mode: while the controller's phase is connected it is applied to
// the live tunnel (even when stored already), else stored when it differs.
// A failing call leaves the stored mode and goes to the UI log.
bridge::Future<void> chooseSystemProxyMode(QPointer<ActiveZaviraController> controller,
                                           QPointer<shell::AppStateModel> appState, bridge::SystemProxyMode mode);

class SystemProxyModeSelector : public QWidget {
 public:
  static constexpr const char* kObjectName = "system-proxy-mode-selector";
  SystemProxyModeSelector(ActiveZaviraController* controller, shell::AppStateModel* appState,
                          QWidget* parent = nullptr);

  void refresh();
  SystemProxyPicker* picker() const { return picker_; }
  const std::optional<bridge::Future<void>>& pending() const { return pending_; }

 private:
  QPointer<ActiveZaviraController> controller_;
  QPointer<shell::AppStateModel> appState_;
  SystemProxyPicker* picker_;
  std::optional<bridge::Future<void>> pending_;
};

}  // namespace vexo::app::tunnels::screens
