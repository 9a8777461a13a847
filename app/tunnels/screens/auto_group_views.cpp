/*
 * Builds the widgets that present automatic server groups: the recovery notice, the last-switch
 * line, member rows, the balancer card, the entry card and the switch snack bar content. The
 * larger ones derive from AutoViewFrame, which empties and refills one vertical layout when its
 * parent or style changes, because colours and localized texts are looked up from the widget's
 * place in the tree. Wording and colour choices sit in free functions on plain values, which the
 * widgets call while building or whose results they are handed. User actions leave through
 * callbacks; for the notice, RecoverySources also brings model changes back as queued rebuilds.
 * Child pointers kept by a frame hold only until its next rebuild.
 */
#include "app/common/display_controls.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/auto_group_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/diagnostics/recovery/server_recovery.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/tunnels/screens/card_texts.hpp"
#include "app/tunnels/screens/middle_ellipsis_text.hpp"
#include "app/tunnels/screens/notice_row.hpp"

namespace vexo::app::tunnels::screens {

namespace auto_views_detail {

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Writes all four channels as whole numbers, so opaque red becomes "color: rgba(255, 0, 0, 255);".
// The trailing semicolon lets callers append further declarations to the result.
QString colorSheet(const QColor& color) {
  return QStringLiteral("color: rgba(%1, %2, %3, %4);")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

// Outside texts (member titles, hosts, protocol names) must never be read
// as markup.
QLabel* plainText(const QString& text, const QColor& color, QWidget* parent = nullptr) {
  // The format is set before the text, so the label never examines the string under its default
  // automatic format.
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  // An invalid colour, as passed with {}, leaves the label without its own sheet, so it takes the
  // colour of its surroundings. Callers that later add declarations must append to styleSheet(),
  // since setStyleSheet replaces the whole sheet.
  if (color.isValid()) label->setStyleSheet(colorSheet(color));
  return label;
}

// Takes the family from the shared mono text style, resolved against the context's font, and
// repeats the colour because the result replaces any sheet set by plainText. A size of 11 yields
// "font-size: 11px;". Callers that measure text must use the same size in monoTextStyle.
QString monoSheet(const QWidget* context, double size, const QColor& color) {
  const QFont mono = common::monoTextStyle(size).font(context->font());
  return colorSheet(color) + QStringLiteral(" font-family: \"%1\"; font-size: %2px;").arg(mono.family()).arg(size);
}

const shell::AppColors& colorsOf(const QWidget* w) { return shell::themeOf(w).colors; }

// Turns the exception for a widget with no localized texts above it into a null pointer. A frame
// built before it is placed in the window hits this case; it then builds what it can without
// texts, and the parent change rebuilds it. Callers must check for null.
const texts::AppLocalizations* textsOf(const QWidget* w) {
  try {
    return &shell::localizedTexts(w);
  } catch (const shell::NoLocalizedTexts&) {
    return nullptr;
  }
}

QString iconGlyph(RecoveryIcon icon) {
  switch (icon) {
    case RecoveryIcon::wifiOff:
      return QStringLiteral("\u26A0");
    case RecoveryIcon::globeOff:
      return QStringLiteral("\u2298");
    case RecoveryIcon::errorOutline:
      return QStringLiteral("\u24D8");
    // The progress icon has no glyph: RecoveryNotice draws a busy bar for it, so the empty string
    // is not shown there.
    case RecoveryIcon::progress:
      break;
  }
  return {};
}

}  // namespace auto_views_detail

using namespace auto_views_detail;

namespace auto_views_detail {

// Empties a layout recursively but keeps the layout object itself, with its margins and spacing.
// takeAt hands over ownership of the item, and deleting a widget's item does not delete the
// widget, which is why the two are disposed of separately.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later, and out of the tree now: the pressed button may be one of them.
      w->hide();
      // Leaving the tree at once also keeps the old widget out of the findChildren pass in
      // rebuildNow, which would otherwise still see it until the deferred delete runs.
      w->setParent(nullptr);
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      // A nested layout is its own layout item, so its contents are cleared first and the delete
      // below then destroys the layout itself.
      clearLayout(inner);
    }
    delete item;
  }
}

}  // namespace auto_views_detail

// The base only prepares the empty box. It cannot fill it, because a virtual call made here would
// not reach the subclass, so each subclass calls rebuildNow() as the last step of its own
// constructor, once its data members are set.
AutoViewFrame::AutoViewFrame(QWidget* parent) : QFrame(parent), box_(new QVBoxLayout(this)) {
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(0);
}

void AutoViewFrame::changeEvent(QEvent* event) {
  // A new parent can bring other texts and colours into reach, and a style change can alter the
  // look. The rebuilding_ guard matters because some build() methods call setStyleSheet on the
  // frame itself, which sends a style change; without it each rebuild would queue the next one
  // forever.
  if ((event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange) && !rebuilding_)
    scheduleRebuild();
  QFrame::changeEvent(event);
}

// Defers the rebuild to the event loop, so a button whose click caused the change is not torn down
// while its handler is still running.
void AutoViewFrame::scheduleRebuild() {
  // Several changes in one turn of the loop rebuild once.
  if (queued_) return;
  queued_ = true;
  // With this frame as the timer's context, a frame destroyed before the loop turns simply drops
  // the pending rebuild.
  QTimer::singleShot(0, this, [this] {
    // Cleared before rebuilding, so a request made during the rebuild is queued for another turn
    // and not lost.
    queued_ = false;
    rebuildNow();
  });
}

// Replaces the whole content synchronously. Widgets from the previous build are detached and due
// for deletion, so build() must reset or reassign each child pointer it keeps before anything
// reads it. Box margins and spacing survive clearing, so build() sets those it needs itself.
void AutoViewFrame::rebuildNow() {
  rebuilding_ = true;
  clearLayout(box_);
  build();
  // Children added to a shown frame would only appear a loop turn later.
  if (isVisible())
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
  rebuilding_ = false;
}

// ---- colours ----

QColor autoServerStateColor(const shell::AppColors& colors, AutoServerState state) {
  switch (state) {
    case AutoServerState::working:
      return colors.accentPalette.accent;
    case AutoServerState::ready:
    case AutoServerState::slow:
      return colors.textSecondary;
    case AutoServerState::paused:
    case AutoServerState::awaitingCheck:
    case AutoServerState::probation:
      return colors.status.warning;
    case AutoServerState::notAnswering:
    case AutoServerState::noAddress:
      return colors.status.danger;
  }
  // Reached only for a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new state is added without a colour.
  return colors.textSecondary;
}

// ---- recovery notice ----

std::optional<RecoveryNoticeLook> recoveryNoticeLook(const texts::AppLocalizations& l, AutoFlowState state, bool marked,
                                                     bool hasOperatorPage) {
  switch (state) {
    case AutoFlowState::idle:
      return std::nullopt;
    case AutoFlowState::refreshing:
      // No buttons while the update is running, so the notice offers no second start.
      return RecoveryNoticeLook{RecoveryIcon::progress, texts::updatingTheSubscription(l), {}};
    case AutoFlowState::noInternet:
      return RecoveryNoticeLook{
          RecoveryIcon::wifiOff, texts::networkNoInternetServers(l), {RecoveryButton::updateSubscription}};
    case AutoFlowState::whitelist:
      return RecoveryNoticeLook{RecoveryIcon::globeOff, texts::looksLikeOnly(l), {RecoveryButton::updateSubscription}};
    case AutoFlowState::exhausted:
      if (marked)
        return RecoveryNoticeLook{
            RecoveryIcon::errorOutline, texts::markedServersUnreachable(l), {RecoveryButton::allowAllServers}};
      RecoveryNoticeLook look{
          RecoveryIcon::errorOutline, texts::allSubscriptionsServers(l), {RecoveryButton::updateSubscription}};
      if (hasOperatorPage) look.buttons.push_back(RecoveryButton::operatorsPage);
      return look;
  }
  return std::nullopt;
}

QString recoveryButtonText(const texts::AppLocalizations& l, RecoveryButton button) {
  switch (button) {
    case RecoveryButton::updateSubscription:
      return texts::updateSubscription(l);
    case RecoveryButton::allowAllServers:
      return texts::allowAllServers(l);
    case RecoveryButton::operatorsPage:
      return texts::operatorsPage(l);
  }
  return {};
}

// Passes the text through unchanged if it is an HTTP address, and otherwise gives no value. The
// notice uses it both to decide whether to offer the operator button and again before opening the
// page.
std::optional<std::string> webPageOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (!common::isHttpUrl(QString::fromStdString(*text))) return std::nullopt;
  return text;
}

// Looks up the two models once, from the widget's position at the time of the call, and wraps them
// in callbacks. The guarded pointers are copied into each lambda, so a model that was not found or
// has since been destroyed acts as idle, unmarked or a no-op and is never dereferenced.
RecoverySources recoverySourcesFromScope(const QWidget* widget,
                                         std::function<std::optional<std::string>(const ZaviraEntry&)> operatorPage,
                                         std::function<bool(const std::string&)> openLink) {
  QPointer<diagnostics::ServerRecovery> flow = shell::findModel<diagnostics::ServerRecovery>(widget);
  QPointer<AutoGroupModel> groups = shell::findModel<AutoGroupModel>(widget);
  RecoverySources s;
  s.state = [flow](const std::string& key) { return flow ? flow->stateOf(key) : AutoFlowState::idle; };
  s.marked = [groups](const ZaviraEntry& entry) {
    if (!groups) return false;
    const AutoGroupMemory* memory = groups->memory(entryId(entry));
    // Having remembered data for the group is not enough: the notice counts as marked only when
    // filterForMarks actually yields a filter.
    return memory != nullptr && groups->filterForMarks(entry, *memory).has_value();
  };
  s.operatorPage = std::move(operatorPage);
  s.updateSubscription = [flow](const ZaviraEntry& entry) {
    if (flow) flow->run(entry, /*force=*/true);
  };
  s.allowAllServers = [groups](const ZaviraEntry& entry) -> bridge::Future<void> {
    if (!groups) {
      // Without the model an already completed future is returned, so the caller's continuation
      // runs the same way as after a real change.
      bridge::Promise<void> done;
      done.set_value();
      return done.future();
    }
    return groups->setOnlyMarked(entry, false);
  };
  s.setIdle = [flow](const std::string& key) {
    if (flow) flow->setState(key, AutoFlowState::idle);
  };
  s.openLink = std::move(openLink);
  // The owner is the connection context, so both connections end when it is destroyed and fn may
  // capture it. Either model may be absent, in which case its signal is just not connected.
  s.listen = [flow, groups](QObject* owner, std::function<void()> fn) {
    if (flow) QObject::connect(flow.data(), &diagnostics::ServerRecovery::changed, owner, fn);
    if (groups) QObject::connect(groups.data(), &AutoGroupModel::changed, owner, fn);
  };
  return s;
}

// Subscribes before the first build. Changes from both models in the same loop turn still cause a
// single rebuild, as the listener only schedules one.
RecoveryNotice::RecoveryNotice(ZaviraEntry entry, RecoverySources sources, QWidget* parent)
    : AutoViewFrame(parent), entry_(std::move(entry)), sources_(std::move(sources)) {
  setObjectName(QStringLiteral("auto-recovery-notice"));
  if (sources_.listen) sources_.listen(this, [this] { scheduleRebuild(); });
  rebuildNow();
}

// Asks the sources for the current state on each rebuild, then lets recoveryNoticeLook decide.
// Missing texts are treated like idle, so a notice not yet in the window stays hidden until a
// parent change rebuilds it.
void RecoveryNotice::build() {
  look_.reset();
  const texts::AppLocalizations* l = textsOf(this);
  const AutoFlowState state = sources_.state ? sources_.state(entryId(entry_)) : AutoFlowState::idle;
  if (l != nullptr && state != AutoFlowState::idle) {
    // The marked source is consulted only for exhausted, the one state whose look depends on it.
    const bool marked = state == AutoFlowState::exhausted && sources_.marked && sources_.marked(entry_);
    const bool page = sources_.operatorPage && webPageOf(sources_.operatorPage(entry_)).has_value();
    look_ = recoveryNoticeLook(*l, state, marked, page);
  }
  // Idle (or no flow): the notice takes no space.
  setVisible(look_.has_value());
  if (!look_) return;
  const auto& colors = colorsOf(this);
  QWidget* icon = nullptr;
  if (look_->icon == RecoveryIcon::progress) {
    auto* busy = new QProgressBar;
    // An empty range turns the progress bar into an indefinite busy indicator.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(14, 14);
    busy->setObjectName(QStringLiteral("auto-recovery-progress"));
    icon = busy;
  } else {
    QLabel* glyph = plainText(iconGlyph(look_->icon), colors.status.danger);
    glyph->setObjectName(QStringLiteral("auto-recovery-icon"));
    icon = glyph;
  }
  std::vector<QWidget*> actions;
  for (RecoveryButton b : look_->buttons) {
    // The button value is captured by copy, since look_ is reset by the next rebuild.
    auto* button = new CompactTextButton(recoveryButtonText(*l, b), [this, b] { press(b); });
    button->setObjectName(b == RecoveryButton::updateSubscription ? QStringLiteral("auto-recovery-update")
                          : b == RecoveryButton::allowAllServers  ? QStringLiteral("auto-recovery-allow-all")
                                                                  : QStringLiteral("auto-recovery-operator-page"));
    actions.push_back(button);
  }
  auto* row = new NoticeRow(icon, look_->text, std::move(actions));
  row->textLabel()->setObjectName(QStringLiteral("auto-recovery-text"));
  box()->addWidget(row);
}

// Runs the action of a notice button. The update and allow-all actions show their outcome through
// the models' change signals, while a page that fails to open is reported at once.
void RecoveryNotice::press(RecoveryButton button) {
  switch (button) {
    case RecoveryButton::updateSubscription:
      if (sources_.updateSubscription) sources_.updateSubscription(entry_);
      return;
    case RecoveryButton::allowAllServers:
      allowAll();
      return;
    case RecoveryButton::operatorsPage: {
      // The page is asked for again at the press, because it may have changed since the button was
      // built.
      const auto page = sources_.operatorPage ? webPageOf(sources_.operatorPage(entry_)) : std::nullopt;
      // A missing or non-HTTP page, an absent opener and an opener that returns false all count as
      // not opened and lead to the same snack bar.
      const bool opened = page && sources_.openLink && sources_.openLink(*page);
      if (!opened) {
        const texts::AppLocalizations* l = textsOf(this);
        shell::ScaffoldMessenger* m = shell::appScaffoldMessengerKey().currentState();
        if (l != nullptr && m != nullptr) {
          shell::SnackBar bar;
          bar.text = texts::couldntOpenAccount(*l);
          m->showSnackBar(std::move(bar));
        }
      }
      return;
    }
  }
}

void RecoveryNotice::allowAll() {
  if (!sources_.allowAllServers) return;
  // The change completes later, when the notice may already be deleted, so the continuation holds
  // a guarded pointer instead of this.
  QPointer<RecoveryNotice> self(this);
  sources_.allowAllServers(entry_).then([self](const bridge::Future<void>& done) {
    // The notice may be gone by now; a failed change leaves the state alone.
    if (!self || done.failed()) return;
    // The state is read again after the change. Only exhausted is cleared, so a flow that has
    // meanwhile moved on, for instance to refreshing, is not overwritten with idle.
    if (self->sources_.state && self->sources_.state(entryId(self->entry_)) == AutoFlowState::exhausted &&
        self->sources_.setIdle)
      self->sources_.setIdle(entryId(self->entry_));
  });
}

// ---- switch reason ----

QString switchReasonText(const texts::AppLocalizations& l, const MemberSwitchEvent& event, AutoTime now,
                         const QLocale& locale) {
  const QString since = timeRangeText(event.at, now, locale);
  const QString to = fromStd(event.toTitle);
  if (!event.fromTitle) return texts::sinceChosenConnect(l, since, to);
  const QString from = fromStd(*event.fromTitle);
  switch (event.reason) {
    case AutoSwitchReason::connect:
      return texts::sinceChosenConnect(l, since, to);
    case AutoSwitchReason::paused:
      // A pause has three wordings: no recorded cause, a handshake cause, and any other cause,
      // which is described as a problem with the connections through the server.
      if (!event.fromCause) return texts::sinceOnStoppedAnswering(l, since, to, from);
      return *event.fromCause == AutoPauseCause::handshake ? texts::sinceStoppedAnswering(l, since, to, from)
                                                           : texts::sinceConnectionsThrough(l, since, to, from);
    case AutoSwitchReason::slow:
      return texts::sinceOnTurnedSlow(l, since, to, from);
    case AutoSwitchReason::suspect:
      return texts::sinceNotProved(l, since, to, from);
    case AutoSwitchReason::marked:
      // The marks wording leaves out the previous server, unlike the slow and suspect ones.
      return texts::sinceChangedMarks(l, since, to);
  }
  return texts::sinceChosenConnect(l, since, to);
}

// The time now is fixed at construction, and rebuilds reuse it, so the stated time does not
// advance. A newer one needs a new line widget.
SwitchReasonLine::SwitchReasonLine(MemberSwitchEvent event, AutoTime now, QWidget* parent)
    : AutoViewFrame(parent), event_(std::move(event)), now_(now) {
  setObjectName(QStringLiteral("auto-switch-reason"));
  rebuildNow();
}

void SwitchReasonLine::build() {
  // Reset before the early return, because the label from the last build is gone; text() then
  // reports an empty string.
  text_ = nullptr;
  const texts::AppLocalizations* l = textsOf(this);
  if (l == nullptr) return;
  const auto& colors = colorsOf(this);
  QVBoxLayout* column = box();
  column->setSpacing(8);
  auto* rule = new QFrame;
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(colors.line.name(QColor::HexArgb)));
  column->addWidget(rule);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(plainText(QStringLiteral("\u21C4"), colors.accentPalette.accent), 0, Qt::AlignTop);
  text_ = plainText(switchReasonText(*l, event_, now_), colors.textSecondary);
  text_->setWordWrap(true);
  row->addWidget(text_, 1);
  column->addLayout(row);
}

QString SwitchReasonLine::text() const { return text_ != nullptr ? text_->text() : QString(); }

// Returns null for an entry that is not automatic, so callers must check before adding the result
// to a layout. The switch line comes first and only when there was a switch; the recovery notice
// is always added and hides itself while idle.
QWidget* makeAutoStatusNotices(const ZaviraEntry& entry, RecoverySources sources,
                               const std::optional<MemberSwitchEvent>& lastSwitch, AutoTime now, QWidget* parent) {
  if (!isAutoEntry(entry)) return nullptr;
  auto* holder = new QWidget(parent);
  holder->setObjectName(QStringLiteral("auto-status-notices"));
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (lastSwitch) column->addWidget(new SwitchReasonLine(*lastSwitch, now, holder));
  column->addWidget(new RecoveryNotice(entry, std::move(sources), holder));
  return holder;
}

// ---- state dot and latency badge ----

StateDot::StateDot(AutoServerState state, QWidget* parent) : QWidget(parent), state_(state) { setFixedSize(10, 10); }

// The colour is looked up on each paint, so a repaint after a theme change needs no rebuild.
void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = autoServerStateColor(colorsOf(this), state_);
  // The 8 px dot is centred in the fixed 10 px widget, leaving a 1 px ring on each side for the
  // working glow to fill.
  const QRectF dot(1, 1, 8, 8);
  if (state_ == AutoServerState::working) {
    // The glow: the same colour, fainter, a little wider.
    QColor glow = color;
    glow.setAlphaF(0.35);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(rect());
  }
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(dot);
}

// ---- member row ----

MemberRowTile::MemberRowTile(MemberRowTileData data, QWidget* parent) : AutoViewFrame(parent), data_(std::move(data)) {
  setObjectName(QStringLiteral("auto-member-row"));
  rebuildNow();
}

// Lays out the dot, optional flag and title as one part and the protocol, latency and speed as the
// other, then hands both to TextWithTrailingAction to arrange. Optional details are left out
// entirely when absent.
void MemberRowTile::build() {
  switch_ = nullptr;
  const auto& colors = colorsOf(this);
  QVBoxLayout* column = box();
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(10);

  auto* first = new QWidget;
  auto* firstLine = new QHBoxLayout(first);
  firstLine->setContentsMargins(0, 0, 0, 0);
  firstLine->setSpacing(6);
  firstLine->addWidget(new StateDot(data_.row.state), 0, Qt::AlignVCenter);
  // The flag appears only in rows with a mark switch, and only if it is present and not empty.
  if (data_.withSwitch && data_.details && data_.details->flag && !data_.details->flag->empty())
    firstLine->addWidget(plainText(fromStd(*data_.details->flag), {}));
  title_ = plainText(fromStd(data_.row.title), colors.textPrimary);
  title_->setObjectName(QStringLiteral("auto-member-title"));
  // Appended to the existing sheet, because setting the weight alone would drop the colour.
  title_->setStyleSheet(title_->styleSheet() + QStringLiteral(" font-weight: 500;"));
  title_->setWordWrap(true);
  firstLine->addWidget(title_, 1);

  auto* second = new QWidget;
  auto* secondLine = new QHBoxLayout(second);
  secondLine->setContentsMargins(0, 0, 0, 0);
  secondLine->setSpacing(8);
  if (data_.details && data_.details->protocolLabel) {
    QLabel* protocol = plainText(fromStd(*data_.details->protocolLabel), colors.textSecondary);
    protocol->setObjectName(QStringLiteral("auto-member-protocol"));
    protocol->setStyleSheet(monoSheet(protocol, 11, colors.textSecondary) +
                            QStringLiteral(" border: 1px solid %1; border-radius: 4px; padding: 0 4px;")
                                .arg(colors.line.name(QColor::HexArgb)));
    secondLine->addWidget(protocol);
  }
  secondLine->addWidget(new common::LatencyBadge(data_.delayMs));
  if (!data_.speedText.isEmpty()) {
    QLabel* speed = plainText(data_.speedText, colors.textSecondary);
    speed->setObjectName(QStringLiteral("auto-member-speed"));
    speed->setStyleSheet(monoSheet(speed, 11, colors.textSecondary));
    secondLine->addWidget(speed);
  }
  // No texts measured: the title part keeps at least its minimum width.
  line->addWidget(new common::TextWithTrailingAction(first, second, {}, common::kMemberRowSpacing), 1);

  if (data_.withSwitch) {
    auto* toggle = new QCheckBox;
    toggle->setObjectName(QStringLiteral("auto-member-mark"));
    toggle->setChecked(data_.row.marked);
    // Without a callback the switch still shows the mark but cannot be changed.
    toggle->setEnabled(static_cast<bool>(data_.onToggle));
    // clicked fires for user action and not for setChecked, so the initial state set above never
    // triggers onToggle.
    connect(toggle, &QCheckBox::clicked, this, [this] {
      if (data_.onToggle) data_.onToggle();
    });
    switch_ = toggle;
    line->addWidget(toggle);
  }
  column->addLayout(line);
  if (data_.note) {
    QLabel* note = plainText(*data_.note, colors.textTertiary);
    note->setObjectName(QStringLiteral("auto-member-note"));
    note->setWordWrap(true);
    // The left indent moves the note clear of the state dot, which takes 10 px plus 6 px of
    // spacing.
    note->setContentsMargins(20, 0, 0, 0);
    column->addWidget(note);
  }
}

// Safe to dereference because build() has no early return and assigns the title on each run.
QString MemberRowTile::titleText() const { return title_->text(); }

// ---- balancer group card ----

BalancerGroupCard::BalancerGroupCard(BalancerGroupCardData data, QWidget* parent)
    : AutoViewFrame(parent), data_(std::move(data)) {
  setObjectName(QStringLiteral("balancer-group-card"));
  rebuildNow();
}

// Fills the header, then adds member rows only when the group is expanded. With three members the
// count reads three in both cases, while memberRows_ is 3 when expanded and 0 when collapsed.
void BalancerGroupCard::build() {
  test_ = nullptr;
  progress_ = nullptr;
  expand_ = nullptr;
  memberRows_ = 0;
  const auto& colors = colorsOf(this);
  const texts::AppLocalizations* l = textsOf(this);
  // The selector uses the object name given in the constructor before the first build, so
  // background and border apply to the card and do not spread to its children. HexArgb keeps the
  // colours' transparency.
  setStyleSheet(QStringLiteral("#balancer-group-card { border-radius: 12px; background: %1; border: 1px solid %2; }")
                    .arg(colors.surfaceRaised.name(QColor::HexArgb), colors.line.name(QColor::HexArgb)));
  QVBoxLayout* column = box();
  column->setContentsMargins(14, 10, 10, 10);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  auto* heading = new QVBoxLayout;
  heading->setSpacing(2);
  QLabel* title = plainText(fromStd(data_.title), colors.textPrimary);
  title->setObjectName(QStringLiteral("balancer-group-title"));
  title->setStyleSheet(title->styleSheet() + QStringLiteral(" font-weight: 600;"));
  heading->addWidget(title);
  if (l != nullptr) {
    QLabel* count = plainText(texts::serversAuto(*l, static_cast<std::int64_t>(data_.members.size())),
                              colors.textSecondary);
    count->setObjectName(QStringLiteral("balancer-group-count"));
    heading->addWidget(count);
  }
  header->addLayout(heading, 1);
  // Without a test callback there is neither a button nor a busy bar. With one, a running test
  // replaces the button, so a second test cannot be started from the card.
  if (data_.onTest) {
    if (data_.testing) {
      auto* busy = new QProgressBar;
      busy->setRange(0, 0);
      busy->setTextVisible(false);
      busy->setFixedSize(18, 18);
      busy->setObjectName(QStringLiteral("balancer-group-testing"));
      progress_ = busy;
      header->addWidget(busy);
    } else {
      auto* test = new QToolButton;
      test->setObjectName(QStringLiteral("balancer-group-test"));
      test->setText(QStringLiteral("\u21BB"));
      if (l != nullptr) test->setToolTip(texts::testLatency(*l));
      connect(test, &QToolButton::clicked, this, [this] {
        if (data_.onTest) data_.onTest();
      });
      test_ = test;
      header->addWidget(test);
    }
  }
  auto* expand = new QToolButton;
  expand->setObjectName(QStringLiteral("balancer-group-expand"));
  expand->setArrowType(data_.expanded ? Qt::UpArrow : Qt::DownArrow);
  if (l != nullptr) expand->setToolTip(data_.expanded ? texts::collapse(*l) : texts::expand(*l));
  connect(expand, &QToolButton::clicked, this, [this] {
    if (data_.onExpand) data_.onExpand();
  });
  expand_ = expand;
  header->addWidget(expand);
  column->addLayout(header);

  if (!data_.expanded) return;
  auto* divider = new QFrame;
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(colors.line.name(QColor::HexArgb)));
  column->addWidget(divider);
  for (const BalancerMember& m : data_.members) {
    // Members are matched by name, not by the displayed title, both here and in the delay lookup,
    // so equal titles do not mix up the selection or the latencies.
    const bool chosen = data_.selected && *data_.selected == m.name;
    auto* row = new QPushButton;
    row->setProperty("vexoKind", QStringLiteral("text"));
    row->setFlat(true);
    row->setObjectName(QStringLiteral("balancer-group-member"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 4, 4, 4);
    line->addWidget(plainText(chosen ? QStringLiteral("\u2714") : QStringLiteral("\u25CB"),
                              chosen ? colors.accentPalette.accent : colors.textFaint));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    QLabel* name = plainText(fromStd(m.title), colors.textPrimary);
    if (chosen) name->setStyleSheet(name->styleSheet() + QStringLiteral(" font-weight: 700;"));
    texts->addWidget(name);
    if (!m.subtitle.empty()) texts->addWidget(plainText(fromStd(m.subtitle), colors.textSecondary));
    line->addLayout(texts, 1);
    // Stays empty for a member with no measured delay, and the badge is given that absence rather
    // than a zero.
    std::optional<std::int64_t> delay;
    if (auto it = data_.delays.find(m.name); it != data_.delays.end()) delay = it->second.delayMs;
    line->addWidget(new common::LatencyBadge(delay));
    row->setMinimumHeight(row->sizeHint().height() + 8);
    // Each row runs the same onOpen as a tap on the card; the clicked member is not passed on.
    connect(row, &QPushButton::clicked, this, [this] {
      if (data_.onOpen) data_.onOpen();
    });
    column->addWidget(row);
    ++memberRows_;
  }
}

// A click on the test or expand button is consumed by that button and does not reach this handler,
// so it does not open the group as well.
void BalancerGroupCard::mouseReleaseEvent(QMouseEvent* event) {
  // The header's taps open the group.
  if (event->button() == Qt::LeftButton && data_.onOpen) data_.onOpen();
  QFrame::mouseReleaseEvent(event);
}

// ---- member switch snack bar ----

SwitchSnackContent::SwitchSnackContent(const QString& text, const QString& actionLabel, std::function<void()> action,
                                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("auto-switch-snack"));
  auto* main = new QWidget;
  auto* line = new QHBoxLayout(main);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  line->addWidget(plainText(QStringLiteral("\u21C4"), {}), 0, Qt::AlignTop);
  QLabel* label = plainText(text, {});
  label->setWordWrap(true);
  line->addWidget(label, 1);
  auto* button = new CompactTextButton(actionLabel, std::move(action));
  button->setObjectName(QStringLiteral("auto-switch-snack-action"));
  action_ = button;
  auto* row = new QVBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // The button goes under the text when they do not fit side by side.
  row->addWidget(new common::TextWithTrailingAction(
      main, button, std::vector<common::MeasuredText>{common::MeasuredText{text, common::TextStyle{}}},
      common::kSwitchSnackSpacing));
}

// ---- automatic entry card ----

std::optional<QString> autoEntryFailureText(const texts::AppLocalizations& l, const ZaviraListModel& list,
                                            const std::string& id) {
  const auto shown = list.shownFailure(id);
  if (!shown) return std::nullopt;
  return failureLabel(l, shown->error);
}

// Checks in order of priority: failure, then connecting or disconnecting, then the current server,
// then the server count. The phase matters only for the active entry. serverName is set only when
// the line names a server, and measureLine is that line without the name, so a long name does not
// count towards the width the card measures.
AutoEntryStatus autoEntryStatus(const texts::AppLocalizations& l, const AutoEntryStatusInputs& in,
                                const QLocale& locale) {
  if (in.failure) return {*in.failure, StatusTone::error, std::nullopt, *in.failure};
  if (in.active && in.phase == EntryPhase::connecting)
    return {texts::connecting(l), StatusTone::warning, std::nullopt, texts::connecting(l)};
  if (in.active && in.phase == EntryPhase::disconnecting)
    return {texts::disconnecting(l), StatusTone::warning, std::nullopt, texts::disconnecting(l)};
  const bool connected = in.active && in.phase == EntryPhase::connected;
  // The current server counts only while connected; without one the count.
  if (!connected || !in.currentServer || in.currentServer->empty()) {
    const QString count = texts::serverCount(l, in.serverCount);
    return {count, StatusTone::muted, std::nullopt, count};
  }
  const QString server = fromStd(*in.currentServer);
  // With no known switch time the line names the server alone; otherwise it also tells how long
  // ago the switch happened.
  if (!in.lastSwitchAt) return {texts::nowValue(l, server), StatusTone::accent, server, texts::nowValue(l, {})};
  const QString ago = timeRangeText(*in.lastSwitchAt, in.now, locale);
  return {texts::nowSwitched(l, server, ago), StatusTone::accent, server, texts::nowSwitched(l, {}, ago)};
}

QColor statusToneColor(const shell::AppColors& colors, StatusTone tone) {
  switch (tone) {
    case StatusTone::error:
      return colors.status.danger;
    case StatusTone::warning:
      return colors.status.warning;
    case StatusTone::accent:
      return colors.accentPalette.accent;
    case StatusTone::muted:
      break;
  }
  return colors.textSecondary;
}

// Disconnected gives exactly one figure, the last use or a dash. Connected gives only what is
// known: a ping of 42 with no speed yields just "42 ms", a ping of 0 still yields "0 ms", and
// neither yields an empty list, for which the card drops its side column.
std::vector<QString> autoEntryFigures(const texts::AppLocalizations& l, bool connected,
                                      std::optional<std::int64_t> pingMs, std::optional<std::int64_t> speedBps,
                                      const std::optional<QString>& lastUsed, const QLocale& locale) {
  if (!connected) return {lastUsed.value_or(QStringLiteral("\u2014"))};
  std::vector<QString> figures;
  if (pingMs) figures.push_back(QString::number(*pingMs) + QStringLiteral(" ms"));
  if (speedBps) figures.push_back(speedText(l, static_cast<double>(*speedBps), locale));
  return figures;
}

AutoEntryCard::AutoEntryCard(AutoEntryCardData data, QWidget* parent) : AutoViewFrame(parent), data_(std::move(data)) {
  setObjectName(QStringLiteral("auto-entry-card"));
  rebuildNow();
}

// Title, tooltip texts and colours are looked up anew on each rebuild, but the status and figures
// are ready-made strings from data_. After a language change these need fresh data from the
// caller.
void AutoEntryCard::build() {
  const auto& colors = colorsOf(this);
  const QColor accent = colors.accentPalette.accent;
  QColor outline = accent;
  outline.setAlphaF(0.4);
  setStyleSheet(QStringLiteral("#auto-entry-card { border-radius: 12px; background: %1; border: 1px solid %2; }")
                    .arg((data_.selected ? colors.accentPalette.accentSoft : colors.surface).name(QColor::HexArgb),
                         (data_.selected ? outline : colors.line).name(QColor::HexArgb)));
  box()->setContentsMargins(12, 10, 12, 10);

  auto* main = new QWidget;
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  const texts::AppLocalizations* l = textsOf(this);
  // Without localized texts the entry's own title is used, so the title label is never skipped.
  const QString titleText = l != nullptr ? zaviraEntryTitle(*l, data_.entry) : fromStd(entryTitle(data_.entry));
  QLabel* title = plainText(titleText, colors.textPrimary);
  title->setObjectName(QStringLiteral("auto-entry-title"));
  title->setStyleSheet(title->styleSheet() + QStringLiteral(" font-weight: 600; font-size: 13.5px;"));
  title->setWordWrap(true);
  titleRow->addWidget(title, 1);
  // The generic lambda requires each alternative of the entry variant to have removedFromSubAt.
  const bool removed = std::visit([](const auto& e) { return e.removedFromSubAt.has_value(); }, data_.entry);
  if (removed) {
    QLabel* gone = plainText(QStringLiteral("\u26D3"), colors.status.danger);
    gone->setObjectName(QStringLiteral("auto-entry-removed"));
    if (l != nullptr) gone->setToolTip(texts::removedFromSubscription(*l));
    titleRow->addWidget(gone);
  }
  column->addLayout(titleRow);
  const QColor tone = statusToneColor(colors, data_.status.tone);
  if (data_.status.serverName) {
    // A long server name is shortened in the middle, the rest of the line kept.
    status_ = new MiddleEllipsisText(data_.status.text, *data_.status.serverName, 2);
  } else {
    status_ = plainText(data_.status.text, tone);
    status_->setWordWrap(true);
  }
  status_->setObjectName(QStringLiteral("auto-entry-status"));
  // Size 11 must stay equal to the one in the measured list below, or the fit would be judged for
  // a different text size.
  status_->setStyleSheet(monoSheet(status_, 11, tone));
  column->addWidget(status_);

  if (data_.figures.empty()) {
    box()->addWidget(main);
    return;
  }
  auto* side = new QWidget;
  auto* figures = new QVBoxLayout(side);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->setSpacing(0);
  for (const QString& f : data_.figures) {
    QLabel* figure = plainText(f, colors.textSecondary);
    figure->setObjectName(QStringLiteral("auto-entry-figure"));
    figure->setStyleSheet(monoSheet(figure, 10.5, colors.textSecondary));
    figure->setAlignment(Qt::AlignRight);
    figures->addWidget(figure);
  }
  // Measured: the status line without its server and, unless the title is
  // the plain "Auto", that word with an ellipsis in the title's style.
  std::vector<common::MeasuredText> measured{{data_.status.measureLine, common::monoTextStyle(11)}};
  if (l != nullptr && titleText != texts::auto_(*l)) {
    // These values repeat the 13.5 px and 600 weight of the title's sheet and must change together
    // with it.
    common::TextStyle titleStyle;
    titleStyle.fontSize = 13.5;
    titleStyle.weight = 600;
    measured.push_back({texts::auto_(*l) + QStringLiteral("\u2026"), titleStyle});
  }
  box()->addWidget(new common::TextWithTrailingAction(main, side, std::move(measured), common::kAutoEntryCardSpacing));
}

// status_ is assigned before the early return for empty figures, so it is set after each build.
QString AutoEntryCard::statusText() const { return status_->text(); }

void AutoEntryCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && data_.onTap) data_.onTap();
  QFrame::mouseReleaseEvent(event);
}

}  // namespace vexo::app::tunnels::screens
