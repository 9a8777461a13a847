// libFuzzer target: the stored day record's reader over arbitrary JSON.
// Besides crashes it checks that a record that reads back writes a stored
// form that reads back to the same record, that counter maps keep only
// listed keys with counts above 0, and that the upload form stays within
// its row limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/diagnostics/statistics/day_statistics.hpp"

namespace {

void dayFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::diagnostics;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const StatisticsJson json = StatisticsJson::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  const auto day = DayStatistics::fromJson(json);
  if (!day) return 0;
  const StatisticsJson stored = day->toJson();
  const auto again = DayStatistics::fromJson(stored);
  dayFuzzCheck(again.has_value() && again->toJson() == stored);
  dayFuzzCheck(day->errors.entries.size() <= kErrorEntriesMax);
  for (const auto& [key, entry] : day->errors.entries) {
    dayFuzzCheck(key.size() == 16 && entry.count >= 1 && isListed(kErrorSources, entry.source));
    dayFuzzCheck(firstCodePoints(entry.message, kErrorMessageMaxChars) == entry.message);
  }
  for (const auto& [code, count] : day->ruleSetErrors) dayFuzzCheck(isListed(kRuleListProblemCodes, code) && count > 0);
  const StatisticsJson upload = day->toUploadJson("id", StatisticsJson::object());
  dayFuzzCheck(upload["shapes"].size() <= kUploadShapeRows + 1);
  if (upload.contains("autoSelect")) dayFuzzCheck(upload["autoSelect"]["members"].size() <= kUploadMemberRows + 1);
  for (const auto& row : upload["shapes"]) dayFuzzCheck(row["errorClasses"].size() <= kUploadErrorClasses + 1);
  return 0;
}
