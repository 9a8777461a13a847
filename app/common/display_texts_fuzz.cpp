// libFuzzer target: the display helpers over arbitrary UTF-16 (the bytes as
// little-endian units, lone surrogates included). Each result must be valid
// UTF-16 within its bound and free of the characters the helper removes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <QString>

#include "app/common/display_texts.hpp"

namespace {

void displayFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

bool displayFuzzValidUtf16(const QString& s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i].isHighSurrogate()) {
      if (i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) return false;
      ++i;
    } else if (s[i].isLowSurrogate()) {
      return false;
    }
  }
  return true;
}

bool displayFuzzDirectionMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QString input;
  for (std::size_t i = 0; i + 1 < size; i += 2) input.append(QChar(char16_t(data[i] | (data[i + 1] << 8))));

  const QString shortened = vexo::app::common::shortenForDisplay(input);
  displayFuzzCheck(shortened.size() <= vexo::app::common::kDisplayTextMax);
  displayFuzzCheck(displayFuzzValidUtf16(shortened));
  for (QChar c : shortened) displayFuzzCheck(c.unicode() >= 0x20 && c.unicode() != 0x7F);
  if (input.size() <= vexo::app::common::kDisplayTextMax) displayFuzzCheck(shortened.size() == input.size());

  const QString line = vexo::app::common::sanitizeSingleLine(input);
  displayFuzzCheck(displayFuzzValidUtf16(line));
  const auto points = line.toUcs4();
  displayFuzzCheck(points.size() <= vexo::app::common::kSingleLineMax);
  for (char32_t c : points) {
    displayFuzzCheck(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !displayFuzzDirectionMark(c));
  }
  displayFuzzCheck(line == line.trimmed() && !line.contains(QStringLiteral("  ")));

  const QString logged = vexo::app::common::errorLogText(
      std::make_exception_ptr(std::runtime_error(input.toStdString())));
  displayFuzzCheck(logged.size() <= vexo::app::common::kErrorLogTextMax);
  displayFuzzCheck(displayFuzzValidUtf16(logged));
  displayFuzzCheck(logged == logged.trimmed() || logged.endsWith(QStringLiteral("…")));

  if (auto url = vexo::app::common::isHttpUrl(input)) {
    displayFuzzCheck((url->scheme() == u"http" || url->scheme() == u"https") && !url->host().isEmpty());
  }
  return 0;
}
