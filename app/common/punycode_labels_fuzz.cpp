// libFuzzer target: host names as engines and rules hand them over (the
// bytes as Latin-1, so dots, "xn--" and digits come up often). The decoded
// host must be valid UTF-16, keep its label count, and equal the input
// whenever nothing in it was an encoded label.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/common/display_texts.hpp"
#include "app/common/punycode_labels.hpp"

namespace {

void punycodeFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString host = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString decoded = vexo::app::common::decodePunycodeLabels(host);
  punycodeFuzzCheck(vexo::app::common::isValidUtf16(decoded));
  punycodeFuzzCheck(decoded.count(u'.') == host.count(u'.'));
  if (!host.contains(QStringLiteral("xn--"), Qt::CaseInsensitive)) punycodeFuzzCheck(decoded == host);
  if (auto label = vexo::app::common::punycodeToUnicode(host))
    punycodeFuzzCheck(vexo::app::common::isValidUtf16(*label));
  return 0;
}
