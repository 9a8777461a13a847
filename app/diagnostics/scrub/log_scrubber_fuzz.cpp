// libFuzzer target: the scrubber in both modes over arbitrary text (the
// bytes as UTF-8). The first line names the targets, tab-separated, each
// "kind=value" (kind "key" without "="); the other lines are log lines.
// Nothing may throw; every line comes back, and a line that is kept shows
// no target except inside a placeholder; the same targets scrub alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "app/diagnostics/scrub/log_scrubber.hpp"

namespace {

void scrubFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

const QString kDroppedLine = QStringLiteral("\u27e8line removed: failed scrub verification\u27e9");

bool showsOutsidePlaceholders(const QString& line, const QString& value) {
  static const QRegularExpression placeholder(QStringLiteral(R"(<[a-z][a-z0-9_-]*>)"));
  if (value.isEmpty() || value.contains(u'\x01')) return false;
  QString rest = line;
  rest.replace(placeholder, QStringLiteral("\x01"));
  return rest.contains(value);
}

void checkMode(const std::vector<vexo::app::bridge::RedactionTarget>& targets, const QStringList& lines, bool strict) {
  using vexo::app::diagnostics::LogScrubber;
  LogScrubber scrubber(targets, strict);
  const auto result = scrubber.scrubLines(lines);
  scrubFuzzCheck(result.redactedCount >= 0 && result.droppedLines >= 0 && result.droppedLines <= lines.size());
  const QStringList out = lines.isEmpty() ? QStringList{} : result.text.split(u'\n');
  scrubFuzzCheck(out.size() == lines.size());
  int dropped = 0;
  for (const QString& line : out) {
    if (line == kDroppedLine) {
      ++dropped;
      continue;
    }
    for (const auto& t : targets) scrubFuzzCheck(!showsOutsidePlaceholders(line, QString::fromStdString(t.value)));
  }
  scrubFuzzCheck(dropped >= result.droppedLines);
  LogScrubber again(targets, strict);
  scrubFuzzCheck(again.scrubLines(lines) == result);
  if (!lines.isEmpty()) scrubFuzzCheck(LogScrubber(targets, strict).scrubLine(lines.front()).droppedLines == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QStringList lines = text.split(u'\n');
  std::vector<vexo::app::bridge::RedactionTarget> targets;
  for (const QString& spec : lines.takeFirst().split(u'\t', Qt::SkipEmptyParts)) {
    const qsizetype eq = spec.indexOf(u'=');
    if (eq < 0) targets.push_back({spec.toStdString(), "key"});
    else targets.push_back({spec.mid(eq + 1).toStdString(), spec.left(eq).toStdString()});
  }
  // Values come back from UTF-8, as the core's targets do.
  for (auto& t : targets) t.value = QString::fromStdString(t.value).toStdString();
  checkMode(targets, lines, false);
  checkMode(targets, lines, true);
  return 0;
}
