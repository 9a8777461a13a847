#pragma once
// The corporate connections at start: the profiles read once, and the
// core's corporate event stream subscribed once per controller.

#include <functional>

#include "app/bridge/future.hpp"
#include "app/bridge/stream.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/corporate/corporate_controller.hpp"

namespace vexo::app::corporate {

using CorpEventsCall = std::function<bridge::Stream<bridge::CorpEvent>()>;

// Reads the sorted profiles into the controller, subscribes to the events
// unless it is subscribed already (a second call only reloads), then
// notifies unless the controller was disposed. Fails when the profiles
// cannot be read; the controller then keeps what it had.
bridge::Future<void> loadCorporateAtStart(CorporateController& controller, CorpEventsCall events);

}  // namespace vexo::app::corporate
