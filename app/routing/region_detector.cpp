#include "app/routing/region_detector.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include <QLocale>
#include <QStringList>

#include "app/common/bounded_wait.hpp"
#include "app/routing/region_trace.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::routing {

struct RegionDetector::State {
  Operations ops;
  std::shared_ptr<common::Clock> clock;
  shell::LogSink log;
  Limits limits;

  void write(const std::string& line) const {
    if (log) log(line);
  }
  bool busy() const { return ops.tunnelBusy && ops.tunnelBusy(); }
};

namespace region_detector_detail {

constexpr std::array<std::string_view, 27> kRussianTimeZones{
    "Europe/Kaliningrad", "Europe/Moscow",     "Europe/Kirov",
    "Europe/Volgograd",   "Europe/Astrakhan",  "Europe/Saratov",
    "Europe/Ulyanovsk",   "Europe/Samara",     "Asia/Yekaterinburg",
    "Asia/Omsk",          "Asia/Novosibirsk",  "Asia/Barnaul",
    "Asia/Tomsk",         "Asia/Novokuznetsk", "Asia/Krasnoyarsk",
    "Asia/Irkutsk",       "Asia/Chita",        "Asia/Yakutsk",
    "Asia/Khandyga",      "Asia/Vladivostok",  "Asia/Ust-Nera",
    "Asia/Magadan",       "Asia/Sakhalin",     "Asia/Srednekolymsk",
    "Asia/Kamchatka",     "Asia/Anadyr",       "W-SU"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRetiredTerritories{
    {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}}};

std::string regionTrimmed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string regionCased(std::string text, bool upper) {
  for (char& c : text)
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool regionIsRu(const std::optional<std::string>& code) {
  return code && regionCased(regionTrimmed(*code), false) == "ru";
}

bridge::Future<bool> regionLocalSignals(std::shared_ptr<RegionDetector::State> state) {
  using Signals = std::optional<DeviceRegionSignals>;
  Signals device;
  if (state->ops.deviceSignals) {
    auto waiting = common::answerWithin(common::startedFuture<Signals>(state->ops.deviceSignals),
                                        state->limits.deviceRead, state->clock);
    common::BoundedAnswer<Signals> answer = co_await waiting;
    if (!answer.value) {
      const std::string kind = answer.failure ? shell::errorTypeName(answer.failure) : std::string("TimeoutException");
      state->write("region: the device signals could not be read (" + kind + "); they count as absent");
    } else {
      device = std::move(*answer.value);
    }
  }
  if (device) {
    if (regionIsRu(device->primaryCountry) || regionIsRu(device->secondaryCountry)) co_return true;
    if (device->timeZone && isRussianTimeZone(regionTrimmed(*device->timeZone))) co_return true;
    // The primary country decides when there is one.
    if (device->primaryCountry && !regionTrimmed(*device->primaryCountry).empty()) co_return false;
  }
  if (!state->ops.preferredLocaleTerritories) co_return false;
  for (const std::string& territory : state->ops.preferredLocaleTerritories()) {
    if (currentTerritoryCode(territory) == "RU") co_return true;
  }
  co_return false;
}

bridge::Future<RegionAnswer> regionTrace(std::shared_ptr<RegionDetector::State> state) {
  using Text = std::optional<std::string>;
  std::exception_ptr failure;
  Text text;
  try {
    if (!state->ops.fetchTrace) throw TraceNetworkError("no trace client");
    auto fetching = common::startedFuture<Text>(state->ops.fetchTrace);
    // The client has its own limit; this one holds even when it does not.
    auto waiting = common::settledWithin(fetching, state->limits.trace, state->clock);
    const std::optional<Text> answer = co_await waiting;
    if (!answer) throw TraceTimeout("the trace timed out");
    text = *answer;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->write("region: the trace failed: " + traceFailureKind(failure));
    co_return RegionAnswer::unknown;
  }
  if (state->busy()) {
    state->write("region: a tunnel came up during the trace; its answer is not used");
    co_return RegionAnswer::unknown;
  }
  const std::optional<std::string> address = parseTraceAddress(text);
  if (!address) {
    state->write("region: the trace gave no address");
    co_return RegionAnswer::unknown;
  }
  std::string loadFailure;
  try {
    if (!state->ops.databaseLoaded) throw std::logic_error("no database");
    auto loading = common::startedFuture<void>(state->ops.databaseLoaded);
    bridge::Promise<bool> loaded;
    loading.then([loaded](const bridge::Future<void>& f) mutable {
      if (f.failed()) {
        loaded.set_error(f.error());
      } else {
        loaded.set_value(true);
      }
    });
    auto waiting = common::settledWithin(loaded.future(), state->limits.database, state->clock);
    const std::optional<bool> done = co_await waiting;
    if (!done) loadFailure = "TimeoutException";
  } catch (...) {
    loadFailure = shell::errorTypeName(std::current_exception());
  }
  if (!loadFailure.empty()) {
    state->write("region: the country database is not loaded (" + loadFailure + ")");
    co_return RegionAnswer::unknown;
  }
  std::optional<std::string> code;
  try {
    if (!state->ops.lookupCountry) throw std::logic_error("no country lookup");
    code = state->ops.lookupCountry(*address);
  } catch (...) {
    state->write("region: the country lookup failed (" + shell::errorTypeName(std::current_exception()) + ")");
    co_return RegionAnswer::unknown;
  }
  const std::string normal = regionCased(regionTrimmed(code.value_or(std::string())), true);
  if (normal.empty()) {
    state->write("region: the country database gave no country for the address (not loaded, or no entry)");
    co_return RegionAnswer::unknown;
  }
  co_return normal == "RU" ? RegionAnswer::yes : RegionAnswer::no;
}

bridge::Future<RegionAnswer> regionDetect(std::shared_ptr<RegionDetector::State> state, bool allowNetwork) {
  auto local = regionLocalSignals(state);
  const bool russia = co_await local;
  if (russia) co_return RegionAnswer::yes;
  if (!allowNetwork) co_return RegionAnswer::unknown;
  if (state->busy()) {
    state->write("region: a tunnel is up or on its way; the address check is skipped");
    co_return RegionAnswer::unknown;
  }
  auto tracing = regionTrace(state);
  const RegionAnswer answer = co_await tracing;
  co_return answer;
}

}  // namespace region_detector_detail

bool isRussianTimeZone(std::string_view name) {
  return std::ranges::find(region_detector_detail::kRussianTimeZones, name) !=
         region_detector_detail::kRussianTimeZones.end();
}

std::optional<std::string> currentTerritoryCode(std::string_view territory) {
  std::string code = region_detector_detail::regionCased(region_detector_detail::regionTrimmed(territory), true);
  if (code.empty()) return std::nullopt;
  for (const auto& [retired, current] : region_detector_detail::kRetiredTerritories) {
    if (code == retired) return std::string(current);
  }
  return code;
}

std::optional<std::string> parseTraceAddress(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("ip=")) {
      const std::string value = region_detector_detail::regionTrimmed(line.substr(3));
      unsigned char buffer[16];
      if (inet_pton(AF_INET, value.c_str(), buffer) == 1 || inet_pton(AF_INET6, value.c_str(), buffer) == 1) {
        return value;
      }
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return std::nullopt;
}

std::string traceFailureKind(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TraceTimeout&) {
    return "timed out";
  } catch (const TraceTlsError&) {
    return "tls error";
  } catch (const TraceNetworkError&) {
    return "network error";
  } catch (...) {
  }
  return "failed (" + shell::errorTypeName(error) + ")";
}

RegionDetector::RegionDetector(Operations operations, std::shared_ptr<common::Clock> clock, shell::LogSink log,
                               Limits limits)
    : state_(std::make_shared<State>()) {
  state_->ops = std::move(operations);
  state_->clock = clock ? std::move(clock) : common::systemClock();
  state_->log = log ? std::move(log) : shell::defaultLogSink();
  state_->limits = limits;
}

bridge::Future<RegionAnswer> RegionDetector::detect(bool allowNetwork) const {
  return region_detector_detail::regionDetect(state_, allowNetwork);
}
bridge::Future<RegionAnswer> RegionDetector::trace() const { return region_detector_detail::regionTrace(state_); }
bridge::Future<bool> RegionDetector::localSignalsSayRussia() const {
  return region_detector_detail::regionLocalSignals(state_);
}

std::vector<std::string> preferredLocaleTerritories() {
  std::vector<std::string> territories;
  for (const QString& name : QLocale::system().uiLanguages()) {
    const QLocale locale(name);
    // A bare language ("ru") names no territory even though QLocale guesses one.
    const bool named = name.contains(QLatin1Char('-')) || name.contains(QLatin1Char('_'));
    territories.push_back(named && locale.territory() != QLocale::AnyTerritory
                              ? QLocale::territoryToCode(locale.territory()).toStdString()
                              : std::string());
  }
  return territories;
}

RegionDetector makeRegionDetector(const bridge::CoreApi& api, const tunnels::ActiveZaviraController& controller,
                                  std::function<bridge::Future<void>()> databaseLoaded,
                                  std::shared_ptr<common::Clock> clock, shell::LogSink log) {
  RegionDetector::Operations ops;
  ops.deviceSignals = [] {
    bridge::Promise<std::optional<DeviceRegionSignals>> none;
    none.set_value(std::nullopt);
    return none.future();
  };
  ops.preferredLocaleTerritories = [] { return preferredLocaleTerritories(); };
  ops.tunnelBusy = [&controller] {
    const auto& phase = controller.phase();
    return std::holds_alternative<tunnels::PhaseConnecting>(phase) ||
           std::holds_alternative<tunnels::PhaseConnected>(phase) ||
           std::holds_alternative<tunnels::PhaseDisconnecting>(phase);
  };
  ops.fetchTrace = [] { return fetchTraceText(); };
  ops.databaseLoaded = std::move(databaseLoaded);
  ops.lookupCountry = [&api](const std::string& address) -> std::optional<std::string> {
    const std::optional<bridge::CountryInfo> info = api.geoLookupCountry(address);
    if (!info) return std::nullopt;
    return info->code;
  };
  return RegionDetector(std::move(ops), std::move(clock), std::move(log));
}

}  // namespace vexo::app::routing
