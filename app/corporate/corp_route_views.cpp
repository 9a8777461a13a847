/*
 * Sorts the subnets, domains and DNS servers of a corporate connection into titled groups whose
 * entries remember where they came from, and draws such entries as rows with a source badge.
 * Without a session the groups come from the connection's own settings, otherwise from what the
 * session reports. The list widget keeps no expanded state that it could change: its toggle calls
 * back to the owner, which builds a new list. Colours set through style sheets are fixed at
 * construction, while the badge's and the notice's painted colours are read from the theme at each
 * paint.
 */
#include "app/corporate/corp_route_views.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_actions.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

namespace corp_route_views_detail {

// HexArgb keeps the alpha, so a half transparent black becomes #80000000; the plain form would
// turn a translucent theme colour opaque.
QString colorRule(const QColor& color) { return QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)); }

// Plain text is forced because QLabel otherwise detects markup by itself, and entries that arrive
// from a server must be shown as they are. Wrapping is on by default here; callers that need one
// line switch it off. The parent owns the label.
QLabel* plainText(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Adds each of `texts` as `source`, skipping those already listed.
void addEntries(std::vector<CorpRouteEntry>& to, const std::vector<std::string>& texts, CorpRouteSource source) {
  for (const std::string& text : texts) {
    const QString entry = QString::fromStdString(text);
    // The first source to list a text keeps it, and repeats within one list are dropped too. The
    // comparison is on the exact text, so two spellings of the same network stay two entries.
    const bool listed = std::any_of(to.begin(), to.end(), [&](const CorpRouteEntry& e) { return e.text == entry; });
    if (!listed) to.push_back({entry, source});
  }
}

}  // namespace corp_route_views_detail

// The two cases differ in shape. Without a session, empty groups are left out and the result may
// be empty; with one, the same four groups come back in a fixed order, empty or not, and an empty
// one is drawn as a dash by CorpRouteList.
std::vector<CorpRouteGroup> corpRouteGroups(const texts::AppLocalizations& l, const CorporateConnection& connection,
                                            const bridge::CorpConnectedInfo* session) {
  using corp_route_views_detail::addEntries;
  std::vector<CorpRouteGroup> groups;
  if (session == nullptr) {
    CorpRouteGroup subnets{QStringLiteral("subnets"), texts::subnets(l), {}};
    CorpRouteGroup domains{QStringLiteral("domains"), texts::domains(l), {}};
    for (const std::string& net : connection.userNets)
      subnets.entries.push_back({QString::fromStdString(net), CorpRouteSource::mine});
    for (const std::string& domain : connection.userDomains)
      domains.entries.push_back({QString::fromStdString(domain), CorpRouteSource::mine});
    if (!subnets.entries.empty()) groups.push_back(std::move(subnets));
    if (!domains.entries.empty()) groups.push_back(std::move(domains));
    return groups;
  }
  CorpRouteGroup subnets{QStringLiteral("subnets"), texts::subnets(l), {}};
  addEntries(subnets.entries, session->server_subnets, CorpRouteSource::server);
  addEntries(subnets.entries, session->user_subnets, CorpRouteSource::mine);
  CorpRouteGroup domains{QStringLiteral("domains"), texts::domains(l), {}};
  addEntries(domains.entries, session->server_domains, CorpRouteSource::server);
  addEntries(domains.entries, session->user_domains, CorpRouteSource::mine);
  // Appended directly, without the check in addEntries, so this entry keeps its gateway badge even
  // when the same domain is already listed above.
  if (session->gateway_domain)
    domains.entries.push_back({QString::fromStdString(*session->gateway_domain), CorpRouteSource::gateway});
  CorpRouteGroup dns{QStringLiteral("dns"), texts::companyDNS(l), {}};
  for (const std::string& server : session->dns_servers)
    dns.entries.push_back({QString::fromStdString(server), CorpRouteSource::server});
  CorpRouteGroup local{QStringLiteral("local"), texts::localNetwork(l), {}};
  for (const std::string& net : session->excluded_local)
    local.entries.push_back({QString::fromStdString(net), CorpRouteSource::excluded});
  groups.push_back(std::move(subnets));
  groups.push_back(std::move(domains));
  groups.push_back(std::move(dns));
  groups.push_back(std::move(local));
  return groups;
}

// Keeps order and length and drops the sources, which leaves plain lines fit for copying.
QStringList corpRouteTexts(const std::vector<CorpRouteEntry>& entries) {
  QStringList out;
  for (const CorpRouteEntry& entry : entries) out << entry.text;
  return out;
}

// ---- CorpRouteBadge ----

namespace corp_route_views_detail {

QString badgeText(const texts::AppLocalizations& l, CorpRouteSource source) {
  // There is no default branch, so a compiler can warn when a new source lacks its text; the
  // return below serves values outside the enumeration.
  switch (source) {
    case CorpRouteSource::server:
      return texts::server(l);
    case CorpRouteSource::mine:
      return texts::mine(l);
    case CorpRouteSource::gateway:
      return texts::serverDomain(l);
    case CorpRouteSource::excluded:
      return texts::excluded(l);
  }
  return {};
}

}  // namespace corp_route_views_detail

// The QWidget base is built before text_, so the texts can already be looked up through `this`.
// The lookup happens once, and a badge keeps its wording for life.
CorpRouteBadge::CorpRouteBadge(CorpRouteSource source, QWidget* parent)
    : QWidget(parent), source_(source), text_(corp_route_views_detail::badgeText(shell::localizedTexts(this), source)) {
  setObjectName(QStringLiteral("corp-route-badge"));
  // A fixed policy makes layouts give the badge exactly its sizeHint, so the pill is neither
  // stretched nor squeezed.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Used for measuring as well as for painting; if the two used different fonts, the text would no
// longer fit its pill.
QFont CorpRouteBadge::badgeFont() const {
  QFont f = font();
  f.setPixelSize(10);
  f.setWeight(QFont::DemiBold);
  return f;
}

QSize CorpRouteBadge::sizeHint() const {
  // Rounded up so that a fraction of a pixel can't clip the last letter: a text 23.2 wide gives 24
  // + 12 = 36, which leaves about 6 on either side.
  const double width = QFontMetricsF(badgeFont()).horizontalAdvance(text());
  return {static_cast<int>(std::ceil(width)) + 12, 18};
}

void CorpRouteBadge::paintEvent(QPaintEvent*) {
  const shell::AppColors& c = shell::themeOf(this).colors;
  // Only the user's own entries stand out in the accent colour.
  QColor ink = c.textSecondary;
  // Server and gateway entries keep these two defaults; an excluded entry changes the ink and not
  // the fill.
  QColor fill = c.overlay;
  if (source_ == CorpRouteSource::mine) {
    ink = c.accentPalette.accent;
    fill = c.accentPalette.accent;
    // Affects the fill's copy of the accent, so the text on top stays at the accent's full
    // strength.
    fill.setAlphaF(0.14);
  } else if (source_ == CorpRouteSource::excluded) {
    ink = c.textTertiary;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), 5, 5);
  p.fillPath(pill, fill);
  p.setFont(badgeFont());
  p.setPen(ink);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- CorpRouteList ----

CorpRouteList::CorpRouteList(std::vector<CorpRouteEntry> entries, bool expanded, std::function<void()> onToggle,
                             QWidget* parent)
    : QWidget(parent) {
  using namespace corp_route_views_detail;
  setObjectName(QStringLiteral("corp-route-list"));
  const shell::AppColors& colors = shell::themeOf(this).colors;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // The early return leaves rows_ empty, which minimumSizeHint and wrapRows both accept.
  if (entries.empty()) {
    auto* none = plainText(QStringLiteral("—"), QStringLiteral("corp-route-none"), this);
    none->setFont(common::monoTextStyle(12).font(font()));
    none->setStyleSheet(colorRule(colors.textFaint));
    column->addWidget(none);
    return;
  }
  const int total = static_cast<int>(entries.size());
  // Strictly greater, so a list of exactly kCorpRouteListShown entries is shown whole and gets no
  // toggle; one entry more hides a single row while collapsed.
  const bool longList = total > kCorpRouteListShown;
  shown_ = longList && !expanded ? kCorpRouteListShown : total;
  for (int i = 0; i < shown_; ++i) {
    const CorpRouteEntry& entry = entries[static_cast<std::size_t>(i)];
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("corp-route-") + entry.text);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* text = plainText(entry.text, QStringLiteral("corp-route-text"), row);
    // plainText turned wrapping on, but wrapRows takes the label's size hint as the width of the
    // whole value, which holds for a single line only.
    text->setWordWrap(false);
    text->setFont(common::monoTextStyle(12).font(font()));
    common::keepValueLeftToRight(text);
    text->setStyleSheet(colorRule(colors.textPrimary));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    line->addWidget(text, 0, Qt::AlignLeft);
    auto* badge = new CorpRouteBadge(entry.source, row);
    line->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // Takes up the spare width, so the badge stays right beside the text and doesn't drift to the
    // far edge.
    line->addStretch(1);
    column->addWidget(row);
    // Plain pointers without ownership: the row widgets are children of this list and live as long
    // as it does.
    rows_.push_back({line, text, badge});
  }
  if (longList) {
    const texts::AppLocalizations& l = shell::localizedTexts(this);
    auto* toggle = new QPushButton(expanded ? texts::showLess(l) : texts::showAll(l, total), this);
    toggle->setObjectName(QStringLiteral("corp-route-toggle"));
    toggle->setProperty("vexoKind", QStringLiteral("text"));
    toggle->setStyleSheet(colorRule(colors.accentPalette.accent));
    // The owner rebuilds this list on the toggle: run it once the press has
    // returned.
    connect(
        toggle, &QPushButton::clicked, this,
        [run = std::move(onToggle)] {
          // An empty callback is allowed and makes the button do nothing. As `this` is the
          // connection's context, a queued call is dropped if the list is destroyed before it
          // runs.
          if (run) run();
        },
        Qt::QueuedConnection);
    column->addWidget(toggle, 0, Qt::AlignLeft);
  }
}

// The layout's own minimum would be text and badge side by side, and a parent would then never
// make the list narrow enough to stack them. The minimum is the widest single piece instead: with
// a text of 200, a gap of 8 and a badge of 40 it is 200, not 248.
QSize CorpRouteList::minimumSizeHint() const {
  QSize size = QWidget::minimumSizeHint();
  if (rows_.empty()) return size;
  int widest = 0;
  for (const Row& row : rows_) widest = std::max({widest, row.text->sizeHint().width(), row.badge->sizeHint().width()});
  // The toggle is the only push button below this widget, and it must fit as well.
  for (QWidget* child : findChildren<QPushButton*>()) widest = std::max(widest, child->sizeHint().width());
  return {widest, size.height()};
}

void CorpRouteList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  wrapRows(event->size().width());
}

void CorpRouteList::wrapRows(int width) {
  bool changed = false;
  for (const Row& row : rows_) {
    // The width needed for one line, from size hints and not from current sizes, so the answer
    // doesn't depend on how the row is laid out now. With 200 + 8 + 40, a width of 248 keeps the
    // badge beside the text and 247 puts it below.
    const int beside = row.text->sizeHint().width() + row.line->spacing() + row.badge->sizeHint().width();
    const auto direction = width >= beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Rows already laid out the right way are skipped, so a resize that crosses no threshold
    // causes no new layout pass from here.
    if (row.line->direction() == direction) continue;
    row.line->setDirection(direction);
    // The layout's parent is the row widget, whose size hint has changed with the direction; the
    // loop further down starts at the list and doesn't reach it.
    row.line->parentWidget()->updateGeometry();
    changed = true;
  }
  // The layouts above keep the old heights until told: now, not a loop
  // turn per level later (the routes section measures them at once).
  if (changed)
    for (QWidget* w = this; w != nullptr && !w->isWindow(); w = w->parentWidget()) w->updateGeometry();
}

// ---- CopyListButton ----

CopyListButton::CopyListButton(std::vector<CorpRouteEntry> entries, QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("corp-route-copy"));
  setText(QStringLiteral("❐"));
  setToolTip(texts::copyAlt(shell::localizedTexts(this)));
  setAutoRaise(true);
  setFixedSize(28, 28);
  setStyleSheet(corp_route_views_detail::colorRule(shell::themeOf(this).colors.textTertiary));
  // The click handler owns a copy of the texts taken at construction, so it copies the full list
  // it was given, whatever rows a list beside it shows at the time.
  connect(this, &QToolButton::clicked, this, [this, all = corpRouteTexts(entries)] { copyRouteList(this, all); });
}

// ---- FullZaviraNotice ----

FullZaviraNotice::FullZaviraNotice(bool allTrafficChosen, QWidget* parent) : QFrame(parent) {
  using namespace corp_route_views_detail;
  setObjectName(QStringLiteral("corp-full-notice"));
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* icon = plainText(QStringLiteral("⚠"), QStringLiteral("corp-full-notice-icon"), this);
  // The sign is a single character that belongs on one line; the title next to it takes the
  // remaining width and may wrap.
  icon->setWordWrap(false);
  icon->setStyleSheet(colorRule(theme.colors.status.warning));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* title = plainText(texts::ifServerTakes(l), QStringLiteral("corp-full-notice-title"), this);
  // A copy, because the theme's style is shared and only this title is to be heavier.
  shell::TextStyle titleStyle = theme.text.bodyMedium;
  titleStyle.weight = 600;
  title->setFont(titleStyle.font());
  header->addWidget(title, 1);
  column->addLayout(header);
  // The heading is the same either way; the flag selects just the explanation, once, so a changed
  // choice needs a new notice.
  auto* body = plainText(allTrafficChosen ? texts::serverSentNoList(l) : texts::serverSentNo(l),
                         QStringLiteral("corp-full-notice-body"), this);
  body->setFont(theme.text.bodySmall.font());
  body->setStyleSheet(colorRule(theme.colors.textSecondary));
  column->addWidget(body);
}

void FullZaviraNotice::paintEvent(QPaintEvent*) {
  const shell::AppColors& c = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor border = c.status.warning;
  border.setAlphaF(0.6);
  p.setPen(QPen(border, 1));
  p.setBrush(c.status.warningSoft);
  // A pen one pixel wide is centred on the outline. Moving the outline in by half a pixel keeps
  // the whole stroke inside: for a width of 100 it runs from 0.5 to 99.5 and covers 0 to 100.
  // Unshifted, its outer half would be cut off.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace vexo::app::corporate
