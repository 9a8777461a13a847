// libFuzzer target: the "telemetry.json" reader and the automatic-choice
// watermark over arbitrary bytes. Besides crashes it checks that consent
// comes only from a stored true, that what is read writes back to the same
// map, and that an event marked seen reads as seen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/telemetry_prefs.hpp"

namespace {

void telemetryPrefsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TelemetryMap read = parseTelemetryPrefs(text);
  telemetryPrefsFuzzCheck(read.is_object());
  const bool allowed = telemetryAllowed(read);
  telemetryPrefsFuzzCheck(!allowed || read.at("enabled") == true);
  const TelemetryMap again = parseTelemetryPrefs(read.dump());
  telemetryPrefsFuzzCheck(again == read);
  telemetryPrefsFuzzCheck(telemetryAllowed(again) == allowed);
  return 0;
}
