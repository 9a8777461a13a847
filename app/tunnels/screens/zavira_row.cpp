/*
 * Turns one tunnel entry into a list row: pure functions work out its facts, texts and icon look,
 * and the widget shows them. Model changes go through scheduleRefresh() to refresh(), which takes
 * a fresh ZaviraRowFacts and calls apply() when it differs from the stored one. The models are
 * looked up when the row is first shown, so they play no part before that. A right click or the
 * row's gesture opens the menu, whose chosen value is handed to runZaviraItemAction as a
 * coroutine. That menu can outlive the row, so the code after each wait there goes through a
 * QPointer.
 */
#include "app/tunnels/screens/zavira_row.hpp"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <any>
#include <typeinfo>
#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include "app/bridge/types_settings.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/auto_group_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/screens/card_texts.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_list_actions.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace zavira_row_detail {

constexpr const char* kTag = "[ZaviraRow] ";

// Also gives a member its icon colour, not just its text colour. A state without a case here, such
// as one added later, falls to muted.
RowTone memberTone(AutoServerState state) {
  switch (state) {
    case AutoServerState::working:
      return RowTone::accent;
    case AutoServerState::paused:
    case AutoServerState::awaitingCheck:
    case AutoServerState::probation:
      return RowTone::warning;
    case AutoServerState::notAnswering:
    case AutoServerState::noAddress:
      return RowTone::error;
    default:
      return RowTone::muted;
  }
}

// muted leaves the switch instead of returning, so it and a value outside the enum share the
// secondary text colour below.
QColor toneColor(const shell::AppTheme& theme, RowTone tone) {
  switch (tone) {
    case RowTone::error:
      return theme.colors.status.danger;
    case RowTone::warning:
      return theme.colors.status.warning;
    case RowTone::accent:
      return theme.colors.accentPalette.accent;
    case RowTone::muted:
      break;
  }
  return theme.colors.textSecondary;
}

// The icon box: the 36 px square, the dot 2 px outside its top right.
class RowIcon final : public QWidget {
 public:
  explicit RowIcon(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("zavira-row-icon"));
    // A widget cannot paint outside its own bounds, so the box is larger than the square by the
    // dot's overhang: 36 + 2 = 38 px each way.
    setFixedSize(ZaviraRow::kIconSide + ZaviraRow::kDotOutside, ZaviraRow::kIconSide + ZaviraRow::kDotOutside);
  }
  void setLook(RowIconLook look) {
    look_ = look;
    update();
  }

 protected:
  // Painted back to front: the square, the mark, then the dot, which has to cover the square's
  // corner.
  void paintEvent(QPaintEvent*) override {
    const shell::AppTheme& theme = shell::themeOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF square = ZaviraRow::iconSquareRect();
    QColor fill = theme.scheme.surfaceContainerHighest;
    if (look_.background == RowIconBackground::errorContainer) fill = theme.scheme.errorContainer;
    if (look_.background == RowIconBackground::accentFaint) {
      fill = theme.colors.accentPalette.accent;
      // At 18 % the accent is a tint, and the row's own fill shows through it.
      fill.setAlphaF(0.18);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(square, ZaviraRow::kIconRadius, ZaviraRow::kIconRadius);
    // An 18 px mark: a triangle for a failure, a shield otherwise.
    const QColor mark = toneColor(theme, look_.iconTone);
    // The square starts at (0, 2) with side 36, so its centre is (18, 20) and the mark spans (9,
    // 11) to (27, 29).
    const QRectF glyph(square.center() - QPointF(9, 9), QSizeF(18, 18));
    QPainterPath path;
    if (look_.warningIcon) {
      path.moveTo(glyph.center().x(), glyph.top() + 1);
      path.lineTo(glyph.right() - 1, glyph.bottom() - 2);
      path.lineTo(glyph.left() + 1, glyph.bottom() - 2);
      path.closeSubpath();
    } else {
      // From the top point to the right shoulder, a curve down to the bottom tip, a curve up to
      // the left shoulder, and closed back to the top.
      path.moveTo(glyph.center().x(), glyph.top() + 1);
      path.lineTo(glyph.right() - 3, glyph.top() + 4);
      path.quadTo(glyph.right() - 3, glyph.bottom() - 3, glyph.center().x(), glyph.bottom() - 1);
      path.quadTo(glyph.left() + 3, glyph.bottom() - 3, glyph.left() + 3, glyph.top() + 4);
      path.closeSubpath();
    }
    // The painter still holds the square's fill as its brush; without this reset the mark would be
    // filled and not just outlined.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(mark, 1.8));
    p.drawPath(path);
    if (look_.dot) {
      const QColor dot = toneColor(theme, *look_.dot);
      QColor glow = dot;
      glow.setAlphaF(0.6);
      const QRectF d = ZaviraRow::dotRect();
      p.setPen(Qt::NoPen);
      p.setBrush(glow);
      // The glow reaches 1 px past the dot on each side and goes first, so the dot covers its
      // middle.
      p.drawEllipse(d.adjusted(-1, -1, 1, 1));
      p.setBrush(dot);
      p.setPen(QPen(theme.colors.surface, 1.5));
      // The 1.5 px pen is centred on the ellipse's edge. Insetting by half of it, 0.75, puts the
      // ring's outer edge exactly on the dot's rectangle.
      p.drawEllipse(d.adjusted(0.75, 0.75, -0.75, -0.75));
    }
  }

 private:
  RowIconLook look_;
};

QLabel* plainLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Titles and hosts come from subscriptions and servers: never rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}


// A menu opened by a gesture runs on its own; a failed action (a duplicate
// of a tunnel that went away) goes to the log with its type only.
void runMenuDetached(QPointer<ZaviraRow> row, QRect anchor) {
  // The row is held weakly, because it may be deleted before or while its menu is open.
  if (row.isNull()) return;
  auto running = row->openMenu(anchor);
  running.then([](const bridge::Future<void>& done) {
    if (!done.failed()) return;
    try {
      // Rethrowing is the way to reach the type inside an exception_ptr. The reference catch keeps
      // the dynamic type, so typeid names the real class and not std::exception.
      std::rethrow_exception(done.error());
    } catch (const std::exception& e) {
      qWarning("%s%s", kTag, typeid(e).name());
    } catch (...) {
      // Reached by a thrown value that does not derive from std::exception, which has no type to
      // name here.
      qWarning("%saction failed", kTag);
    }
  });
}

}  // namespace zavira_row_detail

// Takes a snapshot of what the row shows, for refresh() to compare with the last one. Each pointer
// may be null, and its part of the facts then keeps its defaults. A value that changes often and
// is not shown must stay out of here, or each change of it would redraw the row.
ZaviraRowFacts zaviraRowFacts(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                              const ActiveZaviraController* controller, const ZaviraListModel* list,
                              const AutoMemberRow* member) {
  ZaviraRowFacts facts;
  const std::string id = entryId(entry);
  // One controller serves all rows, so its phase counts for the row whose id matches and the
  // others stay inactive.
  if (controller != nullptr && controller->activeZaviraId() == id) {
    facts.active = true;
    const ZaviraPhase& phase = controller->phase();
    if (std::holds_alternative<PhaseConnecting>(phase)) facts.phase = RowPhase::connecting;
    if (std::holds_alternative<PhaseDisconnecting>(phase)) facts.phase = RowPhase::disconnecting;
    if (std::holds_alternative<PhaseFailed>(phase)) facts.phase = RowPhase::failed;
    if (const auto* connected = std::get_if<PhaseConnected>(&phase)) {
      facts.phase = RowPhase::connected;
      // The handshake time is copied but the traffic counters are not, so a statistics tick that
      // changes just the counters yields equal facts.
      facts.handshakeMs = connected->handshakeMs;
    }
  }
  if (list != nullptr) {
    // Asked for by id, whether or not the tunnel is active: a failure stays visible on a row the
    // controller has moved on from.
    if (const std::optional<ConnectFailureMark> mark = list->shownFailure(id)) {
      facts.failureText = failureLabel(l, mark->error);
    }
  }
  if (member != nullptr) {
    facts.memberState = member->state;
    facts.pausedUntil = member->pausedUntil;
  }
  return facts;
}

// The fallback line of the row, used when no failure, member state or phase has a text. An entry
// of a further kind gets an empty string.
QString zaviraKindText(const ZaviraEntry& entry) {
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&entry)) {
    // An endpoint that is present but empty counts as absent, so the protocol name is shown and
    // not a blank line.
    return wg->previewEndpoint && !wg->previewEndpoint->empty() ? QString::fromStdString(*wg->previewEndpoint)
                                                                : QStringLiteral("WireGuard");
  }
  if (const auto* clash = std::get_if<ClashZaviraEntry>(&entry)) {
    QStringList names;
    if (clash->previewProxyNames) {
      for (const std::string& name : *clash->previewProxyNames) {
        // Three names at most: from a, b, c, d the line becomes "clash · a, b, c".
        if (names.size() == 3) break;
        names << QString::fromStdString(name);
      }
    }
    return QStringLiteral("clash · ") + names.join(QStringLiteral(", "));
  }
  return {};
}

// Gives no value where there is nothing live to tell: an inactive row, a connected one without a
// handshake time yet, or a failed phase without a failure text.
std::optional<QString> zaviraLiveStatusText(const texts::AppLocalizations& l, const ZaviraRowFacts& facts) {
  if (facts.failureText) return facts.failureText;
  if (!facts.active) return std::nullopt;
  if (facts.phase == RowPhase::connected && facts.handshakeMs) {
    return texts::liveValue(l, handshakeTimeText(*facts.handshakeMs));
  }
  if (facts.phase == RowPhase::connecting) return texts::connecting(l);
  if (facts.phase == RowPhase::disconnecting) return texts::disconnecting(l);
  return std::nullopt;
}

std::optional<QString> zaviraMemberStateText(const texts::AppLocalizations& l, const ZaviraRowFacts& facts,
                                             AutoTime now) {
  // A failure text outranks the member state, so the two never compete for the subtitle.
  if (!facts.memberState || facts.failureText) return std::nullopt;
  switch (*facts.memberState) {
    case AutoServerState::working:
      return texts::inUseThroughAuto(l);
    case AutoServerState::paused:
      // The pause end is given when known; a pause without one reads the same as a server that is
      // not answering.
      if (facts.pausedUntil) return texts::notAnsweringPausedUntil(l, timeRangeText(*facts.pausedUntil, now));
      return texts::notAnsweringCheckFailed(l);
    case AutoServerState::notAnswering:
      return texts::notAnsweringCheckFailed(l);
    case AutoServerState::probation:
      return texts::backWaitingForTraffic(l);
    case AutoServerState::noAddress:
      return texts::addressNotFound(l);
    // awaitingCheck lands here as well: it has no text, so the subtitle moves on to the phase or
    // the kind, while the icon still takes its warning tone.
    default:
      return std::nullopt;
  }
}

// The first match wins: failure, member state, handshake time, connecting or disconnecting, then
// the kind. An active member that is paused while connecting therefore shows its pause, not
// "connecting".
RowLine zaviraRowSubtitle(const texts::AppLocalizations& l, const ZaviraEntry& entry, const ZaviraRowFacts& facts,
                          AutoTime now) {
  if (facts.failureText) return {*facts.failureText, RowTone::error};
  if (const std::optional<QString> member = zaviraMemberStateText(l, facts, now)) {
    // memberState can be dereferenced because zaviraMemberStateText() gives a text only when it is
    // set.
    return {*member, zavira_row_detail::memberTone(*facts.memberState)};
  }
  if (facts.active && facts.phase == RowPhase::connected && facts.handshakeMs) {
    return {texts::liveValue(l, handshakeTimeText(*facts.handshakeMs)), RowTone::accent};
  }
  if (facts.active && facts.phase == RowPhase::connecting) return {texts::connecting(l), RowTone::warning};
  if (facts.active && facts.phase == RowPhase::disconnecting) return {texts::disconnecting(l), RowTone::warning};
  return {zaviraKindText(entry), RowTone::muted};
}

// Follows the same priority as the subtitle, with failure first, but combines the member state and
// the phase: the member colours the mark, the phase colours the dot.
RowIconLook zaviraRowIconLook(const ZaviraRowFacts& facts) {
  RowIconLook look;
  if (facts.failureText) {
    // Returns before the active check, so a failed tunnel keeps its error dot even when it is
    // inactive.
    look = {true, RowTone::error, RowIconBackground::errorContainer, RowTone::error};
    return look;
  }
  const std::optional<RowTone> member = facts.memberState
                                            ? std::optional<RowTone>(zavira_row_detail::memberTone(*facts.memberState))
                                            : std::nullopt;
  if (facts.active) {
    // The member tone replaces the accent on the mark alone. An active, connected, paused member
    // has a warning mark on the faint accent square with an accent dot.
    look.iconTone = member.value_or(RowTone::accent);
    look.background = RowIconBackground::accentFaint;
    if (facts.phase == RowPhase::connecting || facts.phase == RowPhase::disconnecting) look.dot = RowTone::warning;
    if (facts.phase == RowPhase::connected) look.dot = RowTone::accent;
    if (facts.phase == RowPhase::failed) look.dot = RowTone::error;
  } else {
    // An inactive row without a failure gets no dot, and its background stays at the default.
    look.iconTone = member.value_or(RowTone::muted);
  }
  return look;
}

// No value means the label is hidden, which differs from the dash: the dash stands for an entry
// with no recorded use.
std::optional<QString> zaviraRowTrailingText(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                                             const ZaviraRowFacts& facts, bool hasOverride, AutoTime now) {
  if (hasOverride) return std::nullopt;
  if (facts.active && facts.phase == RowPhase::connected) return std::nullopt;
  const std::optional<EntryTime> used = entryLastUsedAt(entry);
  if (!used) return QStringLiteral("—");
  return relativeTimeText(l, *used, std::chrono::time_point_cast<std::chrono::microseconds>(now));
}

// The values are keys shared with the menu list and the action runner, not shown text. A new menu
// value needs a branch here, or its button has an empty label.
QString zaviraRowMenuLabel(const texts::AppLocalizations& l, const QString& value) {
  if (value == QLatin1String("rename")) return texts::rename(l);
  if (value == QLatin1String("duplicate")) return texts::duplicate(l);
  if (value == QLatin1String("share_qr")) return texts::shareViaQR(l);
  if (value == QLatin1String("export")) return texts::exportConfig(l);
  if (value == QLatin1String("delete")) return texts::deleteZaviraAlt(l);
  return {};
}

// Resolves to the chosen key, or to no value when there is no router or nothing was picked. The
// row is used before the wait and not after it, so it may disappear while the menu is open.
bridge::Future<std::optional<QString>> showZaviraRowMenu(QWidget* row, QRect anchor) {
  shell::Router* router = actionRouterOf(row);
  if (router == nullptr) co_return std::nullopt;
  const texts::AppLocalizations& l = shell::localizedTexts(row);
  const shell::AppTheme& theme = shell::themeOf(row);
  auto* menu = new QFrame;
  menu->setObjectName(QStringLiteral("zavira-row-menu"));
  menu->setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(0);
  for (const char* raw : kZaviraMenuValues) {
    const QString value = QString::fromLatin1(raw);
    if (value == QLatin1String("delete")) {
      auto* divider = new QFrame(menu);
      divider->setObjectName(QStringLiteral("zavira-row-menu-divider"));
      divider->setFixedHeight(16);
      column->addWidget(divider);
    }
    auto* item = new QPushButton(zaviraRowMenuLabel(l, value), menu);
    item->setObjectName(QStringLiteral("zavira-row-menu-") + value);
    item->setProperty("vexoKind", QStringLiteral("text"));
    item->setIconSize(QSize(18, 18));
    if (value == QLatin1String("delete")) {
      item->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.status.danger.name()));
    }
    // The key is wrapped as a QString because the any_cast below matches the exact type; another
    // string type would read as no choice. With the menu as context, the connection ends with it.
    QObject::connect(item, &QPushButton::clicked, menu, [router, value] { router->pop(std::any(value)); });
    column->addWidget(item);
  }
  auto choosing = router->showDialog(menu, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  const std::any answer = co_await choosing;
  // The pointer form of any_cast gives null instead of throwing when the answer is empty or of
  // another type, as when the menu closes without a choice.
  const QString* value = std::any_cast<QString>(&answer);
  co_return value == nullptr ? std::nullopt : std::optional<QString>(*value);
}

// Builds the widgets but fills in no texts; the first refresh() does that. The parameters have
// been moved from by the time the body runs, so it must read entry_ and options_.
ZaviraRow::ZaviraRow(ZaviraEntry entry, Options options, QWidget* parent)
    : QFrame(parent),
      entry_(std::move(entry)),
      options_(std::move(options)),
      clock_(common::systemClock()),
      gesture_([this] { zavira_row_detail::runMenuDetached(this, rectInOverlay()); }) {
  setObjectName(QStringLiteral("zavira-row"));
  setProperty("selected", options_.selected);
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(10, 8, 10, 8);
  line->setSpacing(10);
  icon_ = new zavira_row_detail::RowIcon(this);
  line->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(4);
  title_ = zavira_row_detail::plainLabel(this, QStringLiteral("zavira-row-title"));
  QFont titleFont = title_->font();
  titleFont.setPixelSize(14);  // 13.5 px rounded: pixel sizes are whole
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  titleLine->addWidget(title_, 1);
  removed_ = zavira_row_detail::plainLabel(this, QStringLiteral("zavira-row-removed"));
  removed_->setText(QStringLiteral("⛓"));
  removed_->setVisible(false);
  titleLine->addWidget(removed_);
  column->addLayout(titleLine);
  subtitle_ = zavira_row_detail::plainLabel(this, QStringLiteral("zavira-row-subtitle"));
  subtitle_->setFont(common::monoTextStyle(11).font(subtitle_->font()));
  common::keepValueLeftToRight(subtitle_);
  column->addWidget(subtitle_);
  line->addLayout(column, 1);
  if (options_.trailingOverride != nullptr) {
    // Reparenting makes the row the owner of the given widget. trailing_ is not created in this
    // branch, which is why apply() tests it for null.
    options_.trailingOverride->setParent(this);
    line->addWidget(options_.trailingOverride, 0, Qt::AlignVCenter);
  } else {
    trailing_ = zavira_row_detail::plainLabel(this, QStringLiteral("zavira-row-trailing"));
    trailing_->setFont(common::monoCaptionStyle(10.5).font(trailing_->font()));
    line->addWidget(trailing_, 0, Qt::AlignVCenter);
  }
}

ZaviraRow::~ZaviraRow() = default;

QRect ZaviraRow::iconSquareRect() { return {0, kDotOutside, kIconSide, kIconSide}; }
// The right edge is at kIconSide + kDotOutside = 38 whatever the dot's size, and the top at 0, so
// it stands 2 px beyond the square on both sides.
QRect ZaviraRow::dotRect() { return {kIconSide + kDotOutside - kDotSide, 0, kDotSide, kDotSide}; }

void ZaviraRow::setClock(std::shared_ptr<common::Clock> clock) {
  clock_ = clock ? std::move(clock) : common::systemClock();
  gesture_.setClock(clock_);
  // The clock is not part of the facts, so equal facts would make refresh() skip; clearing the
  // flag forces the time texts to be worked out again.
  factsRead_ = false;
  refresh();
}

void ZaviraRow::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // A row can be shown many times. The null checks prevent a second connection to the same model,
  // yet let a later show look again for one that was not found.
  if (controller_.isNull()) {
    if (auto* controller = shell::findModel<ActiveZaviraController>(this)) {
      controller_ = controller;
      connect(controller, &ActiveZaviraController::changed, this, &ZaviraRow::scheduleRefresh);
    }
  }
  if (list_.isNull()) {
    if (auto* list = shell::findModel<ZaviraListModel>(this)) {
      list_ = list;
      connect(list, &ZaviraListModel::changed, this, &ZaviraRow::scheduleRefresh);
    }
  }
  // Called directly, not queued, so the texts are in place before the first paint.
  refresh();
}

void ZaviraRow::scheduleRefresh() {
  // Several models may notify in one loop turn: one read after them all.
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the refresh, so a change signalled during it queues another one and is
        // not lost.
        refreshQueued_ = false;
        refresh();
      },
      Qt::QueuedConnection);
}

// The gate for redraws: equal facts end here, and five ticks that move just the byte counters
// leave redraws_ as it was.
void ZaviraRow::refresh() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const ZaviraRowFacts facts = zaviraRowFacts(l, entry_, controller_.data(), list_.data(),
                                              options_.member ? &*options_.member : nullptr);
  // An idle row's first facts can equal the default ones; without factsRead_ such a row would
  // never be filled.
  if (factsRead_ && facts == facts_) return;
  facts_ = facts;
  factsRead_ = true;
  apply();
}

void ZaviraRow::apply() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  // One reading serves both the subtitle and the trailing text, so they agree. Time passing is not
  // a change of facts and does not lead here by itself.
  const AutoTime now = clock_->now();
  ++redraws_;
  title_->setText(tunnels::zaviraShownName(entry_));
  if (entryRemovedFromSubAt(entry_)) {
    removed_->setToolTip(texts::removedFromSubscription(l));
    removed_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.status.danger.name()));
    removed_->setVisible(true);
  }
  const RowLine subtitle = zaviraRowSubtitle(l, entry_, facts_, now);
  subtitle_->setText(subtitle.text);
  subtitle_->setProperty("tone", static_cast<int>(subtitle.tone));
  subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(zavira_row_detail::toneColor(theme, subtitle.tone).name()));
  // The cast is unchecked and relies on the constructor having put a RowIcon into icon_.
  static_cast<zavira_row_detail::RowIcon*>(icon_)->setLook(zaviraRowIconLook(facts_));
  if (trailing_ != nullptr) {
    // hasOverride is false because trailing_ exists only when no override was given.
    const std::optional<QString> trailing = zaviraRowTrailingText(l, entry_, facts_, false, now);
    trailing_->setText(trailing.value_or(QString()));
    trailing_->setVisible(trailing.has_value());
    trailing_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.textSecondary.name()));
  }
  update();
}

// Goes through global coordinates, since the overlay need not be an ancestor of the row. A row at
// global (300, 400) under an overlay at (100, 50) gives (200, 350).
QRect ZaviraRow::rectInOverlay() const {
  shell::Router* router = actionRouterOf(this);
  QWidget* overlay = router != nullptr ? router->view() : window();
  return QRect(overlay->mapFromGlobal(mapToGlobal(QPoint(0, 0))), size());
}

bridge::Future<void> ZaviraRow::openMenu(QRect anchor) {
  // The coroutine may resume after the row is deleted, when `this` no longer points to anything;
  // the QPointer is then null and the chosen action is dropped.
  QPointer<ZaviraRow> self = this;
  auto choosing = showZaviraRowMenu(this, anchor);
  const std::optional<QString> value = co_await choosing;
  if (!value || self.isNull()) co_return;
  auto running = runZaviraItemAction(self, self->entry_, *value, zaviraItemContextOf(self));
  co_await running;
}

void ZaviraRow::mousePressEvent(QMouseEvent* event) {
  if (!gesture_.press(*event)) {
    QFrame::mousePressEvent(event);
    return;
  }
  // Accepting the press makes Qt send the following move and release to this row, which the
  // gesture needs to tell a tap from a long press or a drag.
  event->accept();
}

void ZaviraRow::mouseMoveEvent(QMouseEvent* event) {
  gesture_.move(*event);
  QFrame::mouseMoveEvent(event);
}

void ZaviraRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = gesture_.release(*event, rect());
  event->accept();
  // The gesture decides whether the release was a tap, given the row's bounds. Without an onTap
  // callback a tap does nothing.
  if (tap && options_.onTap) options_.onTap();
}

void ZaviraRow::contextMenuEvent(QContextMenuEvent* event) {
  shell::Router* router = actionRouterOf(this);
  QWidget* overlay = router != nullptr ? router->view() : window();
  // The anchor is a point of zero size at the pointer, whereas the gesture anchors the menu to the
  // whole row.
  zavira_row_detail::runMenuDetached(this, QRect(overlay->mapFromGlobal(mapToGlobal(event->pos())), QSize(0, 0)));
  event->accept();
}

void ZaviraRow::paintEvent(QPaintEvent*) {
  const shell::AppTheme& theme = shell::themeOf(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor outline = theme.colors.line;
  QColor fill = theme.colors.surface;
  if (options_.selected) {
    fill = theme.colors.accentPalette.accentSoft;
    outline = theme.colors.accentPalette.accent;
    outline.setAlphaF(0.4);
  }
  p.setPen(QPen(outline, 1));
  p.setBrush(fill);
  // A 1 px pen is centred on its path, so the half pixel inset keeps the outline whole: in a 400
  // px row the path runs from 0.5 to 399.5 and the stroke from 0 to 400.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace vexo::app::tunnels::screens
