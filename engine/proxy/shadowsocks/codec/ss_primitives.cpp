/*
 * Derives keys, encrypts pieces of a stream and reads and writes the small wire fields for the
 * Shadowsocks codec. A master key comes from a password through bytes_to_key or from
 * configuration; aead_subkey or session_subkey mixes it with a salt, and the result sets up a
 * ChunkCipher. That object owns a nonce which moves on after each success, so both ends must
 * process the pieces in the same order. rc4-md5 takes its own path through Rc4Stream. Failures
 * come back as values, with bad peer data kept apart from internal errors.
 */
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <mutex>

#include "engine/crypto/blake3.hpp"
#include "engine/crypto/cipher.hpp"
#include "engine/crypto/cipher_helpers.hpp"

namespace vexo::engine::proxy::shadowsocks::codec::detail {

namespace {

// The two context strings keep the derivations apart: the same key and salt give unrelated
// subkeys. They are part of the protocol, and changing one character breaks contact with other
// implementations.
constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentitySubkeyContext = "shadowsocks 2022 identity subkey";

// Hashes key followed by salt in BLAKE3's key derivation mode. The order matters, and the length
// of out decides how many bytes are produced.
void blake3_key(std::string_view context, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t> out) {
  auto hasher = crypto::blake3::Hasher::derive_key(context);
  hasher.update(key);
  hasher.update(salt);
  hasher.finalize(out);
}
}  // namespace

crypto::AeadAlgorithm aead_algorithm(Cipher cipher) {
  switch (cipher) {
    case Cipher::Aes128Gcm:
    case Cipher::Blake3Aes128Gcm:
      return crypto::AeadAlgorithm::Aes128Gcm;
    case Cipher::Aes256Gcm:
    case Cipher::Blake3Aes256Gcm:
      return crypto::AeadAlgorithm::Aes256Gcm;
    case Cipher::XChacha20IetfPoly1305:
      return crypto::AeadAlgorithm::XChacha20Poly1305;
    case Cipher::Chacha20IetfPoly1305:
    case Cipher::Blake3Chacha20Poly1305:
    // RC4 is no AEAD and has no entry of its own; it shares the final return, and that result has
    // no meaning for it. Stream ciphers go through Rc4Stream instead.
    case Cipher::Rc4Md5:
      break;
  }
  return crypto::AeadAlgorithm::Chacha20Poly1305;
}

std::size_t max_payload(Cipher cipher) { return is_2022(cipher) ? k2022MaxPayload : kAeadMaxPayload; }

// Chains MD5: the first block is MD5(password), each later one MD5(previous block + password). A
// 16-byte key takes one round, a 32-byte key two. There is no salt, so equal passwords give equal
// keys.
Bytes bytes_to_key(std::string_view password, std::size_t size) {
  Bytes key;
  // The last round can overshoot by up to 15 bytes. Reserving for that avoids a reallocation that
  // would leave key bytes behind in freed memory.
  key.reserve(size + 16);
  crypto::Md5Digest previous{};
  bool first = true;
  Bytes input;
  while (key.size() < size) {
    input.clear();
    if (!first) input.insert(input.end(), previous.begin(), previous.end());
    input.insert(input.end(), password.begin(), password.end());
    previous = crypto::content_md5(input);
    key.insert(key.end(), previous.begin(), previous.end());
    first = false;
  }
  // input still holds the password and previous the last block of the key, so both are wiped.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(previous.data(), previous.size());
  key.resize(size);
  return key;
}

CodecResult<void> aead_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                              std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the KDF, so this one can go at once. EVP_KDF_free
  // accepts null, which covers a failed fetch.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(internal_error("HKDF is not available"));
  // Writable arrays, because the OSSL_PARAM constructors take non-const pointers.
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  // Length 0 for the digest makes OpenSSL measure the string. The info length leaves out the
  // closing NUL, so exactly the 9 bytes of "ss-subkey" enter the derivation.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is checked, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(internal_error("HKDF-SHA1 failed"));
  return {};
}

void session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                    std::span<std::uint8_t> out) {
  blake3_key(kSessionSubkeyContext, key, salt, out);
}

void identity_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                     std::span<std::uint8_t> out) {
  blake3_key(kIdentitySubkeyContext, key, salt, out);
}

// The 16-byte output is the start of the normal 32-byte BLAKE3 hash. make_user stores it, and
// UserManager::find compares against it.
std::array<std::uint8_t, 16> identity_hash(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 16> out{};
  crypto::blake3::hash(key, out);
  return out;
}

// Transforms one 16-byte block in place, with no nonce and no tag, so a wrong key is not noticed
// here. 24-byte AES keys are refused, as no cipher in use has that size.
CodecResult<void> aes_block(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> block, bool encrypt) {
  if (key.size() != 16 && key.size() != 32) return std::unexpected(internal_error("AES block key size"));
  if (!crypto::aes_block(encrypt ? crypto::CipherDirection::Encrypt : crypto::CipherDirection::Decrypt, key, block)) {
    return std::unexpected(internal_error("AES block failed"));
  }
  return {};
}

// ---------------------------------------------------------------- ChunkCipher

ChunkCipher::ChunkCipher(crypto::AeadKey key)
    : key_(std::move(key)), nonce_size_(crypto::aead_nonce_size(key_.algorithm())) {}

CodecResult<ChunkCipher> ChunkCipher::make(Cipher cipher, std::span<const std::uint8_t> subkey) {
  auto key = crypto::AeadKey::make(aead_algorithm(cipher), subkey);
  if (!key) return std::unexpected(internal_error("cipher set-up: " + key.error().text));
  return ChunkCipher(std::move(*key));
}

// Counts up as a little-endian number: bytes FF 00 become 00 01, then 01 01. The loop stops at the
// first byte that does not wrap to zero.
void ChunkCipher::advance() {
  for (std::size_t i = 0; i < nonce_size_; ++i) {
    if (++nonce_[i] != 0) break;
  }
}

// Encrypts in place and writes the tag separately. The nonce advances after success, so no two
// sealed pieces of one ChunkCipher share a nonce until the counter wraps.
CodecResult<void> ChunkCipher::seal(std::span<std::uint8_t> text, std::span<std::uint8_t, kTagBytes> tag) {
  auto done = key_.seal(std::span(nonce_.data(), nonce_size_), {}, text, text.data(), tag);
  if (!done) return std::unexpected(internal_error("encryption failed"));
  advance();
  return {};
}

CodecResult<void> ChunkCipher::open(std::span<const std::uint8_t> in, std::uint8_t* out,
                                    std::span<const std::uint8_t, kTagBytes> tag) {
  auto done = key_.open(std::span(nonce_.data(), nonce_size_), {}, in, out, tag);
  if (!done) {
    // A failed tag means wrong or damaged input and is reported as invalid; other failures count
    // as internal. Either way the nonce stays where it was.
    if (done.error().kind == crypto::CryptoError::Kind::Decrypt) return std::unexpected(invalid("invalid tag"));
    return std::unexpected(internal_error("decryption failed"));
  }
  advance();
  return {};
}

// ---------------------------------------------------------------- Rc4Stream

CodecResult<Rc4Stream> Rc4Stream::make(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  // Checked first so that a missing legacy provider is reported as a configuration problem and not
  // as a failed set-up.
  if (!crypto::rc4_available()) {
    return std::unexpected(config_error("rc4-md5 needs RC4 from OpenSSL's legacy provider, which did not load"));
  }
  // The RC4 key is MD5(key + iv), so each IV gives a different keystream from the same password.
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), iv.begin(), iv.end());
  crypto::Md5Digest rc4_key = crypto::content_md5(material);
  OPENSSL_cleanse(material.data(), material.size());
  auto stream = crypto::Rc4Stream::make(rc4_key);
  OPENSSL_cleanse(rc4_key.data(), rc4_key.size());
  if (!stream) return std::unexpected(internal_error("RC4 set-up failed"));
  return Rc4Stream(std::move(*stream));
}

// Encryption and decryption are the same operation. The keystream moves on with each call, so
// bytes must pass through once and in order.
CodecResult<void> Rc4Stream::apply(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!stream_.apply(in, out)) return std::unexpected(internal_error("RC4 failed"));
  return {};
}

// ---------------------------------------------------------------- wire helpers

void put_u16(Bytes& out, std::uint16_t v) {
  // High byte first: 4321 is written as 10 E1.
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes eight bytes, highest first, so the caller must have that much room at `at`.
void store_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

void put_u64(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  // The pointer is taken after resize, which may have moved the buffer.
  store_u64(out.data() + at, v);
}

std::uint16_t load_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

std::uint64_t load_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | at[i];
  return v;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A clock before 1970 becomes 0; the cast alone would turn a negative count into a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool timestamp_fresh(std::uint64_t timestamp, std::chrono::system_clock::time_point now) {
  const std::uint64_t ours = unix_seconds(now);
  // The smaller value is subtracted from the larger because unsigned subtraction would wrap. A
  // timestamp 10 s ahead and one 10 s behind both give a gap of 10.
  const std::uint64_t gap = timestamp > ours ? timestamp - ours : ours - timestamp;
  return gap <= static_cast<std::uint64_t>(kTimestampWindowSeconds);
}

// Tells how many bytes an address takes, type byte and port included. An empty optional means more
// input is needed to know; an error means no input will help. The size may exceed what buf holds,
// so callers must compare.
CodecResult<std::optional<std::size_t>> socks_addr_size(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::optional<std::size_t>();
  switch (buf[0]) {
    case 1:
      return std::optional<std::size_t>(1 + 4 + 2);
    case 4:
      return std::optional<std::size_t>(1 + 16 + 2);
    case 3:
      if (buf.size() < 2) return std::optional<std::size_t>();
      // A 9-byte name gives 1 + 1 + 9 + 2 = 13.
      return std::optional<std::size_t>(std::size_t{1} + 1 + buf[1] + 2);
    default:
      return std::unexpected(invalid("invalid address type"));
  }
}

CodecResult<SocksAddr> take_socks_addr(std::span<const std::uint8_t>& buf) {
  auto size = socks_addr_size(buf);
  if (!size) return std::unexpected(size.error());
  // Here the whole address must be present, so needing more bytes is an error. The empty optional
  // is tested before its value is read.
  if (!*size || **size > buf.size()) return std::unexpected(invalid("address cut short"));
  auto addr = session::read_socks_addr(buf);
  if (!addr) return std::unexpected(invalid("invalid address"));
  return std::move(*addr);
}

}  // namespace vexo::engine::proxy::shadowsocks::codec::detail
