#pragma once
// Start-up of the subscription routing offers, run as part of step 34 once
// the presets list exists: one SubscriptionRoutingHooks over the app state,
// the presets list and the subscriptions model, installed as the model's
// routing and deletion hooks and ahead of the presets list's deleted hook,
// and provided to the screens (the offer presenter finds it there).

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_subscription_routing {
// Nothing without the core, the app state, the presets list or the
// subscriptions model.
void makeSubscriptionRoutingHooks(StartupContext& c);
// Step 34: the routing hooks step, then the subscription routing hooks.
bridge::Future<void> routingHooksAndOffersStep(StartupContext& c);
// Step 58, once the root app exists: the offer presenter over its router
// and messenger, asking again on every navigation, on a change of the
// hooks and of the application state. Nothing without the hooks.
void startOfferPresenter(StartupContext& c);
}  // namespace startup_subscription_routing

}  // namespace vexo::app::shell
