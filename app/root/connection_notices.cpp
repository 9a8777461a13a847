/*
 * Turns connection events into snack bars with an action button. Each listener subscribes to a
 * model, and its handler checks that the event still matters, builds a localized text and passes a
 * bar to the messenger, which is looked up through the key for each notice. Models and the text
 * widget are held by QPointer because they can be destroyed before the listener. Bar callbacks
 * that reach back into a listener first check a weak copy of its alive flag, since a bar can
 * outlast it.
 */
#include "app/root/connection_notices.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include "app/common/display_texts.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

namespace connection_notices_detail {

QString outsideName(const std::string& name) { return common::sanitizeSingleLine(QString::fromStdString(name)); }

// The switch notice's row: a swap icon, a 12-pixel gap, the text.
QWidget* switchNoticeRow(const QString& text) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("autoSwitchNotice"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* icon = new QLabel(QStringLiteral("\u21C4"));
  icon->setObjectName(QStringLiteral("swapIcon"));
  layout->addWidget(icon);
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("noticeText"));
  // The text contains names from outside. With QLabel's automatic format, a name that looks like
  // markup would be rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace connection_notices_detail

// Returns a text only for a switch away from a server that was paused, slow or suspect. A new
// server without a title is named by its id: with toTitle empty and to "s2", the text says "s2".
std::optional<QString> switchNoticeText(const texts::AppLocalizations& l, const tunnels::MemberSwitchEvent& event) {
  using connection_notices_detail::outsideName;
  if (!event.fromTitle) return std::nullopt;
  const QString from = outsideName(*event.fromTitle);
  const QString to = outsideName(event.toTitle.empty() ? event.to : event.toTitle);
  // There is no default branch, so the compiler can warn when a new reason is added without a
  // decision here.
  switch (event.reason) {
    case tunnels::AutoSwitchReason::paused:
      return texts::serverNotAnswering(l, from, to);
    case tunnels::AutoSwitchReason::slow:
      return texts::serverTurnedSlow(l, from, to);
    case tunnels::AutoSwitchReason::suspect:
      return texts::serverNotProved(l, from, to);
    case tunnels::AutoSwitchReason::connect:
    case tunnels::AutoSwitchReason::marked:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- AutoGroupNoticeListener ----

AutoGroupNoticeListener::AutoGroupNoticeListener(ScaffoldMessengerKey& key, QWidget* textContext,
                                                 std::function<void(const std::string&)> openTunnel,
                                                 std::shared_ptr<common::Clock> clock, QObject* parent)
    : QObject(parent),
      key_(key),
      textContext_(textContext),
      openTunnel_(std::move(openTunnel)),
      clock_(std::move(clock)) {}

// Setting the same model again keeps the one subscription. A second connection would run onSwitch
// twice for each switch.
void AutoGroupNoticeListener::setModel(tunnels::AutoGroupModel* model) {
  if (model == model_.data() && (model == nullptr || subscription_)) return;
  if (subscription_) disconnect(subscription_);
  model_ = model;
  if (model != nullptr)
    subscription_ = connect(model, &tunnels::AutoGroupModel::switched, this, &AutoGroupNoticeListener::onSwitch);
}

// Goes from event to bar in steps that can each end it: age, messenger, text. The counter moves
// only after all of them pass, so a dropped event does not retire a notice that is on screen.
void AutoGroupNoticeListener::onSwitch(const tunnels::MemberSwitchEvent& event) {
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - event.at);
  // The limit itself still passes: a switch 10 s old is shown, one 12 s old is dropped.
  if (age > kSwitchNoticeMaxAge) return;
  ScaffoldMessenger* messenger = key_.currentState();
  if (messenger == nullptr || !textContext_) return;
  const auto text = switchNoticeText(localizedTexts(textContext_), event);
  if (!text) return;
  const int value = ++counter_;
  // Hides the current bar only while it is one of this listener's own. Without the check, a bar
  // from another part of the app would be closed.
  if (shown_) messenger->hideCurrentSnackBar();

  SnackBar bar;
  bar.content = connection_notices_detail::switchNoticeRow(*text);
  bar.text = *text;
  bar.duration = kSwitchNoticeDuration;
  bar.actionLabel = texts::moreDetails(localizedTexts(textContext_));
  std::weak_ptr<bool> alive = alive_;
  const std::string entry = event.key;
  bar.onAction = [this, alive, entry] {
    if (alive.expired()) return;
    // The messenger closes the bar by its action before this runs.
    if (openTunnel_) openTunnel_(entry);
  };
  // Runs when the bar really appears, which can be after newer notices were made. If notices 2 and
  // 3 both wait behind another bar, 2 appears while the counter is 3, so it is retired and 3
  // follows.
  bar.onShown = [this, alive, value] {
    if (alive.expired()) return;
    if (value == counter_) {
      shown_ = value;
      return;
    }
    // A newer notice came while this one waited: it leaves after the frame.
    if (retired_ == value) return;
    // Remembering the number keeps a repeated call for the same bar from scheduling a second
    // removal, which would hit the next bar.
    retired_ = value;
    // The frame callback uses the key and not this listener, so the key has to stay alive until
    // that frame.
    ScaffoldMessengerKey* key = &key_;
    afterNextFrame([key] {
      if (ScaffoldMessenger* m = key->currentState()) m->removeCurrentSnackBar();
    });
  };
  const SnackBarHandle handle = messenger->showSnackBar(std::move(bar));
  // A closing bar resets the shown number only if it is still its own. When a newer notice has
  // already taken over, its number must stay.
  handle.closed().then([this, alive, value](const bridge::Future<SnackBarClosedReason>&) {
    if (alive.expired()) return;
    if (shown_ == value) shown_.reset();
  });
}

// ---- CorporateNoticeListener ----

CorporateNoticeListener::CorporateNoticeListener(ScaffoldMessengerKey& key, Router& router, QWidget* textContext,
                                                 QObject* parent)
    : QObject(parent), key_(key), router_(router), textContext_(textContext) {}

void CorporateNoticeListener::setModel(corporate::CorporateController* corporate) {
  if (corporate == corporate_.data() && (corporate == nullptr || subscription_)) return;
  if (subscription_) disconnect(subscription_);
  corporate_ = corporate;
  if (corporate != nullptr)
    subscription_ = connect(corporate, &corporate::CorporateController::signInNeeded, this,
                            &CorporateNoticeListener::onSignInNeeded);
}

// The signal carries only an id, so the record is looked up again here. If it is gone, or
// corporate connections are not offered, no bar appears.
void CorporateNoticeListener::onSignInNeeded(const QString& id) {
  ScaffoldMessenger* messenger = key_.currentState();
  if (messenger == nullptr || !textContext_ || !corporate_ || !corporate_->corporateAvailable()) return;
  const std::string profileId = id.toStdString();
  const corporate::CorporateConnection* record = corporate_->profileById(profileId);
  if (record == nullptr) return;
  const texts::AppLocalizations& l = localizedTexts(textContext_);
  SnackBar bar;
  bar.text = texts::sessionEndedSign(l, connection_notices_detail::outsideName(record->name));
  bar.duration = kSessionEndedNoticeDuration;
  bar.actionLabel = texts::sign(l);
  QPointer<corporate::CorporateController> corporate = corporate_;
  Router* router = &router_;
  // The action keeps the id and not the record pointer, because the record can be gone by the time
  // the user presses the button. The router is a plain pointer and must outlive the bar.
  bar.onAction = [corporate, router, profileId] {
    if (corporate) corporate->resumeSignIn(profileId, router);
  };
  messenger->showSnackBar(std::move(bar));
}

// ---- HeldConnectionsNotice ----

HeldConnectionsNotice::HeldConnectionsNotice(ScaffoldMessengerKey& key, Router& router, QWidget* textContext,
                                             QObject* parent)
    : QObject(parent), key_(key), router_(router), textContext_(textContext) {
  // Retries a notice that found no suitable page. The waiting flag keeps ordinary navigation from
  // showing the bar again.
  routerListener_ = router_.addListener([this] {
    if (waitingForPage_ && showsRealPageAlone(router_)) onHoldChanged();
  });
}

// The listener captures this object, and the router can live longer, so it must be removed here.
HeldConnectionsNotice::~HeldConnectionsNotice() { router_.removeListener(routerListener_); }

// The list and the corporate controller are only read, so they are simply replaced. The controller
// and the hold record carry subscriptions, which move only when the object changes.
void HeldConnectionsNotice::setModels(HeldRecordAccess hold, tunnels::ActiveZaviraController* controller,
                                      tunnels::ZaviraListModel* list, corporate::CorporateController* corporate) {
  list_ = list;
  corporate_ = corporate;
  if (controller != controller_.data() || !controllerConnection_) {
    if (controllerConnection_) disconnect(controllerConnection_);
    controller_ = controller;
    if (controller != nullptr)
      controllerConnection_ = connect(controller, &tunnels::ActiveZaviraController::changed, this,
                                      &HeldConnectionsNotice::onControllerChanged);
  }
  // With the same notifier still connected, the earlier read and clear functions stay in use and
  // the new ones are ignored.
  if (hold.notifier == holdNotifier_.data() && holdConnection_) return;
  if (holdConnection_) disconnect(holdConnection_);
  hold_ = std::move(hold);
  holdNotifier_ = hold_.notifier;
  if (hold_.notifier != nullptr) {
    // The notifier is known only as a QObject, so the connection is made by name. A missing or
    // renamed changed() signal compiles and shows up only at run time.
    holdConnection_ = connect(hold_.notifier, SIGNAL(changed()), this, SLOT(onHoldChanged()));
    // A record filled before this subscription sends no further signal for it, so it is looked at
    // once here.
    if (hold_.read && !hold_.read().empty()) {
      std::weak_ptr<bool> alive = alive_;
      afterNextFrame([this, alive] {
        if (!alive.expired()) onHoldChanged();
      });
    }
  }
}

// Once a tunnel is connecting or connected, the start-up hold is out of date. The whole record is
// cleared, including held corporate connections.
void HeldConnectionsNotice::onControllerChanged() {
  if (!controller_ || !hold_.clear) return;
  const auto& phase = controller_->phase();
  if (std::holds_alternative<tunnels::PhaseConnecting>(phase) || std::holds_alternative<tunnels::PhaseConnected>(phase))
    hold_.clear();
}

// The tunnel comes first, then the corporate names in the record's order. Ids without an entry are
// skipped, so the list can be empty although the record is not.
QStringList HeldConnectionsNotice::heldNames(const HeldAtStart& held) const {
  QStringList names;
  if (held.heldZaviraId && list_ && textContext_) {
    if (const auto* entry = list_->entryById(*held.heldZaviraId))
      names << common::sanitizeSingleLine(tunnels::zaviraEntryTitle(localizedTexts(textContext_), *entry));
  }
  if (corporate_) {
    for (const auto& id : held.heldCorporateIds) {
      for (const auto& profile : corporate_->connections())
        if (profile.id == id) names << connection_notices_detail::outsideName(profile.name);
    }
  }
  return names;
}

void HeldConnectionsNotice::onHoldChanged() {
  // Cleared first, so each call decides afresh whether to wait. It is set again below only if the
  // page is still unsuitable.
  waitingForPage_ = false;
  if (!holdNotifier_ || !hold_.read) return;
  const HeldAtStart held = hold_.read();
  if (held.empty()) {
    if (bar_) bar_->close();
    bar_.reset();
    return;
  }
  ScaffoldMessenger* messenger = key_.currentState();
  if (messenger == nullptr || !textContext_) return;
  // Never over the splash or under a dialog: wait for a real page.
  if (!showsRealPageAlone(router_)) {
    waitingForPage_ = true;
    return;
  }
  const QStringList names = heldNames(held);
  if (names.isEmpty()) return;
  // A bar's text is fixed when it is made, so a changed record needs a new bar in place of the old
  // one.
  if (bar_) bar_->close();
  QStringList vpns;
  for (const auto& name : held.otherVpnNames) vpns << common::sanitizeSingleLine(name);
  const auto& l = localizedTexts(textContext_);
  SnackBar bar;
  bar.text = texts::notConnectedStart(l, names.join(QStringLiteral(", ")), vpns.join(QStringLiteral(", ")));
  bar.duration = kHeldNoticeDuration;
  bar.actionLabel = texts::open(l);
  std::weak_ptr<bool> alive = alive_;
  bar.onAction = [this, alive] {
    if (!alive.expired()) open();
  };
  bar_ = messenger->showSnackBar(std::move(bar));
  // The close of a replaced bar can be reported after bar_ holds its successor. Checking that the
  // current bar is closed keeps the new handle.
  bar_->closed().then([this, alive](const bridge::Future<SnackBarClosedReason>&) {
    if (!alive.expired() && bar_ && bar_->isClosed()) bar_.reset();
  });
}

void HeldConnectionsNotice::open() {
  if (!hold_.read) return;
  // The record is copied before it is cleared, because the ids are still needed to choose the
  // page.
  const HeldAtStart held = hold_.read();
  if (hold_.clear) hold_.clear();
  if (held.heldZaviraId) {
    router_.go(QStringLiteral("/zavira/") + QString::fromStdString(*held.heldZaviraId));
  } else if (!held.heldCorporateIds.empty()) {
    router_.go(QStringLiteral("/corporate/") + QString::fromStdString(held.heldCorporateIds.front()));
  }
}

}  // namespace vexo::app::shell
