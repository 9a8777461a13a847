#pragma once
// Reading a QR code out of a picture the user picked (the import from a
// picture). The decoding runs on a worker thread; its answer settles on the
// UI's event thread.
//
// A picture is outside input: a file of a few kilobytes can declare 30000 ×
// 30000 pixels, which would take gigabytes to decode. So the file's size is
// checked before it is read, and the image's header before its pixels are
// decoded; past either bound the answer is "no QR code".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "app/bridge/future.hpp"

namespace vexo::app::common {

// The bounds of a picture to read: the file's bytes and the image's pixels.
inline constexpr qint64 kQrImageMaxFileBytes = 20LL * 1024 * 1024;
inline constexpr qint64 kQrImageMaxPixels = 50'000'000;

struct QrImageBounds {
  qint64 maxFileBytes = kQrImageMaxFileBytes;
  qint64 maxPixels = kQrImageMaxPixels;
};

// What the image's header says before any pixel is decoded.
enum class QrImageHeader { fits, tooLarge, notAnImage };
QrImageHeader checkQrImageHeader(const QByteArray& bytes, const QrImageBounds& bounds = {});

// The picked file's bytes; none when it cannot be read or is larger than
// kQrImageMaxFileBytes (told by its size, before anything is read).
std::optional<QByteArray> readQrImageFile(const std::filesystem::path& file);

// The text of the QR code in the image `bytes` (any format Qt's image
// readers know), or none: for no image, an image past the bounds, or an
// image without a readable code. Never fails. The decoding runs off the UI
// thread; the future settles on the thread of the application object.
bridge::Future<std::optional<QString>> decodeQrFromImage(QByteArray bytes);

// The same on the calling thread: the worker's body (and the fuzz target's).
std::optional<QString> decodeQrImageBytes(const QByteArray& bytes, const QrImageBounds& bounds = {});

// One pass of the reader over a pixel array of `width` × `height` values
// 0xFFRRGGBB, row by row, binarised with the global-histogram binarizer:
// without hints, or with the try-harder hint.
std::optional<QString> readQrPixels(const std::vector<std::uint32_t>& pixels, int width, int height, bool tryHarder);

}  // namespace vexo::app::common
