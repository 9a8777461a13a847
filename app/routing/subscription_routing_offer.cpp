/*
 * Puts pending routing offers to the user one after another and passes each answer back to the
 * hooks. A change in the hooks schedules a deferred step; that step picks an offer and starts the
 * showOffer coroutine, which waits for the dialog, stores the answer and schedules the next step.
 * showing_ keeps a second question from opening meanwhile, and alive_ tells resumed code whether
 * the presenter still exists.
 */
#include "app/routing/subscription_routing_offer.hpp"

#include <QTimer>

#include "app/common/display_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"

namespace vexo::app::routing {

// The result is empty when both names clean to nothing.
QString offerDisplayName(const QString& profileName, const QString& subscriptionName) {
  const QString name = common::sanitizeSingleLine(profileName);
  if (!name.isEmpty()) return name;
  return common::sanitizeSingleLine(subscriptionName);
}

SubscriptionRoutingOfferPresenter::SubscriptionRoutingOfferPresenter(const texts::AppLocalizations& texts, Host host,
                                                                     QObject* parent)
    : QObject(parent), texts_(texts), host_(std::move(host)) {
  // With `this` as the timer's context, Qt drops the step if the presenter is destroyed first.
  if (!host_.afterFrame) {
    host_.afterFrame = [this](std::function<void()> step) { QTimer::singleShot(0, this, std::move(step)); };
  }
}

// The flag goes down before the wait is settled, so a coroutine resumed by that returns without
// touching members.
SubscriptionRoutingOfferPresenter::~SubscriptionRoutingOfferPresenter() {
  *alive_ = false;
  // Only the wait ends; the router may already be gone.
  if (cancelled_ && !cancelled_->settled()) cancelled_->set_value(std::nullopt);
}

void SubscriptionRoutingOfferPresenter::setHooks(SubscriptionRoutingHooks* hooks) {
  if (hooksConnection_) disconnect(hooksConnection_);
  hooks_ = hooks;
  if (hooks) {
    hooksConnection_ = connect(hooks, &SubscriptionRoutingHooks::changed, this,
                               &SubscriptionRoutingOfferPresenter::scheduleShow);
  }
  scheduleShow();
}

void SubscriptionRoutingOfferPresenter::scheduleShow() {
  if (scheduled_) return;
  scheduled_ = true;
  const auto alive = alive_;
  host_.afterFrame([this, alive] {
    if (!*alive) return;
    // Cleared before the step runs, so a change signalled during it can schedule another.
    scheduled_ = false;
    showNextOffer();
  });
}

void SubscriptionRoutingOfferPresenter::setShowing(bool showing) {
  if (showing_ == showing) return;
  showing_ = showing;
  emit showingChanged(showing);
}

void SubscriptionRoutingOfferPresenter::cancel() {
  if (!cancelled_) return;
  // The member is emptied before settling, so a nested cancel finds nothing to do. Settling before
  // dismiss means whatever the closing dialog still reports is ignored.
  auto promise = std::move(*cancelled_);
  cancelled_.reset();
  if (!promise.settled()) promise.set_value(std::nullopt);
  if (host_.dismiss) host_.dismiss();
}

void SubscriptionRoutingOfferPresenter::showNextOffer() {
  if (!hooks_ || showing_) return;
  if (host_.canShow && !host_.canShow()) return;
  // A copy: dropping offers changes the map.
  const std::vector<PendingOfferEntry> offers = hooks_->pendingOffers();
  for (const PendingOfferEntry& entry : offers) {
    const std::optional<Subscription> subscription = hooks_->findSubscription(entry.subscriptionId);
    if (!subscription) {
      // An empty offer drops the entry of a subscription that is gone; the search then goes on to
      // the next one.
      hooks_->setPendingOffer(entry.subscriptionId, PendingOffer{});
      continue;
    }
    showOffer(*subscription, *entry.offer);
    return;
  }
  // Reached when the list was empty or held only entries without a subscription, not when a check
  // above returned early.
  if (host_.noOfferPending) host_.noOfferPending();
}

bridge::Future<void> SubscriptionRoutingOfferPresenter::showOffer(Subscription subscription,
                                                                  RoutingProfileOffer profile) {
  const auto alive = alive_;
  const QString subscriptionName = common::sanitizeSingleLine(QString::fromStdString(subscription.displayName));
  const QString displayName = offerDisplayName(QString::fromStdString(profile.name), subscriptionName);
  setShowing(true);
  RoutingOfferQuestion question{texts::subscriptionIncludesTraffic(texts_),
                                texts::profileSubscriptionDecides(texts_, displayName, subscriptionName),
                                texts::notNow(texts_), texts::apply(texts_)};
  bridge::Promise<std::optional<bool>> answer;
  // Both copies settle the same wait: the dialog through `answer`, cancel() and the destructor
  // through the member.
  cancelled_ = answer;
  if (host_.ask) {
    host_.ask(question).then([answer](const bridge::Future<std::optional<bool>>& asked) mutable {
      if (answer.settled()) return;
      if (asked.failed()) {
        answer.set_value(std::nullopt);
      } else {
        answer.set_value(asked.get());
      }
    });
  } else {
    answer.set_value(std::nullopt);
  }
  auto waiting = answer.future();
  const std::optional<bool> given = co_await waiting;
  if (!*alive) co_return;
  // From here the question is answered, so cancel() no longer closes anything.
  cancelled_.reset();
  // Three outcomes: true applies, false declines, and no value calls neither hook, which leaves
  // the offer pending.
  if (given && *given && hooks_) {
    auto storing = hooks_->applyOffer(subscription.id);
    const RoutingApplyResult result = co_await storing;
    if (!*alive) co_return;
    if (result == RoutingApplyResult::appliedNextConnect && host_.showMessage) {
      // With an active preset id "work" the message names "work"; with none it names the offered
      // profile.
      const std::optional<std::string> active = host_.activePresetId ? host_.activePresetId() : std::nullopt;
      const QString shown = active ? common::sanitizeSingleLine(QString::fromStdString(*active)) : displayName;
      host_.showMessage(texts::activeAppliesNext(texts_, shown));
    }
  } else if (given && hooks_) {
    auto declining = hooks_->declineOffer(subscription.id);
    co_await declining;
    if (!*alive) co_return;
  }
  setShowing(false);
  scheduleShow();
}

}  // namespace vexo::app::routing
