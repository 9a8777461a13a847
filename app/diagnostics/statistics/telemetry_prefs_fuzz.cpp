// libFuzzer target: the "telemetry.json" reader over arbitrary bytes.
// Besides crashes it checks that statistics are on only for a stored true,
// that what is read writes back to the same map, that an event marked
// counted reads as counted, and that a "period" that reads back writes
// itself again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/diagnostics/statistics/telemetry_prefs.hpp"

namespace {

void telemetryPrefsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::diagnostics;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TelemetryMap read = parseTelemetryPrefs(text);
  telemetryPrefsFuzzCheck(read.is_object());
  const bool enabled = telemetryEnabled(read);
  telemetryPrefsFuzzCheck(!enabled || read.at("enabled") == true);
  const TelemetryMap again = parseTelemetryPrefs(read.dump());
  telemetryPrefsFuzzCheck(again == read);
  telemetryPrefsFuzzCheck(telemetryEnabled(again) == enabled);

  const auto period = read.find("period");
  if (period != read.end() && period->is_object()) {
    const auto day = DayStatistics::fromJson(*period);
    if (day) telemetryPrefsFuzzCheck(DayStatistics::fromJson(day->toJson())->toJson() == day->toJson());
  }
  const std::int64_t at = autoEventWatermark(read) + static_cast<std::int64_t>(size % 3) - 1;
  if (at >= autoEventWatermark(read) || !autoEventCounted(read, at, "x")) {
    markAutoEvent(read, at, "x");
    telemetryPrefsFuzzCheck(autoEventCounted(read, at, "x"));
  }
  return 0;
}
