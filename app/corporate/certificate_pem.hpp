#pragma once
// Company and server certificates as the user hands them in: a PEM text
// turned into its certificate blocks, and the name to show for the first
// one. The DER reader goes exactly as deep into an X.509 certificate as
// that name needs; signatures, dates and the chain are the core's business.

#include <QByteArray>
#include <QString>

#include "app/bridge/future.hpp"

class QWidget;

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vexo::app::corporate {

// The checked chain: every certificate block from its BEGIN line to its END
// line, each followed by one line feed, in input order; and the display
// name of the first certificate's subject (one line, direction marks gone).
struct PemCertificateChain {
  QString pem;
  std::optional<QString> subjectName;
  bool operator==(const PemCertificateChain&) const = default;
};
// The corporate editor's name for the same result.
using CertificateSummary = PemCertificateChain;

// The chain in `text`, or none when it is not an acceptable chain (no block,
// a BEGIN without its END, a body that is not Base64, a block that is not a
// DER sequence). Never throws for a malformed text.
std::optional<PemCertificateChain> parsePemChain(const QString& text);
inline std::optional<CertificateSummary> readCertificatePem(const QString& text) { return parsePemChain(text); }

// Files above this size are refused before they are read.
inline constexpr std::uintmax_t kCertificateFileMaxBytes = 1048576;

// The error of a certificate file that cannot be used as one.
class CertificateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a chosen certificate file: "the file is too big to be a
// certificate" above kCertificateFileMaxBytes (exactly that size is read),
// the system's reason when it cannot be read; malformed UTF-8 is replaced.
QString readCertificateFile(const std::filesystem::path& file);

// A chosen certificate file: its name (no folder) and its text.
struct PickedCertificateFile {
  QString name;
  QString text;
  bool operator==(const PickedCertificateFile&) const = default;
};
// Asks the desktop's file picker (non-modal, over `from`) for one file of
// any type and reads it with readCertificateFile; none when the user chose
// nothing. Fails as readCertificateFile does.
bridge::Future<std::optional<PickedCertificateFile>> pickCertificateFile(QWidget* from);
// The settings screen's slot for the picker; pickCertificateFile unless a
// test or another reader is put in its place.
using CertificateFilePicker = std::function<bridge::Future<std::optional<PickedCertificateFile>>(QWidget* from)>;

// One DER element: its tag byte and where its content lies.
struct DerElement {
  std::uint8_t tag = 0;
  std::size_t start = 0;  // the content's first byte
  std::size_t end = 0;    // just past the content
  bool operator==(const DerElement&) const = default;
};

// Why a DER element could not be read: "short", "long tag", "length" or
// "past the end".
class DerFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element at `position`, read no further than `bound` (clamped to the
// bytes' size). Definite lengths only, in the short form or with one to
// three length bytes.
DerElement readDerElement(const QByteArray& bytes, std::size_t position, std::size_t bound);
// The elements inside a constructed element, in order.
std::vector<DerElement> derChildren(const QByteArray& bytes, const DerElement& parent);
// The text of a UTF8String, PrintableString, TeletexString, IA5String or
// BMPString (control characters as spaces, trimmed); none for other tags
// and for a BMPString of odd length.
std::optional<QString> decodeDerString(const QByteArray& bytes, const DerElement& element);
// The subject's common name, else its organization, of a certificate in
// DER form, as one safe line; none when neither is there or the bytes are
// not a certificate.
std::optional<QString> certificateDisplayName(const QByteArray& der);

}  // namespace vexo::app::corporate
