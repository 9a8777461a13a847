#pragma once
// The start-up pieces of the starter preset's offer and the replaced-preset
// notice: step 35 (the region flag, then the region detector and the offer
// controller, which live as long as the process) and, with the root app,
// their host on the router: both run after the first frame without
// "/splash"; a deferred offer runs again at the next change of the route or
// of the app state. The draft language's offer has a host of its own.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_offer {

bridge::Future<void> regionAndOfferStep(StartupContext& c);
// With the root app (step 58): attaches the router as the host.
void attachOfferHost(StartupContext& c);
// With the root app: the draft language's one-time offer on the router,
// checked at start and on every navigation (nothing without UiPrefs).
void attachDraftLanguageHost(StartupContext& c);

}  // namespace startup_offer
}  // namespace vexo::app::shell
