#include "app/tunnels/screens/title_row_controls.hpp"

#include <QHBoxLayout>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::tunnels::screens {

namespace title_row_detail {

// A control's turn: a failure only goes to the UI log, the stored value
// stays and the control snaps back at the next rebuild.
bridge::Future<void> loggedTurn(bridge::Future<void> turn, QString what) {
  std::exception_ptr failure;
  try {
    co_await turn;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) shell::uiLog(what + QStringLiteral(" failed: ") + shell::uiErrorLogText(failure));
}

}  // namespace title_row_detail

EngineKindLook engineKindLook(const texts::AppLocalizations& l, bridge::ZaviraBackendKind kind) {
  switch (kind) {
    case bridge::ZaviraBackendKind::clash:
      return {EngineKindIcon::crossingArrows, QStringLiteral("Clash"), texts::clashSingleProxy(l)};
    case bridge::ZaviraBackendKind::wireguardViaClashRouting:
      return {EngineKindIcon::branchingRoute, QStringLiteral("Clash routing"), texts::wireGuardViaClash(l)};
    case bridge::ZaviraBackendKind::proxyViaClashRouting:
      break;
  }
  return {EngineKindIcon::branchingRoute, QStringLiteral("Clash routing"), texts::proxyViaClash(l)};
}

std::optional<bridge::ZaviraBackendKind> engineKindFor(const ActiveZaviraController& controller,
                                                       const std::string& entryId) {
  const std::optional<std::string> active = controller.activeZaviraId();
  if (!active || *active != entryId || !controller.session()) return std::nullopt;
  try {
    return controller.session()->backendKind();
  } catch (...) {
    // A handle the core no longer knows names no kind.
    return std::nullopt;
  }
}

EngineKindChip::EngineKindChip(const texts::AppLocalizations& l, bridge::ZaviraBackendKind kind, QWidget* parent)
    : QLabel(parent) {
  setObjectName(kObjectName);
  const EngineKindLook look = engineKindLook(l, kind);
  setTextFormat(Qt::PlainText);
  setText((look.icon == EngineKindIcon::crossingArrows ? QStringLiteral("\u21c4 ") : QStringLiteral("\u2442 ")) +
          look.text);
  setToolTip(look.tooltip);
  setStyleSheet(QStringLiteral("QLabel#engine-kind-chip { border-radius: 9px; padding: 1px 8px; }"));
}

TunSwitchLook tunSwitchLook(const texts::AppLocalizations& l, const ZaviraPhase& phase) {
  if (std::holds_alternative<PhaseDisconnecting>(phase)) return {texts::waitDisconnectFinish(l), false};
  if (std::holds_alternative<PhaseConnected>(phase)) return {texts::toggleReconnectNew(l), true};
  return {texts::captureAllTraffic(l), true};
}

TunModeSwitch::TunModeSwitch(ActiveZaviraController* controller, shell::AppStateModel* appState, QWidget* parent)
    : QWidget(parent), controller_(controller), appState_(appState), toggle_(new QCheckBox(this)) {
  setObjectName(kObjectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* label = new QLabel(QStringLiteral("TUN"), this);  // engine word, not translated
  label->setTextFormat(Qt::PlainText);
  row->addWidget(label);
  row->addWidget(toggle_);
  QObject::connect(toggle_, &QCheckBox::clicked, this, [this](bool value) {
    if (appState_.isNull()) return;
    pending_ = title_row_detail::loggedTurn(switchTunMode(this, value, homeActionContextOf(this)),
                                            QStringLiteral("TUN switch"));
    refresh();  // shows the stored flag until the store has changed it
  });
  // The title row is not rebuilt for every phase or flag: follow them here.
  if (controller_) QObject::connect(controller_, &ActiveZaviraController::changed, this, [this] { refresh(); });
  if (appState_) QObject::connect(appState_, &shell::AppStateModel::changed, this, [this] { refresh(); });
  refresh();
}

void TunModeSwitch::refresh() {
  const ZaviraPhase phase = controller_.isNull() ? ZaviraPhase{PhaseIdle{}} : controller_->phase();
  const TunSwitchLook look = tunSwitchLook(shell::localizedTexts(this), phase);
  setToolTip(look.tooltip);
  toggle_->setToolTip(look.tooltip);
  toggle_->setEnabled(look.enabled && !appState_.isNull());
  const bool on = appState_.isNull() ? false : appState_->tunEnabled;
  if (toggle_->isChecked() != on) toggle_->setChecked(on);
}

std::vector<SystemProxyPicker::Item> systemProxyItems(const texts::AppLocalizations& l) {
  return {{bridge::SystemProxyMode::doNotChange, texts::doNotChange(l)},
          {bridge::SystemProxyMode::set, texts::setSystemProxy(l)},
          {bridge::SystemProxyMode::clear, texts::clearSystemProxy(l)}};
}

bridge::Future<void> chooseSystemProxyMode(QPointer<ActiveZaviraController> controller,
                                           QPointer<shell::AppStateModel> appState, bridge::SystemProxyMode mode) {
  if (appState.isNull()) co_return;
  // "Connected" is the controller's phase, whichever tunnel it belongs to.
  const bool live = !controller.isNull() && std::holds_alternative<PhaseConnected>(controller->phase());
  auto turn = live ? appState->applySystemProxyModeLive(mode) : appState->setSystemProxyMode(mode);
  auto logged = title_row_detail::loggedTurn(std::move(turn), QStringLiteral("system proxy mode"));
  co_await logged;
}

SystemProxyModeSelector::SystemProxyModeSelector(ActiveZaviraController* controller, shell::AppStateModel* appState,
                                                 QWidget* parent)
    : QWidget(parent), controller_(controller), appState_(appState), picker_(nullptr) {
  setObjectName(kObjectName);
  SystemProxyPicker::Inputs inputs;
  inputs.items = systemProxyItems(shell::localizedTexts(parent != nullptr ? parent : this));
  if (appState_) inputs.value = appState_->systemProxyMode;
  inputs.dense = true;
  inputs.onChanged = [this](const bridge::SystemProxyMode& mode) {
    pending_ = chooseSystemProxyMode(controller_, appState_, mode);
    refresh();  // the stored mode until the call has changed it
  };
  picker_ = new SystemProxyPicker(std::move(inputs), this);
  picker_->setMaximumWidth(kSystemProxySelectorMaxWidth);
  // As wide as its longest choice, up to the row's 206: every mode's label
  // shows whole where the row gives the selector its room.
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(picker_);
  setMaximumWidth(kSystemProxySelectorMaxWidth);
  if (appState_) QObject::connect(appState_, &shell::AppStateModel::changed, this, [this] { refresh(); });
}

void SystemProxyModeSelector::refresh() {
  if (appState_) picker_->setValue(appState_->systemProxyMode);
}

}  // namespace vexo::app::tunnels::screens
