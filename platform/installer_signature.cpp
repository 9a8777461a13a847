/*
 * Reads the signature embedded in a PE file and names its signer only when the system's answer
 * agrees. The path runs from the PE header to the security directory, the certificate table, the
 * first DER element in it and the decoded CMS data, ending in the SHA-256 of the first signer's
 * certificate. Each step returns none on malformed input, and the later steps rely on the bounds
 * the earlier ones have checked. File access goes through ByteSource, so the same reader works on
 * a disk file or on memory.
 */
#include "platform/installer_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>

#include "base/encoding/hex.hpp"
#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {

// Offsets of the PE format the reader relies on.
constexpr std::uint64_t kPeHeaderPointer = 60;    // e_lfanew in the DOS header
constexpr std::uint64_t kOptionalHeaderAt = 24;   // after "PE\0\0" and the file header
// The PE32+ entry ends at 112 + 32 + 8 = 152 and the PE32 one at 96 + 32 + 8 = 136, so both fit
// into 160 bytes.
constexpr std::size_t kOptionalHeaderRead = 160;  // enough for the fifth directory of either kind
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kDirectoriesPe32Plus = 112;
constexpr std::size_t kDirectoriesPe32 = 96;
constexpr std::size_t kSecurityEntry = 4 * 8;  // the fifth 8-byte entry
constexpr std::uint16_t kCertTypePkcsSignedData = 2;
constexpr std::size_t kWinCertificateHeader = 8;
constexpr std::uint8_t kDerSequence = 0x30;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // The bytes are widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Exactly the element decoded as CMS signed data.
CmsPtr decode_signed_data(std::span<const std::uint8_t> element) {
  // OpenSSL takes the length as an int, so a larger size must be refused before the cast.
  if (element.empty() || element.size() > std::numeric_limits<int>::max()) return nullptr;
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(element.data(), static_cast<int>(element.size())));
  if (!in) return nullptr;
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  return cms;
}

// The first signer's certificate, looked up among the certificates the
// signed data carries.
std::optional<std::vector<std::uint8_t>> first_signer_der(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return std::nullopt;
  // Links each signer to its certificate among those embedded; until that is done the signer info
  // has no certificate to hand out.
  CMS_set1_signers_certs(cms, nullptr, 0);
  X509* certificate = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &certificate, nullptr, nullptr);
  if (!certificate) return std::nullopt;
  // The first call only measures. The second writes and moves its pointer forward, which is why it
  // gets the copy `out`. The certificate belongs to the CMS structure, so the caller receives its
  // bytes.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) return std::nullopt;
  return der;
}

}  // namespace

FileBytes::FileBytes(const std::filesystem::path& file) : in_(file, std::ios::binary) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // On failure size_ stays 0, and read_at then refuses any read of one byte or more.
  if (!error && in_) size_ = size;
}

bool FileBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Testing the offset first keeps the subtraction from wrapping. With 100 bytes, 4 at offset 96
  // fit, but 4 at offset 98 do not, as only 2 are left.
  if (offset > size_ || out.size() > size_ - offset) return false;
  // A short read leaves the stream's error flags set, and the next seek would fail without this
  // reset.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return in_.gcount() == static_cast<std::streamsize>(out.size());
}

bool MemoryBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

std::optional<SecurityDirectory> security_directory(const ByteSource& file) {
  std::array<std::uint8_t, 4> pointer{};
  if (!file.read_at(kPeHeaderPointer, pointer)) return std::nullopt;
  std::array<std::uint8_t, kOptionalHeaderRead> optional_header{};
  // The sum is made in 64 bits, so a header pointer near 0xFFFFFFFF cannot wrap round to a small
  // offset.
  if (!file.read_at(std::uint64_t{le32(pointer.data())} + kOptionalHeaderAt, optional_header)) return std::nullopt;
  const std::size_t directories = le16(optional_header.data()) == kPe32PlusMagic ? kDirectoriesPe32Plus
                                                                                 : kDirectoriesPe32;
  SecurityDirectory found;
  // The offset stands at 112 + 32 = 144 for PE32+ or 96 + 32 = 128 for PE32, with the size 4 bytes
  // later. This directory holds a file offset, not a memory address like the others, so it is used
  // unchanged.
  found.offset = le32(optional_header.data() + directories + kSecurityEntry);
  found.size = le32(optional_header.data() + directories + kSecurityEntry + 4);
  if (found.offset == 0 || found.size <= kWinCertificateHeader || found.size > kMaxCertificateTable)
    return std::nullopt;
  if (std::uint64_t{found.offset} + found.size > file.size()) return std::nullopt;
  return found;
}

std::optional<std::vector<std::uint8_t>> certificate_window(const ByteSource& file) {
  const std::optional<SecurityDirectory> directory = security_directory(file);
  if (!directory) return std::nullopt;
  // The allocation is at most 1 MB, because security_directory has already limited the size.
  std::vector<std::uint8_t> window(directory->size);
  if (!file.read_at(directory->offset, window)) return std::nullopt;
  return window;
}

std::optional<std::size_t> der_element_end(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const std::uint8_t first = data[1];
  std::uint64_t end = 0;
  if (first < 128) {
    end = 2 + std::uint64_t{first};
  } else {
    // Long form: the count of length bytes, then the length big-endian. An
    // indefinite length (0x80) or one beyond 32 bits is never a table that
    // fits the 1 MB window.
    const std::size_t count = first - 128;
    // 0x82 means two length bytes follow. For 30 82 01 00 the loop gives (1 << 8) | 0 = 256, and
    // the element ends at 2 + 2 + 256 = 260.
    if (count == 0 || count > 4 || data.size() < 2 + count) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    end = 2 + count + length;
  }
  if (end > data.size()) return std::nullopt;
  return static_cast<std::size_t>(end);
}

std::optional<std::span<const std::uint8_t>> signed_data_element(std::span<const std::uint8_t> window) {
  if (window.size() <= kWinCertificateHeader || le16(window.data() + 6) != kCertTypePkcsSignedData) return std::nullopt;
  const std::span<const std::uint8_t> data = window.subspan(kWinCertificateHeader);
  if (data[0] != kDerSequence) return std::nullopt;
  const std::optional<std::size_t> end = der_element_end(data);
  if (!end) return std::nullopt;
  // Padding after the element is left out. The result is a view into the window, which must
  // outlive it.
  return data.first(*end);
}

std::optional<std::vector<std::uint8_t>> verified_first_signer(std::span<const std::uint8_t> element) {
  CmsPtr cms = decode_signed_data(element);
  if (!cms) return std::nullopt;
  // Authenticode signs the SpcIndirectDataContent it carries inside (the
  // image's hash), so the content must be there: CMS_verify then checks
  // each signer's signature over its signed attributes and the message
  // digest over that content. Whether the content's hash matches the image
  // is the system's Authenticode half.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (!content || !*content) return std::nullopt;
  // The flag skips the check of the certificate chain, so no certificate store is passed. Success
  // shows that the embedded certificates' keys made the signatures, not who issued those
  // certificates.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  return first_signer_der(cms.get());
}

std::optional<std::vector<std::uint8_t>> first_signer(std::span<const std::uint8_t> element) {
  CmsPtr cms = decode_signed_data(element);
  if (!cms) return std::nullopt;
  return first_signer_der(cms.get());
}

std::string certificate_thumbprint(std::span<const std::uint8_t> der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failed digest gives an empty string, which callers must tell apart from a thumbprint.
  // SHA-256 fills 32 bytes of the buffer, hence 64 digits.
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return encoding::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

namespace {

ServiceSlot<Authenticode>& authenticode_slot() {
  static ServiceSlot<Authenticode> instance(make_platform_authenticode);
  return instance;
}

}  // namespace

std::shared_ptr<Authenticode> authenticode() { return authenticode_slot().get(); }
void set_authenticode(std::shared_ptr<Authenticode> service) { authenticode_slot().set(std::move(service)); }

std::optional<std::string> installer_signer_thumbprint(const std::filesystem::path& file) {
  try {
    const AuthenticodeSignature system = authenticode()->signature_of(file);
    // The status is judged before the file is parsed: "HashMismatch" ends here even if the
    // certificate would match.
    if ((system.status != "Valid" && system.status != "UnknownError") || system.signer_certificate.empty())
      return std::nullopt;
    const FileBytes bytes(file);
    const std::optional<std::vector<std::uint8_t>> window = certificate_window(bytes);
    if (!window) return std::nullopt;
    const std::optional<std::span<const std::uint8_t>> element = signed_data_element(*window);
    if (!element) return std::nullopt;
    const std::optional<std::vector<std::uint8_t>> embedded = verified_first_signer(*element);
    if (!embedded) return std::nullopt;
    const std::string thumbprint = certificate_thumbprint(*embedded);
    // The empty check matters: two failed digests would both be empty and compare as equal.
    if (thumbprint.empty() || thumbprint != certificate_thumbprint(system.signer_certificate)) return std::nullopt;
    return thumbprint;
  } catch (const std::exception&) {
    // Exceptions such as a failed allocation become none, leaving callers one kind of failure to
    // handle.
    return std::nullopt;
  }
}

}  // namespace vexo::platform
