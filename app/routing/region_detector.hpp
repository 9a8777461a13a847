#pragma once
// RegionDetector: whether the computer is in Russia, for the first-run
// preset choices. Signals that cost nothing come first (device signals,
// the preferred locales); only when the caller allows it and no tunnel is
// up or on its way does it ask the trace endpoint for the public address
// and look that up in the country database the core has loaded. Every
// failure ends in a log line and `unknown`; nothing is stored here.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::tunnels {
class ActiveZaviraController;
}

namespace vexo::app::routing {

enum class RegionAnswer { yes, no, unknown };

struct DeviceRegionSignals {
  std::optional<std::string> primaryCountry;
  std::optional<std::string> secondaryCountry;
  std::optional<std::string> timeZone;  // IANA name
};

// The IANA names of Russia's time zones.
bool isRussianTimeZone(std::string_view name);
// A locale's territory code after the replacement of retired codes
// ("BU" → "MM", "DD" → "DE", ...), upper case; none without a territory.
std::optional<std::string> currentTerritoryCode(std::string_view territory);
// The address of the first "ip=" line, trimmed, when it is an IPv4 or IPv6
// address; none otherwise. Later "ip=" lines are not looked at.
std::optional<std::string> parseTraceAddress(const std::optional<std::string>& text);
// The short text after "region: the trace failed: ".
std::string traceFailureKind(const std::exception_ptr& error);

// Failures of the trace exchange, so that the log can name their kind.
struct TraceTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TraceTlsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TraceNetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long the detector waits for each of its three answers.
struct RegionDetectorLimits {
  std::chrono::milliseconds deviceRead{3000};
  std::chrono::milliseconds trace{5000};
  std::chrono::milliseconds database{3000};
};

class RegionDetector {
 public:
  struct Operations {
    // None at once on the desktop.
    std::function<bridge::Future<std::optional<DeviceRegionSignals>>()> deviceSignals;
    // The territory codes of the system's preferred locales ("" for a
    // locale without one).
    std::function<std::vector<std::string>()> preferredLocaleTerritories;
    // True while the active tunnel is connecting, connected or disconnecting.
    std::function<bool()> tunnelBusy;
    // The trace text, or none (fetchTraceText).
    std::function<bridge::Future<std::optional<std::string>>()> fetchTrace;
    // Settles once the start-up load of the country database has finished.
    std::function<bridge::Future<void>()> databaseLoaded;
    // geo_lookup_country: the country code of an address, or none.
    std::function<std::optional<std::string>(const std::string& address)> lookupCountry;
  };
  using Limits = RegionDetectorLimits;

  RegionDetector(Operations operations, std::shared_ptr<common::Clock> clock, shell::LogSink log = {},
                 Limits limits = {});

  // Never fails.
  bridge::Future<RegionAnswer> detect(bool allowNetwork = true) const;
  bridge::Future<RegionAnswer> trace() const;
  bridge::Future<bool> localSignalsSayRussia() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The detector of the desktop program: no device signals, the system's
// preferred locales, the controller's phase as the busy test, the region
// trace over HTTPS, `databaseLoaded` (the country database's start-up load)
// and the core's geo_lookup_country. `api` and `controller` must outlive it.
RegionDetector makeRegionDetector(const bridge::CoreApi& api, const tunnels::ActiveZaviraController& controller,
                                  std::function<bridge::Future<void>()> databaseLoaded,
                                  std::shared_ptr<common::Clock> clock = nullptr, shell::LogSink log = {});

// The territory codes of the system's preferred locales ("" for a locale
// without one).
std::vector<std::string> preferredLocaleTerritories();

}  // namespace vexo::app::routing
