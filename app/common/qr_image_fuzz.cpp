// libFuzzer target: the QR reading over arbitrary picture bytes (any format
// Qt's image readers know). It must never crash or decode past its bounds,
// and a text it reads is no longer than a QR code can hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "app/common/qr_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto text = vexo::app::common::decodeQrImageBytes(bytes);
  // The largest QR code holds 7089 digits.
  if (text && text->size() > 7089) std::abort();
  return 0;
}
