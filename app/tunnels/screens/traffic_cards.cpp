/*
 * Feeds two cards from long-lived models through one path: a model's change signal calls
 * scheduleRefresh(), which queues a refresh(), and refresh() reads the model anew and refills
 * labels and rows. The shared frame owns the header, the second line and the body, and collapses
 * the body by limiting the height of a clip widget around it. Texts and theme are looked up
 * through the widget, so the constructors build empty labels and leave the filling to the first
 * refresh.
 */
#include "app/tunnels/screens/traffic_cards.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/diagnostics/cards/auto_group_events_card.hpp"
#include "app/tunnels/screens/zavira_traffic_chart.hpp"

namespace vexo::app::tunnels::screens {

namespace traffic_cards_detail {

// The pause between two animation steps. With timers on time, the 200 ms run ends at the 13th
// scheduled step, at 208 ms, the first to find the time used up.
constexpr std::chrono::milliseconds kCardFrame{16};

// Plain text is forced because QLabel otherwise guesses the format, and a text that looks like
// markup would be rendered instead of shown as written.
QLabel* cardLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Each call replaces the label's whole sheet, so a caller has to pass weight and size again
// whenever it passes a new colour.
void styleLabel(QLabel* label, const QColor& color, std::optional<int> weight = std::nullopt,
                std::optional<double> monoSize = std::nullopt) {
  // A style sheet of its own: the theme's sheet on the root would win over
  // a palette or a font set here.
  QString css = QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb));
  if (weight) css += QStringLiteral(" font-weight: %1;").arg(*weight);
  if (monoSize) {
    const common::TextStyle mono = common::monoTextStyle(*monoSize);
    if (mono.family) css += QStringLiteral(" font-family: \"%1\";").arg(*mono.family);
    css += QStringLiteral(" font-size: %1px;").arg(*monoSize);
  }
  label->setStyleSheet(css);
}

// The small header marks: a rising line (throughput) or a mast with its
// waves (activity), in the accent colour.
class CardMark final : public QWidget {
 public:
  // The drawing below uses fixed coordinates, which is why the size is pinned to 16 by 16.
  CardMark(bool chart, QWidget* parent) : QWidget(parent), chart_(chart) { setFixedSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(shell::themeOf(this).colors.accentPalette.accent, 1.6, Qt::SolidLine, Qt::RoundCap));
    if (chart_) {
      QPainterPath path(QPointF(2, 12));
      path.lineTo(6, 8);
      path.lineTo(9, 10);
      path.lineTo(14, 4);
      p.drawPath(path);
      return;
    }
    p.drawLine(QPointF(8, 7), QPointF(8, 14));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this spans
    // 30 to 150 degrees, the upper part. Both arcs are centred on (8, 7), the top of the mast.
    p.drawArc(QRectF(4, 3, 8, 8), 30 * 16, 120 * 16);
    p.drawArc(QRectF(1, 0, 14, 14), 30 * 16, 120 * 16);
  }

 private:
  bool chart_;
};

// The chart's soft vertical gradient behind it.
class ChartBackdrop final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor top = shell::themeOf(this).colors.accentPalette.accent;
    top.setAlphaF(0.10);
    // Copying the top colour keeps its hue, so the gradient changes nothing but the opacity, from
    // 0.10 down to 0.
    QColor bottom = top;
    bottom.setAlphaF(0.0);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(rect(), g);
  }
};


// Widgets are deleted at once rather than with deleteLater(), so a search by object name right
// after a refresh can't find rows of the previous one. takeAt() hands the item over to the caller,
// hence the second delete; an item without a widget is just dropped.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
}

}  // namespace traffic_cards_detail

using namespace traffic_cards_detail;

// The unit is chosen before rounding, so 1048575 bytes give "1024.0 KB" and one byte more gives
// "1.0 MB". MB is the largest unit, however big the number gets.
QString byteSizeText(std::uint64_t bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes > 1048575)
    return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(static_cast<double>(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

ActivityPick pickActivityEvents(const std::map<std::string, ConnectionRecord>& events,
                                const std::optional<std::string>& proxyFilter) {
  ActivityPick pick;
  for (const auto& [id, record] : events) {
    // The test for an empty chain must come first, since back() on an empty vector is undefined.
    if (proxyFilter && (record.chains.empty() || record.chains.back() != *proxyFilter)) continue;
    pick.shown.push_back(record);
  }
  // Events equal in both state and start keep the map's id order, so rows that tie don't swap
  // places between refreshes.
  std::stable_sort(pick.shown.begin(), pick.shown.end(), [](const ConnectionRecord& a, const ConnectionRecord& b) {
    const bool aOpen = !a.closedAt;
    const bool bOpen = !b.closedAt;
    if (aOpen != bOpen) return aOpen;
    return a.startedAt > b.startedAt;
  });
  // The size test also keeps resize() from growing the list: with three events, a bare resize(8)
  // would append five blank records.
  if (pick.shown.size() > kActivityCardMaxEvents) pick.shown.resize(kActivityCardMaxEvents);
  // Counted after the cut, so ten open events give 8 here, not 10.
  for (const ConnectionRecord& r : pick.shown) pick.open += r.closedAt ? 0 : 1;
  return pick;
}

// ---- the shared frame ----

CollapsibleTrafficCard::CollapsibleTrafficCard(const QString& name, TrafficCardMotion motion, QWidget* parent)
    : QFrame(parent), motion_(std::move(motion)) {
  // A caller may pass a null clock; replacing it here lets all later code use the clock without a
  // check.
  if (motion_.clock == nullptr) motion_.clock = common::systemClock();
  setObjectName(name);
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);
  header_ = new QHBoxLayout;
  header_->setSpacing(8);
  column->addLayout(header_);
  secondLine_ = new QWidget(this);
  secondLine_->setObjectName(name + QStringLiteral("-second-line"));
  auto* second = new QHBoxLayout(secondLine_);
  second->setContentsMargins(0, 0, 0, 0);
  secondLine_->setVisible(false);
  column->addWidget(secondLine_);
  // The animation limits this outer widget and leaves the body alone, so the body's size hint
  // keeps giving the full height to animate towards.
  clip_ = new QWidget(this);
  auto* clipColumn = new QVBoxLayout(clip_);
  clipColumn->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(clip_);
  body_->setObjectName(name + QStringLiteral("-body"));
  clipColumn->addWidget(body_);
  column->addWidget(clip_);
  // The button is not placed here: each derived constructor adds it to the header row after its
  // own widgets, so that it stands last.
  toggle_ = new ExpandToggleButton(expanded_, motion_.clock, motion_.reducedMotion, this);
  toggle_->setObjectName(name + QStringLiteral("-toggle"));
  connect(toggle_, &QToolButton::clicked, this, [this] { toggle(); });
}

CollapsibleTrafficCard::~CollapsibleTrafficCard() {
  // The pending step holds a raw `this`, so it must not outlive the card.
  if (animationTimer_) motion_.clock->cancel(*animationTimer_);
}

void CollapsibleTrafficCard::scheduleRefresh() {
  // The show may have refreshed already: the flag is then clear.
  shell::queueOncePerTurn(this, refreshQueued_, [this] {
    // A card taken out of its page (a page rebuilt, a layout switch) has no
    // texts above it until it is placed again: its next show refreshes it.
    if (!shell::sharedLocalizedTexts(this)) return;
    // Cleared after the check for texts, so that a detached card keeps the flag showEvent() looks
    // for, and before refresh(), so that a refresh queued from inside it is not wiped out.
    refreshQueued_ = false;
    refresh();
  });
}

void CollapsibleTrafficCard::showEvent(QShowEvent* event) {
  // The first look is the filled one, not the empty frame of the build.
  if (refreshQueued_) {
    refreshQueued_ = false;
    refresh();
  }
  QFrame::showEvent(event);
}

// expanded_ is the state being headed for: it flips at once, while the body may still be moving.
void CollapsibleTrafficCard::toggle() {
  expanded_ = !expanded_;
  toggle_->setExpanded(expanded_);
  startAnimation();
}

// Visibility is asked relative to the card, so the answer doesn't depend on the card itself being
// on screen. At rest the clip has no real limit and the size hint wins; during a run the clip's
// limit does.
int CollapsibleTrafficCard::bodyHeight() const {
  if (!clip_->isVisibleTo(this)) return 0;
  return std::min(clip_->maximumHeight(), body_->sizeHint().height());
}

void CollapsibleTrafficCard::startAnimation() {
  if (animationTimer_) motion_.clock->cancel(*animationTimer_);
  animationTimer_.reset();
  // A new number makes any step of an earlier run stop at its first check, even if its timer could
  // not be cancelled in time.
  const std::uint64_t run = ++animationRun_;
  if (motion_.reducedMotion) {
    animationStart_.reset();
    clip_->setMaximumHeight(QWIDGETSIZE_MAX);
    clip_->setVisible(expanded_);
    return;
  }
  animationStart_ = motion_.clock->now();
  // Needed before the first step in both directions: an opening body was hidden until now, and a
  // closing one has to stay visible until its run ends.
  clip_->setVisible(true);
  stepAnimation(run);
}

void CollapsibleTrafficCard::stepAnimation(std::uint64_t run) {
  if (run != animationRun_ || !animationStart_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(motion_.clock->now() - *animationStart_);
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(kTrafficCardBodyAnimation.count());
  // The limit is lifted even after closing, where hiding the clip does the work. Left in place, it
  // would cut off content that grows later.
  if (t >= 1.0) {
    animationStart_.reset();
    animationTimer_.reset();
    clip_->setMaximumHeight(QWIDGETSIZE_MAX);
    clip_->setVisible(expanded_);
    return;
  }
  // Closing runs the same curve downwards. If the easing gives 0.875 at half time, a closing body
  // with a hint of 80 px is limited to 0.125 * 80 = 10 px.
  const double shown = expanded_ ? diagnostics::cards::easeOutCubic(t) : 1.0 - diagnostics::cards::easeOutCubic(t);
  // The hint is read at every step, so a refresh that changes the rows during a run moves the
  // target with it.
  clip_->setMaximumHeight(static_cast<int>(std::lround(shown * body_->sizeHint().height())));
  // A weak pointer, because a captured shared one would keep the token alive and the check in the
  // callback could never fail.
  std::weak_ptr<bool> alive = alive_;
  animationTimer_ = motion_.clock->schedule(kCardFrame, [this, alive, run] {
    if (alive.expired()) return;
    stepAnimation(run);
  });
}

// ---- throughput ----

ThroughputCard::ThroughputCard(std::shared_ptr<TrafficHistoryModel> history, TrafficCardMotion motion, QWidget* parent)
    : CollapsibleTrafficCard(QStringLiteral("throughput-card"), std::move(motion), parent),
      history_(std::move(history)) {
  headerRow()->addWidget(new CardMark(true, this));
  title_ = cardLabel({}, this);
  headerRow()->addWidget(title_);
  caption_ = cardLabel({}, this);
  headerRow()->addWidget(caption_);
  // The stretch pushes the rates and the toggle to the right edge; placeRates() later finds its
  // place by the toggle, not by a fixed index.
  headerRow()->addStretch(1);
  rates_ = new QWidget(this);
  rates_->setObjectName(QStringLiteral("throughput-rates"));
  auto* rates = new QHBoxLayout(rates_);
  rates->setContentsMargins(0, 0, 0, 0);
  rx_ = new ChartLegendItem(rates_);
  rx_->setObjectName(QStringLiteral("throughput-rx"));
  tx_ = new ChartLegendItem(rates_);
  tx_->setObjectName(QStringLiteral("throughput-tx"));
  rates->setSpacing(12);
  rates->addWidget(rx_);
  rates->addWidget(tx_);
  rates->addStretch(1);
  headerRow()->addWidget(rates_);
  headerRow()->addWidget(toggleButton());

  auto* bodyColumn = new QVBoxLayout(body());
  bodyColumn->setContentsMargins(0, 4, 0, 0);
  // The chart is a child of the backdrop, and Qt paints a parent before its children, so the
  // gradient ends up behind the lines.
  auto* backdrop = new ChartBackdrop(body());
  auto* backdropColumn = new QVBoxLayout(backdrop);
  backdropColumn->setContentsMargins(0, 0, 0, 0);
  auto* chart = new ZaviraTrafficChart(history_, backdrop);
  chart->setFixedHeight(kChartHeight);
  backdropColumn->addWidget(chart);
  bodyColumn->addWidget(backdrop);

  // With the card as context, Qt drops the connection when the card goes, although the model may
  // live on.
  if (history_) connect(history_.get(), &TrafficHistoryModel::changed, this, [this] { scheduleRefresh(); });
  // Nothing to show takes no room, until the first refresh knows.
  setFixedHeight(0);
  scheduleRefresh();
}

QString ThroughputCard::receiveRateText() const { return rx_->text(); }
QString ThroughputCard::sendRateText() const { return tx_->text(); }

std::uint64_t ThroughputCard::chartPeak() const { return history_ ? trafficChartPeak(history_->samples()) : 1; }

void ThroughputCard::refresh() {
  const bool empty = history_ == nullptr || history_->samples().empty();
  // Nothing to show takes no room.
  if (empty) {
    // This sets minimum and maximum together, so the way back below has to lift both. The model's
    // signal still reaches the hidden card, and the first sample brings it back.
    setFixedHeight(0);
    setVisible(false);
    return;
  }
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  setVisible(true);
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& c = shell::themeOf(this).colors;
  title_->setText(texts::throughput(l));
  styleLabel(title_, c.textPrimary, 600);
  caption_->setText(texts::lastS(l));
  styleLabel(caption_, c.textTertiary);
  const shell::TrafficChartColors chartColors = zaviraTrafficChartColors(c);
  rx_->setColor(chartColors.downloadLine);
  tx_->setColor(chartColors.uploadLine);
  // The early return above guarantees at least one sample; back() on an empty container would be
  // undefined.
  const TrafficSample& latest = history_->samples().back();
  const QString rx = texts::rxRate(l, byteSizeText(latest.received));
  const QString tx = texts::txRate(l, byteSizeText(latest.sent));
  // The UI log follows what the card shows (automation reads it), one line
  // per change rather than per tick.
  if (rx != rx_->text() || tx != tx_->text())
    shell::uiLog(QStringLiteral("throughput card: ") + rx + QStringLiteral(" ") + tx);
  // The labels double as the memory of what was last logged, so they are set after the comparison
  // above; set earlier, they would never differ.
  rx_->setText(rx);
  tx_->setText(tx);
}

void ThroughputCard::resizeEvent(QResizeEvent* event) {
  CollapsibleTrafficCard::resizeEvent(event);
  const bool compact = trafficCardCompact(event->size().width());
  // Acts only when the width crosses the limit. compact_ starts false, which matches the wide
  // placement made by the constructor.
  if (compact == compact_) return;
  compact_ = compact;
  placeRates();
}

// Moves the one rates widget between the two lines, so there is no second copy to keep in step.
void ThroughputCard::placeRates() {
  // Wide: the rates stand before the toggle; compact: on their own line.
  headerRow()->removeWidget(rates_);
  secondLine()->layout()->removeWidget(rates_);
  if (compact_) {
    rates_->setParent(secondLine());
    secondLine()->layout()->addWidget(rates_);
  } else {
    rates_->setParent(this);
    headerRow()->insertWidget(headerRow()->indexOf(toggleButton()), rates_);
  }
  // setParent() hides a widget, so without this the rates would vanish after each move.
  rates_->show();
  secondLine()->setVisible(compact_);
}

// ---- activity ----

ActivityCard::ActivityCard(std::shared_ptr<ConnectionsModel> events, std::optional<std::string> proxyFilter,
                           TrafficCardMotion motion, QWidget* parent)
    : CollapsibleTrafficCard(QStringLiteral("activity-card"), std::move(motion), parent),
      events_(std::move(events)),
      filter_(std::move(proxyFilter)) {
  headerRow()->addWidget(new CardMark(false, this));
  title_ = cardLabel({}, this);
  headerRow()->addWidget(title_);
  count_ = cardLabel({}, this);
  count_->setObjectName(QStringLiteral("activity-count"));
  headerRow()->addWidget(count_);
  headerRow()->addStretch(1);
  open_ = cardLabel({}, this);
  open_->setObjectName(QStringLiteral("activity-open"));
  headerRow()->addWidget(open_);
  headerRow()->addWidget(toggleButton());
  // refresh() casts the body's layout back to QVBoxLayout, so the type chosen here must stay the
  // same.
  auto* rows = new QVBoxLayout(body());
  rows->setContentsMargins(0, 4, 0, 0);
  rows->setSpacing(0);
  if (events_) connect(events_.get(), &ConnectionsModel::changed, this, [this] { scheduleRefresh(); });
  scheduleRefresh();
}

void ActivityCard::refresh() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& c = shell::themeOf(this).colors;
  const ActivityPick pick = events_ ? pickActivityEvents(events_->connections(), filter_) : ActivityPick{};
  title_->setText(texts::activity(l));
  styleLabel(title_, c.textPrimary, 600);
  // The number is the card's limit, not the count of rows shown now.
  count_->setText(texts::lastEvents(l, static_cast<int>(kActivityCardMaxEvents)));
  styleLabel(count_, c.textTertiary);
  styleLabel(open_, c.textSecondary, std::nullopt, 11.0);
  open_->setText(pick.shown.empty() ? QString() : texts::activeAlt(l, pick.open));
  open_->setVisible(!pick.shown.empty());
  auto* rows = qobject_cast<QVBoxLayout*>(body()->layout());
  // Rows are rebuilt from nothing each time, so a pointer to a row must not be kept across
  // refreshes.
  clearLayout(rows);
  if (pick.shown.empty()) {
    // With the memory emptied, a connection that returns after a quiet spell is logged again.
    loggedRows_.clear();
    auto* note = cardLabel(texts::noTrafficYet(l), body());
    note->setObjectName(QStringLiteral("activity-empty"));
    note->setWordWrap(true);
    styleLabel(note, c.textTertiary);
    rows->addWidget(note);
    return;
  }
  const bool compact = trafficCardCompact(width());
  // One reading for all rows, so their ages are measured from the same moment.
  const common::Clock::TimePoint now = clock()->now();
  const std::map<std::string, std::string> noSources;
  const std::map<std::string, std::string>& sources = events_ ? events_->sourceNames() : noSources;
  const bool logRows = shell::uiTestLog();
  // Collects the lines of this pass alone; it then replaces loggedRows_, which drops the ids no
  // longer shown.
  std::map<std::string, QString> logged;
  for (const ConnectionRecord& record : pick.shown) {
    auto* row = new ConnectionRow(record, sources, context_, now, compact, c, body());
    row->setFrameShape(QFrame::NoFrame);
    row->setStyleSheet(
        QStringLiteral("#activity-row { border-bottom: 1px solid %1; }").arg(c.line.name(QColor::HexArgb)));
    rows->addWidget(row);
    if (!logRows) continue;
    const ConnectionRow::Texts& t = row->texts();
    QString line = QStringLiteral("activity card: %1 %2 %3").arg(t.badge, t.host, t.detail);
    const auto before = loggedRows_.find(record.id);
    // Logs a row that is new or whose line differs. Traffic that changes neither badge, host nor
    // detail adds nothing to the log.
    if (before == loggedRows_.end() || before->second != line) shell::uiLog(line);
    logged.emplace(record.id, std::move(line));
  }
  // A row that left the card is news again when it comes back.
  loggedRows_ = std::move(logged);
}

// The rows change with the queued refresh, not on return, so a reader has to let the event loop
// run first.
void ActivityCard::setRowContext(RouteTargetContext context) {
  context_ = std::move(context);
  scheduleRefresh();
}

// Read back from the labels on screen, so a change whose refresh is still queued doesn't show up
// here yet.
QStringList ActivityCard::rowDetails() const {
  QStringList out;
  for (const QLabel* label : body()->findChildren<QLabel*>(QStringLiteral("activity-row-detail"))) out << label->text();
  return out;
}

QStringList ActivityCard::rowTexts() const {
  QStringList out;
  for (const QLabel* label : body()->findChildren<QLabel*>(QStringLiteral("activity-row-text"))) out << label->text();
  return out;
}

QString ActivityCard::countText() const { return count_->text(); }
QString ActivityCard::openCountText() const { return open_->text(); }
bool ActivityCard::emptyNoteShown() const {
  return body()->findChild<QLabel*>(QStringLiteral("activity-empty")) != nullptr;
}

}  // namespace vexo::app::tunnels::screens
