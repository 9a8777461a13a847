// libFuzzer target: any bytes as the text of both restart notes. A parse
// answers a record or none and never throws; a record it answers writes
// back to a text that parses to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/shell/restart_records.hpp"

namespace {

void restartFuzzRequire(bool ok) {
  if (!ok) std::abort();
}

// The written form keeps milliseconds; the parse may carry finer parts.
vexo::app::shell::RecordTime restartFuzzMs(vexo::app::shell::RecordTime t) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  if (size > 16384) return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  if (auto marker = parseGpuRelaunchMarker(text)) {
    restartFuzzRequire(!marker->zaviraId || !marker->zaviraId->empty());
    for (const auto& id : marker->corporateIds) restartFuzzRequire(!id.empty());
    marker->at = restartFuzzMs(marker->at);
    const auto again = parseGpuRelaunchMarker(gpuRelaunchMarkerText(*marker));
    restartFuzzRequire(again.has_value() && *again == *marker);
  }
  if (auto record = parseUpdateResume(text)) {
    restartFuzzRequire(!record->toBuild.empty());
    restartFuzzRequire(!record->zaviraId || !record->zaviraId->empty());
    record->at = restartFuzzMs(record->at);
    const auto again = parseUpdateResume(updateResumeText(*record));
    restartFuzzRequire(again.has_value() && *again == *record);
  }
  return 0;
}
