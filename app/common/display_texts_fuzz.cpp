// libFuzzer target: the display helpers over arbitrary UTF-16 (the bytes as
// little-endian units, lone surrogates included). Each result must be valid
// UTF-16 within its bound and free of the characters the helper removes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <QString>

#include "app/common/display_texts.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"

namespace {

// Aborting makes libFuzzer report the input as a crash; unlike assert, it also works in builds
// with NDEBUG.
void displayFuzzCheck(bool ok) {
  if (!ok) std::abort();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QString input;
  // Two bytes make one unit, low byte first: 3D D8 gives U+D83D. An odd last byte is ignored, and
  // `i + 1 < size` holds for no index when the input is empty.
  for (std::size_t i = 0; i + 1 < size; i += 2) input.append(QChar(char16_t(data[i] | (data[i + 1] << 8))));

  const QString shortened = vexo::app::common::shortenForDisplay(input);
  displayFuzzCheck(shortened.size() <= vexo::app::common::kDisplayTextMax);
  displayFuzzCheck(vexo::app::common::isValidUtf16(shortened));
  for (QChar c : shortened) displayFuzzCheck(c.unicode() >= 0x20 && c.unicode() != 0x7F);
  // Replacement is one unit for one, so an input within the limit must keep its length.
  if (input.size() <= vexo::app::common::kDisplayTextMax) displayFuzzCheck(shortened.size() == input.size());

  const QString line = vexo::app::common::sanitizeSingleLine(input);
  displayFuzzCheck(vexo::app::common::isValidUtf16(line));
  const auto points = line.toUcs4();
  displayFuzzCheck(points.size() <= vexo::app::common::kSingleLineMax);
  // Checked by code point, the same measure the helper filters by.
  for (char32_t c : points) {
    displayFuzzCheck(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !vexo::app::common::isDirectionMark(c));
  }
  displayFuzzCheck(line == line.trimmed() && !line.contains(QStringLiteral("  ")));

  const QString logged = vexo::app::diagnostics::errorLogText(
      std::make_exception_ptr(std::runtime_error(input.toStdString())));
  displayFuzzCheck(logged.size() <= vexo::app::diagnostics::kErrorLogTextMax);
  displayFuzzCheck(vexo::app::common::isValidUtf16(logged));
  // A text that ends in the ellipsis passes without being compared to its trimmed form.
  displayFuzzCheck(logged == logged.trimmed() || logged.endsWith(QStringLiteral("…")));

  if (auto url = vexo::app::common::isHttpUrl(input)) {
    displayFuzzCheck((url->scheme() == u"http" || url->scheme() == u"https") && !url->host().isEmpty());
  }
  const QString host = vexo::app::common::hostOrText(input);
  // An empty result is accepted only when the input was empty too, since the helper then returns
  // its argument.
  displayFuzzCheck(host == input || !host.isEmpty());
  return 0;
}
