#include "app/tunnels/screens/proxy_groups_card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/proxy_group_actions.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"

namespace vexo::app::tunnels {

namespace proxy_groups_card_detail {

QLabel* groupsCardLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // names come from the configuration
  label->setText(text);
  return label;
}

void clearGroupsCardLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearGroupsCardLayout(inner);
    delete item;
  }
}

}  // namespace proxy_groups_card_detail

std::vector<const ProxyGroupView*> listedProxyGroups(const ProxiesView& view) {
  std::vector<const ProxyGroupView*> listed;
  for (const auto& group : view.groups) {
    if (!group.autoGroup) listed.push_back(&group);
  }
  return listed;
}

bool showsTestAll(const ProxiesView& view) { return listedProxyGroups(view).size() >= 2; }

ProxyGroupsCard::ProxyGroupsCard(const ActiveZaviraController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), proxies_(controller.proxies()) {
  setObjectName(QStringLiteral("proxy-groups-card"));
  new QVBoxLayout(this);
  if (proxies_) connect(proxies_.get(), &ZaviraProxiesModel::changed, this, &ProxyGroupsCard::scheduleRebuild);
  // A page builds its sections into a body it places afterwards: the texts
  // above it are there from the next loop turn on.
  scheduleRebuild();
}

void ProxyGroupsCard::testAll() {
  // The sweep outlives a closed card; it only writes into the model.
  testAllProxyGroups(controller_);
}

bool ProxyGroupsCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == testAllButton_ &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show))
    scheduleTestAllPlace();
  return QWidget::eventFilter(watched, event);
}

void ProxyGroupsCard::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  scheduleTestAllPlace();
}

void ProxyGroupsCard::scheduleTestAllPlace() {
  if (placePending_) return;
  placePending_ = true;
  QTimer::singleShot(0, this, [this] {
    placePending_ = false;
    logTestAllPlace();
  });
}

void ProxyGroupsCard::logTestAllPlace() {
  // Only a button a user can see has a place to press.
  if (testAllButton_ == nullptr || !testAllButton_->isVisible() || testAllButton_->visibleRegion().isEmpty()) return;
  const QPoint centre = testAllButton_->mapTo(testAllButton_->window(), testAllButton_->rect().center());
  const QString place = QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y());
  if (place == loggedPlace_) return;
  loggedPlace_ = place;
  shell::uiLog(QStringLiteral("proxy groups card: Test all at ") + place);
}

void ProxyGroupsCard::scheduleRebuild() {
  // Many member answers in one loop turn make one rebuild.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

void ProxyGroupsCard::rebuild() {
  namespace pgc = proxy_groups_card_detail;
  auto* column = static_cast<QVBoxLayout*>(layout());
  pgc::clearGroupsCardLayout(column);
  testAllButton_ = nullptr;
  if (!proxies_ || !proxies_->snapshot()) return;
  const ProxiesView& view = *proxies_->snapshot();
  const auto& l = shell::localizedTexts(this);
  if (showsTestAll(view)) {
    auto* all = new QPushButton(texts::testAll(l), this);
    all->setObjectName(QStringLiteral("proxy-groups-test-all"));
    connect(all, &QPushButton::clicked, this, &ProxyGroupsCard::testAll);
    column->addWidget(all);
    all->installEventFilter(this);
    testAllButton_ = all;
    loggedPlace_.clear();  // a new button: its place is news
  }
  for (const ProxyGroupView* group : listedProxyGroups(view)) {
    auto* head = new QHBoxLayout();
    head->addWidget(pgc::groupsCardLabel(QString::fromStdString(group->name), this), 1);
    auto* test = new QPushButton(texts::testGroup(l), this);
    test->setObjectName(QStringLiteral("proxy-group-test-") + QString::fromStdString(group->name));
    connect(test, &QPushButton::clicked, this,
            [this, name = group->name] { testProxyGroup(controller_, name); });
    head->addWidget(test);
    column->addLayout(head);
    for (const std::string& member : group->members) {
      auto* row = new QHBoxLayout();
      row->addWidget(pgc::groupsCardLabel(QString::fromStdString(member), this), 1);
      const auto it = proxies_->delays().find(member);
      const std::optional<std::int64_t> ms =
          it != proxies_->delays().end() && it->second ? std::optional<std::int64_t>(*it->second) : std::nullopt;
      const QString shown = screens::latencyText(ms);
      if (ms) {
        QString& logged = loggedDelays_[{group->name, member}];
        if (logged != shown) {
          logged = shown;
          shell::uiLog(QStringLiteral("proxy groups card: %1 %2 %3")
                           .arg(QString::fromStdString(group->name), QString::fromStdString(member), shown));
        }
      }
      QLabel* delay = pgc::groupsCardLabel(shown, this);
      delay->setObjectName(QStringLiteral("proxy-group-delay-") + QString::fromStdString(member));
      row->addWidget(delay);
      column->addLayout(row);
    }
  }
}

}  // namespace vexo::app::tunnels
