#include "app/common/qr_image.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QThread>
#include <QtEndian>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

const QString kLink = QStringLiteral("vmess://eyJ2IjoiMiIsImFkZCI6IjEyNy4wLjAuMSJ9");

// `text` as a QR code of `module` pixels per module, its top left corner at
// (x0, y0) of a white `width` × `height` picture.
QImage qrPicture(const QString& text, int module, int x0, int y0, int width, int height) {
  const ZXing::BitMatrix m =
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode(text.toStdString(), 0, 0);
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (!m.get(x, y)) continue;
      for (int dy = 0; dy < module; ++dy) {
        for (int dx = 0; dx < module; ++dx) image.setPixel(x0 + x * module + dx, y0 + y * module + dy, 0xFF000000u);
      }
    }
  }
  return image;
}

QByteArray encoded(const QImage& image, const char* format = "PNG") {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

std::vector<std::uint32_t> pixelsOf(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  std::vector<std::uint32_t> out;
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(rgb.constScanLine(y));
    out.insert(out.end(), row, row + rgb.width());
  }
  return out;
}

std::uint32_t pngCrc(const QByteArray& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= std::uint8_t(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header declares `width` × `height` RGB pixels, followed by a
// few bytes of image data: small on disk, huge once decoded.
QByteArray pngDeclaring(std::uint32_t width, std::uint32_t height) {
  const auto chunk = [](const char* type, const QByteArray& data) {
    QByteArray out;
    const auto be32 = [&out](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.append(char((v >> s) & 0xFF));
    };
    be32(std::uint32_t(data.size()));
    const QByteArray typed = QByteArray(type) + data;
    out.append(typed);
    be32(pngCrc(typed));
    return out;
  };
  QByteArray ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.append(char((v >> s) & 0xFF));
  }
  ihdr.append("\x08\x02\x00\x00\x00", 5);
  const QByteArray idat = qCompress(QByteArray(64, '\0')).mid(4);  // zlib stream without Qt's length
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", {});
}

struct PictureCase {
  const char* what;
  QByteArray bytes;
  std::optional<QString> read;
};

TEST(DecodeQrFromImage, ReadsWhatThePictureHolds) {
  QImage transparent = qrPicture(kLink, 4, 16, 16, 160, 160).convertToFormat(QImage::Format_ARGB32);
  // Every pixel fully transparent: the colours still carry the code.
  for (int y = 0; y < transparent.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(transparent.scanLine(y));
    for (int x = 0; x < transparent.width(); ++x) row[x] &= 0x00FFFFFFu;
  }
  QImage blank(200, 200, QImage::Format_RGB32);
  blank.fill(Qt::white);
  const std::vector<PictureCase> cases = {
      {"a PNG code", encoded(qrPicture(kLink, 4, 16, 16, 160, 160)), kLink},
      {"a BMP code", encoded(qrPicture(kLink, 3, 9, 9, 120, 120), "BMP"), kLink},
      {"alpha is ignored", encoded(transparent), kLink},
      {"a picture without a code", encoded(blank), std::nullopt},
      {"no image", QByteArray("vmess://not-a-picture"), std::nullopt},
      {"empty", QByteArray(), std::nullopt},
      {"a cut-off PNG", encoded(qrPicture(kLink, 4, 16, 16, 160, 160)).left(60), std::nullopt},
      {"a header of 30000 x 30000 pixels", pngDeclaring(30000, 30000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeQrImageBytes(c.bytes), c.read) << c.what;
}

TEST(DecodeQrFromImage, TheHeaderIsReadBeforeAnyPixel) {
  // 30000 x 30000 pixels would take 3.6 GB: the header alone refuses them.
  const QByteArray huge = pngDeclaring(30000, 30000);
  EXPECT_LT(huge.size(), 200);
  EXPECT_EQ(checkQrImageHeader(huge), QrImageHeader::tooLarge);
  EXPECT_EQ(checkQrImageHeader(pngDeclaring(5000, 10000)), QrImageHeader::fits);  // 50 Mpx exactly
  EXPECT_EQ(checkQrImageHeader(pngDeclaring(5000, 10001)), QrImageHeader::tooLarge);
  EXPECT_EQ(checkQrImageHeader(QByteArray("no picture")), QrImageHeader::notAnImage);
  EXPECT_EQ(checkQrImageHeader(QByteArray()), QrImageHeader::notAnImage);
  EXPECT_EQ(checkQrImageHeader(QByteArray(kQrImageMaxFileBytes + 1, 'x')), QrImageHeader::tooLarge);

  // The bounds hold for a picture that decodes: one pixel or one byte
  // fewer allowed and the same code is not read.
  const QByteArray code = encoded(qrPicture(kLink, 4, 16, 16, 160, 160));
  struct BoundCase {
    QrImageBounds bounds;
    std::optional<QString> read;
  };
  const std::vector<BoundCase> cases = {
      {{kQrImageMaxFileBytes, 160 * 160}, kLink},
      {{kQrImageMaxFileBytes, 160 * 160 - 1}, std::nullopt},
      {{code.size(), kQrImageMaxPixels}, kLink},
      {{code.size() - 1, kQrImageMaxPixels}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeQrImageBytes(code, c.bounds), c.read) << c.bounds.maxFileBytes << " " << c.bounds.maxPixels;
  }
}

TEST(DecodeQrFromImage, ACodeOnlyTheTryHarderPassFindsIsStillRead) {
  // One pixel per module in a tall picture: the plain pass scans every
  // 15th row only and misses the finder patterns' centres at this height.
  const QImage picture = qrPicture(kLink, 1, 50, 105, 200, 2000);
  const std::vector<std::uint32_t> pixels = pixelsOf(picture);
  EXPECT_EQ(readQrPixels(pixels, 200, 2000, false), std::nullopt);
  EXPECT_EQ(readQrPixels(pixels, 200, 2000, true), kLink);
  EXPECT_EQ(decodeQrImageBytes(encoded(picture)), kLink);
  // The same code drawn larger is read by the plain pass already.
  const QImage large = qrPicture(kLink, 4, 16, 16, 160, 160);
  EXPECT_EQ(readQrPixels(pixelsOf(large), 160, 160, false), kLink);
}

TEST(DecodeQrFromImage, APixelArrayOfTheWrongSizeReadsNothing) {
  EXPECT_EQ(readQrPixels({}, 0, 0, true), std::nullopt);
  EXPECT_EQ(readQrPixels(std::vector<std::uint32_t>(10, 0xFFFFFFFFu), 4, 4, true), std::nullopt);
}

TEST(DecodeQrFromImage, DecodesOffTheUiThreadAndAnswersOnIt) {
  testing::ensureQtApp();
  const QThread* ui = QThread::currentThread();
  auto reading = decodeQrFromImage(encoded(qrPicture(kLink, 4, 16, 16, 160, 160)));
  auto nothing = decodeQrFromImage(pngDeclaring(30000, 30000));
  // The answer comes through the event loop, never inside the call.
  EXPECT_FALSE(reading.ready());
  EXPECT_FALSE(nothing.ready());
  const QThread* settledOn = nullptr;
  reading.then([&](const auto&) { settledOn = QThread::currentThread(); });
  ASSERT_TRUE(testing::runUntil([&] { return reading.ready() && nothing.ready(); }));
  EXPECT_EQ(settledOn, ui);
  EXPECT_EQ(reading.get(), kLink);
  EXPECT_EQ(nothing.get(), std::nullopt);
}

TEST(ReadQrImageFile, RefusesAFileOverTwentyMebibytesBeforeReadingIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("qr-image-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const QByteArray code = encoded(qrPicture(kLink, 4, 16, 16, 160, 160));
  const auto write = [&](const char* name, const QByteArray& head, std::uintmax_t size) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(head.constData(), head.size());
    std::filesystem::resize_file(path, size);
    return path;
  };
  const auto atBound = write("at-bound.png", code, std::uintmax_t(kQrImageMaxFileBytes));
  const auto over = write("over.png", code, std::uintmax_t(kQrImageMaxFileBytes) + 1);
  const auto small = write("small.png", code, std::uintmax_t(code.size()));

  const auto read = readQrImageFile(small);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, code);
  EXPECT_EQ(decodeQrImageBytes(*read), kLink);
  ASSERT_TRUE(readQrImageFile(atBound).has_value());
  EXPECT_EQ(readQrImageFile(atBound)->size(), kQrImageMaxFileBytes);
  EXPECT_EQ(readQrImageFile(over), std::nullopt);
  EXPECT_EQ(readQrImageFile(dir / "missing.png"), std::nullopt);
  // Bytes past the bound are refused by the decoder as well.
  EXPECT_EQ(decodeQrImageBytes(code + QByteArray(kQrImageMaxFileBytes, '\0')), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexo::app::common
