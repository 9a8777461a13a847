/*
 * Wraps OpenSSL's EVP ciphers, digest and random generator in calls that take spans. The raw AES
 * modes share one path: the key's length picks a cipher fetched once per process, a context is
 * keyed with it, and a failure becomes an InvalidKeyLength or Internal error. AesCtrStream keeps
 * its context between calls, so the order of its apply calls decides which keystream bytes each
 * one uses. The GCM pair goes through AeadKey instead and adds the layout of ciphertext followed
 * by tag. The MD5 and random helpers have no error result, so they throw when libcrypto fails.
 */
#include "engine/crypto/cipher_helpers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <stdexcept>

#include "base/encoding/hex.hpp"

namespace vexo::engine::crypto {

namespace {

// Lets a unique_ptr own the context, so that the early error returns release it too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

CryptoError internal(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }

// The length is checked ahead of AeadKey::make so that the error names the size given: 24 bytes
// answers "Illegal key size 24", although the other AES modes here accept that length.
CryptoResult<AeadKey> gcm_key(std::span<const std::uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) {
    return std::unexpected(
        CryptoError{CryptoError::Kind::InvalidKeyLength, "Illegal key size " + std::to_string(key.size())});
  }
  return AeadKey::make(key.size() == 16 ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Aes256Gcm, key);
}

CryptoError invalid_key_length() { return {CryptoError::Kind::InvalidKeyLength, "invalid key length"}; }

// AES-128, -192 or -256 of one mode by the key's length: none for another
// length, and none when libcrypto has no such cipher (the set-up then
// fails). Each is fetched once and kept for the life of the process (shared
// between threads, which libcrypto allows for fetched algorithms), so that
// no call pays for a look-up.
using AesByKey = std::array<EVP_CIPHER*, 3>;
// The optional and the pointer inside it keep two failures apart: nullopt is the caller's bad
// length, reported as InvalidKeyLength, while a null pointer is a cipher that could not be
// fetched, which ends as an Internal error.
std::optional<const EVP_CIPHER*> aes_by_key(std::span<const std::uint8_t> key, const AesByKey& ciphers) {
  switch (key.size()) {
    case 16:
      return ciphers[0];
    case 24:
      return ciphers[1];
    case 32:
      return ciphers[2];
    default:
      return std::nullopt;
  }
}

// The names must come in the order 128, 192, 256, since aes_by_key picks by position. A fetch that
// fails leaves a null entry beside the others, so only that key size is affected.
AesByKey fetch_aes(const char* aes128, const char* aes192, const char* aes256) {
  return {EVP_CIPHER_fetch(nullptr, aes128, nullptr), EVP_CIPHER_fetch(nullptr, aes192, nullptr),
          EVP_CIPHER_fetch(nullptr, aes256, nullptr)};
}

const AesByKey& aes_cfb_ciphers() {
  // A function-local static is initialised by the first caller while concurrent callers wait, so
  // no lock is needed here or in the two functions below.
  static const AesByKey ciphers = fetch_aes("AES-128-CFB", "AES-192-CFB", "AES-256-CFB");
  return ciphers;
}

const AesByKey& aes_ctr_ciphers() {
  static const AesByKey ciphers = fetch_aes("AES-128-CTR", "AES-192-CTR", "AES-256-CTR");
  return ciphers;
}

const AesByKey& aes_ecb_ciphers() {
  static const AesByKey ciphers = fetch_aes("AES-128-ECB", "AES-192-ECB", "AES-256-ECB");
  return ciphers;
}

int encrypting(CipherDirection direction) { return direction == CipherDirection::Encrypt ? 1 : 0; }

// Both an absent AAD and an empty one reach AeadKey as an empty span, so they authenticate alike.
std::span<const std::uint8_t> aad_or_none(std::optional<std::span<const std::uint8_t>> aad) {
  return aad ? *aad : std::span<const std::uint8_t>();
}

}  // namespace

CryptoResult<void> aes_cfb(CipherDirection direction, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  const auto cipher = aes_by_key(key, aes_cfb_ciphers());
  if (!cipher) return std::unexpected(invalid_key_length());
  // The conditions below stop at the first failure: the context is known to exist before it is
  // used, and the size to fit an int before the cast. Empty data still has its key set up, then
  // succeeds without an update.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // CFB is a stream mode: a final partial block takes only the keystream
  // bytes it needs, and there is nothing to finalise.
  if (!ctx || data.size() > static_cast<std::size_t>(INT_MAX) ||
      EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, key.data(), iv.data(), encrypting(direction)) != 1 ||
      (!data.empty() &&
       EVP_CipherUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)) {
    return std::unexpected(
        internal(direction == CipherDirection::Encrypt ? "AES-CFB encryption" : "AES-CFB decryption"));
  }
  return {};
}

CryptoResult<void> aes_cfb_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                                   std::span<std::uint8_t> data) {
  return aes_cfb(CipherDirection::Decrypt, key, iv, data);
}

CryptoResult<void> aes_block(CipherDirection direction, std::span<const std::uint8_t> key,
                             std::span<std::uint8_t, 16> block) {
  const auto cipher = aes_by_key(key, aes_ecb_ciphers());
  if (!cipher) return std::unexpected(invalid_key_length());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Twice the block, because EVP_CipherUpdate may in general write up to one block more than it is
  // given.
  std::array<std::uint8_t, 32> out{};
  int len = 0;
  // Padding has to be off before the update. With it on, a decryption holds back the last full
  // block until the final call, so len would be 0 instead of 16; with it off, the one update
  // yields the whole block and no final call is needed.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, key.data(), nullptr, encrypting(direction)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, block.data(), 16) != 1 || len != 16) {
    return std::unexpected(internal("AES block"));
  }
  // Copied only after success, so a failed call leaves the caller's block unchanged.
  std::copy_n(out.begin(), block.size(), block.begin());
  return {};
}

// The context holds the key, the counter and the unused rest of the current keystream block, which
// is what lets apply stop and resume in the middle of a block.
struct AesCtrStream::Impl {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
};

AesCtrStream::AesCtrStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as unique_ptr needs for
// deleting it. A moved-from stream has a null impl_ and must not be applied, only assigned to or
// destroyed.
AesCtrStream::AesCtrStream(AesCtrStream&&) noexcept = default;
AesCtrStream& AesCtrStream::operator=(AesCtrStream&&) noexcept = default;
AesCtrStream::~AesCtrStream() = default;

CryptoResult<AesCtrStream> AesCtrStream::make(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) {
  const auto cipher = aes_by_key(key, aes_ctr_ciphers());
  if (!cipher) return std::unexpected(invalid_key_length());
  auto impl = std::make_unique<Impl>();
  // Set up for encryption whichever way the stream is used: CTR XORs the same keystream in both
  // directions.
  if (!impl->ctx || EVP_EncryptInit_ex(impl->ctx.get(), *cipher, nullptr, key.data(), iv.data()) != 1) {
    return std::unexpected(internal("AES-CTR set-up"));
  }
  return AesCtrStream(std::move(impl));
}

void AesCtrStream::apply(std::span<std::uint8_t> bytes) {
  int len = 0;
  if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    EVP_EncryptUpdate(impl_->ctx.get(), bytes.data(), &len, bytes.data(), static_cast<int>(bytes.size()));
  }
}

CryptoResult<std::vector<std::uint8_t>> aes_gcm_open(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::optional<std::span<const std::uint8_t>> aad,
                                                     std::span<const std::uint8_t> sealed) {
  auto cipher = gcm_key(key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // This has to precede the subtraction, which would wrap around for a shorter input. With a
  // 16-byte tag, 15 bytes are refused, while 16 are a valid length for an empty plaintext.
  if (sealed.size() < kAeadTagBytes)
    return std::unexpected(CryptoError{CryptoError::Kind::Decrypt, "decryption failed"});
  const std::size_t text_len = sealed.size() - kAeadTagBytes;
  std::vector<std::uint8_t> plain(text_len);
  auto opened = cipher->open(nonce, aad_or_none(aad), sealed.first(text_len), plain.data(),
                             sealed.last<kAeadTagBytes>());
  // The buffer is dropped on failure, so the caller never receives bytes whose tag did not match.
  if (!opened) return std::unexpected(std::move(opened.error()));
  return plain;
}

CryptoResult<std::vector<std::uint8_t>> aes_gcm_seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::optional<std::span<const std::uint8_t>> aad,
                                                     std::span<const std::uint8_t> plaintext) {
  auto cipher = gcm_key(key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // One allocation holds both parts: 50 bytes of plaintext give 66, with the tag written from
  // offset 50.
  std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagBytes);
  auto done = cipher->seal(nonce, aad_or_none(aad), plaintext, sealed.data(),
                           std::span<std::uint8_t, kAeadTagBytes>(sealed.data() + plaintext.size(), kAeadTagBytes));
  if (!done) return std::unexpected(std::move(done.error()));
  return sealed;
}

CryptoResult<AeadKey> aes256_gcm_key(std::span<const std::uint8_t> bytes) {
  return AeadKey::make(AeadAlgorithm::Aes256Gcm, bytes);
}

Md5Digest content_md5(std::span<const std::uint8_t> bytes) {
  Md5Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

void fill_random(std::span<std::uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("no secure random source");
  }
}

std::uint64_t random_range_u64(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t range = high - low;
  // An empty or reversed range answers low; returning here also keeps a range of 0 from reaching
  // the modulo below.
  if (high <= low) return low;
  // Values below 2^64 mod range would make the low residues likelier.
  const std::uint64_t threshold = (0 - range) % range;
  for (;;) {
    std::uint64_t x = 0;
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(&x), sizeof x));
    // For a range of 3 the threshold is 1, so only x = 0 is drawn again; the 2^64 - 1 values left
    // divide evenly among the three residues. The rejected part is always smaller than the range,
    // so repeats are rare for small ranges.
    if (x >= threshold) return low + x % range;
  }
}

std::int32_t random_range_i32(std::int32_t low, std::int32_t high) {
  if (high <= low) return low;
  // Widened to 64 bits before subtracting, because the distance can exceed an int32: INT32_MIN to
  // INT32_MAX is 2^32 - 1. For [-2, 1) the range is 3, and the draws 0 to 2 become -2 to 0.
  const auto range = static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low);
  return static_cast<std::int32_t>(static_cast<std::int64_t>(low) +
                                   static_cast<std::int64_t>(random_range_u64(0, range)));
}

unsigned __int128 duration_as_millis(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  const auto ns = static_cast<unsigned __int128>(duration.count());
  // Whole seconds and the remainder are converted apart: 1'999'900'000 ns gives 1 * 1000 +
  // 999'900'000 / 1'000'000 = 1999.
  return ns / 1'000'000'000u * 1000u + ns % 1'000'000'000u / 1'000'000u;
}

}  // namespace vexo::engine::crypto
