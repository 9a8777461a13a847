#pragma once
// The start-up steps of the geo cache and the country database: 13 (the
// clean-up of retired geo-cache slots, right after the routing issues
// exist) and 15 (the country database's load and late refresh, started).
#include <functional>

#include "app/bridge/future.hpp"
#include "app/routing/country_database_download.hpp"
#include "app/root/startup_sequence.hpp"

namespace vexo::app::shell {

bridge::Future<void> retiredGeoSlotsStep(StartupContext& c);
bridge::Future<void> countryDatabaseStep(StartupContext& c);

// The routing hooks' rewrite of the GeoIP slot from the loaded country
// database (ConnectRoutingHooks::Services::rewriteGeoIpSlot); nothing to do
// before step 15 made the database. `c` must outlive it.
std::function<bridge::Future<void>()> geoIpSlotRewrite(StartupContext& c);

}  // namespace vexo::app::shell
