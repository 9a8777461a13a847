/*
 * Picks the first name that still has text after cleaning, the profile's before the
 * subscription's.
 */
#include "app/routing/routing_preset_title.hpp"

#include "app/import/import_recognition.hpp"

namespace vexo::app::routing {

QString routingPresetTitle(const QString& profileName, const QString& subscriptionName) {
  for (const QString* name : {&profileName, &subscriptionName}) {
    const QString cleaned = imports::cleanDisplayName(*name);
    // Tested after cleaning, so a name of mere white space falls through.
    if (!cleaned.isEmpty()) return cleaned;
  }
  return QString::fromUtf8(kSubscriptionRoutingTitle);
}

}  // namespace vexo::app::routing
