// libFuzzer target: error signatures and the log-line helpers over
// arbitrary text (the bytes as UTF-8). Nothing may throw; a signature is
// trimmed, folded and at most 200 units; redactUrls answers as the plain
// expression would, and leaves no address behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <QRegularExpression>
#include <QString>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/diagnostics/scrub/error_signature.hpp"

namespace {

void signatureFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

bool wholePairs(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    else if (text.at(i).isSurrogate()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::diagnostics;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  const QString signature = normalizeErrorSignature(text);
  signatureFuzzCheck(signature.size() <= 200);
  signatureFuzzCheck(wholePairs(signature));
  signatureFuzzCheck(signature.isEmpty() || !signature.front().isSpace());
  signatureFuzzCheck(!signature.contains(QStringLiteral("  ")));

  // The scanner against the expression it stands for (white space as the
  // web's \s).
  static const QRegularExpression address(QStringLiteral(
      R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}]+)"));
  const QString masked = redactUrls(text);
  signatureFuzzCheck(masked == QString(text).replace(address, QStringLiteral("<url>")));
  signatureFuzzCheck(!address.match(masked).hasMatch());

  const QString logged = errorLogText(std::make_exception_ptr(std::runtime_error(text.toStdString())));
  signatureFuzzCheck(logged.size() <= kErrorLogTextMax && wholePairs(logged));
  signatureFuzzCheck(!address.match(logged).hasMatch() || logged.endsWith(QStringLiteral("…")));
  return 0;
}
