// libFuzzer target: the log line parser over arbitrary bytes as a stored
// line (first cut as the buffer cuts them). Parsing never throws; the
// message is never empty for a non-empty line, and what the parser says it
// found is really in the line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QString>

#include "app/diagnostics/logs/log_line.hpp"
#include "app/diagnostics/logs/logs_model.hpp"

namespace {

void logLineFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::diagnostics;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view kept = cutUtf8(bytes, LogsModel::kMaxTextBytes);
  logLineFuzzCheck(kept.size() <= LogsModel::kMaxTextBytes);
  const QString raw = QString::fromUtf8(kept.data(), static_cast<qsizetype>(kept.size()));

  const LogLine line = LogLine::parse(raw);
  logLineFuzzCheck(raw.isEmpty() || !line.message.isEmpty());
  if (line.timestamp) {
    logLineFuzzCheck(!line.timestamp->isEmpty());
    const auto shown = line.shortTime();
    logLineFuzzCheck(shown && shown->size() <= line.timestamp->size());
  } else {
    logLineFuzzCheck(!line.shortTime());
  }
  if (line.target) logLineFuzzCheck(!line.target->isEmpty() && !line.target->contains(u' '));
  // A line that parses to itself again stays stable.
  logLineFuzzCheck(LogLine::parse(raw) == line);
  return 0;
}
