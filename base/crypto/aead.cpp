#include "base/crypto/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

namespace vexo::crypto {

namespace {

CryptoError internal(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }
CryptoError decrypt_error() { return {CryptoError::Kind::Decrypt, "decryption failed"}; }

const EVP_CIPHER* evp_cipher(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlgorithm::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlgorithm::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
    case AeadAlgorithm::XChacha20Poly1305:
      break;
  }
  return nullptr;
}

// libsodium picks its fastest code at sodium_init().
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// A ChaCha20-Poly1305 context for one direction, keyed once.
EVP_CIPHER_CTX* new_chacha_ctx(std::span<const std::uint8_t> key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 12> nonce{};
  if (ctx != nullptr &&
      EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One message on a context of new_chacha_ctx. The nonce goes in as the
// cipher's fixed IV, which for ChaCha20-Poly1305 is the whole nonce: one
// parameter, where re-initialising with an IV walks OpenSSL's whole init
// path (a third of the time beside the cipher for a 1420-byte packet).
// Each message ends with the final step, which makes the tag and, opening,
// compares it; it also ends the message inside the context, so it runs
// after a failed step as well and the next message starts clean.
bool run_chacha(EVP_CIPHER_CTX* ctx, int encrypt, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
                std::uint8_t* tag) {
  OSSL_PARAM set[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<std::uint8_t*>(nonce.data()),
                                        nonce.size()),
      encrypt != 0 ? OSSL_PARAM_construct_end()
                   : OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagBytes),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CIPHER_CTX_set_params(ctx, set) != 1) return false;
  int len = 0;
  bool ok = aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  ok = ok && (in.empty() || EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1);
  // Not EVP_Cipher with no input: for this cipher that returns at once,
  // without the tag.
  std::array<std::uint8_t, 16> none{};
  ok = EVP_CipherFinal_ex(ctx, none.data(), &len) == 1 && ok;
  if (!ok || encrypt == 0) return ok;
  OSSL_PARAM get[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagBytes),
      OSSL_PARAM_construct_end(),
  };
  return EVP_CIPHER_CTX_get_params(ctx, get) == 1;
}

}  // namespace

std::size_t aead_key_size(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

std::size_t aead_nonce_size(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::XChacha20Poly1305 ? 24 : 12; }

// AES-GCM keeps one context with the key schedule for both directions.
// ChaCha20-Poly1305 keeps one per direction, made at its first use (a key
// mostly serves one direction), so that a message sets its nonce as one
// parameter. libsodium's XChaCha20 takes the key on every call.
struct AeadKey::Impl {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> sealer;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> opener;
  std::array<std::uint8_t, 32> raw{};
  ~Impl() { OPENSSL_cleanse(raw.data(), raw.size()); }

  EVP_CIPHER_CTX* chacha(int encrypt) {
    auto& slot = encrypt != 0 ? sealer : opener;
    if (!slot) slot.reset(new_chacha_ctx(raw, encrypt));
    return slot.get();
  }
};

AeadKey::AeadKey(AeadAlgorithm algorithm, std::unique_ptr<Impl> impl) : algorithm_(algorithm), impl_(std::move(impl)) {}
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;
AeadKey::~AeadKey() = default;

CryptoResult<AeadKey> AeadKey::make(AeadAlgorithm algorithm, std::span<const std::uint8_t> key) {
  if (key.size() != aead_key_size(algorithm)) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "invalid key length"});
  }
  auto impl = std::make_unique<Impl>();
  if (algorithm == AeadAlgorithm::XChacha20Poly1305) {
    if (!sodium_ready()) return std::unexpected(internal("libsodium set-up"));
    std::copy(key.begin(), key.end(), impl->raw.begin());
    return AeadKey(algorithm, std::move(impl));
  }
  if (algorithm == AeadAlgorithm::Chacha20Poly1305) {
    std::copy(key.begin(), key.end(), impl->raw.begin());
    return AeadKey(algorithm, std::move(impl));
  }
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = impl->ctx.get();
  // The key schedule runs here, once; every call only sets its nonce.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, evp_cipher(algorithm), nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    return std::unexpected(internal("cipher key set-up"));
  }
  return AeadKey(algorithm, std::move(impl));
}

CryptoResult<void> AeadKey::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> in, std::uint8_t* out,
                                 std::span<std::uint8_t, kAeadTagBytes> tag) {
  if (nonce.size() != aead_nonce_size(algorithm_)) return std::unexpected(internal("nonce size check"));
  if (algorithm_ == AeadAlgorithm::XChacha20Poly1305) {
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, tag.data(), &tag_len, in.data(), in.size(), aad.data(),
                                                        aad.size(), nullptr, nonce.data(), impl_->raw.data());
    return {};
  }
  if (!fits_int(in.size()) || !fits_int(aad.size())) return std::unexpected(internal("encryption"));
  if (algorithm_ == AeadAlgorithm::Chacha20Poly1305) {
    EVP_CIPHER_CTX* ctx = impl_->chacha(1);
    if (ctx == nullptr) return std::unexpected(internal("cipher key set-up"));
    if (!run_chacha(ctx, 1, nonce, aad, in, out, tag.data())) return std::unexpected(internal("encryption"));
    return {};
  }
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  int len = 0;
  std::array<std::uint8_t, 16> none{};
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() && EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, none.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes), tag.data()) != 1) {
    return std::unexpected(internal("encryption"));
  }
  return {};
}

CryptoResult<void> AeadKey::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> in, std::uint8_t* out,
                                 std::span<const std::uint8_t, kAeadTagBytes> tag) {
  if (nonce.size() != aead_nonce_size(algorithm_)) return std::unexpected(internal("nonce size check"));
  if (algorithm_ == AeadAlgorithm::XChacha20Poly1305) {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), in.size(), tag.data(), aad.data(),
                                                            aad.size(), nonce.data(), impl_->raw.data()) != 0) {
      return std::unexpected(decrypt_error());
    }
    return {};
  }
  // Longer than one call of libcrypto takes: no sealed message of ours.
  if (!fits_int(in.size()) || !fits_int(aad.size())) return std::unexpected(decrypt_error());
  // The tag may sit right behind the text in a buffer `out` is writing:
  // OpenSSL reads it at the end, so it is copied first.
  std::array<std::uint8_t, kAeadTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (algorithm_ == AeadAlgorithm::Chacha20Poly1305) {
    EVP_CIPHER_CTX* ctx = impl_->chacha(0);
    if (ctx == nullptr) return std::unexpected(internal("cipher key set-up"));
    if (!run_chacha(ctx, 0, nonce, aad, in, out, expected.data())) return std::unexpected(decrypt_error());
    return {};
  }
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() && EVP_DecryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), expected.data()) != 1) {
    return std::unexpected(internal("decryption"));
  }
  std::array<std::uint8_t, 16> none{};
  if (EVP_DecryptFinal_ex(ctx, none.data(), &len) != 1) return std::unexpected(decrypt_error());
  return {};
}

CryptoResult<void> aead_open_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kAeadTagBytes) return std::unexpected(decrypt_error());
  const auto text = buffer.first(buffer.size() - kAeadTagBytes);
  return key.open(nonce, aad, text, text.data(), buffer.last<kAeadTagBytes>());
}

CryptoResult<void> aead_seal_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kAeadTagBytes) return std::unexpected(internal("tag room check"));
  const auto text = buffer.first(buffer.size() - kAeadTagBytes);
  return key.seal(nonce, aad, text, text.data(), buffer.last<kAeadTagBytes>());
}

}  // namespace vexo::crypto
