#pragma once
// SubscriptionRoutingOfferPresenter: asks the user about the pending
// routing offers of SubscriptionRoutingHooks, one offer at a time, and
// answers through the hooks. The main screen holds one; the dialog, the
// snack bar and the place checks come in as function values, so the order
// of the steps is tested without widgets.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/bridge/future.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {

// A provider's profile name for the offer: one line, at most 500 code
// points, controls and direction marks dropped; the subscription's name
// (cleaned the same way) when that leaves nothing.
QString offerDisplayName(const QString& profileName, const QString& subscriptionName);

// What the offer dialog shows (keyed "routing-offer"; its buttons
// "routing-offer-not-now" and "routing-offer-apply").
struct RoutingOfferQuestion {
  QString title;
  QString text;
  QString notNow;
  QString apply;
  // The same dialog serves the starter preset's offer: its own key prefix,
  // a line in the secondary style under the text, and Escape as "not now".
  QString key = QStringLiteral("routing-offer");
  QString applyKeySuffix = QStringLiteral("apply");
  QString note{};
  bool escapeAnswersNo = false;
};

class SubscriptionRoutingOfferPresenter : public QObject {
  Q_OBJECT

 public:
  struct Host {
    // False while the app is in the background, the router shows
    // "/splash" or has no page, or the navigator is not available.
    std::function<bool()> canShow;
    // The modal dialog: true apply, false not now, none when it closed
    // without an answer.
    std::function<bridge::Future<std::optional<bool>>(const RoutingOfferQuestion&)> ask;
    // Closes an open dialog (the presenter's cancel).
    std::function<void()> dismiss;
    // A 4-second snack bar.
    std::function<void(const QString&)> showMessage;
    // The postponed first-run preset offer may go on.
    std::function<void()> noOfferPending;
    // The app state's active preset id.
    std::function<std::optional<std::string>()> activePresetId;
    // Runs the step after the next frame (default: the next loop turn).
    std::function<void(std::function<void()>)> afterFrame;
  };

  // `texts` must outlive the presenter.
  SubscriptionRoutingOfferPresenter(const texts::AppLocalizations& texts, Host host, QObject* parent = nullptr);
  ~SubscriptionRoutingOfferPresenter() override;

  // Follows the hooks' changes (none: nothing is offered).
  void setHooks(SubscriptionRoutingHooks* hooks);
  bool showing() const { return showing_; }
  // At most one step scheduled at a time.
  void scheduleShow();
  // Shows the first pending offer whose subscription still exists.
  void showNextOffer();
  // Ends an open offer dialog without an answer; the offer stays pending.
  void cancel();

 signals:
  void showingChanged(bool showing);

 private:
  bridge::Future<void> showOffer(Subscription subscription, RoutingProfileOffer profile);
  void setShowing(bool showing);

  const texts::AppLocalizations& texts_;
  Host host_;
  QPointer<SubscriptionRoutingHooks> hooks_;
  QMetaObject::Connection hooksConnection_;
  bool showing_ = false;
  bool scheduled_ = false;
  std::optional<bridge::Promise<std::optional<bool>>> cancelled_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::routing
