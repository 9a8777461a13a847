#include "app/common/display_controls.hpp"
#include "app/tunnels/screens/proxy_groups_card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/proxy_group_actions.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"

namespace vexo::app::tunnels {

namespace proxy_groups_card_detail {

constexpr int kGlyphBox = 18;

QLabel* groupsCardLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // names come from the configuration
  label->setText(text);
  return label;
}

void styleGroupsLabel(QLabel* label, const QColor& color, int weight, std::optional<double> size = std::nullopt) {
  // A sheet of its own: the theme's sheet on the root wins over a palette.
  QString css = QStringLiteral("color: %1; font-weight: %2;").arg(color.name(QColor::HexArgb)).arg(weight);
  if (size) css += QStringLiteral(" font-size: %1px;").arg(*size);
  label->setStyleSheet(css);
}

void clearGroupsCardLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearGroupsCardLayout(inner);
    delete item;
  }
}

// The engine's automatic group shows through the automatic entries: it is
// known by its kind alone, whatever else the snapshot says of it.
bool isEngineAutoGroup(const ProxyGroupView& group) {
  const auto* other = std::get_if<bridge::ProxyGroupKind::Other>(&group.kind.value);
  return other != nullptr && other->field0 == "VexoAuto";
}

// A header that opens and closes its tile on a click.
class TileHead final : public QFrame {
 public:
  TileHead(std::function<void()> onClick, QWidget* parent) : QFrame(parent), onClick_(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace proxy_groups_card_detail

std::vector<const ProxyGroupView*> listedProxyGroups(const ProxiesView& view) {
  std::vector<const ProxyGroupView*> listed;
  for (const auto& group : view.groups) {
    if (!proxy_groups_card_detail::isEngineAutoGroup(group)) listed.push_back(&group);
  }
  return listed;
}

bool showsTestAll(const ProxiesView& view) { return listedProxyGroups(view).size() >= 2; }

QString proxyGroupKindLabel(const bridge::ProxyGroupKind& kind) {
  using K = bridge::ProxyGroupKind;
  if (const auto* other = std::get_if<K::Other>(&kind.value)) return QString::fromStdString(other->field0);
  if (std::holds_alternative<K::LoadBalance>(kind.value)) return QStringLiteral("LoadBalance");
  if (std::holds_alternative<K::Fallback>(kind.value)) return QStringLiteral("Fallback");
  if (std::holds_alternative<K::UrlTest>(kind.value)) return QStringLiteral("URLTest");
  return QStringLiteral("Selector");
}

ProxyGroupGlyph proxyGroupKindGlyph(const bridge::ProxyGroupKind& kind) {
  using K = bridge::ProxyGroupKind;
  if (std::holds_alternative<K::Other>(kind.value)) return ProxyGroupGlyph::question;
  if (std::holds_alternative<K::LoadBalance>(kind.value)) return ProxyGroupGlyph::balance;
  if (std::holds_alternative<K::Fallback>(kind.value)) return ProxyGroupGlyph::shield;
  if (std::holds_alternative<K::UrlTest>(kind.value)) return ProxyGroupGlyph::sparkles;
  return ProxyGroupGlyph::person;
}

ProxyGroupKindIcon::ProxyGroupKindIcon(ProxyGroupGlyph glyph, QColor color, QWidget* parent)
    : QWidget(parent), glyph_(glyph), color_(std::move(color)) {
  setFixedSize(proxy_groups_card_detail::kGlyphBox, proxy_groups_card_detail::kGlyphBox);
}

void ProxyGroupKindIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = width();
  QPen pen(color_, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph_) {
    case ProxyGroupGlyph::question: {
      p.drawEllipse(QRectF(1.5, 1.5, s - 3, s - 3));
      QFont f = font();
      f.setPixelSize(static_cast<int>(s * 0.6));
      f.setBold(true);
      p.setFont(f);
      p.drawText(rect(), Qt::AlignCenter, QStringLiteral("?"));
      break;
    }
    case ProxyGroupGlyph::balance:
      p.drawLine(QPointF(s / 2, 2), QPointF(s / 2, s - 3));
      p.drawLine(QPointF(3, 5), QPointF(s - 3, 5));
      p.drawLine(QPointF(5, s - 3), QPointF(s - 5, s - 3));
      p.drawArc(QRectF(1, 6, 7, 6), 180 * 16, 180 * 16);
      p.drawArc(QRectF(s - 8, 6, 7, 6), 180 * 16, 180 * 16);
      break;
    case ProxyGroupGlyph::shield: {
      QPainterPath path;
      path.moveTo(s / 2, 1.5);
      path.lineTo(s - 3, 4);
      path.cubicTo(s - 3, s * 0.65, s * 0.7, s - 3, s / 2, s - 1.5);
      path.cubicTo(s * 0.3, s - 3, 3, s * 0.65, 3, 4);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case ProxyGroupGlyph::sparkles: {
      auto star = [&p](QPointF c, double r) {
        QPainterPath path;
        path.moveTo(c.x(), c.y() - r);
        path.quadTo(c, QPointF(c.x() + r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() + r));
        path.quadTo(c, QPointF(c.x() - r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() - r));
        p.fillPath(path, p.pen().color());
      };
      star(QPointF(s * 0.4, s * 0.55), s * 0.36);
      star(QPointF(s * 0.8, s * 0.2), s * 0.17);
      break;
    }
    case ProxyGroupGlyph::person:
      p.drawEllipse(QRectF(s / 2 - 3.5, 2, 7, 7));
      p.drawArc(QRectF(2.5, 10.5, s - 5, 12), 0, 180 * 16);
      break;
    case ProxyGroupGlyph::expandMore:
      p.drawLine(QPointF(5, 7), QPointF(s / 2, 11.5));
      p.drawLine(QPointF(s / 2, 11.5), QPointF(s - 5, 7));
      break;
    case ProxyGroupGlyph::progress:
      // A still arc: the mark shows that a choice is under way, not how far.
      p.drawArc(QRectF(3, 3, s - 6, s - 6), 90 * 16, 270 * 16);
      break;
  }
}

ProxyMemberRow::ProxyMemberRow(const ProxyGroupView& group, const std::string& member,
                               const ZaviraProxiesModel& proxies, const shell::AppColors& c, QWidget* parent)
    : QFrame(parent), current_(member == group.current) {
  namespace pgc = proxy_groups_card_detail;
  setObjectName(QStringLiteral("proxy-member-") + QString::fromStdString(group.name + "/" + member));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(8, 3, 8, 3);
  // The radio mark: filled in the accent colour for the current member.
  auto* radio = new QLabel(this);
  radio->setFixedSize(12, 12);
  radio->setStyleSheet(
      current_ ? QStringLiteral("border: 2px solid %1; border-radius: 6px; background: %1;")
                     .arg(c.accentPalette.accent.name(QColor::HexArgb))
               : QStringLiteral("border: 2px solid %1; border-radius: 6px;").arg(c.textTertiary.name(QColor::HexArgb)));
  line->addWidget(radio);
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  auto* name = pgc::groupsCardLabel(QString::fromStdString(member), this);
  name->setObjectName(QStringLiteral("proxy-member-name"));
  pgc::styleGroupsLabel(name, c.textPrimary, current_ ? 600 : 400);
  QString typeText = QStringLiteral("—");
  if (proxies.snapshot()) {
    const auto& types = proxies.snapshot()->proxies;
    if (const auto type = types.find(member); type != types.end()) typeText = QString::fromStdString(type->second);
  }
  auto* kind = pgc::groupsCardLabel(typeText, this);
  kind->setObjectName(QStringLiteral("proxy-member-type"));
  pgc::styleGroupsLabel(kind, c.textTertiary, 400, 11.0);
  names->addWidget(name);
  names->addWidget(kind);
  line->addLayout(names, 1);
  const auto it = proxies.delays().find(member);
  const std::optional<std::int64_t> ms = it != proxies.delays().end() && it->second
                                             ? std::optional<std::int64_t>(*it->second)
                                             : std::nullopt;
  QLabel* delay = new common::LatencyBadge(ms);
  delay->setParent(this);
  delay->setObjectName(QStringLiteral("proxy-group-delay-") + QString::fromStdString(member));
  line->addWidget(delay);
  // The engine chooses in every kind but a selector, and the current member
  // is chosen already.
  const bool tappable = canChooseMember(group, member);
  setEnabled(tappable);
  if (tappable) setCursor(Qt::PointingHandCursor);
}

void ProxyMemberRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (isEnabled() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit chosen();
}

ProxyGroupsCard::ProxyGroupsCard(const ActiveZaviraController& controller, QWidget* parent)
    : QFrame(parent), controller_(controller), proxies_(controller.proxies()) {
  setObjectName(QStringLiteral("proxy-groups-card"));
  places_ = new shell::PlaceLog(QStringLiteral("proxy groups card"), this);
  new QVBoxLayout(this);
  if (proxies_) connect(proxies_.get(), &ZaviraProxiesModel::changed, this, &ProxyGroupsCard::scheduleRebuild);
  setVisible(false);  // no room before there is a group to list
  // A page builds its sections into a body it places afterwards: the texts
  // above it are there from the next loop turn on.
  scheduleRebuild();
}

void ProxyGroupsCard::testAll() {
  shell::uiTestLogLine(QStringLiteral("proxy groups card: testing all"));
  // The sweep outlives a closed card; it only writes into the model.
  testAllProxyGroups(controller_);
}

void ProxyGroupsCard::setGroupOpen(const std::string& group, bool open) {
  if (open == groupOpen(group)) return;
  if (open) {
    open_.insert(group);
  } else {
    open_.erase(group);
  }
  shell::uiTestLogLine(QStringLiteral("proxy groups card: ") +
                       (open ? QStringLiteral("opened ") : QStringLiteral("closed ")) + QString::fromStdString(group));
  scheduleRebuild();
}

void ProxyGroupsCard::choose(const std::string& group, const std::string& member) {
  // Without a running tunnel the tap starts nothing.
  if (controller_.runningSession() != nullptr)
    shell::uiTestLogLine(QStringLiteral("proxy groups card: selecting ") + QString::fromStdString(group));
  // The rows are built anew as the group gets its mark: the card, which
  // stays, decides whether the refusal is still shown.
  chooseProxyGroupMember(this, controller_, group, member);
}

void ProxyGroupsCard::scheduleRebuild() {
  // Many member answers in one loop turn make one rebuild.
  shell::queueOncePerTurn(this, rebuildPending_, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

void ProxyGroupsCard::rebuild() {
  namespace pgc = proxy_groups_card_detail;
  auto* column = static_cast<QVBoxLayout*>(layout());
  pgc::clearGroupsCardLayout(column);
  testAllButton_ = nullptr;
  places_->clear();
  const std::vector<const ProxyGroupView*> listed = proxies_ && proxies_->snapshot()
                                                        ? listedProxyGroups(*proxies_->snapshot())
                                                        : std::vector<const ProxyGroupView*>{};
  setVisible(!listed.empty());
  if (listed.empty()) return;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& c = shell::themeOf(this).colors;
  setStyleSheet(QStringLiteral("#proxy-groups-card { background: %1; border: 1px solid %2; border-radius: 12px; }")
                    .arg(c.surfaceRaised.name(QColor::HexArgb), c.line.name(QColor::HexArgb)));
  // Built off screen and shown at once: widgets added to a shown parent
  // would only appear a loop turn later.
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("proxy-groups-content"));
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout();
  auto* title = pgc::groupsCardLabel(texts::proxyGroups(l, static_cast<std::int64_t>(listed.size())), content);
  title->setObjectName(QStringLiteral("proxy-groups-title"));
  pgc::styleGroupsLabel(title, c.textPrimary, 600);
  head->addWidget(title, 1);
  if (listed.size() >= 2) {
    auto* all = new QPushButton(texts::testAll(l), content);
    all->setObjectName(QStringLiteral("proxy-groups-test-all"));
    all->setFlat(true);
    connect(all, &QPushButton::clicked, this, &ProxyGroupsCard::testAll);
    head->addWidget(all);
    testAllButton_ = all;
    places_->add(QStringLiteral("Test all"), all);
  }
  inner->addLayout(head);
  for (const ProxyGroupView* group : listed) inner->addWidget(buildTile(*group, content));
  column->addWidget(content);
  content->show();
  // A group's current member is news on the first snapshot and on each change.
  for (const ProxyGroupView* group : listed) {
    const auto known = loggedCurrent_.find(group->name);
    if (known != loggedCurrent_.end() && known->second == group->current) continue;
    loggedCurrent_[group->name] = group->current;
    shell::uiTestLogLine(QStringLiteral("proxy groups card: now %1 %2")
                             .arg(QString::fromStdString(group->name), QString::fromStdString(group->current)));
  }
  // Delays are news once per value, whether the tile is open or not.
  for (const ProxyGroupView* group : listed) {
    for (const std::string& member : group->members) {
      const auto it = proxies_->delays().find(member);
      if (it == proxies_->delays().end() || !it->second) continue;
      const QString shown = common::latencyText(std::optional<std::int64_t>(*it->second));
      QString& logged = loggedDelays_[{group->name, member}];
      if (logged == shown) continue;
      logged = shown;
      shell::uiTestLogLine(QStringLiteral("proxy groups card: %1 %2 %3")
                               .arg(QString::fromStdString(group->name), QString::fromStdString(member), shown));
    }
  }
  places_->schedule();
}

QWidget* ProxyGroupsCard::buildTile(const ProxyGroupView& group, QWidget* parent) {
  namespace pgc = proxy_groups_card_detail;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& c = shell::themeOf(this).colors;
  const QString name = QString::fromStdString(group.name);
  const bool open = groupOpen(group.name);
  auto* tile = new QWidget(parent);
  tile->setObjectName(QStringLiteral("proxy-group-tile-") + name);
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);

  auto* head = new pgc::TileHead([this, g = group.name] { setGroupOpen(g, !groupOpen(g)); }, tile);
  head->setObjectName(QStringLiteral("proxy-group-head"));
  auto* line = new QHBoxLayout(head);
  line->setContentsMargins(4, 6, 4, 6);
  line->addWidget(new ProxyGroupKindIcon(proxyGroupKindGlyph(group.kind), c.textSecondary, head));
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  auto* title = pgc::groupsCardLabel(name, head);
  pgc::styleGroupsLabel(title, c.textPrimary, 500);
  auto* subtitle = pgc::groupsCardLabel(
      texts::nowAlt(l, proxyGroupKindLabel(group.kind), QString::fromStdString(group.current)), head);
  subtitle->setObjectName(QStringLiteral("proxy-group-subtitle"));
  pgc::styleGroupsLabel(subtitle, c.textTertiary, 400, 12.0);
  for (QLabel* label : {title, subtitle}) label->setMinimumWidth(1);
  names->addWidget(title);
  names->addWidget(subtitle);
  line->addLayout(names, 1);
  const bool selecting = proxies_->isSelecting(group.name);
  auto* trailing = new ProxyGroupKindIcon(selecting ? ProxyGroupGlyph::progress : ProxyGroupGlyph::expandMore,
                                          selecting ? c.accentPalette.accent : c.textTertiary, head);
  trailing->setObjectName(QStringLiteral("proxy-group-trailing"));
  line->addWidget(trailing);
  column->addWidget(head);
  places_->add(QStringLiteral("tile ") + name, head);

  auto* body = new QWidget(tile);
  body->setObjectName(QStringLiteral("proxy-group-body"));
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(12, 0, 0, 4);
  rows->setSpacing(0);
  for (const std::string& member : group.members) {
    auto* row = new ProxyMemberRow(group, member, *proxies_, c, body);
    connect(row, &ProxyMemberRow::chosen, this, [this, g = group.name, m = member] { choose(g, m); });
    rows->addWidget(row);
    places_->add(QStringLiteral("member ") + name + QLatin1Char('/') + QString::fromStdString(member), row);
  }
  auto* test = new QPushButton(texts::testGroup(l), body);
  test->setObjectName(QStringLiteral("proxy-group-test-") + name);
  test->setFlat(true);
  connect(test, &QPushButton::clicked, this, [this, g = group.name] { testProxyGroup(controller_, g); });
  rows->addWidget(test, 0, Qt::AlignRight);
  body->setVisible(open);
  column->addWidget(body);
  return tile;
}

}  // namespace vexo::app::tunnels
