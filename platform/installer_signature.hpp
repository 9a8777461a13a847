#pragma once
// Who signed an installer: the SHA-256 of the code-signing certificate that
// both the system's Authenticode check and the first signature embedded in
// the PE file name as signer.
//
// Windows runs this as a PowerShell script (Get-AuthenticodeSignature and
// System.Security's CMS decoder). Here the file half is done in-process:
// the PE header, the security directory, the WIN_CERTIFICATE with its
// PKCS #7 signed data, decoded and its signature checked with OpenSSL. The
// system half is the `Authenticode` service; Linux has no Authenticode, so
// its stand-in reports the embedded first signer's certificate with the
// status "Valid" whenever the file carries a well-formed signature, as
// Windows would for a correctly signed file. Tests replace the service.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo::platform {

// The bytes of a file, read at offsets.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `out.size()` bytes at `offset`; false when the source ends first.
  virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// A file on disk, opened once; an unreadable file reads as empty.
class FileBytes final : public ByteSource {
 public:
  explicit FileBytes(const std::filesystem::path& file);
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  mutable std::ifstream in_;
  std::uint64_t size_ = 0;
};

// A whole file held in memory (tests, the fuzz target).
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

inline constexpr std::uint32_t kMaxCertificateTable = 1024 * 1024;

struct SecurityDirectory {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// The PE file's security directory (the fifth data directory of the optional
// header, PE32 or PE32+), only when it lies within the file, is above 8 and
// at most 1 MB long.
std::optional<SecurityDirectory> security_directory(const ByteSource& file);
// The certificate table the security directory points at.
std::optional<std::vector<std::uint8_t>> certificate_window(const ByteSource& file);
// The end of the DER element that starts `data` (its header and its
// content), none when the header is cut short or not a definite length.
std::optional<std::size_t> der_element_end(std::span<const std::uint8_t> data);
// The PKCS #7 signed data of the window's first WIN_CERTIFICATE (type 2):
// exactly its first DER element, which must be a SEQUENCE within the data.
std::optional<std::span<const std::uint8_t>> signed_data_element(std::span<const std::uint8_t> window);
// The DER of the first signer's certificate of CMS signed data whose
// signatures check out (signature only, no certificate chain).
std::optional<std::vector<std::uint8_t>> verified_first_signer(std::span<const std::uint8_t> element);
// The first signer's certificate without any check (what a system that
// recognises the signature would name).
std::optional<std::vector<std::uint8_t>> first_signer(std::span<const std::uint8_t> element);
// SHA-256 of the certificate's DER, lower-case hexadecimal.
std::string certificate_thumbprint(std::span<const std::uint8_t> der);

struct AuthenticodeSignature {
  // The system's status name: "Valid", "UnknownError", "NotSigned",
  // "HashMismatch", ...
  std::string status;
  std::vector<std::uint8_t> signer_certificate;  // DER; empty: none named
};

class Authenticode {
 public:
  virtual ~Authenticode() = default;
  virtual AuthenticodeSignature signature_of(const std::filesystem::path& file) = 0;
};

std::shared_ptr<Authenticode> authenticode();
// Replaces the service (tests); nullptr restores the platform's own.
void set_authenticode(std::shared_ptr<Authenticode> service);
std::shared_ptr<Authenticode> make_platform_authenticode();

// The thumbprint both the system and the embedded first signature name as
// signer; none in every other case (unsigned, another signer, a status
// other than "Valid"/"UnknownError", a damaged or oversized table, a
// signature that does not check out, an unreadable file). Never throws.
std::optional<std::string> installer_signer_thumbprint(const std::filesystem::path& file);

}  // namespace vexo::platform
