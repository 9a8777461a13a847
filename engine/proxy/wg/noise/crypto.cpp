/*
 * Wraps OpenSSL and libsodium calls as small functions over fixed-size keys and byte spans. The
 * handshake pieces build on one another: kdf chains hmac_blake2s, the label keys hash through
 * blake2s, and the one-off seal and open calls make a temporary AeadKey with counter 0. Library
 * failures and wrong output sizes on the sealing side throw, while input a peer can spoil makes
 * x25519 and the open functions return false. The fetched BLAKE2s algorithms are shared by all
 * callers; cipher state belongs to each AeadKey.
 */
#include "engine/proxy/wg/noise/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

constexpr std::size_t kBlake2sBlock = 64;

// A failure of these calls means a broken library, not bad input.
[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

// Fetched on the first call and kept for the life of the process, so later hashes skip the lookup
// by name. If the fetch throws, the static stays uninitialised and the next call tries again.
const EVP_MD* blake2s_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* found = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!found) crypto_failure("BLAKE2S-256 is not available");
    return found;
  }();
  return md;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* found = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!found) crypto_failure("BLAKE2SMAC is not available");
    return found;
  }();
  return mac;
}

// Counter 5 gives four zero bytes, then 05 and seven more zero bytes.
void nonce_of(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  encoding::store_le(nonce + 4, counter);
}

// The view leaves out the literal's terminating zero, so an 8-byte label and the key make exactly
// 40 hashed bytes.
Key labelled_key(std::string_view label, const Key& public_key) {
  return blake2s({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), public_key});
}

crypto::AeadKey make_key(crypto::AeadAlgorithm algorithm, const Key& key) {
  auto made = crypto::AeadKey::make(algorithm, key);
  if (!made) crypto_failure("aead key set-up");
  return std::move(*made);
}

// libsodium picks its fastest code at sodium_init().
void sodium_ready() {
  // sodium_init() returns 1 when the library was already started, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_failure("libsodium did not start");
}

}  // namespace

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// The size check comes first so that the comparison never reads past the shorter span; only the
// contents are compared in constant time, not the lengths.
bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Key x25519_public_key(const Key& secret) {
  Key out{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (!pkey) crypto_failure("x25519 private key");
  std::size_t len = out.size();
  int ok = EVP_PKEY_get_raw_public_key(pkey, out.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != out.size()) crypto_failure("x25519 public key");
  return out;
}

// Each step runs only if those before it succeeded, and the free calls accept null, so one
// clean-up path serves every outcome. On failure `shared` is wiped, so the caller must check the
// result before using it.
bool x25519(const Key& secret, const Key& peer_public, Key& shared) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself.
  bool ok = own && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok) wipe(shared.data(), shared.size());
  return ok;
}

Key blake2s(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1;
  // After a failed step the remaining updates are skipped, and the throw waits until the context
  // is freed.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) crypto_failure("blake2s");
  return out;
}

void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
  // BLAKE2s mixes the output length into its initial state, so a 16-byte MAC is not the start of a
  // 32-byte one and the size must be set at init. The parameter holds a pointer to `size`, which
  // therefore has to outlive that call.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) crypto_failure("keyed blake2s");
}

Key hmac_blake2s(const Key& key, std::initializer_list<Bytes> parts) {
  // The 32-byte key is padded with zeros to the 64-byte block, so bytes 32 to 63 of the pads are
  // plain 0x36 and 0x5c.
  std::uint8_t block[kBlake2sBlock] = {};
  std::memcpy(block, key.data(), key.size());
  std::uint8_t inner_pad[kBlake2sBlock];
  std::uint8_t outer_pad[kBlake2sBlock];
  for (std::size_t i = 0; i < kBlake2sBlock; ++i) {
    inner_pad[i] = block[i] ^ 0x36;
    outer_pad[i] = block[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Key inner{};
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, inner_pad, sizeof inner_pad) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  Key out{};
  // The second init resets the same context for the outer hash, which covers the outer pad and the
  // inner digest.
  ok = ok && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, outer_pad, sizeof outer_pad) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  // Wiped before the check below, so that the throwing path leaves no key material on the stack
  // either.
  wipe(block, sizeof block);
  wipe(inner_pad, sizeof inner_pad);
  wipe(outer_pad, sizeof outer_pad);
  wipe(inner.data(), inner.size());
  if (!ok) crypto_failure("hmac-blake2s");
  return out;
}

// Extracts a key from the input, then expands it: the first output is the HMAC of byte 1, the
// second that of the first output and byte 2, the third that of the second output and byte 3. The
// chaining key and input are last read before an output is written, so `outputs` may overlap them.
void kdf(const Key& chaining_key, Bytes input, std::span<Key> outputs) {
  if (outputs.empty() || outputs.size() > 3) crypto_failure("kdf takes one to three outputs");
  Key prk = hmac_blake2s(chaining_key, {input});
  std::uint8_t counter = 1;
  outputs[0] = hmac_blake2s(prk, {Bytes(&counter, 1)});
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    counter = static_cast<std::uint8_t>(i + 1);
    outputs[i] = hmac_blake2s(prk, {Bytes(outputs[i - 1]), Bytes(&counter, 1)});
  }
  wipe(prk.data(), prk.size());
}

// The contexts are made at each direction's first message; freeing them
// cleanses their key schedule.
AeadKey::AeadKey(const Key& key) : key_(make_key(crypto::AeadAlgorithm::Chacha20Poly1305, key)) {}

AeadKey::~AeadKey() = default;

// The caller must never repeat a counter under one key, as a reused nonce breaks both secrecy and
// authentication; nothing here tracks it.
void AeadKey::seal(std::uint64_t counter, Bytes aad, Bytes in, std::span<std::uint8_t> out,
                   std::span<std::uint8_t, kTagSize> tag) {
  if (out.size() < in.size()) crypto_failure("seal output too small");
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  if (!key_.seal(nonce, aad, in, out.data(), tag)) crypto_failure("chacha20-poly1305 seal");
}

bool AeadKey::open(std::uint64_t counter, Bytes aad, Bytes in, std::span<std::uint8_t> out,
                   std::span<const std::uint8_t, kTagSize> tag) {
  // A short buffer is reported like a wrong tag, where seal throws.
  if (out.size() < in.size()) return false;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  return key_.open(nonce, aad, in, out.data(), tag).has_value();
}

// The counter is fixed at 0, so a key may seal only one message this way. A 32-byte input needs an
// `out` of exactly 48 bytes: 32 of ciphertext, then 16 of tag.
void aead_seal_once(const Key& key, Bytes aad, Bytes in, std::span<std::uint8_t> out) {
  if (out.size() != in.size() + kTagSize) crypto_failure("seal output size");
  AeadKey aead(key);
  aead.seal(0, aad, in, out.first(in.size()), out.subspan(in.size()).first<kTagSize>());
}

bool aead_open_once(const Key& key, Bytes aad, Bytes in, std::span<std::uint8_t> out) {
  // The minimum is tested first because the unsigned subtraction would wrap for inputs under 16
  // bytes.
  if (in.size() < kTagSize || out.size() != in.size() - kTagSize) return false;
  AeadKey aead(key);
  std::size_t n = in.size() - kTagSize;
  return aead.open(0, aad, in.first(n), out, in.subspan(n).first<kTagSize>());
}

void xaead_seal(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes aad, Bytes in,
                std::span<std::uint8_t> out) {
  // The cipher gets `out` as a bare pointer, so this check is what ties the ciphertext and the tag
  // behind it to the buffer's bounds.
  if (out.size() != in.size() + kTagSize) crypto_failure("xseal output size");
  auto sealer = make_key(crypto::AeadAlgorithm::XChacha20Poly1305, key);
  if (!sealer.seal(nonce, aad, in, out.data(), out.last<kTagSize>())) crypto_failure("xchacha20-poly1305 seal");
}

bool xaead_open(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes aad, Bytes in,
                std::span<std::uint8_t> out) {
  if (in.size() < kTagSize || out.size() != in.size() - kTagSize) return false;
  auto opener = make_key(crypto::AeadAlgorithm::XChacha20Poly1305, key);
  // The size check made `out` 16 bytes shorter than `in`, so its size also marks where the
  // ciphertext ends and the tag begins.
  return opener.open(nonce, aad, in.first(out.size()), out.data(), in.last<kTagSize>()).has_value();
}

// The same key and nonce give the same bytes again, which lets both ends derive an identical mask.
void chacha20_keystream(const Key& key, std::span<const std::uint8_t, 12> nonce, std::span<std::uint8_t> out) {
  sodium_ready();
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce.data(), key.data());
}

Key mac1_key(const Key& public_key) { return labelled_key("mac1----", public_key); }

Key cookie_key(const Key& public_key) { return labelled_key("cookie--", public_key); }

void system_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_failure("no random bytes");
}

}  // namespace vexo::engine::proxy::wg::noise
