/*
 * Turns a picked file into a checked certificate chain and a name to show for it. The picker hands
 * the chosen path to the bounded file reader, and the text goes to the PEM parser, which decodes
 * each block and takes the name from the first. The name comes from a small DER reader that walks
 * only as far as the subject. Refusals differ by layer: file errors and malformed DER are thrown,
 * while the parser and the name lookup return none. No signature, date or issuer is checked here.
 */
#include "app/corporate/certificate_pem.hpp"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <system_error>

#include "app/common/display_texts.hpp"

namespace vexo::app::corporate {

namespace certificate_pem_detail {

const QString kBegin = QStringLiteral("-----BEGIN CERTIFICATE-----");

// The body between the markers may hold anything but a hyphen, so a block
// never swallows the markers of the next one.
const QRegularExpression& blockPattern() {
  // Built once and reused. Capture 0 is the block with its markers, capture 1 the body alone.
  static const QRegularExpression pattern(
      QStringLiteral("-----BEGIN CERTIFICATE-----([^-]*)-----END CERTIFICATE-----"));
  return pattern;
}

// The decoded body, or none when it is not strict Base64 (any character
// outside the alphabet, also a non-ASCII one, refuses it).
std::optional<QByteArray> decodeBody(const QString& body) {
  QByteArray ascii;
  ascii.reserve(body.size());
  for (const QChar c : body) {
    if (c.isSpace()) continue;
    // Must come before the cast below, which keeps only the low byte: U+0141 would turn into 0x41,
    // a valid "A".
    if (c.unicode() >= 0x80) return std::nullopt;
    ascii.append(static_cast<char>(c.unicode()));
  }
  // Without this option Qt skips characters it does not know, and a damaged body would decode to
  // other bytes.
  auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kExplicitVersion = 0xA0;
const QByteArray kCommonNameOid = QByteArray::fromHex("550403");
const QByteArray kOrganizationOid = QByteArray::fromHex("55040a");

QByteArray contentOf(const QByteArray& bytes, const DerElement& e) {
  return bytes.mid(static_cast<qsizetype>(e.start), static_cast<qsizetype>(e.end - e.start));
}

// Goes from the certificate to its signed part and on to the subject. An unexpected structure
// returns none, while broken DER throws from the readers, so callers wanting none for both use
// `certificateDisplayName`.
std::optional<QString> displayNameOrThrow(const QByteArray& der) {
  const auto size = static_cast<std::size_t>(der.size());
  const DerElement certificate = readDerElement(der, 0, size);
  if (certificate.tag != kSequence) return std::nullopt;
  const DerElement tbs = readDerElement(der, certificate.start, certificate.end);
  if (tbs.tag != kSequence) return std::nullopt;
  const auto children = derChildren(der, tbs);
  const bool versioned = !children.empty() && children[0].tag == kExplicitVersion;
  // Serial number, signature algorithm, issuer and validity come before the subject, which puts it
  // at index 4. The version field is optional and moves it to 5 when present.
  const std::size_t subjectAt = versioned ? 5 : 4;
  if (children.size() < subjectAt + 1) return std::nullopt;
  const DerElement& subject = children[subjectAt];
  if (subject.tag != kSequence) return std::nullopt;
  std::optional<QString> commonName, organization;
  for (const DerElement& rdn : derChildren(der, subject)) {
    if (rdn.tag != kSet) continue;
    for (const DerElement& pair : derChildren(der, rdn)) {
      if (pair.tag != kSequence) continue;
      const auto parts = derChildren(der, pair);
      // An attribute that is not exactly an object id and a value is passed over, and the rest of
      // the subject is still read.
      if (parts.size() != 2 || parts[0].tag != kObjectId) continue;
      auto text = decodeDerString(der, parts[1]);
      if (!text) continue;
      // Direction marks and line breaks could make a name look like a
      // trusted one: the name is shown as one clean line.
      const QString line = common::sanitizeSingleLine(*text);
      if (line.isEmpty()) continue;
      const QByteArray oid = contentOf(der, parts[0]);
      // The first usable value of each kind wins; later ones are ignored.
      if (oid == kCommonNameOid && !commonName) commonName = line;
      if (oid == kOrganizationOid && !organization) organization = line;
    }
  }
  // The common name is preferred wherever it stands in the subject; the organization is used only
  // without one.
  return commonName ? commonName : organization;
}

}  // namespace certificate_pem_detail

std::optional<PemCertificateChain> parsePemChain(const QString& text) {
  using namespace certificate_pem_detail;
  // Counted apart from the pattern to notice blocks it cannot match: with two openings and the
  // second block cut off, this is 2 but `blocks` ends at 1, and the text is refused.
  const qsizetype openings = text.count(kBegin);
  QString pem;
  std::optional<QByteArray> first;
  qsizetype blocks = 0;
  auto it = blockPattern().globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    ++blocks;
    const auto decoded = decodeBody(match.captured(1));
    // One bad block refuses the whole chain. The emptiness test has to come before the look at the
    // first byte.
    if (!decoded || decoded->isEmpty() || static_cast<std::uint8_t>(decoded->at(0)) != kSequence) return std::nullopt;
    if (!first) first = *decoded;
    // The result is put together from the matched blocks alone, so notes or other text around them
    // are dropped.
    pem += match.captured(0);
    pem += QLatin1Char('\n');
  }
  if (blocks == 0 || blocks != openings) return std::nullopt;
  // `first` is set because at least one block passed. A certificate without a readable name is
  // still accepted, with no name.
  return PemCertificateChain{pem, certificateDisplayName(*first)};
}

QString readCertificateFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A failed size query is not an error yet; opening or reading the file reports the problem.
  if (!ec && size > kCertificateFileMaxBytes) throw CertificateFileError("the file is too big to be a certificate");
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) throw CertificateFileError(in.errorString().toStdString());
  // Read one byte past the bound: a file that grew after the size check is
  // still refused rather than read whole.
  const QByteArray bytes = in.read(static_cast<qint64>(kCertificateFileMaxBytes) + 1);
  // A read that fails part way can still return bytes, so the error state is checked before they
  // are used.
  if (in.error() != QFileDevice::NoError) throw CertificateFileError(in.errorString().toStdString());
  if (static_cast<std::uintmax_t>(bytes.size()) > kCertificateFileMaxBytes)
    throw CertificateFileError("the file is too big to be a certificate");
  QStringDecoder utf8(QStringDecoder::Utf8);
  return utf8.decode(bytes);
}

// The future gives none when the dialog is cancelled, the file's name and text when it was read,
// and an error when reading failed.
bridge::Future<std::optional<PickedCertificateFile>> pickCertificateFile(QWidget* from) {
  bridge::Promise<std::optional<PickedCertificateFile>> promise;
  auto* dialog = new QFileDialog(from);
  // The dialog frees itself after closing, so nobody has to keep the pointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(QStringLiteral("Certificates (*.pem *.crt *.cer);;All files (*)"));
  // Shown, never run in a loop of its own: the screen keeps running.
  dialog->setModal(false);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int result) mutable {
    const QStringList files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty() || files.front().isEmpty()) {
      promise.set_value(std::nullopt);
      return;
    }
    try {
      const QString path = files.front();
      promise.set_value(PickedCertificateFile{QFileInfo(path).fileName(),
                                              readCertificateFile(std::filesystem::path(path.toStdString()))});
    } catch (...) {
      // Passes a failed read on through the future, since an exception must not leave a slot into
      // Qt's event loop.
      promise.set_error(std::current_exception());
    }
  });
  dialog->show();
  return promise.future();
}

// Reads one tag and length at `position` and returns where the content starts and ends, the end
// being one past the last byte. Nothing at or beyond `bound` is touched.
DerElement readDerElement(const QByteArray& bytes, std::size_t position, std::size_t bound) {
  bound = std::min(bound, static_cast<std::size_t>(bytes.size()));
  // The position is compared first because the sizes are unsigned and the subtraction would wrap
  // around.
  if (position > bound || bound - position < 2) throw DerFormatError("short");
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(i)]); };
  const std::uint8_t tag = at(position);
  // Low five bits all set announce a tag that goes on in further bytes, which this reader does not
  // take.
  if ((tag & 0x1F) == 0x1F) throw DerFormatError("long tag");
  const std::uint8_t first = at(position + 1);
  std::size_t start = position + 2;
  std::size_t length = first;
  // The long form: the low seven bits say how many length bytes follow. For 82 01 0A that is 2,
  // giving 0x010A = 266 and a start four bytes after `position`.
  if (first >= 0x80) {
    const std::size_t count = first & 0x7F;
    // A count of 0 would be the indefinite length, which DER does not allow. Three bytes already
    // reach just under 16 MiB.
    if (count < 1 || count > 3) throw DerFormatError("length");
    if (count > bound - start) throw DerFormatError("length");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | at(start + i);
    start += count;
  }
  // Compared by subtraction, so adding a large length cannot overflow.
  if (length > bound - start) throw DerFormatError("past the end");
  return DerElement{tag, start, start + length};
}

std::vector<DerElement> derChildren(const QByteArray& bytes, const DerElement& parent) {
  std::vector<DerElement> out;
  std::size_t position = parent.start;
  // Each element takes at least its two header bytes, so the position always moves on and the loop
  // ends, even with empty elements.
  while (position < parent.end) {
    out.push_back(readDerElement(bytes, position, parent.end));
    position = out.back().end;
  }
  return out;
}

std::optional<QString> decodeDerString(const QByteArray& bytes, const DerElement& element) {
  const QByteArray content = certificate_pem_detail::contentOf(bytes, element);
  QString text;
  switch (element.tag) {
    case 12: {
      QStringDecoder utf8(QStringDecoder::Utf8);
      text = utf8.decode(content);
      break;
    }
    case 19:
    case 20:
    case 22:
      text = QString::fromLatin1(content);
      break;
    case 30: {
      // Two bytes make one character, high byte first: 00 41 is "A". An odd count cannot be split
      // that way.
      if (content.size() % 2 != 0) return std::nullopt;
      text.reserve(content.size() / 2);
      for (qsizetype i = 0; i < content.size(); i += 2)
        text.append(QChar(static_cast<char16_t>((static_cast<std::uint8_t>(content[i]) << 8) |
                                                static_cast<std::uint8_t>(content[i + 1]))));
      break;
    }
    default:
      return std::nullopt;
  }
  // Done before trimming, so control characters at either end become spaces and are cut off as
  // well.
  for (QChar& c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = QLatin1Char(' ');
  return text.trimmed();
}

// Only malformed DER becomes none here; any other exception passes through to the caller.
std::optional<QString> certificateDisplayName(const QByteArray& der) {
  try {
    return certificate_pem_detail::displayNameOrThrow(der);
  } catch (const DerFormatError&) {
    return std::nullopt;
  }
}

}  // namespace vexo::app::corporate
