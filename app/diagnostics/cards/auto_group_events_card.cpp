/*
 * Shows what an automatic server group did today, newest first, in a card that folds and unfolds.
 * The free functions turn the model's day log into sorted, worded rows, and the card rebuilds its
 * whole body from them in refresh. That runs when the model changes, when the card gets a new
 * parent or style, when the list is expanded or cut, and at local midnight. The fold animation
 * runs apart from this on its own timer and limits the height of the clip around the body. Both
 * timers use the injected clock, and the destructor cancels them.
 */
#include "app/diagnostics/cards/auto_group_events_card.hpp"

#include <QAbstractButton>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/diagnostics/cards/card_parts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/auto_group_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"

namespace vexo::app::diagnostics::cards {

using tunnels::AutoPauseCause;
using tunnels::AutoSwitchReason;
using tunnels::MemberPauseEvent;
using tunnels::MemberResumeEvent;
using tunnels::MemberSwitchEvent;
using tunnels::NoLiveMemberEvent;
using tunnels::SubscriptionRefreshEvent;
using tunnels::dayEventTime;
using tunnels::dayOf;
using tunnels::timeRangeText;

namespace events_card_detail {

// Wait between two animation steps, which gives about 60 steps a second.
constexpr std::chrono::milliseconds kFrame{16};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Words a switch by its reason. The early return covers a missing fromTitle too, so the
// dereference after it is always valid.
QString switchSentence(const texts::AppLocalizations& l, const MemberSwitchEvent& e) {
  const QString to = q(e.toTitle);
  // The first choice after connecting has no server left behind.
  if (e.reason == AutoSwitchReason::connect || !e.fromTitle) return texts::connectedChose(l, to);
  const QString from = q(*e.fromTitle);
  switch (e.reason) {
    case AutoSwitchReason::paused:
      // A pause may come without a known cause and then gets the general sentence; handshake has
      // its own, and any other cause is worded as stalling connections.
      if (!e.fromCause) return texts::theServerStoppedAnswering(l, from, to);
      return *e.fromCause == AutoPauseCause::handshake ? texts::handshakeFailedTwice(l, from, to)
                                                       : texts::connectionsStallAfter(l, from, to);
    case AutoSwitchReason::slow:
      return texts::theServerTurnedSlow(l, from, to);
    case AutoSwitchReason::suspect:
      return texts::serverNotProvedWorks(l, from, to);
    case AutoSwitchReason::marked:
      return texts::youChangedTheMarks(l, from, to);
    // Already answered by the early return; listed so that the switch names this reason too.
    case AutoSwitchReason::connect:
      break;
  }
  return texts::connectedChose(l, to);
}

}  // namespace events_card_detail

// Newest first; at equal times the entry logged later wins. Two events at 10:00 at positions 3 and
// 4 come out as 4, 3. Positions are unique, so the order is fully decided even though std::sort
// does not keep equal items in place.
bool compareGroupEvents(const std::pair<std::size_t, AutoGroupDayEvent>& a,
                        const std::pair<std::size_t, AutoGroupDayEvent>& b) {
  const AutoTime ta = dayEventTime(a.second);
  const AutoTime tb = dayEventTime(b.second);
  if (ta != tb) return ta > tb;
  return a.first > b.first;
}

// Keeps the events whose day equals that of now. Each is paired with its place in the log before
// sorting, since that place is lost once the list is reordered.
std::vector<AutoGroupDayEvent> todaysGroupEvents(const std::vector<AutoGroupDayEvent>& log, AutoTime now) {
  const QDate today = dayOf(now);
  std::vector<std::pair<std::size_t, AutoGroupDayEvent>> picked;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (dayOf(dayEventTime(log[i])) == today) picked.emplace_back(i, log[i]);
  std::sort(picked.begin(), picked.end(), compareGroupEvents);
  std::vector<AutoGroupDayEvent> out;
  out.reserve(picked.size());
  for (auto& [position, item] : picked) out.push_back(std::move(item));
  return out;
}

// Tests the event kinds one after another and takes whatever is left as a switch. A new kind of
// event needs its own branch above the last line, or std::get throws std::bad_variant_access
// there.
QString groupEventSentence(const texts::AppLocalizations& l, const AutoGroupDayEvent& item, AutoTime now,
                           const QLocale& locale) {
  using events_card_detail::q;
  if (const auto* e = std::get_if<SubscriptionRefreshEvent>(&item))
    return e->serversChanged ? texts::operatorUpdatedAutos(l) : texts::subscriptionUpdated(l);
  if (std::holds_alternative<NoLiveMemberEvent>(item)) return texts::noLiveServersLeft(l);
  if (const auto* e = std::get_if<MemberResumeEvent>(&item)) return texts::backAfterCheck(l, q(e->title));
  if (const auto* e = std::get_if<MemberPauseEvent>(&item)) {
    // The end of the pause is formatted against the same now and locale as the time column, so
    // both read alike in one row.
    const QString until = timeRangeText(e->until, now, locale);
    return e->cause == AutoPauseCause::freeze ? texts::pausedUntilConnections(l, q(e->title), until)
                                              : texts::pausedUntilHandshake(l, q(e->title), until);
  }
  return events_card_detail::switchSentence(l, std::get<MemberSwitchEvent>(item));
}

QString groupEventTime(const AutoGroupDayEvent& item, AutoTime now, const QLocale& locale) {
  return timeRangeText(dayEventTime(item), now, locale);
}

// Fast at first, then slowing down: 0.5 gives 1 - 0.5³ = 0.875. Input outside 0 to 1 is clamped,
// so a late step cannot overshoot.
double easeOutCubic(double t) {
  const double c = std::clamp(t, 0.0, 1.0);
  return 1.0 - std::pow(1.0 - c, 3.0);
}

AutoGroupEventsCard::AutoGroupEventsCard(std::string entryKey, std::shared_ptr<common::Clock> clock, bool reducedMotion,
                                         QWidget* parent)
    : QFrame(parent), key_(std::move(entryKey)), clock_(std::move(clock)), reducedMotion_(reducedMotion) {
  using namespace events_card_detail;
  // A null clock means the system clock; this has to be settled before refresh, which reads the
  // time and arms the midnight timer.
  if (clock_ == nullptr) clock_ = common::systemClock();
  setObjectName(QStringLiteral("AutoGroupEventsCard"));
  const CardFrame frame = makeCardFrame(this, CardGlyph::history, QStringLiteral("autoEvents"));
  card_ = frame.surface;
  title_ = frame.title;
  auto* column = frame.column;
  auto* header = frame.header;
  today_ = plainLabel(QString(), QColor());
  today_->setObjectName(QStringLiteral("autoEventsToday"));
  header->addWidget(today_, 0, Qt::AlignVCenter);
  allButton_ = textButton(QString());
  allButton_->setObjectName(QStringLiteral("autoEventsAll"));
  allButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  connect(allButton_, &QPushButton::clicked, this, [this] { openLogs(); });
  header->addWidget(allButton_, 0, Qt::AlignVCenter);
  auto* chevron = new ChevronButton;
  chevron->setObjectName(QStringLiteral("autoEventsChevron"));
  // togglePanel casts this pointer back to ChevronButton, so nothing else may be stored in it.
  chevron_ = chevron;
  connect(chevron, &QAbstractButton::clicked, this, [this] { togglePanel(); });
  header->addWidget(chevron, 0, Qt::AlignVCenter);

  // The clip is what gets shorter during the animation, while the body inside keeps its own
  // layout. Together they let the panel slide without squeezing the rows.
  clip_ = new QWidget;
  clip_->setObjectName(QStringLiteral("autoEventsClip"));
  auto* clipLayout = new QVBoxLayout(clip_);
  clipLayout->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("autoEventsBody"));
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(0, 6, 0, 0);
  bodyLayout_->setSpacing(0);
  // The body grows from the top. A stretch below it rather than a top
  // alignment: an aligned item is laid out at its size hint, which for
  // wrapped lines in a taller fallback font (Japanese) is short of the
  // height they take at the card's width.
  clipLayout->addWidget(body_);
  clipLayout->addStretch(1);
  column->addWidget(clip_);
  // The model may not be found yet if the parent is not in the provider tree; the card then stays
  // hidden until event() looks again.
  refresh();
}

AutoGroupEventsCard::~AutoGroupEventsCard() {
  *alive_ = false;
  if (animationTimer_) clock_->cancel(*animationTimer_);
  if (midnightTimer_) clock_->cancel(*midnightTimer_);
}

// Called on each rebuild of the body, so the former timer is cancelled first and only one waits at
// a time.
void AutoGroupEventsCard::scheduleMidnight(AutoTime now) {
  if (midnightTimer_) clock_->cancel(*midnightTimer_);
  midnightTimer_.reset();
  // Today's list is today's: at the next local midnight it is read again.
  const QDate tomorrow = dayOf(now).addDays(1);
  const AutoTime midnight(std::chrono::milliseconds(QDateTime(tomorrow, QTime(0, 0)).toMSecsSinceEpoch()));
  // The wait is at least 1 ms, so the timer is never armed with zero or a negative time.
  const auto wait = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(midnight - now));
  std::weak_ptr<bool> alive = alive_;
  midnightTimer_ = clock_->schedule(wait, [this, alive] {
    if (alive.expired()) return;
    // Forgotten before refresh, which arms the timer for the following midnight.
    midnightTimer_.reset();
    refresh();
  });
}

// The base class handles the event first. The rebuilding_ flag keeps a style or parent change
// raised during a rebuild from starting another one inside it.
bool AutoGroupEventsCard::event(QEvent* event) {
  const bool handled = QFrame::event(event);
  // The provider tree is the parents': look again once placed in it; a
  // new theme arrives as a new style sheet above.
  if ((event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange) && !rebuilding_) refresh();
  return handled;
}

void AutoGroupEventsCard::findModel() {
  tunnels::AutoGroupModel* found = shell::findModel<tunnels::AutoGroupModel>(this);
  // Returning here when the model is unchanged also keeps the changed signal connected once;
  // without it each refresh would add a connection, and one change would rebuild the body several
  // times.
  if (found == model_) return;
  // Drops all connections from the former model to this card, so that it can no longer trigger a
  // refresh.
  if (model_ != nullptr) disconnect(model_, nullptr, this, nullptr);
  model_ = found;
  if (model_ != nullptr) connect(model_, &tunnels::AutoGroupModel::changed, this, [this] { refresh(); });
}

void AutoGroupEventsCard::refresh() {
  findModel();
  // Without the model the card takes no space.
  card_->setVisible(model_ != nullptr);
  if (model_ == nullptr) return;
  rebuilding_ = true;
  rebuildBody();
  rebuilding_ = false;
}

void AutoGroupEventsCard::rebuildBody() {
  using namespace events_card_detail;
  const texts::AppLocalizations* l = nullptr;
  // The texts are looked up before any widget is touched, so a card without a catalogue keeps its
  // body as it was. The next parent or style change tries again.
  try {
    l = &shell::localizedTexts(this);
  } catch (const shell::NoLocalizedTexts&) {
    return;  // not yet under the app's catalogue
  }
  const auto& colors = shell::themeOf(this).colors;
  title_->setText(texts::events(*l));
  title_->setStyleSheet(QStringLiteral("font-weight: 600;"));
  today_->setText(texts::todayAlt(*l));
  setTextColor(today_, colors.textTertiary);
  allButton_->setText(texts::allAlt(*l));

  // takeAt gives up the layout item but not the widget in it, so each is disposed of separately.
  while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later: the more/fewer button may be the one being clicked.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // These point at the widgets just handed to deleteLater, so they are emptied before anyone can
  // read them again.
  timeLabels_.clear();
  sentenceLabels_.clear();
  emptyNote_ = nullptr;
  moreButton_ = nullptr;

  // Read once and used for the filter, the row times and the midnight timer, so that one rebuild
  // cannot straddle two days.
  const AutoTime now = clock_->now();
  // Times in the UI language's own patterns, not the system's.
  const QLocale uiLocale(l->localeName());
  scheduleMidnight(now);
  const std::vector<AutoGroupDayEvent> events = todaysGroupEvents(model_->dayLog(key_), now);
  if (events.empty()) {
    emptyNote_ = plainLabel(texts::nothingHasHappenedToday(*l), colors.textTertiary);
    emptyNote_->setObjectName(QStringLiteral("autoEventsNothing"));
    emptyNote_->setContentsMargins(0, 5, 0, 5);
    bodyLayout_->addWidget(emptyNote_);
  } else {
    // The list is cut only while it is longer than the limit and not expanded. A list of exactly
    // the limit shows in full and gets no button.
    const bool cut = events.size() > kGroupEventsCollapsedRows && !listExpanded_;
    const std::size_t shown = cut ? kGroupEventsCollapsedRows : events.size();
    const QFont mono = common::monoTextStyle(12).font(font());
    for (std::size_t i = 0; i < shown; ++i) {
      auto* row = new QWidget;
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 5, 0, 5);
      line->setSpacing(12);
      QLabel* time = plainLabel(groupEventTime(events[i], now, uiLocale), colors.textTertiary);
      // The theme's sheet sets the font too, so the mono face goes in the label's own.
      time->setStyleSheet(time->styleSheet() +
                          QStringLiteral(" font-family: \"%1\"; font-size: 12px;").arg(mono.family()));
      line->addWidget(time, 0, Qt::AlignTop);
      QLabel* sentence = plainLabel(groupEventSentence(*l, events[i], now, uiLocale), colors.textSecondary);
      sentence->setWordWrap(true);
      line->addWidget(sentence, 1);
      bodyLayout_->addWidget(row);
      timeLabels_.push_back(time);
      sentenceLabels_.push_back(sentence);
    }
    if (events.size() > kGroupEventsCollapsedRows) {
      // The subtraction is unsigned and cannot wrap, as the condition above ensures there are more
      // events than the limit. Two events over it give "2" in the button, also the number of rows
      // it reveals.
      const auto hidden = static_cast<std::int64_t>(events.size() - kGroupEventsCollapsedRows);
      moreButton_ = textButton(listExpanded_ ? texts::showFewerAlt(*l) : texts::moreToday(*l, hidden));
      moreButton_->setObjectName(QStringLiteral("autoEventsMore"));
      moreButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      connect(moreButton_, &QPushButton::clicked, this, [this] { toggleListExpanded(); });
      bodyLayout_->addWidget(moreButton_, 0, Qt::AlignLeft);
    }
  }
  // While an animation runs it owns the clip's height and visibility. Without this check, a model
  // change halfway through would make the panel jump to its end state.
  if (!animationStart_) {
    clip_->setVisible(panelOpen_);
    clip_->setMaximumHeight(QWIDGETSIZE_MAX);
  }
}

void AutoGroupEventsCard::togglePanel() {
  panelOpen_ = !panelOpen_;
  static_cast<ChevronButton*>(chevron_)->setOpen(panelOpen_);
  startBodyAnimation(panelOpen_);
}

// Goes through a full rebuild, which also replaces the button that was clicked.
void AutoGroupEventsCard::toggleListExpanded() {
  listExpanded_ = !listExpanded_;
  refresh();
}

// Wrapped sentences get taller as the card gets narrower, so the height is asked for at the clip's
// width. Before the first layout that width may be 0, and the size hint's width stands in.
int AutoGroupEventsCard::bodyFullHeight() const {
  const int width = clip_->width() > 0 ? clip_->width() : body_->sizeHint().width();
  return body_->hasHeightForWidth() ? body_->heightForWidth(width) : body_->sizeHint().height();
}

// The height the open part takes: 0 when folded, the cap while it is moving, and the full height
// otherwise. Visibility is taken relative to the card, so the answer does not depend on the window
// being shown.
int AutoGroupEventsCard::bodyHeight() const {
  if (!clip_->isVisibleTo(this)) return 0;
  return std::min(clip_->maximumHeight(), bodyFullHeight());
}

void AutoGroupEventsCard::startBodyAnimation(bool opening) {
  if (animationTimer_) clock_->cancel(*animationTimer_);
  animationTimer_.reset();
  // A new number for each start makes any step of an earlier run return without effect.
  const std::uint64_t run = ++animationRun_;
  if (reducedMotion_) {
    // With reduced motion the panel goes straight to its end state; clearing the start hands the
    // clip back to rebuildBody.
    animationStart_.reset();
    clip_->setMaximumHeight(QWIDGETSIZE_MAX);
    clip_->setVisible(opening);
    return;
  }
  animationStart_ = clock_->now();
  animationOpening_ = opening;
  // Shown for closing as well as opening, since it has to be visible to shrink. The first step
  // follows at once and sets the cap, so an opening panel starts from 0.
  clip_->setVisible(true);
  stepBodyAnimation(run);
}

// Places the clip by the time passed and not by counting steps, so late ticks do not stretch the
// animation. Halfway through, a 200 px body is capped at 175 px when opening and at 25 px when
// closing.
void AutoGroupEventsCard::stepBodyAnimation(std::uint64_t run) {
  if (run != animationRun_ || !animationStart_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - *animationStart_);
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(kGroupEventsBodyAnimation.count());
  const double shown = animationOpening_ ? easeOutCubic(t) : 1.0 - easeOutCubic(t);
  if (t >= 1.0) {
    animationStart_.reset();
    animationTimer_.reset();
    // The cap is lifted at the end, or rows added later would be cut off at the old height.
    clip_->setMaximumHeight(QWIDGETSIZE_MAX);
    clip_->setVisible(animationOpening_);
    return;
  }
  // The full height is measured again on each step, so a body rebuilt during the animation is
  // followed to its new size.
  clip_->setMaximumHeight(static_cast<int>(std::lround(shown * bodyFullHeight())));
  std::weak_ptr<bool> alive = alive_;
  animationTimer_ = clock_->schedule(events_card_detail::kFrame, [this, alive, run] {
    if (alive.expired()) return;
    stepBodyAnimation(run);
  });
}

void AutoGroupEventsCard::openLogs() {
  // Without a router above the card the click does nothing.
  if (shell::Router* router = shell::pageRouter(this)) router->push(QStringLiteral("/logs"));
}

// Read from the labels themselves, top to bottom, so a cut list returns only the rows it shows and
// an empty day returns none.
QStringList AutoGroupEventsCard::rowTimes() const {
  QStringList out;
  for (const QLabel* l : timeLabels_) out << l->text();
  return out;
}

QStringList AutoGroupEventsCard::rowSentences() const {
  QStringList out;
  for (const QLabel* l : sentenceLabels_) out << l->text();
  return out;
}

// An empty string means there is no button, as the list fits the limit.
QString AutoGroupEventsCard::moreButtonText() const { return moreButton_ == nullptr ? QString() : moreButton_->text(); }

bool AutoGroupEventsCard::hasModel() const { return model_ != nullptr; }

// Tells whether the last rebuild made the note, also when the panel is folded and the note is out
// of sight.
bool AutoGroupEventsCard::emptyNoteShown() const { return emptyNote_ != nullptr; }

}  // namespace vexo::app::diagnostics::cards
