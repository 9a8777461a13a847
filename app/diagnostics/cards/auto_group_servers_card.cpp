/*
 * Shows the servers of one automatic group with their state, delay and speed, and lets the user
 * mark servers, choose between all and only marked ones, and run a delay test. refresh() looks up
 * the models through the parent widgets, then rebuilds the header and the whole body from them.
 * Taps on marks, mode and details write to a model and leave the redraw to its `changed` signal,
 * gathered into one refresh per turn. The delay test runs as a coroutine that may outlive the card
 * and reports back through testEnded(). memberRows_ and rows_ are filled together, so one index
 * means the same server in both.
 */
#include "app/diagnostics/cards/auto_group_servers_card.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "app/common/display_controls.hpp"
#include "app/diagnostics/cards/card_parts.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/auto_group_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/group_delay_test_action.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::diagnostics::cards {

using tunnels::AutoMemberRow;
using tunnels::AutoServerState;

namespace servers_card_detail {

// The switch has no default, so compilers that check enum switches can point out a state added
// later. The last return serves values outside the listed states.
QColor stateColor(const shell::AppColors& colors, AutoServerState state) {
  switch (state) {
    case AutoServerState::working:
      return colors.status.success;
    case AutoServerState::ready:
      return colors.accentPalette.accent;
    case AutoServerState::slow:
    case AutoServerState::probation:
    case AutoServerState::awaitingCheck:
      return colors.status.warning;
    case AutoServerState::paused:
    case AutoServerState::notAnswering:
    case AutoServerState::noAddress:
      return colors.status.danger;
  }
  return colors.textTertiary;
}

// The lambda is generic, so every kind of entry must have a `subscriptionId` of the same type, or
// this does not compile. The result is empty for an entry without a subscription.
std::optional<std::string> subscriptionOf(const tunnels::ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.subscriptionId; }, entry);
}

// One member: the state dot, the title over the status text, the delay,
// the speed and, in only-marked mode, the mark. A tap runs `onTap`.
class MemberRowView final : public QWidget {
 public:
  // Everything shown is fixed here: colours come from the parent's theme once, and a row has no
  // way to update itself. A changed server or theme therefore needs a new row, which rebuildBody()
  // makes.
  MemberRowView(const AutoGroupServersCard::ShownRow& shown, AutoServerState state, std::function<void()> onTap,
                QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)), markShown_(shown.markShown), marked_(shown.marked) {
    setObjectName(QStringLiteral("autoServersRow"));
    if (onTap_) setCursor(Qt::PointingHandCursor);
    const auto& colors = shell::themeOf(parent).colors;
    auto* line = new QHBoxLayout(this);
    // The mark is painted rather than laid out, so the margin has to keep its place free: the box
    // covers x 4 to 20, and 28 leaves a gap of 8 before the dot.
    line->setContentsMargins(markShown_ ? 28 : 2, 8, 2, 8);
    line->setSpacing(10);
    auto* dot = new QWidget(this);
    dot->setFixedSize(8, 8);
    dot->setObjectName(QStringLiteral("autoServersDot"));
    dot->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 4px;").arg(stateColor(colors, state).name(QColor::HexArgb)));
    line->addWidget(dot, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* title = plainLabel(shown.title, colors.textPrimary, this);
    title->setObjectName(QStringLiteral("autoServersRowTitle"));
    column->addWidget(title);
    auto* status = plainLabel(shown.status, colors.textTertiary, this);
    status->setObjectName(QStringLiteral("autoServersRowStatus"));
    status->setWordWrap(true);
    column->addWidget(status);
    line->addLayout(column, 1);
    auto* delay = new common::LatencyBadge(shown.delayMs, this);
    line->addWidget(delay, 0, Qt::AlignVCenter);
    auto* speed = plainLabel(shown.speed, colors.textSecondary, this);
    speed->setObjectName(QStringLiteral("autoServersRowSpeed"));
    // With a common minimum width and right alignment the speeds line up from row to row, although
    // each row has its own layout.
    speed->setMinimumWidth(64);
    speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(speed, 0, Qt::AlignVCenter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!markShown_) return;
    // The mark: a ringed box, filled with a tick while marked.
    const auto& colors = shell::themeOf(this).colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Centred on the row's height: a row of 48 puts the box at 16. Dividing by 2.0 keeps the half
    // pixel of odd heights.
    const QRectF box(4, (height() - 16) / 2.0, 16, 16);
    p.setPen(QPen(marked_ ? colors.accentPalette.accent : colors.lineStrong, 1.5));
    p.setBrush(marked_ ? colors.accentPalette.accent : QColor(Qt::transparent));
    // The inset of 0.75 is half the pen's width of 1.5, which keeps the whole stroke inside the 16
    // pixel box.
    p.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    if (marked_) {
      p.setPen(QPen(colors.accentPalette.onAccent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(
          QPolygonF{box.topLeft() + QPointF(4, 8.5), box.topLeft() + QPointF(7, 11.5), box.topLeft() + QPointF(12, 5)});
    }
  }
  // A tap counts on release and only inside the row, so pressing and then dragging off cancels it.
  // The callback runs last because it can lead to this row being replaced.
  void mouseReleaseEvent(QMouseEvent* event) override {
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
  bool markShown_ = false;
  bool marked_ = false;
};

QFrame* thinLine(const QColor& color, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color.name(QColor::HexArgb)));
  return line;
}

}  // namespace servers_card_detail

// While the entry is connected only the live delays are asked, otherwise only the test results;
// both fall back to the row's own pingMs. A live member without a value and a negative test result
// count as no delay: a result of -1 with a pingMs of 80 gives 80.
std::optional<std::int64_t> serversCardDelay(const AutoMemberRow& row, bool entryConnected,
                                             const tunnels::GroupDelays& live,
                                             const tunnels::LatencyResults* testResults) {
  if (entryConnected) {
    // Live delays are keyed by the proxy name made from the member's name, whereas test results
    // use the plain name.
    const auto it = live.find(tunnels::proxyMemberName(row.name));
    if (it != live.end() && it->second) return it->second;
  } else if (testResults != nullptr) {
    const auto it = testResults->find(row.name);
    if (it != testResults->end() && it->second.delayMs && *it->second.delayMs >= 0) return it->second.delayMs;
  }
  return row.pingMs;
}

// A row for one of the user's own listed entries can be tapped even when it is `extra`. Any other
// row must not be extra and must have an item key. If the own entry is no longer listed, the
// second rule decides.
bool serversCardRowTappable(const AutoMemberRow& row, bool ownEntryListed) {
  if (row.entryId && ownEntryListed) return true;
  return !row.extra && row.itemKey.has_value();
}

// The header's widgets are made once and only updated later; the body is a lasting container whose
// contents are replaced. refresh() comes last because it uses the surface, title, buttons and body
// layout set up before it.
AutoGroupServersCard::AutoGroupServersCard(std::string entryId, QWidget* parent)
    : QFrame(parent), entryId_(std::move(entryId)) {
  setObjectName(QStringLiteral("AutoGroupServersCard"));
  const CardFrame frame = makeCardFrame(this, CardGlyph::servers, QStringLiteral("autoServers"));
  card_ = frame.surface;
  title_ = frame.title;
  auto* column = frame.column;
  auto* header = frame.header;
  auto* details = new SmallCardButton(CardGlyph::info);
  details->setObjectName(QStringLiteral("autoServersDetails"));
  details_ = details;
  // Only the model is changed here. The button's selected look and the row texts follow when its
  // change signal brings a refresh.
  connect(details_, &QAbstractButton::clicked, this, [this] {
    if (appearance_) appearance_->setAutoExplained(!appearance_->autoExplained());
  });
  header->addWidget(details_, 0, Qt::AlignVCenter);
  auto* test = new SmallCardButton(CardGlyph::speed);
  test->setObjectName(QStringLiteral("autoServersTest"));
  test_ = test;
  connect(test_, &QAbstractButton::clicked, this, [this] { startTest(); });
  header->addWidget(test_, 0, Qt::AlignVCenter);
  auto* chevron = new ChevronButton;
  chevron->setObjectName(QStringLiteral("autoServersChevron"));
  chevron_ = chevron;
  connect(chevron_, &QAbstractButton::clicked, this, [this] { toggleExpanded(); });
  header->addWidget(chevron_, 0, Qt::AlignVCenter);

  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("autoServersBody"));
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(0, 10, 0, 0);
  bodyLayout_->setSpacing(0);
  column->addWidget(body_);
  refresh();
}

AutoGroupServersCard::~AutoGroupServersCard() { *alive_ = false; }

bool AutoGroupServersCard::hasModel() const { return groups_ != nullptr; }

QString AutoGroupServersCard::titleText() const { return title_->text(); }

// The hint exists only in only-marked mode while no server is marked; otherwise this is an empty
// string.
QString AutoGroupServersCard::hintText() const { return hint_ == nullptr ? QString() : hint_->text(); }

std::vector<AutoGroupServersCard::ShownRow> AutoGroupServersCard::shownRows() const { return rows_; }

// The guard matters because refresh() itself sets style sheets and adds widgets. An event of these
// kinds arriving meanwhile would otherwise start another refresh inside the running one.
bool AutoGroupServersCard::event(QEvent* event) {
  const bool handled = QFrame::event(event);
  // The provider tree is the parents': look again once placed in it; a
  // new theme arrives as a new style sheet above.
  if ((event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange) && !rebuilding_) refresh();
  return handled;
}

void AutoGroupServersCard::findModels() {
  // Points one slot at the model found now. An unchanged model is left alone, since this runs on
  // every refresh and connecting again would pile up connections. A replaced model is disconnected
  // first, so that it no longer triggers refreshes.
  const auto follow = [this](auto& slot, auto* found) {
    if (found == slot) return;
    if (slot != nullptr) disconnect(slot, nullptr, this, nullptr);
    slot = found;
    if (found != nullptr)
      connect(found, &std::remove_pointer_t<decltype(found)>::changed, this, [this] { scheduleRefresh(); });
  };
  follow(groups_, shell::findModel<tunnels::AutoGroupModel>(this));
  follow(list_, shell::findModel<tunnels::ZaviraListModel>(this));
  follow(controller_, shell::findModel<tunnels::ActiveZaviraController>(this));
  // The proxies belong to the controller, so the controller's slot has to be settled first.
  // Without a controller this slot is cleared too.
  follow(proxies_, controller_ != nullptr ? controller_->proxies().get() : nullptr);
  follow(tester_, shell::findModel<tunnels::MemberDelayTester>(this));
  follow(appearance_, shell::findModel<shell::AppearanceModel>(this));
}

// Several models may signal in the same turn; the flag lets the first one queue a refresh and the
// others join it.
void AutoGroupServersCard::scheduleRefresh() {
  shell::queueOncePerTurn(this, refreshQueued_, [this] { refresh(); });
}

void AutoGroupServersCard::refresh() {
  // Cleared before the work, so that a change signalled during the rebuild can queue another
  // refresh instead of being swallowed.
  refreshQueued_ = false;
  rebuilding_ = true;
  findModels();
  rebuild();
  rebuilding_ = false;
}

// The body is filled only while the card is open, so opening needs a refresh to build the rows and
// closing uses one to drop them.
void AutoGroupServersCard::toggleExpanded() {
  expanded_ = !expanded_;
  static_cast<ChevronButton*>(chevron_)->setOpen(expanded_);
  refresh();
}

void AutoGroupServersCard::rebuild() {
  // Without the model the card takes no space.
  card_->setVisible(groups_ != nullptr);
  if (groups_ == nullptr) return;
  // The group model's entry goes first; the list serves as fallback while the group model does not
  // know the entry yet.
  std::optional<tunnels::ZaviraEntry> entry = groups_->entryById(entryId_);
  if (!entry && list_ != nullptr)
    if (const auto* listed = list_->entryById(entryId_)) entry = *listed;
  // The members and their memory load once per entry (shared with every
  // other view of it); the model notifies when they are there.
  if (entry && !loadStarted_) {
    // Set before the call, so that a refresh set off by the load cannot start it a second time.
    loadStarted_ = true;
    groups_->loadEntryMemory(*entry);
  }
  // The header does not need the entry, so it is brought up to date even when none was found.
  updateHeader();
  body_->setVisible(expanded_);
  if (entry) rebuildBody(*entry);
}

// Also called on its own by startTest(), to show the busy state without rebuilding the rows.
void AutoGroupServersCard::updateHeader() {
  const texts::AppLocalizations* l = nullptr;
  try {
    l = &shell::localizedTexts(this);
  } catch (const shell::NoLocalizedTexts&) {
    return;  // not yet under the app's catalogue
  }
  title_->setText(texts::servers(*l));
  title_->setStyleSheet(QStringLiteral("font-weight: 600;"));
  // Valid because the constructor stores a SmallCardButton in this member; the same holds for
  // `test_`. Another button class there would break these casts.
  auto* details = static_cast<SmallCardButton*>(details_);
  details->setText(texts::detailsAlt(*l));
  details->setAccessibleName(texts::detailsAlt(*l));
  details->setEnabled(appearance_ != nullptr);
  details->setSelected(appearance_ != nullptr && appearance_->autoExplained());
  auto* test = static_cast<SmallCardButton*>(test_);
  test->setText(texts::test(*l));
  test->setAccessibleName(texts::test(*l));
  const bool connected = controller_ != nullptr &&
                         tunnels::isConnectedEntry(
                             entryId_, controller_->activeZaviraId(),
                             std::holds_alternative<tunnels::PhaseConnected>(controller_->phase()));
  // The tester works by subscription, so a test started from another view of the same subscription
  // makes this button busy as well. It is not asked while the entry is connected.
  bool testedElsewhere = false;
  if (!connected && tester_ != nullptr && groups_ != nullptr)
    if (const auto entry = groups_->entryById(entryId_))
      if (const auto subscription = servers_card_detail::subscriptionOf(*entry))
        testedElsewhere = tester_->isTesting(*subscription);
  test->setBusy(testRunning_ || testedElsewhere);
  test->setEnabled(!testRunning_ && !testedElsewhere);
  // The new texts may need another width, so the layout has to ask the buttons for their sizes
  // again.
  details->updateGeometry();
  test->updateGeometry();
}

// Replaces the whole body. The texts are fetched before anything is removed, so without a
// catalogue the present contents stay as they are.
void AutoGroupServersCard::rebuildBody(const tunnels::ZaviraEntry& entry) {
  using namespace servers_card_detail;
  const texts::AppLocalizations* l = nullptr;
  try {
    l = &shell::localizedTexts(this);
  } catch (const shell::NoLocalizedTexts&) {
    return;
  }
  const auto& colors = shell::themeOf(this).colors;
  // takeAt() hands the layout item to the caller but does not delete its widget, so the two are
  // released separately.
  while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later: the tapped row may be the one being rebuilt.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // These widgets have just been marked for deletion; clearing the pointers keeps hintText() and
  // others from using them afterwards.
  allChoice_ = nullptr;
  markedChoice_ = nullptr;
  hint_ = nullptr;
  rows_.clear();
  memberRows_.clear();
  // Stops after the clearing, so a closed card holds no rows and shownRows() is empty.
  if (!expanded_) return;

  const bool onlyMarked = groups_->onlyMarked(entryId_);
  // The two-way choice of the mode.
  auto* choice = new QWidget;
  choice->setObjectName(QStringLiteral("autoServersMode"));
  auto* choiceRow = new QHBoxLayout(choice);
  choiceRow->setContentsMargins(0, 0, 0, 8);
  choiceRow->setSpacing(0);
  // A button group is exclusive by default, so one of the two segments is always checked. As a
  // child of `choice` it goes away together with the buttons.
  auto* group = new QButtonGroup(choice);
  const auto segment = [&](const QString& text, bool on, const char* key) {
    auto* b = new QPushButton(text, choice);
    b->setObjectName(QString::fromLatin1(key));
    b->setCheckable(true);
    b->setChecked(on);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(28);
    const QColor fill = on ? colors.accentPalette.accentSoft : QColor(Qt::transparent);
    const QColor ink = on ? colors.accentPalette.accent : colors.textSecondary;
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; padding: 0 12px; }")
            .arg(fill.name(QColor::HexArgb), ink.name(QColor::HexArgb), colors.line.name(QColor::HexArgb)));
    group->addButton(b);
    choiceRow->addWidget(b);
    return b;
  };
  allChoice_ = segment(texts::allServers(*l), !onlyMarked, "autoServersAll");
  markedChoice_ = segment(texts::onlyMarked(*l), onlyMarked, "autoServersOnlyMarked");
  choiceRow->addStretch(1);
  QPointer<AutoGroupServersCard> self(this);
  // Captures a copy of the entry, because the parameter is a reference that ends with this call
  // while the buttons stay. Clicking the mode already in force returns early and writes nothing to
  // the model.
  const auto choose = [self, entry](bool value) {
    if (!self || !self->groups_ || self->groups_->onlyMarked(self->entryId_) == value) return;
    self->groups_->setOnlyMarked(entry, value);
  };
  connect(allChoice_, &QPushButton::clicked, this, [choose] { choose(false); });
  connect(markedChoice_, &QPushButton::clicked, this, [choose] { choose(true); });
  bodyLayout_->addWidget(choice);

  memberRows_ = tunnels::memberRows(*groups_, entry);
  const bool anyMarked = std::any_of(memberRows_.begin(), memberRows_.end(), [](const auto& r) { return r.marked; });
  // In this mode with no marks there is nothing chosen yet, so the hint asks for some. The rows
  // are still listed below it, since they are where marks are set.
  if (onlyMarked && !anyMarked) {
    hint_ = plainLabel(texts::markSomeServers(*l), colors.textSecondary);
    hint_->setObjectName(QStringLiteral("autoServersHint"));
    hint_->setWordWrap(true);
    hint_->setContentsMargins(0, 0, 0, 8);
    bodyLayout_->addWidget(hint_);
  }

  const bool connected = controller_ != nullptr &&
                         tunnels::isConnectedEntry(
                             entryId_, controller_->activeZaviraId(),
                             std::holds_alternative<tunnels::PhaseConnected>(controller_->phase()));
  // Copied into the form serversCardDelay() takes. A member without a delay keeps its place with
  // an empty value, which makes that function fall back to the row's pingMs.
  tunnels::GroupDelays live;
  if (connected && proxies_ != nullptr)
    for (const auto& [name, ms] : proxies_->delays()) live[name] = ms ? std::optional<std::int64_t>(*ms) : std::nullopt;
  // Lives outside the loop because serversCardDelay() gets a pointer to its contents. It stays
  // empty while connected or for an entry without a subscription.
  std::optional<tunnels::LatencyResults> results;
  if (!connected && tester_ != nullptr)
    if (const auto subscription = subscriptionOf(entry)) results = tester_->latencyResults(*subscription);
  const bool explained = appearance_ != nullptr && appearance_->autoExplained();
  const auto lastSwitch = groups_->lastSwitchToCurrent(entryId_);
  const std::optional<tunnels::AutoTime> inUseSince = lastSwitch ? std::optional<tunnels::AutoTime>(lastSwitch->at)
                                                                 : std::nullopt;
  // Read once, so that every row words its times against the same moment.
  const tunnels::AutoTime now = groups_->clock().now();
  const tunnels::TimeText timeText = [l, now](tunnels::AutoTime t) { return tunnels::timeRangeText(*l, t, now); };

  for (std::size_t i = 0; i < memberRows_.size(); ++i) {
    const AutoMemberRow& member = memberRows_[i];
    ShownRow shown;
    shown.title = QString::fromStdString(member.title);
    shown.delayMs = serversCardDelay(member, connected, live, results ? &*results : nullptr);
    shown.delay = common::latencyText(shown.delayMs);
    // With details on, the longer line is used and a missing one becomes empty text; otherwise the
    // row shows just its state.
    shown.status =
        explained ? tunnels::memberRowLine(*l, member, true, connected, inUseSince, now, timeText).value_or(QString())
                  : tunnels::memberStateText(*l, member, inUseSince, timeText);
    shown.speed = member.speedBps ? tunnels::speedText(*l, static_cast<double>(*member.speedBps)) : QStringLiteral("—");
    shown.markShown = onlyMarked;
    shown.marked = member.marked;
    const bool ownListed = member.entryId && list_ != nullptr && list_->entryById(*member.entryId) != nullptr;
    shown.tappable = serversCardRowTappable(member, ownListed);
    // Lines stand between rows only: three rows get two.
    if (i > 0) bodyLayout_->addWidget(thinLine(colors.line, body_));
    std::function<void()> onTap;
    // A row that cannot be tapped gets an empty function, which also leaves it without the hand
    // cursor. The others remember their index, not the row data, and tapRow() checks that index
    // again when it runs.
    if (shown.tappable)
      onTap = [self, i] {
        if (self) self->tapRow(i);
      };
    auto* row = new MemberRowView(shown, member.state, std::move(onTap), body_);
    row->setProperty("memberName", QString::fromStdString(member.name));
    bodyLayout_->addWidget(row);
    // Moved only now, because the row's constructor above still reads `shown`.
    rows_.push_back(std::move(shown));
  }
}

// The entry is fetched again rather than kept from the last rebuild, so the mark is applied to its
// present state. An index beyond either list, a row that is not tappable or an entry unknown to
// the group model does nothing.
void AutoGroupServersCard::tapRow(std::size_t index) {
  if (groups_ == nullptr || index >= memberRows_.size() || index >= rows_.size() || !rows_[index].tappable) return;
  const auto entry = groups_->entryById(entryId_);
  if (!entry) return;
  tunnels::toggleRowMark(*groups_, *entry, memberRows_[index]);
}

namespace servers_card_detail {

// A coroutine taking all its parameters by value: they move into its frame and survive the wait,
// whereas references to startTest()'s locals would dangle once it returned.
bridge::Future<void> runCardTest(QPointer<AutoGroupServersCard> card, tunnels::ZaviraEntry entry,
                                 tunnels::GroupTestSources sources, tunnels::GroupTestPage page,
                                 std::function<void()> ended) {
  try {
    auto testing = tunnels::testGroupMembers(std::move(entry), std::move(sources), std::move(page));
    co_await testing;
  } catch (...) {
    // The running group's probe: its outcome shows in the live delays.
  }
  // Reached after success and failure alike, since exceptions end in the catch above; otherwise
  // the card would stay busy for good. The pointer is null if the card was destroyed during the
  // test.
  if (card) ended();
}

}  // namespace servers_card_detail

// Returns without effect while a test of this card runs or while a model, the entry or the texts
// are missing.
void AutoGroupServersCard::startTest() {
  if (testRunning_ || groups_ == nullptr || controller_ == nullptr) return;
  const auto entry = groups_->entryById(entryId_);
  if (!entry) return;
  const texts::AppLocalizations* l = nullptr;
  try {
    l = &shell::localizedTexts(this);
  } catch (const shell::NoLocalizedTexts&) {
    return;
  }
  // Set after the last early return, so that no path leaves it set without a test, and before
  // updateHeader(), which reads it to turn the button busy.
  testRunning_ = true;
  updateHeader();
  QPointer<AutoGroupServersCard> self(this);
  tunnels::GroupTestSources sources = tunnels::groupTestSourcesOf(*controller_, *groups_, tester_, {});
  // The callbacks do not rely on the card being alive: `shown` answers through the guarded
  // pointer, and notices go to the app-wide messenger.
  tunnels::GroupTestPage page{
      .setBusy = {},
      .shown = [self] { return !self.isNull(); },
      .notice = [](const QString& text) { tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), text); },
      .texts = l};
  // The returned future is not kept; the end of the test arrives through the callback instead.
  servers_card_detail::runCardTest(self, *entry, std::move(sources), std::move(page), [self] {
    if (self) self->testEnded();
  });
}

// The flag is cleared first because the refresh reads it: the button becomes usable again and the
// rows take up the new delays in the same pass.
void AutoGroupServersCard::testEnded() {
  testRunning_ = false;
  refresh();
}

}  // namespace vexo::app::diagnostics::cards
