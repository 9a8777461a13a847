#include "app/root/startup_steps_geo.hpp"

#include <memory>
#include <string>

#include <QtGlobal>

#include "app/routing/routing_issues_model.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

namespace startup_geo_detail {

void geoLogLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

routing::CountryDatabaseDownloadSettings downloadSettings() {
  routing::CountryDatabaseDownloadSettings settings;
  settings.log = geoLogLine;
  // The vendor's address is a setting of the installation; tests point it
  // at loopback so that no run reaches the vendor.
  if (const QString base = qEnvironmentVariable("VEXO_COUNTRY_DATABASE_BASE"); !base.isEmpty()) {
    settings.endpoints.downloadBase = base.toStdString();
    settings.endpoints.sourceAddress = settings.endpoints.downloadBase + "/free/dbip-country-lite.mmdb";
  }
  return settings;
}

}  // namespace startup_geo_detail

namespace sgeo = startup_geo_detail;

// Step 13: not awaited; a failure is logged and listed as a routing issue.
bridge::Future<void> retiredGeoSlotsStep(StartupContext& c) {
  if (!c.api) co_return;
  (void)routing::cleanRetiredGeoSlots(*c.api, c.routing_issues.get(), sgeo::geoLogLine);
}

// Step 15: started; the load and a late refresh run beside start-up.
bridge::Future<void> countryDatabaseStep(StartupContext& c) {
  if (!c.api || !c.app_support) co_return;
  const std::filesystem::path assets = c.assets_folder ? *c.assets_folder : shippedAssetsFolder();
  c.country_database = std::make_shared<CountryDatabaseDownloader>(
      countryDatabaseFiles(*c.app_support, assets),
      routing::countryDatabaseCalls(*c.api, c.routing_issues.get(), sgeo::downloadSettings()));
  c.providers.provide(c.country_database);
  (void)checkCountryDatabaseAtStart(*c.country_database);
}

std::function<bridge::Future<void>()> geoIpSlotRewrite(StartupContext& c) {
  StartupContext* context = &c;
  return [context]() -> bridge::Future<void> {
    if (!context->api || !context->country_database) return settledFuture();
    return routing::repairGeoIpSlot(*context->api, *context->country_database, context->routing_issues.get(),
                                    sgeo::downloadSettings().endpoints, sgeo::geoLogLine);
  };
}

}  // namespace vexo::app::shell
