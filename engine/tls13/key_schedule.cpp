#include "engine/tls13/key_schedule.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <string>
#include <utility>

#include "engine/crypto/hkdf.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13 {

namespace {

// A derivation's failure as a TLS error.
TlsResult<Bytes> tls_result(crypto::CryptoResult<Bytes> derived) {
  if (!derived) return std::unexpected(crypto_failure(derived.error().text));
  return std::move(*derived);
}

}  // namespace

TlsError crypto_failure(std::string_view what) {
  return TlsError{TlsError::Kind::General, std::string(what), alert::kInternalError};
}

std::optional<CipherSuite> tls13_suite(std::uint16_t code) {
  switch (code) {
    case 0x1301:
      return CipherSuite::Aes128GcmSha256;
    case 0x1302:
      return CipherSuite::Aes256GcmSha384;
    case 0x1303:
      return CipherSuite::Chacha20Poly1305Sha256;
    default:
      return std::nullopt;
  }
}

const EVP_MD* suite_digest(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

std::size_t suite_hash_length(CipherSuite suite) { return suite == CipherSuite::Aes256GcmSha384 ? 48 : 32; }

crypto::AeadAlgorithm suite_aead(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256:
      return crypto::AeadAlgorithm::Aes128Gcm;
    case CipherSuite::Aes256GcmSha384:
      return crypto::AeadAlgorithm::Aes256Gcm;
    case CipherSuite::Chacha20Poly1305Sha256:
      break;
  }
  return crypto::AeadAlgorithm::Chacha20Poly1305;
}

std::size_t suite_key_length(CipherSuite suite) { return suite == CipherSuite::Aes128GcmSha256 ? 16 : 32; }

void wipe(Bytes& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

TlsResult<Bytes> hkdf_extract(const EVP_MD* md, View salt, View input_key) {
  if (!md) return std::unexpected(crypto_failure("HKDF is unavailable"));
  return tls_result(
      crypto::hkdf_extract(EVP_MD_get0_name(md), salt, input_key, static_cast<std::size_t>(EVP_MD_get_size(md))));
}

TlsResult<Bytes> hkdf_expand_label(const EVP_MD* md, View secret, std::string_view label, View context,
                                   std::size_t length) {
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } HkdfLabel;
  Bytes info;
  info.reserve(4 + 6 + label.size() + context.size());
  wire::put_u16(info, static_cast<std::uint16_t>(length));
  wire::put_u8(info, static_cast<std::uint8_t>(6 + label.size()));
  const std::string_view prefix = "tls13 ";
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  wire::put_prefixed(info, context, 1);
  if (!md) return std::unexpected(crypto_failure("HKDF is unavailable"));
  return tls_result(crypto::hkdf_expand(EVP_MD_get0_name(md), secret, info, length));
}

TlsResult<Bytes> derive_secret(const EVP_MD* md, View secret, std::string_view label, View transcript_hash) {
  return hkdf_expand_label(md, secret, label, transcript_hash, static_cast<std::size_t>(EVP_MD_get_size(md)));
}

TlsResult<Bytes> empty_hash(const EVP_MD* md) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(nullptr, 0, out.data(), &len, md, nullptr) != 1) return std::unexpected(crypto_failure("hash failed"));
  return out;
}

TlsResult<Bytes> finished_mac(const EVP_MD* md, View base_key, View transcript_hash) {
  auto key = hkdf_expand_label(md, base_key, "finished", {}, static_cast<std::size_t>(EVP_MD_get_size(md)));
  if (!key) return key;
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  const bool ok = HMAC(md, key->data(), static_cast<int>(key->size()), transcript_hash.data(), transcript_hash.size(),
                       out.data(), &len) != nullptr;
  wipe(*key);
  if (!ok || len != out.size()) return std::unexpected(crypto_failure("HMAC failed"));
  return out;
}

TlsResult<Bytes> next_traffic_secret(const EVP_MD* md, View secret) {
  return hkdf_expand_label(md, secret, "traffic upd", {}, static_cast<std::size_t>(EVP_MD_get_size(md)));
}

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) {}
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

TlsResult<void> Transcript::start(const EVP_MD* md) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) return std::unexpected(crypto_failure("hash failed"));
  md_ = md;
  return {};
}

TlsResult<void> Transcript::add(View message) {
  if (!md_ || EVP_DigestUpdate(ctx_, message.data(), message.size()) != 1) {
    return std::unexpected(crypto_failure("hash failed"));
  }
  return {};
}

TlsResult<Bytes> Transcript::hash() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(md_ ? static_cast<std::size_t>(EVP_MD_get_size(md_)) : 0);
  unsigned int len = 0;
  const bool ok = copy && md_ && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) return std::unexpected(crypto_failure("hash failed"));
  return out;
}

}  // namespace vexo::engine::tls13
