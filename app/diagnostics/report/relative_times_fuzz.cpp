// libFuzzer target: the relative-times rewrite of an error sample's lines
// over arbitrary text split at line feeds. It keeps the number of lines,
// leaves no clock time behind and is stable: a second pass changes nothing
// that the first made.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "app/diagnostics/scrub/log_times.hpp"

namespace {

void timesFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::diagnostics;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QStringList lines = text.split(QLatin1Char('\n'));
  const QStringList relative = relativeLogTimes(lines);
  timesFuzzCheck(relative.size() == lines.size());
  static const QRegularExpression clock(QStringLiteral("\\b\\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)?\\b"));
  for (const QString& line : relative) timesFuzzCheck(!clock.match(line).hasMatch());
  timesFuzzCheck(relativeLogTimes(relative) == relative);
  return 0;
}
