// libFuzzer target: the "preset_lineup.json" reader over arbitrary bytes.
// Besides crashes it checks that a text that reads as an object's flags is
// written back as a text that reads the same, and that a damaged text never
// reads as "not yet retired" (that would run the retirement again).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include "app/shell/preset_migrations.hpp"

namespace {

void presetLineupFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  const auto read = parseLineupText(text, true);
  const bool isObject = QJsonDocument::fromJson(text.toUtf8()).isObject();
  if (!isObject) presetLineupFuzzCheck(read.russiaDefaultRetired && !read.replacedNoticePending);
  const auto again = parseLineupText(lineupText(read), true);
  presetLineupFuzzCheck(again == read);
  // Nothing read: the file's existence alone decides.
  presetLineupFuzzCheck(parseLineupText(std::nullopt, false) == vexo::app::common::LineupState{});
  return 0;
}
