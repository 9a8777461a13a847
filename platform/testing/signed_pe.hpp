#pragma once
// Test support: a throw-away code-signing certificate and a minimal PE file
// (DOS header, PE signature, file header, optional header with its data
// directories, no sections) carrying a PKCS #7 signature in a
// WIN_CERTIFICATE at its security directory, the way a signed installer
// does. Header-only, over OpenSSL: only test executables include it.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::platform::testing {

// A P-256 key and a self-signed certificate for it.
class TestSigner {
 public:
  explicit TestSigner(const std::string& name = "Vexo Test Publisher") {
    key_.reset(EVP_EC_gen("P-256"));
    if (!key_) throw std::runtime_error("test key");
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), ++serial());
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* subject = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert_.get(), subject);
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) <= 0) throw std::runtime_error("test certificate");
  }

  X509* certificate() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  std::vector<std::uint8_t> certificate_der() const {
    const int length = i2d_X509(cert_.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert_.get(), &out);
    return der;
  }

  // CMS signed data (DER) over `content`, the content carried inside.
  std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& content) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                 BIO_free);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(cert_.get(), key_.get(), nullptr, in.get(), CMS_BINARY | CMS_NOSMIMECAP), CMS_ContentInfo_free);
    if (!cms) throw std::runtime_error("test signature");
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
  }

 private:
  static long& serial() {
    static long next = 1000;
    return next;
  }
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
};

struct PeShape {
  bool pe32_plus = true;
  std::uint16_t certificate_type = 2;
  // Replace what the security directory says (the table stays where it is).
  std::optional<std::uint32_t> directory_offset;
  std::optional<std::uint32_t> directory_size;
  // Bytes of filler after the headers, before the table ("the image").
  std::size_t image_bytes = 256;
};

inline void put_le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The PE file; `signature` (DER) goes into the certificate table, none
// leaves the file unsigned (an empty security directory).
inline std::vector<std::uint8_t> pe_file(const std::optional<std::vector<std::uint8_t>>& signature,
                                         const PeShape& shape = {}) {
  constexpr std::size_t kPeAt = 0x80;
  const std::size_t optional_size = shape.pe32_plus ? 240 : 224;
  const std::size_t directories = kPeAt + 24 + (shape.pe32_plus ? 112 : 96);
  std::vector<std::uint8_t> file(kPeAt + 24 + optional_size + shape.image_bytes, 0);
  file[0] = 'M';
  file[1] = 'Z';
  put_le32(file, 60, kPeAt);
  file[kPeAt] = 'P';
  file[kPeAt + 1] = 'E';
  put_le16(file, kPeAt + 4, shape.pe32_plus ? 0x8664 : 0x014C);  // machine
  put_le16(file, kPeAt + 20, static_cast<std::uint16_t>(optional_size));
  put_le16(file, kPeAt + 22, 0x0102);  // executable
  put_le16(file, kPeAt + 24, shape.pe32_plus ? 0x20B : 0x10B);
  put_le32(file, directories - 4, 16);  // NumberOfRvaAndSizes
  for (std::size_t i = kPeAt + 24 + optional_size; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  if (signature) {
    while (file.size() % 8) file.push_back(0);
    offset = static_cast<std::uint32_t>(file.size());
    std::size_t length = 8 + signature->size();
    while (length % 8) ++length;
    size = static_cast<std::uint32_t>(length);
    file.resize(file.size() + length, 0);
    put_le32(file, offset, size);
    put_le16(file, offset + 4, 0x0200);
    put_le16(file, offset + 6, shape.certificate_type);
    std::copy(signature->begin(), signature->end(), file.begin() + offset + 8);
  }
  put_le32(file, directories + 32, shape.directory_offset.value_or(offset));
  put_le32(file, directories + 36, shape.directory_size.value_or(size));
  return file;
}

// A PE file signed by `signer` over the SHA-256 of the image's bytes (the
// stand-in for the image hash Authenticode signs), so the table stays small
// however large the image is.
inline std::vector<std::uint8_t> signed_pe_file(const TestSigner& signer, const PeShape& shape = {}) {
  const std::vector<std::uint8_t> image = pe_file(std::nullopt, shape);
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(image.data(), image.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("signed_pe_file: SHA-256 failed");
  digest.resize(length);
  return pe_file(signer.sign(digest), shape);
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vexo::platform::testing
