/*
 * Turns a connection record into the texts and widgets of a row in the activity list, and draws
 * the chart legend and the expand toggle. Free functions make the texts: the rule and the outbound
 * chain form the detail line, with a corporate target taking its place. ConnectionRow calls them
 * once in its constructor and lays the results out, so a row shows the record as it was then. The
 * small widgets paint themselves, with colours from the theme or from the look they were given,
 * and the toggle animates in timed steps on a clock passed in.
 */
#include "app/tunnels/screens/connection_rows.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "app/common/figure_texts.hpp"
#include "app/common/punycode_labels.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/paint_blur.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/diagnostics/cards/auto_group_events_card.hpp"

namespace vexo::app::tunnels::screens {

namespace connection_rows_detail {

std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

QLabel* rowLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // hosts and names come from outside
  return label;
}

void styleRowLabel(QLabel* label, const QColor& color, double monoSize, std::optional<int> weight = std::nullopt) {
  // HexArgb keeps the colour's alpha, which the plain name would drop.
  QString css = QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb));
  if (weight) css += QStringLiteral(" font-weight: %1;").arg(*weight);
  const common::TextStyle mono = common::monoTextStyle(monoSize);
  if (mono.family) css += QStringLiteral(" font-family: \"%1\";").arg(*mono.family);
  css += QStringLiteral(" font-size: %1px;").arg(monoSize);
  // Qt polishes again on every call, even for the same sheet.
  if (label->styleSheet() != css) label->setStyleSheet(css);
}

// The proxy case leaves the switch for the last return, so the function still returns a value for
// a number outside the enum.
common::RuleActionUi routeAction(RouteKind route) {
  switch (route) {
    case RouteKind::block:
      return common::RuleActionUi::block;
    case RouteKind::direct:
      return common::RuleActionUi::direct;
    case RouteKind::proxy:
      break;
  }
  return common::RuleActionUi::proxy;
}

}  // namespace connection_rows_detail

std::string decodePunycodeLabels(const std::string& host) {
  return common::decodePunycodeLabels(QString::fromStdString(host)).toStdString();
}

// Compares the rule type without regard to case or outer blanks, but shows it in its own spelling
// where it is shown. Type "DomainSuffix" with "example.com" gives "example.com", "Domain" gives
// "full:example.com", and "GeoIP" with "DE" gives "geoip:de".
RuleDescription describeRule(const std::string& ruleType, const std::string& payload,
                             const std::map<std::string, std::string>& sourceNames) {
  namespace crd = connection_rows_detail;
  const std::string t = crd::trimmedText(ruleType);
  const std::string k = crd::lowerAscii(t);
  const std::string p = crd::trimmedText(payload);
  // A rule without a type counts as the catch-all too. This goes before the payload check, as a
  // catch-all needs no payload and would otherwise be shown by its type.
  if (k.empty() || k == "match") return {RuleKind::everythingElse, {}};
  if (p.empty()) return {RuleKind::entry, t};
  if (k == "ruleset") {
    // sourceNames is keyed by the rule set's name in the payload; a set not found there is shown
    // by that name.
    const auto it = sourceNames.find(p);
    if (it != sourceNames.end()) return {RuleKind::list, it->second};
    return {RuleKind::entry, p};
  }
  if (k == "geosite") return {RuleKind::entry, "geosite:" + p};
  if (k == "geoip") return {RuleKind::entry, "geoip:" + crd::lowerAscii(p)};
  if (k == "ipcidr" || k == "ipcidr6") return {RuleKind::entry, p};
  // A suffix rule carries no prefix, while an exact domain gets "full:"; that is how the two are
  // told apart in the row.
  if (k == "domainsuffix") return {RuleKind::entry, decodePunycodeLabels(p)};
  if (k == "domain") return {RuleKind::entry, "full:" + decodePunycodeLabels(p)};
  if (k == "domainkeyword") return {RuleKind::entry, "keyword:" + p};
  if (k == "domainregex") return {RuleKind::entry, "regexp:" + p};
  if (k == "process") return {RuleKind::entry, "process:" + p};
  if (k == "port" || k == "dstport") return {RuleKind::entry, "port:" + p};
  // Types not listed above keep their own words: "Network" with "udp" gives "Network udp".
  return {RuleKind::entry, t + " " + p};
}

QString ruleDescriptionText(const texts::AppLocalizations& l, const RuleDescription& rule) {
  switch (rule.kind) {
    case RuleKind::everythingElse:
      return texts::everythingElseAlt(l);
    case RuleKind::list:
      return texts::listFrom(l, QString::fromStdString(rule.text));
    case RuleKind::entry:
      break;
  }
  return QString::fromStdString(rule.text);
}

// Names where the traffic went. An empty chain gives a dash and a single name stands as it is; a
// pair made of an entry's group and "PROXY" is shortened when the active entry explains it, and
// the rest is joined with arrows.
QString routeTargetText(const texts::AppLocalizations& l, const std::vector<std::string>& chain,
                        const RouteTargetContext& context) {
  if (chain.empty()) return QStringLiteral("—");
  if (chain.size() == 1) return QString::fromStdString(chain.front());
  std::optional<std::string> g;
  // Needs at least one character after the prefix: "PROXY-home" under "PROXY" gives g = "home",
  // while a bare "PROXY-" has just 6 characters and stays a plain chain.
  if (chain.size() == 2 && chain.back() == "PROXY" && chain.front().size() > 6 && chain.front().starts_with("PROXY-"))
    g = chain.front().substr(6);
  if (g && context.active) {
    const ActiveEntryFacts& active = *context.active;
    const QString separator = QStringLiteral(" › ");
    if (active.automatic) {
      // A saved entry's title, found by the id after the prefix, comes first. Failing that,
      // memberName is asked with the full group name, prefix included, and an empty answer leaves
      // just the automatic label.
      std::optional<QString> title = context.savedTitle ? context.savedTitle(*g) : std::nullopt;
      if (title) return texts::auto_(l) + separator + *title;
      if (context.memberName) {
        const std::string member = context.memberName(active.id, chain.front());
        if (member.empty()) return texts::auto_(l);
        return texts::auto_(l) + separator + QString::fromStdString(member);
      }
    } else if (active.fromSubscription && active.id == *g) {
      // The group is the active subscription's own, so its id would tell the reader nothing more.
      return QStringLiteral("PROXY");
    }
  }
  // Also reached with a recognised group when no entry is active, or when the active one does not
  // account for it.
  QStringList names;
  for (const std::string& name : chain) names << QString::fromStdString(name);
  return names.join(QStringLiteral(" → "));
}

// Returns a value exactly when the row counts as corporate. The constructor takes the badge from
// that too, so a corporate target without a known name must still return the general label, not
// none.
std::optional<QString> corporateTargetName(const texts::AppLocalizations& l, const ConnectionRecord& record,
                                           const RouteTargetContext& context) {
  if (record.route == RouteKind::block || record.chains.empty()) return std::nullopt;
  const std::string& last = record.chains.back();
  if (!last.starts_with("corp-")) return std::nullopt;
  if (context.corporateName) {
    // Drops the five characters of "corp-": "corp-office" is looked up as "office".
    std::optional<QString> name = context.corporateName(last.substr(5));
    if (name) return name;
  }
  return texts::corporateNetwork(l);
}

QString connectionDetailText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                             const std::map<std::string, std::string>& sourceNames, const RouteTargetContext& context) {
  // A corporate target replaces the whole line, rule included.
  if (std::optional<QString> corporate = corporateTargetName(l, record, context)) return *corporate;
  return routeTargetText(l, record.chains, context) + QStringLiteral(" · ") +
         ruleDescriptionText(l, describeRule(record.rule, record.rulePayload, sourceNames));
}

// Gives "example.com:443", or the host alone without a port. An empty host counts as none, and the
// start of the id stands in for it.
QString connectionHostText(const ConnectionRecord& record) {
  if (record.host && !record.host->empty()) {
    QString text = QString::fromStdString(*record.host);
    if (record.port) text += QLatin1Char(':') + QString::number(*record.port);
    return text;
  }
  // The id is the engine's; cut by characters, not bytes.
  const QString id = QString::fromStdString(record.id);
  return id.left(8) + QStringLiteral("…");
}

QString connectionTrafficText(const ConnectionRecord& record, bool compact) {
  using common::trafficSizeText;
  QString text = QStringLiteral("↑") + trafficSizeText(record.upload) + QStringLiteral(" ↓") +
                 trafficSizeText(record.download);
  // The check below compares before it adds, because an unsigned sum would wrap round to a small
  // number. With upload at the top value and download 1, upload is above top minus 1, so the top
  // is shown.
  if (!compact) {
    // The engine's counters are 64-bit: a sum past the top shows the top.
    const std::uint64_t sum = record.upload > std::numeric_limits<std::uint64_t>::max() - record.download
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : record.upload + record.download;
    text += QStringLiteral(" · ") + trafficSizeText(sum);
  }
  return text;
}

QString connectionAgeText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                          common::Clock::TimePoint now) {
  using namespace std::chrono;
  // A closed connection's age is how long it lived and no longer grows with now.
  const common::Clock::TimePoint end = record.closedAt.value_or(now);
  // A clock that went back shows no negative age.
  const auto seconds = std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(end - record.startedAt).count());
  // Under a minute an open connection shows its seconds, such as "42s", and a closed one the word
  // for closed.
  if (seconds < 60) return record.closedAt ? texts::closed(l) : QString::number(seconds) + QLatin1Char('s');
  if (seconds < 3600) return QString::number(seconds / 60) + QLatin1Char('m');
  // Days are tested before the hours are returned: 7200 s gives "2h", but 90000 s is past a day
  // and gives "1d" instead of "25h".
  if (seconds >= 24 * 3600) return QString::number(seconds / 86400) + QLatin1Char('d');
  return QString::number(seconds / 3600) + QLatin1Char('h');
}

// These words are fixed and do not come from the catalogue. RouteKindBadge::sizeHint measures the
// same four, so a new word has to be added there as well.
QString routeBadgeText(RouteKind route, bool corporate) {
  if (corporate) return QStringLiteral("CORP");
  switch (route) {
    case RouteKind::block:
      return QStringLiteral("BLOCK");
    case RouteKind::direct:
      return QStringLiteral("DIRECT");
    case RouteKind::proxy:
      break;
  }
  return QStringLiteral("PROXY");
}

ConnectionRow::ConnectionRow(const ConnectionRecord& record, const std::map<std::string, std::string>& sourceNames,
                             const RouteTargetContext& context, common::Clock::TimePoint now, bool compact,
                             const shell::AppColors& colors, QWidget* parent)
    : QFrame(parent) {
  namespace crd = connection_rows_detail;
  // The catalogue is found through the widget tree, so the parent should already stand under the
  // app; localizedTexts throws NoLocalizedTexts when it finds none.
  const texts::AppLocalizations& l = shell::localizedTexts(parent != nullptr ? parent : this);
  const std::optional<QString> corporate = corporateTargetName(l, record, context);
  texts_.badge = routeBadgeText(record.route, corporate.has_value());
  texts_.host = connectionHostText(record);
  texts_.detail = connectionDetailText(l, record, sourceNames, context);
  texts_.traffic = connectionTrafficText(record, compact);
  texts_.age = connectionAgeText(l, record, now);
  if (record.host && !record.host->empty()) {
    // host_ stays empty for a row named by its id. mouseReleaseEvent goes by that, so the hand
    // cursor and the copying always go together.
    host_ = *record.host;
    setCursor(Qt::PointingHandCursor);
  }
  setObjectName(QStringLiteral("activity-row"));
  // A closed connection keeps its row but is dimmed: the host and traffic texts go to the tertiary
  // colour and the badge loses its glow.
  const bool closed = record.closedAt.has_value();
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 6, 0, 6);

  auto* badge = new RouteKindBadge(texts_.badge, routeBadgeLook(colors, record.route, corporate.has_value(), closed),
                                   this);
  badge->setObjectName(QStringLiteral("activity-row-badge"));
  line->addWidget(badge, 0, Qt::AlignVCenter);

  auto* middle = new QVBoxLayout();
  middle->setSpacing(1);
  // The host and the detail line ignore their text's width, so a long address is cut with an
  // ellipsis and does not push the traffic column out.
  auto* host = new EllipsisLabel(texts_.host, this);
  host->setObjectName(QStringLiteral("activity-row-text"));
  crd::styleRowLabel(host, closed ? colors.textTertiary : colors.textPrimary, 12, 500);
  auto* detail = new EllipsisLabel(texts_.detail, this);
  detail->setObjectName(QStringLiteral("activity-row-detail"));
  crd::styleRowLabel(detail, colors.textTertiary, 10.5);
  // Qt reads a tooltip as rich text; the line carries outbound and rule names.
  detail->setToolTip(texts_.detail.toHtmlEscaped());
  middle->addWidget(host);
  middle->addWidget(detail);
  line->addLayout(middle, 3);

  auto* right = new QVBoxLayout();
  right->setSpacing(1);
  auto* traffic = crd::rowLabel(texts_.traffic, this);
  traffic->setObjectName(QStringLiteral("activity-row-traffic"));
  traffic->setAlignment(Qt::AlignRight);
  crd::styleRowLabel(traffic, closed ? colors.textTertiary : colors.textSecondary, 11.5, 500);
  auto* age = crd::rowLabel(texts_.age, this);
  age->setObjectName(QStringLiteral("activity-row-age"));
  age->setAlignment(Qt::AlignRight);
  crd::styleRowLabel(age, colors.textTertiary, 10.5);
  right->addWidget(traffic);
  right->addWidget(age);
  line->addLayout(right, 2);  // at most 40 % of the row
}

// Copies the bare host, without the port that the row shows after it.
void ConnectionRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (host_.empty() || event->button() != Qt::LeftButton) return;
  shell::copyWithNotice(QPointer<QWidget>(this), QString::fromStdString(host_));
}

// ---- the badge ----

RouteBadgeLook routeBadgeLook(const shell::AppColors& colors, RouteKind route, bool corporate, bool closed) {
  // A corporate target goes by the accent colours whatever its route is, so this is decided before
  // the route's own pair is asked for.
  const shell::RouteActionColors pair =
      corporate ? shell::RouteActionColors{colors.accentPalette.accent, colors.accentPalette.accentSoft}
                : shell::routeActionColors(colors, connection_rows_detail::routeAction(route));
  RouteBadgeLook look{pair.main, pair.tint};
  // Only what goes through a tunnel glows: the proxy and corporate targets.
  if (!corporate && route != RouteKind::proxy) look.glow.reset();
  // Comes last, as it has to dim the proxy and corporate looks that the line above left glowing.
  if (closed) {
    look.ink.setAlphaF(0.45);
    look.glow.reset();
  }
  return look;
}

EllipsisLabel::EllipsisLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Ignored makes the layout pass over the text's width and give the label whatever room is left.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Addresses and rule names from outside, cut on purpose: the screenshot
  // sweep's fit check leaves this label alone.
  setProperty("elidesOnPurpose", true);
}

// text() keeps the full string; only the drawn copy is cut, anew for the current width. The lower
// bound of 0 covers a label narrower than its margins.
QString EllipsisLabel::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, contentsRect().width()));
}

QSize EllipsisLabel::minimumSizeHint() const {
  // QLabel's own minimum would be the width of the whole text. The legend's label, which has the
  // Preferred policy, can shrink down to one ellipsis because of this.
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")), sizeHint().height()};
}

void EllipsisLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  // Draws the cut text itself, since QLabel's painting would clip the full text without an
  // ellipsis.
  p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shownText());
}

// Shared by badgeFont and the measuring in sizeHint, so the reserved width fits the drawn letters.
// The spacing is a twentieth of the size: 10.5 × 0.05 = 0.525.
common::TextStyle RouteKindBadge::textStyle() {
  common::TextStyle style = common::monoTextStyle(10.5, 600);
  style.letterSpacing = 0.525;
  return style;
}

RouteKindBadge::RouteKindBadge(QString text, RouteBadgeLook look, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), look_(std::move(look)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont RouteKindBadge::badgeFont() const { return textStyle().font(font()); }

// As wide as the widest of the four words, whichever one it shows, so that the texts beside the
// badges start at the same place in each row. Rounding up keeps a fraction of a pixel from cutting
// the last letter.
QSize RouteKindBadge::sizeHint() const {
  double widest = 0;
  for (const char* label : {"PROXY", "DIRECT", "BLOCK", "CORP"})
    widest = std::max(widest, common::measureTextWidth(this, QString::fromLatin1(label), textStyle()));
  return {static_cast<int>(std::ceil(widest)), QFontMetrics(badgeFont()).height()};
}

void RouteKindBadge::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The size hint depends on the font, and the layout keeps the old one until it is told.
  if (event->type() == QEvent::FontChange) updateGeometry();
}

void RouteKindBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont font = badgeFont();
  const auto draw = [&](QPainter& q, const QColor& color) {
    q.setFont(font);
    q.setPen(color);
    q.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
  };
  // The glow goes first, so that the sharp text lies on top of its own blurred copy.
  if (look_.glow) shell::paintBlurred(p, rect(), 3.0, [&](QPainter& q) { draw(q, *look_.glow); });
  draw(p, look_.ink);
}

// ---- the legend ----

namespace connection_rows_detail {

// The legend's bar: the series' colour over its own soft glow.
class LegendBar final : public QWidget {
 public:
  // Leaves room for the glow around the 10 by 3 bar: 2 + 10 + 2 = 14 across and 2.5 + 3 + 2.5 = 8
  // down.
  explicit LegendBar(ChartLegendItem* item) : QWidget(item), item_(item) { setFixedSize(14, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(2, 2.5, 10, 3);
    // The colour is read from the item at each paint, so setColor has nothing to hand over and
    // just asks for a repaint.
    QColor glow = item_->color();
    glow.setAlphaF(0.6);
    shell::paintBlurred(p, bar, 1.5, [&](QPainter& q) {
      q.setRenderHint(QPainter::Antialiasing);
      q.setPen(Qt::NoPen);
      q.setBrush(glow);
      q.drawRoundedRect(bar, 1.5, 1.5);
    });
    p.setPen(Qt::NoPen);
    p.setBrush(item_->color());
    p.drawRoundedRect(bar, 1.5, 1.5);
  }

 private:
  // Also the parent, which owns this bar.
  ChartLegendItem* item_;
};

}  // namespace connection_rows_detail

ChartLegendItem::ChartLegendItem(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);
  bar_ = new connection_rows_detail::LegendBar(this);
  label_ = new EllipsisLabel({}, this);
  label_->setObjectName(QStringLiteral("chart-legend-label"));
  // EllipsisLabel's own Ignored policy would leave the text out of the item's width; Preferred
  // asks for the full text and still allows cutting it.
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(bar_, 0, Qt::AlignVCenter);
  row->addWidget(label_, 1);
  styleLabel();
}

void ChartLegendItem::setColor(const QColor& color) {
  // Set on every refresh of the card, whose theme may have changed since.
  styleLabel();
  // Comes after styleLabel, so a theme change reaches the label even when the series keeps its
  // colour.
  if (color == color_) return;
  color_ = color;
  bar_->update();
}

void ChartLegendItem::setText(const QString& text) { label_->setText(text); }
QString ChartLegendItem::text() const { return label_->text(); }

void ChartLegendItem::styleLabel() {
  // Cheap to call often, as styleRowLabel sets the sheet only when it differs.
  connection_rows_detail::styleRowLabel(label_, shell::themeOf(this).colors.textTertiary, 11.5);
}

// ---- the expand toggle ----

ExpandToggleButton::ExpandToggleButton(bool expanded, std::shared_ptr<common::Clock> clock, bool reducedMotion,
                                       QWidget* parent)
    : QToolButton(parent),
      expanded_(expanded),
      turn_(expanded ? 180.0 : 0.0),
      clock_(clock ? std::move(clock) : common::systemClock()),
      reducedMotion_(reducedMotion) {
  // The chevron starts at rest, at 0 degrees when collapsed and 180 when expanded; only
  // setExpanded makes it turn.
  setAutoRaise(true);
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  updateTip();
}

ExpandToggleButton::~ExpandToggleButton() {
  // The scheduled step points to this button, so it must not stay on the clock, which may be
  // shared and live longer.
  if (timer_) clock_->cancel(*timer_);
}

void ExpandToggleButton::setExpanded(bool expanded) {
  // Setting the state it already has neither restarts a running turn nor repaints.
  if (expanded == expanded_) return;
  expanded_ = expanded;
  updateTip();
  if (timer_) clock_->cancel(*timer_);
  timer_.reset();
  // Each turn has its own number, and step drops a call that carries an older one. This backs up
  // the cancel above, so two turns can never move the chevron at once.
  const std::uint64_t run = ++run_;
  if (reducedMotion_) {
    start_.reset();
    turn_ = expanded_ ? 180.0 : 0.0;
    update();
    return;
  }
  // From wherever the chevron stands, so a second click mid-turn turns back.
  from_ = turn_;
  start_ = clock_->now();
  // Runs the first step at once, with little or no time elapsed; it then schedules the next one
  // itself.
  step(run);
}

void ExpandToggleButton::step(std::uint64_t run) {
  if (run != run_ || !start_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - *start_);
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(kTurn.count());
  const double target = expanded_ ? 180.0 : 0.0;
  // Lands on the target exactly, however late the last tick came, and ends the turn by scheduling
  // nothing more.
  if (t >= 1.0) {
    start_.reset();
    timer_.reset();
    turn_ = target;
    update();
    return;
  }
  // Goes from where the turn began towards the target: turned back at 120 degrees, an eased share
  // of 0.5 gives 120 + (0 - 120) × 0.5 = 60.
  turn_ = from_ + (target - from_) * diagnostics::cards::easeOutCubic(t);
  update();
  std::weak_ptr<bool> alive = alive_;
  // One step is scheduled at a time, about 60 a second. The callback looks at alive before it
  // touches the button, which may be gone by then.
  timer_ = clock_->schedule(std::chrono::milliseconds(16), [this, alive, run] {
    if (alive.expired()) return;
    // This timer has fired, so its handle is dropped before step may store the next one.
    timer_.reset();
    step(run);
  });
}

void ExpandToggleButton::showEvent(QShowEvent* event) {
  QToolButton::showEvent(event);
  updateTip();  // the catalogue is the tree's, known once placed
}

void ExpandToggleButton::updateTip() {
  try {
    const texts::AppLocalizations& l = shell::localizedTexts(this);
    // The tip names what a click will do, not the present state, so setExpanded has to renew it.
    setToolTip(expanded_ ? texts::collapse(l) : texts::expand(l));
  } catch (const shell::NoLocalizedTexts&) {
    // Not under the app yet: the tip comes once it is shown.
  }
}

void ExpandToggleButton::paintEvent(QPaintEvent* event) {
  QToolButton::paintEvent(event);  // the hover and press looks
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // With the origin in the middle of the button, the rotation turns the chevron on the spot.
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(turn_);
  // An 18 px chevron pointing down.
  QPainterPath chevron(QPointF(-4.5, -2.25));
  // The points lie evenly around the origin, 4.5 to each side and 2.25 above and below, so the
  // chevron at 180 degrees fills the same box, pointing up.
  chevron.lineTo(0, 2.25);
  chevron.lineTo(4.5, -2.25);
  p.setPen(QPen(shell::themeOf(this).colors.textTertiary, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(chevron);
}

}  // namespace vexo::app::tunnels::screens
