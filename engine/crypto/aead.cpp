/*
 * Seals and opens messages with one of four AEAD algorithms behind a single key type. A key is
 * checked and set up once in make; seal and open then take a nonce, extra data and text per call.
 * XChaCha20 goes to libsodium with the raw key, while the other three run on an OpenSSL context
 * that keeps the key and starts afresh with a new nonce. Both directions share and change that
 * context, so two threads must not use one key at once. The free functions at the end work in
 * place on text followed by its tag.
 */
#include "engine/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

namespace vexo::engine::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

CryptoError internal(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }
CryptoError decrypt_error() { return {CryptoError::Kind::Decrypt, "decryption failed"}; }

// XChaCha20 yields null here; make branches off to libsodium before it would ask for that cipher.
const EVP_CIPHER* evp_cipher(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlgorithm::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlgorithm::Chacha20Poly1305: return EVP_chacha20_poly1305();
    case AeadAlgorithm::XChacha20Poly1305: break;
  }
  return nullptr;
}

// libsodium picks its fastest code at sodium_init().
bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when the library was already set up and -1 on failure,
  // so 0 and 1 both count as ready. The static keeps the first answer, a failure included.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// EVP lengths are int, so a larger size would be mangled by the casts in seal and open.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::size_t aead_key_size(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

std::size_t aead_nonce_size(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::XChacha20Poly1305 ? 24 : 12;
}

// OpenSSL's algorithms keep a context with the key schedule; libsodium's
// XChaCha20 takes the key on every call.
struct AeadKey::Impl {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  // Filled for XChaCha20 alone and left zero under the OpenSSL algorithms.
  std::array<std::uint8_t, 32> raw{};
  ~Impl() { OPENSSL_cleanse(raw.data(), raw.size()); }
};

// A moved-from key has given up its Impl, and seal and open dereference impl_ unchecked, so it may
// only be destroyed or assigned to.
AeadKey::AeadKey(AeadAlgorithm algorithm, std::unique_ptr<Impl> impl) : algorithm_(algorithm), impl_(std::move(impl)) {}
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;
AeadKey::~AeadKey() = default;

CryptoResult<AeadKey> AeadKey::make(AeadAlgorithm algorithm, std::span<const std::uint8_t> key) {
  // EVP takes a bare key pointer and reads as many bytes as the cipher needs, so the length has to
  // be settled first.
  if (key.size() != aead_key_size(algorithm)) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "invalid key length"});
  }
  auto impl = std::make_unique<Impl>();
  if (algorithm == AeadAlgorithm::XChacha20Poly1305) {
    if (!sodium_ready()) return std::unexpected(internal("libsodium set-up"));
    std::copy(key.begin(), key.end(), impl->raw.begin());
    return AeadKey(algorithm, std::move(impl));
  }
  // The order is fixed: the cipher must be known before its nonce length can be set, and the key
  // goes in last. The -1 there keeps the direction chosen by the first call.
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
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  int len = 0;
  // Final has no text left to write for these ciphers but still gets a real buffer. In the chain
  // below the nonce restarts the context, the extra data (null output) must come before the text,
  // and the tag exists only after Final. Direction 1 is passed again because an earlier open
  // leaves the context decrypting.
  std::array<std::uint8_t, 16> none{};
  if (!fits_int(in.size()) || !fits_int(aad.size()) ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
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
    // libsodium checks the tag before it decrypts, so a mismatch releases no plaintext into `out`.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), in.size(), tag.data(),
                                                            aad.data(), aad.size(), nonce.data(),
                                                            impl_->raw.data()) != 0) {
      return std::unexpected(decrypt_error());
    }
    return {};
  }
  // Longer than one call of libcrypto takes: no sealed message of ours.
  if (!fits_int(in.size()) || !fits_int(aad.size())) return std::unexpected(decrypt_error());
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  int len = 0;
  // The tag may sit right behind the text in a buffer `out` is writing:
  // OpenSSL reads it at the end, so it is copied first.
  std::array<std::uint8_t, kAeadTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() && EVP_DecryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), expected.data()) != 1) {
    return std::unexpected(internal("decryption"));
  }
  std::array<std::uint8_t, 16> none{};
  // The tag is compared here and not earlier, so a mismatch is the one OpenSSL failure reported as
  // Decrypt. By now `out` already holds the decrypted text, which counts for nothing unless this
  // call succeeds.
  if (EVP_DecryptFinal_ex(ctx, none.data(), &len) != 1) return std::unexpected(decrypt_error());
  return {};
}

CryptoResult<void> aead_open_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer) {
  // With a 16-byte tag, a 40-byte buffer is 24 bytes of text and then the tag, and a 16-byte one
  // is an empty text. Anything shorter gets the same error as a wrong tag.
  if (buffer.size() < kAeadTagBytes) return std::unexpected(decrypt_error());
  const auto text = buffer.first(buffer.size() - kAeadTagBytes);
  return key.open(nonce, aad, text, text.data(), buffer.last<kAeadTagBytes>());
}

CryptoResult<void> aead_seal_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer) {
  // The caller must leave room for the tag behind the text; too little is its own mistake, hence
  // Internal rather than Decrypt.
  if (buffer.size() < kAeadTagBytes) return std::unexpected(internal("tag room check"));
  const auto text = buffer.first(buffer.size() - kAeadTagBytes);
  return key.seal(nonce, aad, text, text.data(), buffer.last<kAeadTagBytes>());
}

}  // namespace vexo::engine::crypto
