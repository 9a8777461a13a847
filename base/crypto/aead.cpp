#include "base/crypto/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// Short messages (a packet of a tunnel, a datagram) are put together here
// from OpenSSL's ChaCha20 and Poly1305 as RFC 8439 lays them out. OpenSSL's
// AEAD makes the Poly1305 key with a ChaCha20 call of one block and the
// last partial block of the text with another, both on its slow one-block
// path: for a 1420-byte packet a tenth of the time. Here one keystream call
// of whole blocks yields block 0 (the Poly1305 key) and the text's blocks.
// Longer messages go through the AEAD, whose two extra blocks then matter
// little, while XOR-ing a keystream in a second pass would.
constexpr std::size_t kChachaBlock = 64;
constexpr std::size_t kKeystreamBytes = 2048;
constexpr std::size_t kShortText = kKeystreamBytes - kChachaBlock;

EVP_MAC* poly1305_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// A raw ChaCha20 context keyed once, and a Poly1305 one, for short messages.
struct ShortChacha {
  EVP_CIPHER_CTX* stream = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~ShortChacha() {
    EVP_CIPHER_CTX_free(stream);
    EVP_MAC_CTX_free(mac);
  }
};

bool set_up_short_chacha(ShortChacha& c, std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 16> iv{};
  c.stream = EVP_CIPHER_CTX_new();
  c.mac = poly1305_mac() != nullptr ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr;
  return c.stream != nullptr && c.mac != nullptr &&
         EVP_CipherInit_ex(c.stream, EVP_chacha20(), nullptr, key.data(), iv.data(), 1) == 1;
}

// The keystream from block 0 on for `text` bytes, in whole blocks: OpenSSL's
// ChaCha20 takes block counter (little-endian) and nonce as one 16-byte IV.
bool chacha_keystream(EVP_CIPHER_CTX* stream, std::span<const std::uint8_t> nonce, std::size_t text,
                      std::uint8_t* keystream) {
  static const std::array<std::uint8_t, kKeystreamBytes> zeros{};
  std::array<std::uint8_t, 16> iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  const auto bytes = static_cast<int>((kChachaBlock + text + kChachaBlock - 1) / kChachaBlock * kChachaBlock);
  int len = 0;
  return EVP_CipherInit_ex(stream, nullptr, nullptr, nullptr, iv.data(), 1) == 1 &&
         EVP_CipherUpdate(stream, keystream, &len, zeros.data(), bytes) == 1;
}

// Poly1305 under the key of block 0 over aad, the ciphertext, their zero
// padding to 16 bytes and their two lengths (64-bit, little-endian).
bool poly1305_tag(EVP_MAC_CTX* mac, const std::uint8_t* one_time_key, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* tag) {
  static const std::array<std::uint8_t, 16> pad{};
  std::array<std::uint8_t, 16> lengths{};
  for (std::size_t i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(std::uint64_t{aad.size()} >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{ciphertext.size()} >> (8 * i));
  }
  auto padded = [&](std::span<const std::uint8_t> part) {
    const std::size_t rest = part.size() % 16;
    return (part.empty() || EVP_MAC_update(mac, part.data(), part.size()) == 1) &&
           (rest == 0 || EVP_MAC_update(mac, pad.data(), 16 - rest) == 1);
  };
  std::size_t len = 0;
  return EVP_MAC_init(mac, one_time_key, 32, nullptr) == 1 && padded(aad) && padded(ciphertext) &&
         EVP_MAC_update(mac, lengths.data(), lengths.size()) == 1 &&
         EVP_MAC_final(mac, tag, &len, kAeadTagBytes) == 1 && len == kAeadTagBytes;
}

void xor_into(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* keystream, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ keystream[i]);
}

bool seal_short_chacha(ShortChacha& c, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
  alignas(64) std::array<std::uint8_t, kKeystreamBytes> keystream;
  bool ok = chacha_keystream(c.stream, nonce, in.size(), keystream.data());
  if (ok) xor_into(out, in.data(), keystream.data() + kChachaBlock, in.size());
  ok = ok && poly1305_tag(c.mac, keystream.data(), aad, std::span(out, in.size()), tag);
  OPENSSL_cleanse(keystream.data(), kChachaBlock);
  return ok;
}

// The tag is checked before anything is decrypted: a forged message leaves
// `out` as it was. The Poly1305 key goes from the stack in any case; the
// rest of the keystream only after a forgery (it may be for a nonce the
// peer has yet to use), since otherwise text and ciphertext both remain.
bool open_short_chacha(ShortChacha& c, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> in, std::uint8_t* out,
                       std::span<const std::uint8_t, kAeadTagBytes> tag) {
  alignas(64) std::array<std::uint8_t, kKeystreamBytes> keystream;
  std::array<std::uint8_t, kAeadTagBytes> computed{};
  bool ok = chacha_keystream(c.stream, nonce, in.size(), keystream.data()) &&
            poly1305_tag(c.mac, keystream.data(), aad, in, computed.data()) &&
            CRYPTO_memcmp(computed.data(), tag.data(), kAeadTagBytes) == 0;
  if (ok) xor_into(out, in.data(), keystream.data() + kChachaBlock, in.size());
  OPENSSL_cleanse(keystream.data(), ok ? kChachaBlock : kChachaBlock + in.size());
  return ok;
}

}  // namespace

std::size_t aead_key_size(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

std::size_t aead_nonce_size(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::XChacha20Poly1305 ? 24 : 12; }

// AES-GCM keeps one context with the key schedule for both directions.
// ChaCha20-Poly1305 keeps one AEAD context per direction for long messages
// and the pair of contexts of short ones, each made at its first use (a
// key mostly serves one direction, and one kind of message), so that a
// message sets its nonce as one parameter. libsodium's XChaCha20 takes the
// key on every call.
struct AeadKey::Impl {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> sealer;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> opener;
  std::unique_ptr<ShortChacha> short_chacha;
  std::array<std::uint8_t, 32> raw{};
  ~Impl() { OPENSSL_cleanse(raw.data(), raw.size()); }

  EVP_CIPHER_CTX* chacha(int encrypt) {
    auto& slot = encrypt != 0 ? sealer : opener;
    if (!slot) slot.reset(new_chacha_ctx(raw, encrypt));
    return slot.get();
  }

  ShortChacha* short_contexts() {
    if (!short_chacha) {
      auto made = std::make_unique<ShortChacha>();
      if (!set_up_short_chacha(*made, raw)) return nullptr;
      short_chacha = std::move(made);
    }
    return short_chacha.get();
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
  if (algorithm_ == AeadAlgorithm::Chacha20Poly1305 && in.size() <= kShortText) {
    ShortChacha* contexts = impl_->short_contexts();
    if (contexts == nullptr) return std::unexpected(internal("cipher key set-up"));
    if (!seal_short_chacha(*contexts, nonce, aad, in, out, tag.data())) return std::unexpected(internal("encryption"));
    return {};
  }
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
  if (algorithm_ == AeadAlgorithm::Chacha20Poly1305 && in.size() <= kShortText) {
    ShortChacha* contexts = impl_->short_contexts();
    if (contexts == nullptr) return std::unexpected(internal("cipher key set-up"));
    if (!open_short_chacha(*contexts, nonce, aad, in, out, tag)) return std::unexpected(decrypt_error());
    return {};
  }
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
