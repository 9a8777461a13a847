/*
 * Seals and opens DTLS record bodies for one direction of traffic, under AES-GCM or AES-CBC with
 * HMAC-SHA1. new_record_cipher checks the key lengths and sets up the library keys once; seal and
 * open then reuse them for each record. seal lays out the buffer and hands it to seal_in_place,
 * which open mirrors on receipt. Both directions build the same 13 additional bytes from the
 * caller's RecordAad, so a record opens only if the two ends agree on epoch, sequence, type,
 * version and length.
 */
#include "engine/proxy/openconnect/dtls/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vexo::engine::proxy::openconnect::dtls {

namespace cipher_detail {

bool kind_is_gcm(DtlsCipherKind kind) { return kind == DtlsCipherKind::Aes128Gcm || kind == DtlsCipherKind::Aes256Gcm; }

// Writes the low `bytes` bytes of value, most significant first, and drops higher bits: 0x1234 in
// two bytes gives 12 34.
void put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// 0xFF when a < b, else 0; no branch on secret data.
std::uint8_t less_mask(unsigned a, unsigned b) {
  // For a < b the difference wraps and its top bit becomes 1, which negation spreads to all ones:
  // 3 - 5 is 0xFFFFFFFE, giving 0xFF. This needs both values below 2^31.
  return static_cast<std::uint8_t>(0u - ((a - b) >> (sizeof(unsigned) * 8 - 1)));
}
std::uint8_t equal_mask(unsigned a, unsigned b) {
  unsigned x = a ^ b;
  // For any nonzero x, either x or its negation has the top bit set, so the shift gives 1 and the
  // result is 0. Equal inputs leave x at 0 and give 0xFF.
  return static_cast<std::uint8_t>(0u - (((x | (0u - x)) >> (sizeof(unsigned) * 8 - 1)) ^ 1u));
}

}  // namespace cipher_detail

std::array<std::uint8_t, 13> record_additional_data(const RecordAad& aad, std::size_t plaintext_length) {
  std::array<std::uint8_t, 13> out{};
  // The mask keeps a sequence above 48 bits from spilling into the epoch. Epoch 1 with sequence 5
  // gives 00 01 00 00 00 00 00 05.
  cipher_detail::put_be(out.data(), (std::uint64_t{aad.epoch} << 48) | (aad.sequence & 0xFFFFFFFFFFFFull), 8);
  out[8] = aad.content_type;
  cipher_detail::put_be(out.data() + 9, aad.version, 2);
  cipher_detail::put_be(out.data() + 11, plaintext_length, 2);
  return out;
}

// GCM ciphers fill gcm alone; CBC ciphers fill cbc and mac. seal_in_place and open dereference
// them by kind without a further check.
struct RecordCipher::Contexts {
  std::optional<crypto::AeadKey> gcm;  // GCM: the key schedule kept once
  std::optional<crypto::AesCbcKey> cbc;
  std::optional<crypto::HmacKey> mac;  // CBC: HMAC-SHA1 keyed once
};

// Defaulted here, where Contexts is complete, because the unique_ptr must be able to delete it. A
// moved-from cipher has null contexts_ and must not seal or open.
RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

std::size_t RecordCipher::overhead() const { return cipher_detail::kind_is_gcm(kind_) ? kGcmOverhead : kCbcOverhead; }

std::size_t RecordCipher::sealed_size(std::size_t length) const {
  if (cipher_detail::kind_is_gcm(kind_)) return length + kGcmOverhead;
  const std::size_t unpadded = length + kSha1MacSize;
  // Padding takes at least one byte, so a full last block gains another block. Length 11 gives 31
  // unpadded, 32 padded, 48 with the IV; length 12 gives 32, 48 and 64, the full 52 bytes of
  // growth.
  return kCbcIvSize + (unpadded / 16 + 1) * 16;
}

// The IV is ignored for CBC and the MAC key for GCM, so client_ciphers can pass both whatever the
// suite.
RecordCipher new_record_cipher(DtlsCipherKind kind, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> gcm_iv, std::span<const std::uint8_t> mac_key) {
  const bool gcm = cipher_detail::kind_is_gcm(kind);
  if (gcm) {
    if (gcm_iv.size() != kGcmImplicitIvSize) throw std::logic_error("the key block holds a 4-byte IV");
    if (key.size() != 16 && key.size() != 32) throw std::logic_error("the key block holds an AES key");
  } else if (key.size() != 16 && key.size() != 32) {
    throw std::logic_error("an AES key is 16 or 32 bytes, not " + std::to_string(key.size()));
  }
  RecordCipher cipher;
  cipher.kind_ = kind;
  cipher.key_ = SecretBytes(key);
  if (gcm) cipher.iv_ = SecretBytes(gcm_iv);
  else cipher.mac_key_ = SecretBytes(mac_key);
  cipher.contexts_ = std::make_unique<RecordCipher::Contexts>();
  auto& c = *cipher.contexts_;
  if (gcm) {
    auto aead = crypto::AeadKey::make(
        key.size() == 32 ? crypto::AeadAlgorithm::Aes256Gcm : crypto::AeadAlgorithm::Aes128Gcm, key);
    if (!aead) throw std::logic_error("the key block holds an AES key");
    c.gcm.emplace(std::move(*aead));
    return cipher;
  }
  auto cbc = crypto::AesCbcKey::make(key);
  // Unlike a wrong length, a library failure here is a runtime_error.
  if (!cbc) throw std::runtime_error("the record cipher cannot start");
  c.cbc.emplace(std::move(*cbc));
  auto mac = crypto::HmacKey::make(crypto::HmacDigest::Sha1, mac_key);
  if (!mac) throw std::runtime_error("HMAC cannot start");
  c.mac.emplace(std::move(*mac));
  return cipher;
}

namespace cipher_detail {

// HMAC-SHA1 over the additional data and the plaintext, under the key set at start.
bool record_mac(crypto::HmacKey& mac, const std::array<std::uint8_t, 13>& aad, std::span<const std::uint8_t> plaintext,
                std::uint8_t* out) {
  // `out` needs room for 20 bytes: sealing points it right behind the plaintext, opening at a
  // separate array for comparison.
  return mac.sign({aad, plaintext}, std::span<std::uint8_t>(out, kSha1MacSize)).has_value();
}

}  // namespace cipher_detail

std::size_t RecordCipher::plaintext_offset() const {
  return cipher_detail::kind_is_gcm(kind_) ? kGcmExplicitNonceSize : kCbcIvSize;
}

bool RecordCipher::seal(const RecordAad& aad, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // This may reallocate, so plaintext must not point into out, and body is taken only afterwards.
  // On failure out returns to its old length.
  out.resize(start + sealed_size(plaintext.size()));
  const auto body = std::span<std::uint8_t>(out).subspan(start);
  std::ranges::copy(plaintext, body.begin() + static_cast<std::ptrdiff_t>(plaintext_offset()));
  const bool ok = seal_in_place(aad, body, plaintext.size());
  if (!ok) out.resize(start);
  return ok;
}

bool RecordCipher::seal_in_place(const RecordAad& aad, std::span<std::uint8_t> body, std::size_t plaintext_length) {
  // The exact size match keeps the offsets and subtractions below within body.
  if (body.size() != sealed_size(plaintext_length)) return false;
  const auto ad = record_additional_data(aad, plaintext_length);
  auto& c = *contexts_;
  if (cipher_detail::kind_is_gcm(kind_)) {
    // The nonce is the 4-byte implicit IV followed by epoch and sequence. GCM breaks down if a
    // nonce repeats under one key, so the caller must never seal two records with the same pair.
    std::array<std::uint8_t, 12> nonce{};
    std::ranges::copy(iv_.span(), nonce.begin());
    std::copy(ad.begin(), ad.begin() + 8, nonce.begin() + 4);  // epoch and sequence
    // The same 8 bytes travel in clear at the front, from which open rebuilds the nonce.
    std::copy(ad.begin(), ad.begin() + 8, body.begin());
    std::uint8_t* text = body.data() + kGcmExplicitNonceSize;
    return c.gcm
        ->seal(nonce, ad, std::span<const std::uint8_t>(text, plaintext_length), text,
               std::span<std::uint8_t, kGcmTagSize>(text + plaintext_length, kGcmTagSize))
        .has_value();
  }
  const std::size_t padded = body.size() - kCbcIvSize;
  std::uint8_t* iv = body.data();
  std::uint8_t* inner = iv + kCbcIvSize;
  // The pad value is one less than the number of pad bytes, from 0 to 15. For length 12, padded is
  // 48 and pad is 15, written 16 times.
  const auto pad = static_cast<std::uint8_t>(padded - plaintext_length - kSha1MacSize - 1);
  std::fill(inner + plaintext_length + kSha1MacSize, inner + padded, pad);
  // The order matters: encryption overwrites inner, so the MAC must be computed over the plaintext
  // and stored first, to be encrypted along with it.
  return RAND_bytes(iv, static_cast<int>(kCbcIvSize)) == 1 &&
         cipher_detail::record_mac(*c.mac, ad, {inner, plaintext_length}, inner + plaintext_length) &&
         c.cbc->encrypt(std::span<const std::uint8_t, kCbcIvSize>(iv, kCbcIvSize), {inner, padded}).has_value();
}

std::optional<std::span<std::uint8_t>> RecordCipher::open(const RecordAad& aad, std::span<std::uint8_t> body) {
  auto& c = *contexts_;
  if (cipher_detail::kind_is_gcm(kind_)) {
    // A body of exactly 24 bytes passes and, if its tag is good, yields an empty span, which
    // differs from nullopt.
    if (body.size() < kGcmOverhead) return std::nullopt;
    const std::size_t plain_size = body.size() - kGcmOverhead;
    const auto ad = record_additional_data(aad, plain_size);
    std::array<std::uint8_t, 12> nonce{};
    std::ranges::copy(iv_.span(), nonce.begin());
    std::copy(body.begin(), body.begin() + 8, nonce.begin() + 4);
    std::uint8_t* cipher_text = body.data() + kGcmExplicitNonceSize;
    const bool ok = c.gcm
                        ->open(nonce, ad, std::span<const std::uint8_t>(cipher_text, plain_size), cipher_text,
                               std::span<const std::uint8_t, kGcmTagSize>(cipher_text + plain_size, kGcmTagSize))
                        .has_value();
    if (!ok) return std::nullopt;
    return body.subspan(kGcmExplicitNonceSize, plain_size);
  }
  // With both conditions the shortest accepted body is 48 bytes, so size below is at least 32.
  if (body.size() < kCbcIvSize + kSha1MacSize + 1 || body.size() % 16 != 0) return std::nullopt;
  std::uint8_t* inner = body.data() + kCbcIvSize;
  const std::size_t size = body.size() - kCbcIvSize;
  // Decryption overwrites body before anything is verified, so a rejected record's buffer no
  // longer holds the ciphertext.
  if (!c.cbc->decrypt(body.first<kCbcIvSize>(), {inner, size})) return std::nullopt;
  // Padding: the last byte p and the p + 1 last bytes all p, p + 1 within
  // what the MAC leaves. Checked over at most 256 bytes without an early
  // exit, and the MAC computed either way, so that the time says little.
  const unsigned pad = inner[size - 1];
  // Requires pad + 1 + 20 <= size. With size 32, a pad of 11 passes and 12 fails.
  std::uint8_t good = cipher_detail::less_mask(pad + kSha1MacSize, static_cast<unsigned>(size));
  // A one-byte pad means at most 256 padding bytes. The loop count depends on the record size, not
  // on the decrypted pad.
  const std::size_t scan = std::min<std::size_t>(256, size);
  for (std::size_t i = 0; i < scan; ++i) {
    const std::uint8_t in_pad = cipher_detail::less_mask(static_cast<unsigned>(i), pad + 1);
    const std::uint8_t same = cipher_detail::equal_mask(inner[size - 1 - i], pad);
    // Bytes outside the claimed padding contribute 0xFF and change nothing; a mismatch inside it
    // clears good for the rest of the loop.
    good &= static_cast<std::uint8_t>(~in_pad | same);
  }
  // A bad padding counts as none, so the MAC below still runs and fails.
  const std::size_t keep = std::size_t{0} - static_cast<std::size_t>(good & 1u);
  // keep is all ones for good padding and zero otherwise, selecting pad + 1 or 1 without a branch.
  // Bad padding thus still removes the length byte.
  const std::size_t pad_length = (keep & (pad + 1)) | (~keep & 1u);
  // Size 48 with pad 15 leaves 48 - 20 - 16 = 12 bytes. The min keeps the subtraction from
  // wrapping.
  const std::size_t plain_size = size - kSha1MacSize - std::min(pad_length, size - kSha1MacSize);
  std::array<std::uint8_t, kSha1MacSize> mac{};
  // The MAC covers the plaintext length, which is known only once the padding is removed.
  const auto ad = record_additional_data(aad, plain_size);
  const bool mac_ok = cipher_detail::record_mac(*c.mac, ad, {inner, plain_size}, mac.data());
  const bool same_mac = CRYPTO_memcmp(mac.data(), inner + plain_size, kSha1MacSize) == 0;
  // Single & joins results already computed, without short-circuiting. good is tested too, so a
  // matching MAC cannot rescue bad padding.
  if (!(mac_ok & same_mac & (good == 0xFF))) return std::nullopt;
  return body.subspan(kCbcIvSize, plain_size);
}

std::ostream& operator<<(std::ostream& out, const RecordCipher& cipher) {
  out << "RecordCipher{";
  switch (cipher.kind()) {
    case DtlsCipherKind::Aes128Gcm:
      out << "AES-128-GCM";
      break;
    case DtlsCipherKind::Aes256Gcm:
      out << "AES-256-GCM";
      break;
    case DtlsCipherKind::Aes128CbcSha1:
      out << "AES-128-CBC-SHA1";
      break;
    case DtlsCipherKind::Aes256CbcSha1:
      out << "AES-256-CBC-SHA1";
      break;
  }
  return out << ", keys hidden}";
}

// The client writes with the client pieces and reads with the server pieces; swapping them would
// make the peer's records fail to open.
ClientCiphers client_ciphers(const DtlsCipherSuite& suite, const KeyBlockPieces& pieces) {
  return ClientCiphers{
      new_record_cipher(suite.cipher, pieces.client_key.span(), pieces.client_iv.span(), pieces.client_mac.span()),
      new_record_cipher(suite.cipher, pieces.server_key.span(), pieces.server_iv.span(), pieces.server_mac.span())};
}

}  // namespace vexo::engine::proxy::openconnect::dtls
