#include "app/shell/root/app_root.hpp"

#include <QVBoxLayout>

#include "app/shell/route_table.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

QStringList pageLayerNames() {
  return {QStringLiteral("StatusItemBridge"),        QStringLiteral("HeldConnectionsNotice"),
          QStringLiteral("CorporateNoticeListener"), QStringLiteral("PresetReplacedNoticeHost"),
          QStringLiteral("DraftLanguageOfferHost"),  QStringLiteral("RoutingOfferHost"),
          QStringLiteral("PresetOfferHost")};
}

QStringList appLayerNames() {
  return {QStringLiteral("AutoGroupNoticeListener"), QStringLiteral("RoutingIssueNotice"),
          QStringLiteral("ConnectFailureNotice")};
}

namespace app_root_detail {
// One pass-through layer: a frameless box holding the next one.
QWidget* passThrough(const QString& name, QWidget* parent) {
  auto* layer = new QWidget(parent);
  layer->setObjectName(name);
  auto* layout = new QVBoxLayout(layer);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (parent && parent->layout()) parent->layout()->addWidget(layer);
  return layer;
}
}  // namespace app_root_detail

AppRoot::AppRoot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("AppRoot"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Outermost first: the app layers, then the router app, then the page layers.
  QWidget* outer = this;
  const QStringList app_layers = appLayerNames();
  for (auto it = app_layers.rbegin(); it != app_layers.rend(); ++it) outer = app_root_detail::passThrough(*it, outer);
  outer = app_root_detail::passThrough(QStringLiteral("RouterApp"), outer);
  QWidget* router_app = outer;
  const QStringList page_layers = pageLayerNames();
  for (auto it = page_layers.rbegin(); it != page_layers.rend(); ++it)
    outer = app_root_detail::passThrough(*it, outer);
  page_slot_ = outer;
  // The router keeps its place and stack across rebuilds of what is around it.
  // It opens the table's first location at once.
  router_ = buildRouter();
  page_slot_->layout()->addWidget(router_->view());
  // The router app owns the messenger; its bars lie over every page.
  messenger_ = std::make_unique<ScaffoldMessenger>(router_app);
  appScaffoldMessengerKey().attach(messenger_.get());
  auto logLocation = [this] {
    const QString now = router_->currentLocation();
    if (now == logged_) return;
    logged_ = now;
    uiLog(QStringLiteral("route: ") + now);
  };
  logLocation();
  router_->addListener(logLocation);
  setWindowTitle(QString::fromLatin1(kAppTitle));
}

AppRoot::~AppRoot() = default;

}  // namespace vexo::app::shell
