#pragma once
// The title of a preset that a subscription's routing profile creates.

#include <QString>

namespace vexo::app::routing {

// The title when neither the profile nor the subscription has a name.
inline constexpr const char* kSubscriptionRoutingTitle = "Subscription routing";

// The routing profile's own name, else the subscription's name, each
// cleaned as a provider's name (one line, at most 100 code points); the
// first that is not empty once cleaned, else "Subscription routing".
QString routingPresetTitle(const QString& profileName, const QString& subscriptionName);

}  // namespace vexo::app::routing
