#include "app/common/qr_image.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QThreadPool>
#include <QtEndian>

#include <exception>
#include <system_error>
#include <utility>

namespace vexo::app::common {

namespace qr_image_detail {

// 0xFFRRGGBB held as a native 32-bit value, as ZXing names its byte order.
constexpr ZXing::ImageFormat kNativeXrgb = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? ZXing::ImageFormat::BGRX
                                                                           : ZXing::ImageFormat::XRGB;

std::optional<QString> readPass(const std::uint32_t* pixels, int width, int height, int rowStrideBytes,
                                bool tryHarder) {
  if (pixels == nullptr || width <= 0 || height <= 0) return std::nullopt;
  // ZXing's defaults try harder, rotate and downscale; the first pass is
  // the plain reader, the second adds try-harder only.
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode)
      .setBinarizer(ZXing::Binarizer::GlobalHistogram)
      .setTryHarder(tryHarder)
      .setTryRotate(false)
      .setTryDownscale(false);
  try {
    const ZXing::ImageView view(reinterpret_cast<const std::uint8_t*>(pixels), width, height, kNativeXrgb,
                                rowStrideBytes);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return std::nullopt;
    const std::string text = result.text();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  } catch (const std::exception&) {
    // The reader's own refusal of an odd image: no code.
    return std::nullopt;
  }
}

// The reader of `bytes` on `buffer`, with the format told by the content.
bool openReader(const QByteArray& bytes, QBuffer& buffer, QImageReader& reader) {
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  reader.setDevice(&buffer);
  reader.setDecideFormatFromContent(true);
  return reader.canRead();
}

bool tooManyPixels(const QSize& size, const QrImageBounds& bounds) {
  return qint64(size.width()) * qint64(size.height()) > bounds.maxPixels;
}

// The image of `bytes` when its header keeps within the bounds (and its
// pixels then agree); a null image otherwise.
QImage boundedImage(const QByteArray& bytes, const QrImageBounds& bounds) {
  if (bytes.isEmpty() || bytes.size() > bounds.maxFileBytes) return {};
  QBuffer buffer;
  QImageReader reader;
  if (!openReader(bytes, buffer, reader)) return {};
  const QSize declared = reader.size();
  if (declared.isValid() && tooManyPixels(declared, bounds)) return {};
  // A format that tells no size before decoding still has Qt's allocation
  // limit; the decoded size is checked below.
  QImage image = reader.read();
  if (image.isNull() || tooManyPixels(image.size(), bounds)) return {};
  return image;
}

// The decoding as the asynchronous answer gives it: never a failure.
std::optional<QString> decodeWithoutFailure(const QByteArray& bytes) {
  try {
    return decodeQrImageBytes(bytes);
  } catch (...) {
    // An allocation the decoder could not make: no code.
    return std::nullopt;
  }
}

}  // namespace qr_image_detail

QrImageHeader checkQrImageHeader(const QByteArray& bytes, const QrImageBounds& bounds) {
  if (bytes.isEmpty()) return QrImageHeader::notAnImage;
  if (bytes.size() > bounds.maxFileBytes) return QrImageHeader::tooLarge;
  QBuffer buffer;
  QImageReader reader;
  if (!qr_image_detail::openReader(bytes, buffer, reader)) return QrImageHeader::notAnImage;
  const QSize declared = reader.size();
  return declared.isValid() && qr_image_detail::tooManyPixels(declared, bounds) ? QrImageHeader::tooLarge
                                                                                : QrImageHeader::fits;
}

std::optional<QByteArray> readQrImageFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > static_cast<std::uintmax_t>(kQrImageMaxFileBytes)) return std::nullopt;
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte past the bound tells a file that grew after its size was read.
  QByteArray bytes = in.read(kQrImageMaxFileBytes + 1);
  if (bytes.size() > kQrImageMaxFileBytes || in.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

std::optional<QString> readQrPixels(const std::vector<std::uint32_t>& pixels, int width, int height, bool tryHarder) {
  if (width <= 0 || height <= 0 || pixels.size() != std::size_t(width) * std::size_t(height)) return std::nullopt;
  return qr_image_detail::readPass(pixels.data(), width, height, width * 4, tryHarder);
}

std::optional<QString> decodeQrImageBytes(const QByteArray& bytes, const QrImageBounds& bounds) {
  QImage image = qr_image_detail::boundedImage(bytes, bounds);
  if (image.isNull()) return std::nullopt;
  // Red, green and blue as stored, alpha ignored: the non-premultiplied
  // form keeps the colour of transparent pixels, then alpha is set opaque.
  image = std::move(image).convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return std::nullopt;
  const int width = image.width();
  const int height = image.height();
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
  }
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(image.constBits());
  const int stride = static_cast<int>(image.bytesPerLine());
  if (auto text = qr_image_detail::readPass(pixels, width, height, stride, false)) return text;
  return qr_image_detail::readPass(pixels, width, height, stride, true);
}

bridge::Future<std::optional<QString>> decodeQrFromImage(QByteArray bytes) {
  bridge::Promise<std::optional<QString>> promise;
  auto answer = promise.future();
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    promise.set_value(qr_image_detail::decodeWithoutFailure(bytes));
    return answer;
  }
  // The worker keeps no copy of the promise once it posted the answer: the
  // future's state is only touched on the event thread. The application
  // object outlives the worker: its destructor waits for the global pool.
  QThreadPool::globalInstance()->start([bytes = std::move(bytes), promise = std::move(promise), app]() mutable {
    std::optional<QString> text = qr_image_detail::decodeWithoutFailure(bytes);
    bytes.clear();
    QMetaObject::invokeMethod(
        app, [promise = std::move(promise), text = std::move(text)]() mutable { promise.set_value(text); },
        Qt::QueuedConnection);
  });
  return answer;
}

}  // namespace vexo::app::common
