#include "app/shell/root/telemetry_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <QString>
#include <QUuid>

#include "platform/files.hpp"

namespace vexo::app::shell {

namespace telemetry_hooks_detail {

constexpr std::uint64_t kFnv64Basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;
constexpr std::uint32_t kFnv32Basis = 0x811c9dc5U;
constexpr std::uint32_t kFnv32Prime = 16777619U;

std::string lowerHex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::int64_t watermarkOf(const TelemetryMap& prefs) {
  const auto it = prefs.find("autoEventWatermark");
  if (it == prefs.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool seenListHas(const TelemetryMap& prefs, const std::string& key) {
  const auto it = prefs.find("autoEventSeen");
  if (it == prefs.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const TelemetryMap& v) { return v.is_string() && v.get<std::string>() == key; });
}

std::int64_t epochSeconds(common::Clock::TimePoint at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

void logFailure(const LogSink& log, const std::string& what, const std::exception_ptr& failure) {
  if (log) log("telemetry: " + what + " (" + errorTypeName(failure) + ")");
}

bridge::Future<void> rollDay(std::shared_ptr<const TelemetryStatistics::Parts> parts) {
  auto reading = parts->prefs->read();
  const TelemetryMap prefs = co_await reading;
  if (!telemetryAllowed(prefs)) co_return;
  const auto it = prefs.find("period");
  if (it == prefs.end() || !it->is_object()) co_return;
  TelemetryMap stored = *it;
  const auto day = stored.find("day");
  const std::string today = utcDayText(parts->clock->now());
  if (day != stored.end() && day->is_string() && day->get<std::string>() == today) co_return;
  auto clearing = parts->prefs->clearPeriod();
  co_await clearing;
  if (!periodHasCounts(stored) || !parts->telemetryQueue) co_return;
  stored["_queuedAt"] = epochSeconds(parts->clock->now());
  // The uploader removes what it sent by "recordId"; a record without one
  // would wait in the queue for ever.
  if (!stored.contains("recordId") || !stored["recordId"].is_string())
    stored["recordId"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  auto queueing = parts->telemetryQueue->append(std::move(stored));
  co_await queueing;
}

struct AutoEvent {
  std::int64_t at;
  std::string kind;
  AutoEventApply apply;
  AutoEventOptions options;
};

bridge::Future<void> recordEvent(std::shared_ptr<const TelemetryStatistics::Parts> parts, AutoEvent event) {
  const AutoEventOptions& options = event.options;
  if (options.countedReasons) {
    const std::string reason = options.reason.value_or("");
    const auto& counted = *options.countedReasons;
    if (std::find(counted.begin(), counted.end(), reason) == counted.end()) co_return;
  }
  const std::string key = autoEventKey(event.kind, options.reason, options.server);
  auto reading = parts->prefs->read();
  const TelemetryMap prefs = co_await reading;
  if (!telemetryAllowed(prefs) || autoEventSeen(prefs, event.at, key)) co_return;
  if (!parts->recorder.update) co_return;

  std::optional<std::string> bucket;
  if (options.server && options.countServer && parts->describe) bucket = parts->describe(*options.server);
  auto ran = std::make_shared<bool>(false);
  auto dayText = std::make_shared<std::optional<TelemetryMap>>();
  auto dayJson = parts->dayJson;
  auto apply = event.apply;
  auto updating = parts->recorder.update([ran, dayText, dayJson, apply, bucket](tunnels::DayStatistics& day) {
    *ran = true;
    if (apply) apply(day.autoChoice, bucket);
    if (dayJson) *dayText = dayJson(day);
    bridge::Promise<bool> changed;
    changed.set_value(true);
    return changed.future();
  });
  co_await updating;
  // No current day: nothing was counted, nothing is marked.
  if (!*ran) co_return;

  const std::int64_t at = event.at;
  auto marking = parts->prefs->update([dayText, at, key](TelemetryMap& map) {
    if (*dayText) map["period"] = **dayText;
    markAutoEventSeen(map, at, key);
    return true;
  });
  co_await marking;
}

}  // namespace telemetry_hooks_detail

namespace thd = telemetry_hooks_detail;

std::string crashSignature(std::string_view text) {
  std::uint64_t hash = thd::kFnv64Basis;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= thd::kFnv64Prime;
  }
  const bool negative = (hash >> 63) != 0;
  // The magnitude of the signed value: two's complement, also for the
  // smallest one.
  std::string out = negative ? "-" + thd::lowerHex(~hash + 1) : thd::lowerHex(hash);
  if (out.size() < 16) out.insert(0, 16 - out.size(), '0');
  return out;
}

std::string serverNameHash(std::u16string_view text) {
  std::uint32_t hash = thd::kFnv32Basis;
  for (const char16_t unit : text) {
    hash ^= static_cast<std::uint32_t>(unit);
    hash *= thd::kFnv32Prime;
  }
  return thd::lowerHex(hash);
}

std::string autoEventKey(std::string_view kind, const std::optional<std::string>& reason,
                         const std::optional<std::string>& server) {
  std::string key = std::string(kind) + "|" + reason.value_or("");
  if (server) {
    const std::u16string units = QString::fromStdString(*server).toStdU16String();
    key += "|" + serverNameHash(units);
  }
  return key;
}

bool autoEventSeen(const TelemetryMap& prefs, std::int64_t at, const std::string& key) {
  const std::int64_t watermark = thd::watermarkOf(prefs);
  if (at < watermark) return true;
  return at == watermark && thd::seenListHas(prefs, key);
}

void markAutoEventSeen(TelemetryMap& prefs, std::int64_t at, const std::string& key) {
  const std::int64_t watermark = thd::watermarkOf(prefs);
  if (watermark < at) {
    prefs["autoEventWatermark"] = at;
    prefs["autoEventSeen"] = TelemetryMap::array({key});
    return;
  }
  if (watermark > at) return;
  if (!prefs.contains("autoEventSeen") || !prefs["autoEventSeen"].is_array())
    prefs["autoEventSeen"] = TelemetryMap::array();
  if (!thd::seenListHas(prefs, key)) prefs["autoEventSeen"].push_back(key);
  prefs["autoEventWatermark"] = at;
}

std::string utcDayText(common::Clock::TimePoint at) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(at)};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

bool periodHasCounts(const TelemetryMap& period) {
  if (period.is_number()) return period.get<double>() != 0.0;
  if (period.is_array()) return std::any_of(period.begin(), period.end(), [](const TelemetryMap& v) { return periodHasCounts(v); });
  if (!period.is_object()) return false;
  for (auto it = period.begin(); it != period.end(); ++it) {
    // The day and the queue's own fields are no counts.
    if (it.key() == "day" || it.key() == "_queuedAt") continue;
    if (periodHasCounts(it.value())) return true;
  }
  return false;
}

TelemetryStatistics::TelemetryStatistics(Parts parts)
    : parts_(std::make_shared<const Parts>(std::move(parts))), events_(std::make_shared<SerialQueue>()) {}

bridge::Future<void> TelemetryStatistics::countCrash() const {
  return tunnels::countCrash(parts_->recorder);
}

bridge::Future<void> TelemetryStatistics::rollDayAtStart() const {
  std::shared_ptr<const Parts> parts = parts_;
  std::exception_ptr failure;
  try {
    auto rolling = thd::rollDay(parts);
    co_await rolling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) thd::logFailure(parts->log, "the finished day was not queued", failure);
}

bridge::Future<void> TelemetryStatistics::recordAutoEvent(std::int64_t at, std::string kind, AutoEventApply apply,
                                                          AutoEventOptions options) const {
  std::shared_ptr<const Parts> parts = parts_;
  std::shared_ptr<SerialQueue> events = events_;
  thd::AutoEvent event{at, std::move(kind), std::move(apply), std::move(options)};
  std::exception_ptr failure;
  try {
    auto recording = runSerialized(*events, [parts, event] { return thd::recordEvent(parts, event); });
    co_await recording;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) thd::logFailure(parts->log, "an automatic-choice event was not recorded", failure);
}

bridge::Future<void> TelemetryStatistics::addServerSeconds(std::int64_t seconds, std::string server) const {
  if (!parts_->describe) return settledFuture();
  const std::optional<std::string> bucket = parts_->describe(server);
  if (!bucket) return settledFuture();
  return tunnels::addHeldSeconds(parts_->recorder, seconds, *bucket);
}

PanicLogReader corePanicLogReader(const bridge::CoreApi& api) {
  return [&api]() -> bridge::Future<std::optional<std::string>> {
    bridge::Promise<std::optional<std::string>> done;
    std::optional<std::string> text;
    try {
      const std::optional<std::string> path = api.panicLogPath();
      if (path && !path->empty()) {
        auto read = platform::read_regular_text(*path, kPanicLogMaxBytes);
        if (read) text = std::move(*read);
      }
    } catch (...) {
      // A bridge that cannot answer counts no crash.
    }
    done.set_value(std::move(text));
    return done.future();
  };
}

bridge::Future<void> checkCrashMarkerAtStart(const TelemetryStatistics& stats, PanicLogReader readPanicLog) {
  std::shared_ptr<TelemetryPrefs> prefs = stats.parts().prefs;
  LogSink log = stats.parts().log;
  TelemetryStatistics counter = stats;
  std::exception_ptr failure;
  std::optional<std::string> text;
  std::optional<std::string> marker;
  bool allowed = false;
  try {
    auto asking = prefs->isEnabled();
    allowed = co_await asking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !allowed) co_return;
  try {
    if (readPanicLog) {
      auto reading = readPanicLog();
      text = co_await reading;
    }
  } catch (...) {
    text.reset();
  }
  if (!text || thd::isBlank(*text)) co_return;
  const std::string signature = crashSignature(*text);
  try {
    auto stored = prefs->crashMarker();
    marker = co_await stored;
    if (marker != signature) {
      auto marking = prefs->setCrashMarker(signature);
      co_await marking;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Unmarked, the same crash would count again at every start.
  if (failure) {
    thd::logFailure(log, "the crash marker was not stored", failure);
    co_return;
  }
  if (marker == signature) co_return;
  auto counting = counter.countCrash();
  co_await counting;
}

}  // namespace vexo::app::shell
