/*
 * Wraps BLAKE3, AES-CTR, X25519 and the AEAD set-up in functions that report failure as a bool or
 * an IoResult, so that the handshake can stop before it uses a bad key. A shared secret goes
 * through derive with a context, and the 32 bytes that come out key an AEAD or the mask stream.
 * Those bytes sit in a Key, which wipes itself on return. The nonce helpers treat the 12 bytes as
 * one big-endian number.
 */
#include "engine/proxy/vless/encryption/pq_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "engine/crypto/blake3.hpp"
#include "engine/crypto/cipher_helpers.hpp"

namespace vexo::engine::proxy::vless::encryption {

using session::IoErrorKind;

void secure_random(std::span<std::uint8_t> out) { crypto::fill_random(out); }

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void derive(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
            std::span<std::uint8_t, kKeyBytes> out) {
  // The view carries an explicit size, so zero bytes inside a binary context (an IV, a ServerHello
  // plaintext) count like any others.
  const std::string_view text(reinterpret_cast<const char*>(context.data()), context.size());
  crypto::blake3::derive_key(text, material, out);
}

void increment_nonce(Nonce& nonce) {
  // Carries from the last byte towards the first and stops at the first byte that does not wrap:
  // an ending of 0, 255 becomes 1, 0. kMaxNonce wraps round to all zeros.
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

Nonce nonce_of(std::uint64_t value) {
  Nonce nonce{};
  // The low byte goes last and the first four bytes stay zero: 258 gives a nonce ending in 1, 2.
  for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return nonce;
}

std::string nonce_display(const Nonce& nonce) {
  std::string out = "[";
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(nonce[i]);
  }
  return out + "]";
}

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid returns 0 when the processor does not offer leaf 1, which counts as having no AES.
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_AES) != 0;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

crypto::AeadAlgorithm default_aead() {
  // A function-local static: the processor is asked once, and concurrent first calls are
  // serialised by the language.
  static const crypto::AeadAlgorithm chosen = cpu_has_aes() ? crypto::AeadAlgorithm::Aes256Gcm
                                                            : crypto::AeadAlgorithm::Chacha20Poly1305;
  return chosen;
}

IoResult<crypto::AeadKey> aead_key(crypto::AeadAlgorithm algorithm, std::span<const std::uint8_t, kKeyBytes> key) {
  auto made = crypto::AeadKey::make(algorithm, key);
  if (!made) return std::unexpected(IoError::other("AEAD set-up failed"));
  return std::move(*made);
}

IoResult<crypto::AeadKey> derived_aead_key(crypto::AeadAlgorithm algorithm, std::span<const std::uint8_t> context,
                                           std::span<const std::uint8_t> material) {
  Key key;
  derive(context, material, key.span());
  return aead_key(algorithm, key.span());
}

IoResult<MaskStream> MaskStream::make(std::span<const std::uint8_t> material,
                                      std::span<const std::uint8_t, kMaskIvBytes> iv) {
  // Spelled as single characters because a string literal would add its closing zero byte to the
  // context and so change the derived key.
  static constexpr std::uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  Key key;
  derive(kContext, material, key.span());
  auto stream = crypto::AesCtrStream::make(key.span(), iv);
  if (!stream) return std::unexpected(IoError::other("mask stream set-up failed"));
  return MaskStream(std::move(*stream));
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

bool x25519_keys(const RandomSource& random, X25519Keys& out) {
  random(out.secret.span());
  const PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, out.secret.data(), kX25519Bytes));
  // Goes in as the room in the buffer and comes back as the bytes written, hence the check on it
  // afterwards.
  std::size_t len = out.public_key.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &len) == 1 && len == kX25519Bytes;
}

bool x25519_shared(std::span<const std::uint8_t, kX25519Bytes> secret,
                   std::span<const std::uint8_t, kX25519Bytes> peer_public, std::span<std::uint8_t, kX25519Bytes> out) {
  const PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  const PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  // A null `own` gives a null context, so the one condition below covers both failures.
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr);
  std::size_t len = out.size();
  // libcrypto refuses an all-zero result itself.
  const bool ok = peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // A failure may come after bytes were written, and the caller must not find a partial secret in
  // `out`.
  if (!ok) wipe(out);
  return ok;
}

}  // namespace vexo::engine::proxy::vless::encryption
