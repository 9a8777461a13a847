#include "app/tunnels/screens/zavira_connect_control.hpp"

#include <QHBoxLayout>
#include <QMetaObject>

#include <utility>

#include "app/shell/app_state_model.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels::screens {

namespace zavira_connect_control_detail {

std::shared_ptr<common::Clock> treeClockOf(const QWidget* widget) {
  const shell::ProviderScope* scope = shell::scopeOf(widget);
  std::shared_ptr<common::Clock> clock = scope != nullptr ? scope->share<common::Clock>() : nullptr;
  return clock ? clock : common::systemClock();
}

}  // namespace zavira_connect_control_detail

ZaviraConnectControl::ZaviraConnectControl(ZaviraEntry entry, QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)) {
  setObjectName(QString::fromLatin1(kObjectName));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The busy hold runs on the tree's clock when the control is made in
  // the tree (as the pages make it).
  button_ = new shell::ConnectButton({.onPressed = [this] { press(); }},
                                     zavira_connect_control_detail::treeClockOf(this), this);
  button_->setObjectName(QStringLiteral("zavira-connect-power"));
  layout->addWidget(button_);
  scheduleRebuild();
}

void ZaviraConnectControl::setEntry(ZaviraEntry entry) {
  entry_ = std::move(entry);
  scheduleRebuild();
}

void ZaviraConnectControl::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rebuildNow();
}

void ZaviraConnectControl::bindModels() {
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  controller_ = shell::findModel<ActiveZaviraController>(this);
  appState_ = shell::findModel<shell::AppStateModel>(this);
  if (controller_) connect(controller_, &ActiveZaviraController::changed, this, [this] { scheduleRebuild(); });
  if (appState_) connect(appState_, &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
}

void ZaviraConnectControl::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

void ZaviraConnectControl::rebuildNow() {
  rebuildQueued_ = false;
  bindModels();
  HomeActionContext context;
  context.controller = controller_.data();
  context.appState = appState_.data();
  const ConnectPressInput input = connectPressInputOf(entry_, context);
  blocked_ = connectButtonBlocked(input);
  const ZaviraPhase phase = input.isActive && controller_ ? controller_->phase() : ZaviraPhase{PhaseIdle{}};
  button_->setPhase(powerButtonStateOf(phase));
  setToolTip(blocked_ ? texts::tunModeRequires(shell::localizedTexts(this)) : QString());
}

void ZaviraConnectControl::press() { pressConnectButton(this, entry_, homeActionContextOf(this)); }

}  // namespace vexo::app::tunnels::screens
