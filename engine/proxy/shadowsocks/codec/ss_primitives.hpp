#pragma once
// The codec's building blocks, shared by its stream and packet halves: the
// key derivations of each edition, one direction's AEAD with its nonce
// counter, the single AES block of the 2022 headers, RC4 from OpenSSL's
// legacy provider in a library context of its own, and the wire helpers
// (big-endian integers, the SOCKS address, the 2022 timestamp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher.hpp"
#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"

namespace vexo::engine::proxy::shadowsocks::codec::detail {

inline constexpr std::size_t kTagBytes = crypto::kAeadTagBytes;
// SIP004 keeps the two top bits of a chunk length clear; 2022 uses all 16.
inline constexpr std::size_t kAeadMaxPayload = 0x3FFF;
inline constexpr std::size_t k2022MaxPayload = 0xFFFF;
inline constexpr std::size_t kMaxPadding = 900;
inline constexpr std::int64_t kTimestampWindowSeconds = 30;
inline constexpr std::size_t kIdentityBytes = 16;

inline CodecError invalid(std::string text) { return {CodecError::Kind::InvalidData, std::move(text)}; }
inline CodecError config_error(std::string text) { return {CodecError::Kind::Config, std::move(text)}; }
inline CodecError internal_error(std::string text) { return {CodecError::Kind::Internal, std::move(text)}; }

crypto::AeadAlgorithm aead_algorithm(Cipher cipher);
std::size_t max_payload(Cipher cipher);

// EVP_BytesToKey with MD5 and one round: D1 = MD5(password),
// Di = MD5(Di-1 || password), cut to `size` bytes.
Bytes bytes_to_key(std::string_view password, std::size_t size);
// HKDF-SHA1 of the master key with the salt and "ss-subkey".
CodecResult<void> aead_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                              std::span<std::uint8_t> out);
// BLAKE3 derive_key("shadowsocks 2022 session subkey", key || salt), and
// the identity subkey the same way with its own context.
void session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out);
void identity_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                     std::span<std::uint8_t> out);
// The first 16 bytes of BLAKE3(key): how identity headers name a key.
std::array<std::uint8_t, 16> identity_hash(std::span<const std::uint8_t> key);

// One AES block (ECB, 16- or 32-byte key) in place.
CodecResult<void> aes_block(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> block, bool encrypt);

// One direction of the AEAD chunks: a subkey and a nonce that counts the
// sealed or opened messages, little-endian from zero.
class ChunkCipher {
 public:
  static CodecResult<ChunkCipher> make(Cipher cipher, std::span<const std::uint8_t> subkey);

  // In place: `text` is sealed and its tag written to `tag`.
  CodecResult<void> seal(std::span<std::uint8_t> text, std::span<std::uint8_t, kTagBytes> tag);
  // `in` opened into `out` (the same memory or apart).
  CodecResult<void> open(std::span<const std::uint8_t> in, std::uint8_t* out,
                         std::span<const std::uint8_t, kTagBytes> tag);

 private:
  explicit ChunkCipher(crypto::AeadKey key);
  void advance();

  crypto::AeadKey key_;
  std::array<std::uint8_t, 24> nonce_{};
  std::size_t nonce_size_ = 12;
};

// RC4 keyed with MD5(key || iv): the rc4-md5 stream of one direction.
class Rc4Stream {
 public:
  static CodecResult<Rc4Stream> make(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  // `in` into `out` (the same memory or apart).
  CodecResult<void> apply(std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  explicit Rc4Stream(crypto::Rc4Stream stream) : stream_(std::move(stream)) {}
  crypto::Rc4Stream stream_;
};

// Big-endian integers.
void put_u16(Bytes& out, std::uint16_t v);
void put_u64(Bytes& out, std::uint64_t v);
void store_u64(std::uint8_t* at, std::uint64_t v);
std::uint16_t load_u16(const std::uint8_t* at);
std::uint64_t load_u64(const std::uint8_t* at);

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
bool timestamp_fresh(std::uint64_t timestamp, std::chrono::system_clock::time_point now);

// How many bytes the SOCKS address at the front of `buf` takes: its size
// once the bytes that give it are there, none while they are not, and an
// error for an unknown address type.
CodecResult<std::optional<std::size_t>> socks_addr_size(std::span<const std::uint8_t> buf);
// The address at the front of `buf`, `buf` advanced past it.
CodecResult<SocksAddr> take_socks_addr(std::span<const std::uint8_t>& buf);

}  // namespace vexo::engine::proxy::shadowsocks::codec::detail
