/*
 * Turns a configured VMess user into the encrypted request header that opens a connection, and
 * checks the header the server answers with. prepare_user derives the ids and command key once;
 * write_request_header then draws fresh session keys, has the plain header built and sealed,
 * writes and flushes it, and hands the session keys back. Those keys are what the response
 * functions need later, so they must be kept for the life of the connection. An alter id count of
 * zero selects the AEAD header format and any other count the legacy HMAC-MD5 and AES-CFB one, and
 * the response must be read in the same format. Local crypto failures and bad peer data come back
 * as different kinds of IoError, while a failing random source throws.
 */
#include "engine/proxy/vmess/vmess_header.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/encoding/hex.hpp"
#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher_helpers.hpp"

namespace vexo::engine::proxy::vmess {

using session::IoErrorKind;

namespace {

// Both salts are hashed as their 36 characters of text, not parsed into 16 bytes, so even a change
// of letter case would give other keys.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIdSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
// First HMAC key of every derivation in vmess_kdf, ahead of the caller's path.
constexpr std::string_view kKdfRoot = "VMess AEAD KDF";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // Only a view: the text must outlive the span, which holds for the literals and constants passed
  // here.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

// Throws instead of returning an error, because a caller that went on would send keys and nonces
// still holding their zero initial values. Empty output is accepted, which happens when the drawn
// padding length is 0.
void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no secure random source");
}

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// H(depth): depth 0 is SHA-256; depth d is HMAC keyed with keys[d-1] over H(d-1).
Bytes32 kdf_hash(std::span<const std::span<const std::uint8_t>> keys, std::size_t depth,
                 std::span<const std::uint8_t> data) {
  // Each level above 0 calls the level below twice, so four keys cost 16 SHA-256 runs, plus more
  // when a key is longer than a block. The last key of the path is the outermost HMAC, and the
  // root key is the innermost.
  if (depth == 0) return sha256(data);
  std::array<std::uint8_t, 64> block{};
  const auto key = keys[depth - 1];
  // As in plain HMAC, a key over 64 bytes is hashed first, but with the hash of the level below
  // and not with bare SHA-256. Shorter keys stay padded with zeros.
  if (key.size() > block.size()) {
    const Bytes32 hashed = kdf_hash(keys, depth - 1, key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::vector<std::uint8_t> inner(64 + data.size());
  for (std::size_t i = 0; i < 64; ++i) inner[i] = block[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + 64);
  const Bytes32 inner_hash = kdf_hash(keys, depth - 1, inner);
  std::vector<std::uint8_t> outer(64 + 32);
  for (std::size_t i = 0; i < 64; ++i) outer[i] = block[i] ^ 0x5c;
  std::copy(inner_hash.begin(), inner_hash.end(), outer.begin() + 64);
  return kdf_hash(keys, depth - 1, outer);
}

// Keeps the first N bytes of the 32-byte result, so N must not exceed 32. Here it is 16 for AES
// keys and 12 for GCM nonces.
template <std::size_t N>
std::array<std::uint8_t, N> kdf_n(std::span<const std::uint8_t> key,
                                  std::initializer_list<std::span<const std::uint8_t>> path) {
  const Bytes32 full = vmess_kdf(key, path);
  std::array<std::uint8_t, N> out{};
  std::copy_n(full.begin(), N, out.begin());
  return out;
}

// High byte first: port 443 is 0x01bb and goes out as 01 bb.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

IoError crypto_failure(const char* what) { return IoError::other(std::string("vmess header: ") + what + " failed"); }

IoResult<void> aes128_ecb_encrypt_block(const std::array<std::uint8_t, 16>& key, std::array<std::uint8_t, 16>& block) {
  if (!crypto::aes_block(crypto::CipherDirection::Encrypt, key, block)) {
    return std::unexpected(crypto_failure("auth ID encryption"));
  }
  return {};
}

IoResult<void> aes128_cfb(bool encrypt, const Bytes16& key, const Bytes16& iv, std::span<std::uint8_t> data) {
  if (!crypto::aes_cfb(encrypt ? crypto::CipherDirection::Encrypt : crypto::CipherDirection::Decrypt, key, iv, data)) {
    return std::unexpected(crypto_failure("AES-CFB"));
  }
  return {};
}

// Anything but the ChaCha20 code, the "none" code included, falls to AES-128-GCM, so a caller must
// decide before this point whether to encrypt at all.
crypto::AeadAlgorithm aead_algorithm(std::uint8_t code) {
  return code == kSecurityChacha20Poly1305 ? crypto::AeadAlgorithm::Chacha20Poly1305 : crypto::AeadAlgorithm::Aes128Gcm;
}

// A clock set before 1970 gives 0 here, since a negative count cast to unsigned would become a
// huge time. write_request_header refuses such a clock before it asks.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

Bytes16 md5(std::span<const std::uint8_t> data) { return crypto::content_md5(data); }

std::expected<Bytes16, IoError> parse_uuid(std::string_view text) {
  auto bytes = encoding::parse_uuid_text(text);
  if (!bytes) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
  }
  return *bytes;
}

// "auto" is settled here as AES-128-GCM, whatever the machine. Names are matched exactly, so an
// empty or upper-case one is an error.
std::expected<std::uint8_t, IoError> security_code(std::string_view name) {
  if (name == "aes-128-gcm" || name == "auto") return kSecurityAes128Gcm;
  if (name == "chacha20-poly1305") return kSecurityChacha20Poly1305;
  if (name == "none") return kSecurityNone;
  return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid security"));
}

std::expected<VmessUser, IoError> prepare_user(const VmessOption& option) {
  auto uuid = parse_uuid(option.uuid);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto security = security_code(option.security);
  if (!security) return std::unexpected(std::move(security.error()));

  // The command key is MD5 over the 16 UUID bytes followed by the salt text. It is taken from the
  // main UUID only, and the alter ids below all share it.
  std::vector<std::uint8_t> buf(uuid->begin(), uuid->end());
  buf.insert(buf.end(), kCmdKeySalt.begin(), kCmdKeySalt.end());
  const Bytes16 cmd_key = md5(buf);

  VmessUser user;
  user.destination = option.destination;
  // This one flag later decides the request format, the way the response keys are derived and how
  // the response is read.
  user.is_aead = option.alter_id == 0;
  user.is_udp = option.udp;
  user.security = *security;
  user.ids.reserve(option.alter_id + 1u);
  Bytes16 previous = *uuid;
  // The ids form a chain: each is the MD5 of the one before plus the salt, so their order of
  // derivation matters. With alter_id 2 the list is md5(uuid+salt), md5(first+salt), then the UUID
  // itself; with 0 it holds only the UUID, so it is never empty.
  for (std::uint16_t i = 0; i < option.alter_id; ++i) {
    buf.assign(previous.begin(), previous.end());
    buf.insert(buf.end(), kAlterIdSalt.begin(), kAlterIdSalt.end());
    previous = md5(buf);
    user.ids.push_back(VmessId{previous, cmd_key});
  }
  user.ids.push_back(VmessId{*uuid, cmd_key});
  return user;
}

// The argument called key is the message that gets hashed; the path entries serve as the HMAC
// keys, after the root. Their order is part of the result, so swapping two entries gives another
// key.
Bytes32 vmess_kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path) {
  std::vector<std::span<const std::uint8_t>> keys;
  keys.push_back(bytes_of(kKdfRoot));
  keys.insert(keys.end(), path.begin(), path.end());
  return kdf_hash(keys, keys.size(), key);
}

// The offset basis is the starting value, so empty input returns 0x811c9dc5. The XOR comes before
// the multiplication, which is what makes this FNV-1a and not FNV-1.
std::uint32_t fnv1a32(std::span<const std::uint8_t> data) {
  std::uint32_t h = 0x811c9dc5u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t b : data) {
    crc ^= b;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when the bit shifted out was 1, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Encrypts text in place and writes the tag apart from it. The tag's size is tested before first()
// cuts it to 16 bytes, as first() on a shorter span would be undefined behaviour.
IoResult<void> aead_seal(std::uint8_t cipher_code, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<std::uint8_t> text, std::span<std::uint8_t> tag) {
  auto sealer = crypto::AeadKey::make(aead_algorithm(cipher_code), key);
  if (!sealer || tag.size() < 16 || !sealer->seal(nonce, aad, text, text.data(), tag.first<crypto::kAeadTagBytes>())) {
    return std::unexpected(crypto_failure("AEAD sealing"));
  }
  return {};
}

IoResult<void> aead_open(std::uint8_t cipher_code, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<std::uint8_t> text, std::span<const std::uint8_t> tag) {
  if (tag.size() < 16) return std::unexpected(invalid_data("aead::Error"));
  auto opener = crypto::AeadKey::make(aead_algorithm(cipher_code), key);
  if (!opener) return std::unexpected(crypto_failure("AEAD opening"));
  // Decrypts in place. A tag that does not match means wrong or damaged peer data and is reported
  // as InvalidData, while other errors count as a failure of the crypto itself.
  if (auto opened = opener->open(nonce, aad, text, text.data(), tag.first<crypto::kAeadTagBytes>()); !opened) {
    if (opened.error().kind == crypto::CryptoError::Kind::Decrypt) return std::unexpected(invalid_data("aead::Error"));
    return std::unexpected(crypto_failure("AEAD opening"));
  }
  return {};
}

// Lays out the header both formats encrypt: 40 fixed bytes up to the port, the address type and
// address, the padding, then a checksum. With an IPv4 destination that is 1 + 4 more bytes and 4
// of checksum, so 49 plus the padding.
std::vector<std::uint8_t> build_plain_header(const VmessUser& user, const VmessKeyMaterial& keys) {
  std::vector<std::uint8_t> h;
  h.reserve(64 + 256);
  h.push_back(1);
  h.insert(h.end(), keys.request_iv.begin(), keys.request_iv.end());
  h.insert(h.end(), keys.request_key.begin(), keys.request_key.end());
  h.push_back(keys.response_v);
  h.push_back(0x01);  // chunked body stream only
  // The padding length shares a byte with the security code and has only the upper four bits,
  // hence the cap at 15. With 5 bytes of padding the upper half is 5. The code is not masked, so
  // it must fit the lower half.
  const auto padding = static_cast<std::uint8_t>(std::min<std::size_t>(keys.padding.size(), 15));
  h.push_back(static_cast<std::uint8_t>(padding << 4 | user.security));
  h.push_back(0);
  h.push_back(user.is_udp ? kCommandUdp : kCommandTcp);
  put_u16(h, user.destination.port());
  if (const auto* ip = user.destination.socket_addr()) {
    if (ip->ip.is_v4()) {
      h.push_back(1);
      const auto b = ip->ip.to_v4().to_bytes();
      h.insert(h.end(), b.begin(), b.end());
    } else {
      h.push_back(3);
      const auto b = ip->ip.to_v6().to_bytes();
      h.insert(h.end(), b.begin(), b.end());
    }
  } else {
    // A destination without a socket address must have a domain name, as the pointer is used at
    // once.
    const std::string& name = *user.destination.domain_name();
    h.push_back(2);
    h.push_back(static_cast<std::uint8_t>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
  }
  h.insert(h.end(), keys.padding.begin(), keys.padding.begin() + padding);
  // The checksum covers everything before it, padding included, so nothing may be added to the
  // header after this line. It is computed before put_u32 appends its first byte.
  put_u32(h, fnv1a32(h));
  return h;
}

IoResult<std::vector<std::uint8_t>> seal_vmess_aead_header(const Bytes16& cmd_key, std::span<const std::uint8_t> header,
                                                           std::uint64_t time,
                                                           const std::array<std::uint8_t, 4>& auth_random,
                                                           const std::array<std::uint8_t, 8>& nonce) {
  // Auth ID: time, 4 random bytes, CRC-32 of those 12, as one AES block.
  std::array<std::uint8_t, 16> auth{};
  const auto t = be64(time);
  std::copy(t.begin(), t.end(), auth.begin());
  std::copy(auth_random.begin(), auth_random.end(), auth.begin() + 8);
  // The CRC is taken over the plain 12 bytes and stored high byte first, so it must be in place
  // before the block is encrypted.
  const std::uint32_t crc = crc32_ieee(std::span<const std::uint8_t>(auth.data(), 12));
  for (int i = 0; i < 4; ++i) auth[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  const auto auth_key = kdf_n<16>(cmd_key, {bytes_of("AES Auth ID Encryption")});
  if (auto done = aes128_ecb_encrypt_block(auth_key, auth); !done) return std::unexpected(std::move(done.error()));

  // From here on the auth ID is used in its encrypted form, as it goes on the wire: it is the
  // additional data of both seals and part of each key derivation. Deriving before the encryption
  // would give keys that do not match the bytes sent.
  const std::span<const std::uint8_t> a(auth);
  const std::span<const std::uint8_t> c(nonce);
  std::vector<std::uint8_t> out;
  out.reserve(16 + 18 + 8 + header.size() + 16);
  out.insert(out.end(), auth.begin(), auth.end());

  const auto len_key = kdf_n<16>(cmd_key, {bytes_of("VMess Header AEAD Key_Length"), a, c});
  const auto len_nonce = kdf_n<12>(cmd_key, {bytes_of("VMess Header AEAD Nonce_Length"), a, c});
  // Two bytes of length and 16 of tag. The length counts the plain header without its own tag: 300
  // bytes give 01 2c.
  std::array<std::uint8_t, 18> len_block{static_cast<std::uint8_t>(header.size() >> 8),
                                         static_cast<std::uint8_t>(header.size())};
  if (auto done = aead_seal(kSecurityAes128Gcm, len_key, len_nonce, a, std::span(len_block).first(2),
                            std::span(len_block).subspan(2));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  out.insert(out.end(), len_block.begin(), len_block.end());
  out.insert(out.end(), nonce.begin(), nonce.end());

  const auto key = kdf_n<16>(cmd_key, {bytes_of("VMess Header AEAD Key"), a, c});
  const auto iv = kdf_n<12>(cmd_key, {bytes_of("VMess Header AEAD Nonce"), a, c});
  // The sealed header begins after 16 + 18 + 8 = 42 bytes. The room for the tag is added before
  // the spans are taken, because a resize that reallocates would leave them dangling. A 49-byte
  // header makes 107 bytes in all.
  const std::size_t at = out.size();
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + 16);
  if (auto done = aead_seal(kSecurityAes128Gcm, key, iv, a, std::span(out).subspan(at, header.size()),
                            std::span(out).subspan(at + header.size()));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

IoResult<std::vector<std::uint8_t>> seal_vmess_aead_header(const Bytes16& cmd_key, std::span<const std::uint8_t> header,
                                                           std::uint64_t time) {
  // Both values must be fresh for each header: together with the time they set the keys and
  // nonces, and repeating them within one second would repeat a GCM key and nonce pair.
  std::array<std::uint8_t, 4> auth_random{};
  std::array<std::uint8_t, 8> nonce{};
  random_fill(auth_random);
  random_fill(nonce);
  return seal_vmess_aead_header(cmd_key, header, time, auth_random, nonce);
}

IoResult<std::vector<std::uint8_t>> seal_vmess_legacy_header(const VmessId& id, std::span<const std::uint8_t> header,
                                                             std::uint64_t time) {
  const auto t = be64(time);
  std::vector<std::uint8_t> out(16);
  unsigned int len = 0;
  // The first 16 bytes are an HMAC-MD5 of the time, keyed with the chosen id. They are all that
  // tells the server which id and which second were used.
  if (HMAC(EVP_md5(), id.uuid.data(), static_cast<int>(id.uuid.size()), t.data(), t.size(), out.data(), &len) ==
          nullptr ||
      len != 16) {
    return std::unexpected(crypto_failure("HMAC-MD5"));
  }
  std::array<std::uint8_t, 32> times{};
  // The IV is the MD5 of the 8 time bytes written four times over. It depends on the time alone,
  // so the time must be the one the HMAC above was made with.
  for (int i = 0; i < 4; ++i) std::copy(t.begin(), t.end(), times.begin() + 8 * i);
  const Bytes16 iv = md5(times);
  const std::size_t at = out.size();
  out.insert(out.end(), header.begin(), header.end());
  // Only the header is encrypted; the HMAC before it stays readable. CFB keeps the length, so the
  // result is 16 bytes plus the header, with no tag.
  if (auto done = aes128_cfb(true, id.cmd_key, iv, std::span(out).subspan(at)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

// Needs is_aead, request_key and request_iv to be set already. AEAD sessions take the first 16
// bytes of SHA-256, legacy ones the whole MD5.
void derive_response_keys(VmessSessionKeys& keys) {
  if (keys.is_aead) {
    const Bytes32 k = sha256(keys.request_key);
    const Bytes32 v = sha256(keys.request_iv);
    std::copy_n(k.begin(), 16, keys.response_key.begin());
    std::copy_n(v.begin(), 16, keys.response_iv.begin());
  } else {
    keys.response_key = md5(keys.request_key);
    keys.response_iv = md5(keys.request_iv);
  }
}

// The AEAD format uses only the id's command key, whereas the legacy one also keys its HMAC with
// the id's UUID.
IoResult<std::vector<std::uint8_t>> encode_request_header(const VmessUser& user, const VmessId& id,
                                                          const VmessKeyMaterial& keys, std::uint64_t time) {
  const std::vector<std::uint8_t> plain = build_plain_header(user, keys);
  if (user.is_aead) return seal_vmess_aead_header(id.cmd_key, plain, time);
  return seal_vmess_legacy_header(id, plain, time);
}

boost::asio::awaitable<IoResult<VmessSessionKeys>> write_request_header(stream::ProxyStream& stream,
                                                                        const VmessUser& user) {
  // Checked here because unix_seconds would turn such a clock into time 0 and the header would go
  // out with a useless timestamp.
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
    co_return std::unexpected(IoError::other("check your system clock"));
  }
  const std::uint64_t time = unix_seconds();

  std::array<std::uint8_t, 33> material{};
  random_fill(material);
  VmessKeyMaterial keys;
  // The 33 random bytes split into 0-15 for the IV, 16-31 for the key and 32 for the byte the
  // server must echo in its response.
  std::copy_n(material.begin(), 16, keys.request_iv.begin());
  std::copy_n(material.begin() + 16, 16, keys.request_key.begin());
  keys.response_v = material[32];
  std::array<std::uint8_t, 2> picks{};
  random_fill(picks);
  // The mask gives 0 to 15 bytes, which matches the cap in build_plain_header, so no drawn padding
  // is cut off.
  keys.padding.resize(picks[0] & 0x0f);
  random_fill(keys.padding);

  std::uint32_t choice = 0;
  random_fill(std::span(reinterpret_cast<std::uint8_t*>(&choice), sizeof choice));
  // Any of the ids may be picked for a connection. An AEAD user has just one, so the remainder is
  // then 0.
  const VmessId& id = user.ids[choice % user.ids.size()];

  VmessSessionKeys out;
  out.request_key = keys.request_key;
  out.request_iv = keys.request_iv;
  out.response_v = keys.response_v;
  out.is_aead = user.is_aead;
  out.security = user.security;
  // Must come after the fields above are filled, since it reads them from the same struct.
  derive_response_keys(out);

  auto encoded = encode_request_header(user, id, keys, time);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  // Kept in a local so that the bytes stay alive while the coroutine is suspended in the write.
  const std::vector<std::uint8_t> wire = std::move(*encoded);
  auto wrote = co_await stream.write(wire);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  // The keys are returned only once the flush has succeeded, so a header left in a buffer below
  // cannot leave the caller waiting for an answer to a request that was not sent.
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return out;
}

// Decrypts the block in place and reads the length from its first two bytes, high byte first: 00
// 04 means 4. The usual block is 18 bytes, two of text and 16 of tag, and a shorter one is refused
// before it is split.
IoResult<std::uint16_t> open_aead_response_length(const VmessSessionKeys& keys, std::span<std::uint8_t> block) {
  const auto key = kdf_n<16>(keys.response_key, {bytes_of("AEAD Resp Header Len Key")});
  const auto iv = kdf_n<12>(keys.response_iv, {bytes_of("AEAD Resp Header Len IV")});
  if (block.size() < 18) return std::unexpected(invalid_data("invalid response header length"));
  auto opened = aead_open(kSecurityAes128Gcm, key, iv, {}, block.first(block.size() - 16), block.last(16));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return static_cast<std::uint16_t>(block[0] << 8 | block[1]);
}

IoResult<void> open_aead_response_header(const VmessSessionKeys& keys, std::span<std::uint8_t> sealed) {
  const auto key = kdf_n<16>(keys.response_key, {bytes_of("AEAD Resp Header Key")});
  const auto iv = kdf_n<12>(keys.response_iv, {bytes_of("AEAD Resp Header IV")});
  if (sealed.size() < 16) return std::unexpected(invalid_data("invalid response - header too short"));
  // The tag is verified before any field is looked at. The text needs four bytes of its own, so
  // the smallest sealed header that can pass is 20 bytes. It is left decrypted in the caller's
  // buffer.
  const auto text = sealed.first(sealed.size() - 16);
  auto opened = aead_open(kSecurityAes128Gcm, key, iv, {}, text, sealed.last(16));
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (text.size() < 4) return std::unexpected(invalid_data("invalid response - header too short"));
  // The echoed byte ties the answer to this request. The third byte is the command, and any but 0
  // is refused.
  if (text[0] != keys.response_v) return std::unexpected(invalid_data("invalid response - version mismatch"));
  if (text[2] != 0) return std::unexpected(invalid_data("invalid response - dynamic port not supported"));
  return {};
}

// Decrypts a copy of the first four bytes, so the caller's buffer stays encrypted; the caller must
// pass at least four. CFB needs no full block, which is why four are enough. There is no tag in
// this format, so a wrong key shows up only as a mismatch in the echoed byte.
IoResult<void> check_legacy_response_header(const VmessSessionKeys& keys, std::span<const std::uint8_t> header) {
  std::array<std::uint8_t, 4> plain{};
  std::copy_n(header.begin(), 4, plain.begin());
  if (auto done = aes128_cfb(false, keys.response_key, keys.response_iv, plain); !done) return done;
  if (plain[0] != keys.response_v) return std::unexpected(invalid_data("invalid response - non aead invalid resp_v"));
  if (plain[2] != 0) return std::unexpected(invalid_data("invalid response - dynamic port not supported"));
  return {};
}

}  // namespace vexo::engine::proxy::vmess
