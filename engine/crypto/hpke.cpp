/*
 * Builds HPKE's base mode from X25519, labeled HKDF-SHA256 and an AEAD. Each side computes a
 * Diffie-Hellman value, turns it into a shared secret bound to both public keys, and runs the same
 * key schedule to get an AEAD key, a base nonce and an exporter secret. The resulting context then
 * derives one nonce per message from its sequence number, which moves on only after a successful
 * seal or open. Both sides therefore have to process messages in the same order. Errors travel up
 * as CryptoResult values, and intermediate secrets are held in buffers that get wiped.
 */
#include "engine/crypto/hpke.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/crypto/hkdf.hpp"

namespace vexo::engine::crypto {

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::size_t kHashBytes = 32;  // SHA-256: Nh, and Nsecret of the KEM
constexpr std::size_t kNonceBytes = 12;
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::string_view kHkdfDigest = "SHA256";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

CryptoError library_failure(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Secrets of the set-up that only live through it.
struct WipedBytes {
  Bytes bytes;
  WipedBytes() = default;
  explicit WipedBytes(Bytes value) : bytes(std::move(value)) {}
  // The destructor would suppress the implicit moves, so they are named here, and naming them also
  // rules out copies. A moved-from vector is empty, so its destructor has nothing to wipe and the
  // secret stays with the new owner.
  WipedBytes(WipedBytes&&) noexcept = default;
  WipedBytes& operator=(WipedBytes&&) noexcept = default;
  ~WipedBytes() { wipe(bytes); }
};

void put(Bytes& out, View bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// High byte first, as HPKE encodes its integers: 0x0020 becomes 00 20.
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// LabeledExtract(salt, label, ikm) under `suite_id`.
CryptoResult<Bytes> labeled_extract(View suite_id, View salt, std::string_view label, View ikm) {
  // The buffer ends with the input key material itself, so it is a wiped one. The order of the
  // parts is fixed by the standard; a peer that joins them differently gets other keys.
  WipedBytes labeled;
  put(labeled.bytes, kVersionLabel);
  put(labeled.bytes, suite_id);
  put(labeled.bytes, label);
  put(labeled.bytes, ikm);
  return hkdf_extract(kHkdfDigest, salt, labeled.bytes, kHashBytes);
}

// LabeledExpand(prk, label, info, L) under `suite_id`; L fits in two bytes.
CryptoResult<Bytes> labeled_expand(View suite_id, View prk, std::string_view label, View info, std::size_t length) {
  // Only public parts and the caller's info go in here; the secret travels apart as the HKDF key,
  // so a plain buffer will do. The length comes first, so outputs of different lengths are
  // unrelated: for 32 bytes the input starts 00 20, then "HPKE-v1".
  Bytes labeled;
  put_u16(labeled, static_cast<std::uint16_t>(length));
  put(labeled, kVersionLabel);
  put(labeled, suite_id);
  put(labeled, label);
  put(labeled, info);
  return hkdf_expand(kHkdfDigest, prk, labeled, length);
}

// Five bytes, "KEM" then 00 20. It keeps the KEM's derivations apart from those of the key
// schedule, which use the longer id below.
Bytes kem_suite_id() {
  Bytes id;
  put(id, std::string_view("KEM"));
  put_u16(id, kHpkeKemX25519HkdfSha256);
  return id;
}

// Ten bytes: "HPKE", then KEM, KDF and AEAD. For AES-128-GCM the numbers are 00 20 00 01 00 01.
// Since the AEAD is part of it, two sides that disagree on the AEAD derive unrelated secrets.
Bytes hpke_suite_id(HpkeAead aead) {
  Bytes id;
  put(id, std::string_view("HPKE"));
  put_u16(id, kHpkeKemX25519HkdfSha256);
  put_u16(id, kHpkeKdfHkdfSha256);
  put_u16(id, static_cast<std::uint16_t>(aead));
  return id;
}

// Everything but Aes128Gcm comes out as ChaCha20-Poly1305, so a new HpkeAead value needs its own
// branch here.
AeadAlgorithm aead_algorithm(HpkeAead aead) {
  return aead == HpkeAead::Aes128Gcm ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Chacha20Poly1305;
}

CryptoResult<PkeyPtr> private_key_of(View raw) {
  if (raw.size() != kHpkeX25519Bytes) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "invalid key length"});
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) return std::unexpected(library_failure("X25519 private key set-up"));
  return key;
}

// libcrypto computes the public half when it loads a raw private key, so this needs nothing but
// the key object.
CryptoResult<HpkeX25519Key> public_key_of(EVP_PKEY* key) {
  HpkeX25519Key out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != out.size()) {
    return std::unexpected(library_failure("X25519 public key"));
  }
  return out;
}

// DH(sk, pk). The derive refuses a point of small order (an all-zero
// result); that is the peer's key at fault, not the library.
CryptoResult<WipedBytes> x25519(EVP_PKEY* own, View peer_public) {
  if (peer_public.size() != kHpkeX25519Bytes) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "invalid key length"});
  }
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::unexpected(CryptoError{CryptoError::Kind::InvalidKey, "invalid X25519 public key"});
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(library_failure("X25519 set-up"));
  WipedBytes out;
  out.bytes.resize(kHpkeX25519Bytes);
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // again after the derive.
  std::size_t size = out.bytes.size();
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.bytes.data(), &size) != 1 || size != kHpkeX25519Bytes ||
      std::all_of(out.bytes.begin(), out.bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKey, "X25519 public key of small order"});
  }
  return out;
}

// ExtractAndExpand(dh, enc || pkRm) of the KEM.
CryptoResult<Bytes> kem_shared_secret(View dh, View enc, View recipient_public) {
  // Sender and recipient must pass the same `enc` and recipient key in the same order. Both are
  // hashed into the secret, so a swapped or altered key gives a different secret even for an equal
  // `dh`.
  const Bytes suite = kem_suite_id();
  auto prk = labeled_extract(suite, {}, "eae_prk", dh);
  if (!prk) return std::unexpected(prk.error());
  Bytes kem_context;
  put(kem_context, enc);
  put(kem_context, recipient_public);
  auto secret = labeled_expand(suite, *prk, "shared_secret", kem_context, kHashBytes);
  // Wiped before the result is looked at, so a failed expand leaves no key behind either.
  wipe(*prk);
  return secret;
}

}  // namespace

// Builds the contexts, which keep their constructors to themselves.
struct HpkeSetup {
  // KeySchedule in base mode (no PSK).
  static CryptoResult<HpkeContext> key_schedule(HpkeAead aead, Bytes shared_secret, View info) {
    const Bytes suite = hpke_suite_id(aead);
    // Base mode has no PSK, yet the hash of the empty id still belongs in the context, and both
    // sides must include it.
    auto psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
    auto info_hash = labeled_extract(suite, {}, "info_hash", info);
    if (!psk_id_hash || !info_hash) return std::unexpected(!psk_id_hash ? psk_id_hash.error() : info_hash.error());
    // The context is 65 bytes: the mode byte and two 32-byte hashes. All three expands below share
    // it and differ by label and length.
    Bytes context{0x00};  // mode_base
    put(context, *psk_id_hash);
    put(context, *info_hash);
    // The shared secret takes the salt's place and the input key is empty, where a PSK would go in
    // other modes. It is only viewed here, because the return below still has to move it into the
    // context.
    auto secret = labeled_extract(suite, shared_secret, "secret", {});
    if (!secret) return std::unexpected(secret.error());
    WipedBytes held{std::move(*secret)};
    auto key = labeled_expand(suite, held.bytes, "key", context, aead_key_size(aead_algorithm(aead)));
    auto base_nonce = labeled_expand(suite, held.bytes, "base_nonce", context, kNonceBytes);
    auto exporter = labeled_expand(suite, held.bytes, "exp", context, kHashBytes);
    if (!key || !base_nonce || !exporter) {
      return std::unexpected(!key ? key.error() : !base_nonce ? base_nonce.error() : exporter.error());
    }
    // The cipher is built while `key` still holds its bytes; the return statement moves them away.
    auto cipher = AeadKey::make(aead_algorithm(aead), *key);
    if (!cipher) return std::unexpected(cipher.error());
    return HpkeContext(aead, std::move(shared_secret), std::move(*key), std::move(*base_nonce), std::move(*exporter),
                       std::move(*cipher));
  }

  // The constructors of both context types are private and befriend this struct, so the free
  // set-up functions go through these two.
  static HpkeSenderContext sender(HpkeContext base) { return HpkeSenderContext(std::move(base)); }
  static HpkeRecipientContext recipient(HpkeContext base) { return HpkeRecipientContext(std::move(base)); }
};

HpkeContext::HpkeContext(HpkeAead aead, Bytes shared_secret, Bytes key, Bytes base_nonce, Bytes exporter_secret,
                         AeadKey cipher)
    : aead_(aead),
      shared_secret_(std::move(shared_secret)),
      key_(std::move(key)),
      base_nonce_(std::move(base_nonce)),
      exporter_secret_(std::move(exporter_secret)),
      cipher_(std::move(cipher)) {}
// After a move the source's vectors are empty, so its destructor wipes nothing that the new
// context uses.
HpkeContext::HpkeContext(HpkeContext&&) noexcept = default;
HpkeContext& HpkeContext::operator=(HpkeContext&&) noexcept = default;
HpkeContext::~HpkeContext() {
  wipe(shared_secret_);
  wipe(key_);
  wipe(base_nonce_);
  wipe(exporter_secret_);
}

CryptoResult<std::vector<std::uint8_t>> HpkeContext::export_secret(std::span<const std::uint8_t> exporter_context,
                                                                   std::size_t length) const {
  // HKDF-Expand numbers its blocks with one byte, which caps the output at 255 hashes: 255 * 32 =
  // 8160. The cap also keeps the length within the two bytes labeled_expand writes for it.
  if (length > 255 * kHashBytes) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "export length above 8160 bytes"});
  }
  return labeled_expand(hpke_suite_id(aead_), exporter_secret_, "sec", exporter_context, length);
}

CryptoResult<std::array<std::uint8_t, 12>> HpkeContext::current_nonce() const {
  // The counter is 64 bits, well inside the 96 the nonce would allow; its
  // last value is never used so that the next one cannot wrap to zero.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CryptoError{CryptoError::Kind::MessageLimit, "message limit reached"});
  }
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::copy(base_nonce_.begin(), base_nonce_.end(), nonce.begin());
  // XORs the counter, big-endian, into the last eight bytes; the first four stay as in the base
  // nonce. Sequence 0 gives the base nonce itself, 1 flips the lowest bit of nonce[11], and 256
  // flips the lowest bit of nonce[10].
  for (std::size_t i = 0; i < 8; ++i) nonce[kNonceBytes - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  return nonce;
}

CryptoResult<std::vector<std::uint8_t>> HpkeSenderContext::seal(std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> plaintext) {
  auto nonce = current_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Sized for text and tag together, with the text copied to the front so that it is encrypted in
  // place.
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagBytes);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  if (auto sealed = aead_seal_detached(cipher(), *nonce, aad, out); !sealed) return std::unexpected(sealed.error());
  // Reached only when a ciphertext is handed out. Without this step the next message would reuse
  // the nonce under the same key, which breaks both AEADs.
  advance();
  return out;
}

CryptoResult<std::vector<std::uint8_t>> HpkeRecipientContext::open(std::span<const std::uint8_t> aad,
                                                                   std::span<const std::uint8_t> ciphertext) {
  auto nonce = current_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Works on a copy, so the caller's ciphertext stays intact whether or not the tag verifies.
  std::vector<std::uint8_t> buffer(ciphertext.begin(), ciphertext.end());
  if (auto opened = aead_open_detached(cipher(), *nonce, aad, buffer); !opened) {
    // A failed open may have left unverified plaintext in the buffer, and none of it may get out.
    wipe(buffer);
    return std::unexpected(opened.error());
  }
  advance();
  // Cuts the tag off the end, so a 20-byte ciphertext yields 4 bytes of plaintext.
  buffer.resize(buffer.size() - kAeadTagBytes);
  return buffer;
}

CryptoResult<HpkeKeyPair> hpke_derive_key_pair(std::span<const std::uint8_t> ikm) {
  if (ikm.size() < kHpkeX25519Bytes) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, "key material under 32 bytes"});
  }
  const Bytes suite = kem_suite_id();
  auto prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  if (!prk) return std::unexpected(prk.error());
  WipedBytes held{std::move(*prk)};
  // One expand is enough: X25519 accepts any 32 bytes as a private key and clamps them itself, so
  // there is no retry loop as for the NIST curves.
  auto sk = labeled_expand(suite, held.bytes, "sk", {}, kHpkeX25519Bytes);
  if (!sk) return std::unexpected(sk.error());
  WipedBytes private_key{std::move(*sk)};
  auto key = private_key_of(private_key.bytes);
  if (!key) return std::unexpected(key.error());
  auto public_key = public_key_of(key->get());
  if (!public_key) return std::unexpected(public_key.error());
  HpkeKeyPair pair;
  std::copy(private_key.bytes.begin(), private_key.bytes.end(), pair.private_key.begin());
  pair.public_key = *public_key;
  return pair;
}

CryptoResult<HpkeKeyPair> hpke_generate_key_pair() {
  std::array<std::uint8_t, kHpkeX25519Bytes> ikm{};
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1)
    return std::unexpected(library_failure("random source"));
  // Random bytes serve as key material and not as the key itself, so generated and derived pairs
  // share one path. The material could rebuild the private key, so it is wiped whether the
  // derivation succeeded or not.
  auto pair = hpke_derive_key_pair(ikm);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return pair;
}

CryptoResult<HpkeSender> hpke_setup_base_sender(HpkeAead aead, std::span<const std::uint8_t> recipient_public_key,
                                                std::span<const std::uint8_t> info, const HpkeKeyPair& ephemeral) {
  auto own = private_key_of(ephemeral.private_key);
  if (!own) return std::unexpected(own.error());
  // The ephemeral private key meets the recipient's public key here; the recipient reaches the
  // same value from its own private key and `enc`.
  auto dh = x25519(own->get(), recipient_public_key);
  if (!dh) return std::unexpected(dh.error());
  auto shared = kem_shared_secret(dh->bytes, ephemeral.public_key, recipient_public_key);
  if (!shared) return std::unexpected(shared.error());
  auto context = HpkeSetup::key_schedule(aead, std::move(*shared), info);
  if (!context) return std::unexpected(context.error());
  // The ephemeral public key is what the recipient needs as `enc`; it has to be sent along with
  // the first ciphertext.
  return HpkeSender{ephemeral.public_key, HpkeSetup::sender(std::move(*context))};
}

CryptoResult<HpkeSender> hpke_setup_base_sender(HpkeAead aead, std::span<const std::uint8_t> recipient_public_key,
                                                std::span<const std::uint8_t> info) {
  auto ephemeral = hpke_generate_key_pair();
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto sender = hpke_setup_base_sender(aead, recipient_public_key, info, *ephemeral);
  // Runs before the result is returned, on success and failure alike. The context no longer needs
  // the ephemeral private key once the shared secret exists.
  OPENSSL_cleanse(ephemeral->private_key.data(), ephemeral->private_key.size());
  return sender;
}

CryptoResult<HpkeRecipientContext> hpke_setup_base_recipient(HpkeAead aead, std::span<const std::uint8_t> enc,
                                                             std::span<const std::uint8_t> recipient_private_key,
                                                             std::span<const std::uint8_t> info) {
  auto own = private_key_of(recipient_private_key);
  if (!own) return std::unexpected(own.error());
  // The KEM context includes the recipient's public key, which the caller does not pass, so it is
  // recomputed from the private one.
  auto own_public = public_key_of(own->get());
  if (!own_public) return std::unexpected(own_public.error());
  auto dh = x25519(own->get(), enc);
  if (!dh) return std::unexpected(dh.error());
  // `enc` stands where the sender put its ephemeral public key, so both sides hash the same 64
  // bytes.
  auto shared = kem_shared_secret(dh->bytes, enc, *own_public);
  if (!shared) return std::unexpected(shared.error());
  auto context = HpkeSetup::key_schedule(aead, std::move(*shared), info);
  if (!context) return std::unexpected(context.error());
  return HpkeSetup::recipient(std::move(*context));
}

}  // namespace vexo::engine::crypto
