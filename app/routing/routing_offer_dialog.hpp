#pragma once
// The routing offer's dialog and the presenter's host on the app's router:
// the dialog is a modal entry of the router (awaited, never a nested event
// loop), its texts plain text; the notice goes through the snack bar.

#include <QPointer>
#include <QWidget>

#include "app/routing/subscription_routing_offer.hpp"

namespace vexo::app::shell {
class Router;
class ScaffoldMessengerKey;
}  // namespace vexo::app::shell

namespace vexo::app::routing {

// The dialog's content, keyed "routing-offer" (title "-title", text
// "-text", buttons "routing-offer-not-now" and "routing-offer-apply").
// `answer` is called with the pressed button's answer.
QWidget* makeRoutingOfferDialog(const RoutingOfferQuestion& question, std::function<void(bool)> answer);

// The presenter's host on `router` (which must outlive it): offers wait
// while the app is not in the foreground (`inForeground`; unset: the
// application state is active), the router shows "/splash" or no page yet,
// or a page or dialog is stacked above the current page;
// a click outside the dialog answers nothing; the notice is a 4-second
// snack bar through `messenger` (none: not shown).
SubscriptionRoutingOfferPresenter::Host routerOfferHost(shell::Router& router, shell::ScaffoldMessengerKey* messenger,
                                                        std::function<std::optional<std::string>()> activePresetId,
                                                        std::function<bool()> inForeground = {});

}  // namespace vexo::app::routing
