// The UDP packets of the codec, one datagram each:
//   AEAD      salt, then address and payload sealed under the salt's subkey
//             with a zero nonce;
//   rc4-md5   IV, then address and payload under RC4(MD5(key || IV));
//   2022 AES  the separate header (session id, packet id) as one AES block
//             under the key, identity headers, then the body sealed under
//             the session's subkey with the header's last 12 bytes as
//             nonce;
//   2022 ChaCha  a random 24-byte nonce and everything sealed with
//             XChaCha20-Poly1305 under the key itself.
// A 2022 body starts with its type, timestamp (and, from a server, the
// client's session id) and padding length before the address.

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {

using namespace detail;

namespace {

// The first body byte tells the direction. read_body compares it with the one it expects, so a
// client's own packet sent back to it is not taken for an answer.
constexpr std::uint8_t kClientPacketType = 0;
constexpr std::uint8_t kServerPacketType = 1;
constexpr std::size_t kSeparateHeader = 16;
// XChaCha20-Poly1305 takes a 192-bit nonce, long enough to be drawn at random for each packet, so
// this path needs no counter to keep nonces apart.
constexpr std::size_t kXNonce = 24;

using Block = std::array<std::uint8_t, 16>;

CodecError too_short() { return invalid("received UDP packet too short"); }

// Divides the 2022 ciphers: these two use the separate header, and what else reaches encode_2022
// or open_2022 takes the XChaCha path.
bool aes_2022(Cipher cipher) { return cipher == Cipher::Blake3Aes128Gcm || cipher == Cipher::Blake3Aes256Gcm; }

// The four public functions run this before anything else, so the helpers below can take
// config.key as having the cipher's length.
CodecResult<void> check_key(const ServerConfig& config) {
  if (config.key.size() != key_size(config.cipher)) return std::unexpected(config_error("key has the wrong size"));
  return {};
}

// ---------------------------------------------------------------- AEAD and rc4-md5

CodecResult<Bytes> encode_legacy(const ServerConfig& config, Context& context, const SocksAddr& address,
                                 std::span<const std::uint8_t> payload) {
  const Cipher cipher = config.cipher;
  const std::size_t salt = salt_size(cipher);
  // The buffer holds the salt alone at first, so that random fills just those bytes. Address and
  // payload are then appended and encrypted in place. With a 16-byte salt, an IPv4 address (1 + 4
  // + 2 bytes) and 100 bytes of payload, an AEAD packet is 16 + 107 + 16 = 139 bytes.
  Bytes out(salt);
  if (!context.random(out)) return std::unexpected(internal_error("no random bytes for the salt"));
  write_socks_addr(address, out);
  out.insert(out.end(), payload.begin(), payload.end());
  // Taken only after the last append, since growing the vector may move its storage.
  const auto body = std::span(out).subspan(salt);
  // A stream cipher keeps the length of its text, so this packet ends without a tag.
  if (is_stream_cipher(cipher)) {
    auto rc4 = Rc4Stream::make(config.key, std::span(out).first(salt));
    if (!rc4) return std::unexpected(std::move(rc4.error()));
    if (auto applied = rc4->apply(body, body.data()); !applied) return std::unexpected(std::move(applied.error()));
    return out;
  }
  std::array<std::uint8_t, 32> subkey{};
  const auto sub = std::span(subkey.data(), key_size(cipher));
  if (auto derived = aead_subkey(config.key, std::span(out).first(salt), sub); !derived) {
    return std::unexpected(std::move(derived.error()));
  }
  auto sealer = ChunkCipher::make(cipher, sub);
  // Wiped only once the cipher has been set up from it, but before the result is checked, so that
  // a failed set-up leaves no subkey on the stack either.
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  // Measured before the resize that makes room for the tag. That resize may also move the storage,
  // so the spans for seal are built again from out.data() instead of reusing body.
  const std::size_t text = out.size() - salt;
  out.resize(out.size() + kTagBytes);
  // The zero nonce works because the sealer seals just this one packet, under a subkey made from a
  // fresh salt.
  auto sealed = sealer->seal(std::span(out.data() + salt, text),
                             std::span<std::uint8_t, kTagBytes>(out.data() + salt + text, kTagBytes));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return out;
}

CodecResult<UdpPacket> decode_legacy(const ServerConfig& config, std::span<const std::uint8_t> datagram) {
  const Cipher cipher = config.cipher;
  const std::size_t salt = salt_size(cipher);
  const std::size_t tag = is_stream_cipher(cipher) ? 0 : kTagBytes;
  // Without this check the subtraction for the sealed length below would wrap around on a short
  // datagram. A datagram of exactly salt and tag passes with an empty text, and it is then up to
  // the address reader.
  if (datagram.size() < salt + tag) return std::unexpected(too_short());
  const auto iv = datagram.first(salt);
  const auto sealed = datagram.subspan(salt, datagram.size() - salt - tag);
  Bytes plain(sealed.size());
  if (is_stream_cipher(cipher)) {
    auto rc4 = Rc4Stream::make(config.key, iv);
    if (!rc4) return std::unexpected(std::move(rc4.error()));
    if (auto applied = rc4->apply(sealed, plain.data()); !applied) return std::unexpected(std::move(applied.error()));
  } else {
    std::array<std::uint8_t, 32> subkey{};
    const auto sub = std::span(subkey.data(), key_size(cipher));
    if (auto derived = aead_subkey(config.key, iv, sub); !derived) return std::unexpected(std::move(derived.error()));
    auto opener = ChunkCipher::make(cipher, sub);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    if (!opener) return std::unexpected(std::move(opener.error()));
    // The tag is the last kTagBytes of the datagram, right behind the sealed part. The text in
    // plain is used only if the tag matches.
    auto opened = opener->open(
        sealed, plain.data(),
        std::span<const std::uint8_t, kTagBytes>(datagram.data() + salt + sealed.size(), kTagBytes));
    if (!opened) return std::unexpected(invalid("received UDP packet that does not decrypt"));
  }
  // take_socks_addr moves rest past the address, so what is left afterwards is the payload. It
  // still points into the local plain, hence the copy into the packet.
  std::span<const std::uint8_t> rest(plain);
  auto address = take_socks_addr(rest);
  if (!address) return std::unexpected(invalid("received UDP packet with invalid address"));
  UdpPacket packet;
  packet.address = std::move(*address);
  packet.payload.assign(rest.begin(), rest.end());
  return packet;
}

// ---------------------------------------------------------------- 2022

struct Header2022 {
  std::uint64_t session_id = 0;
  // Must differ for each packet sent in a session: on the AES path it is part of the nonce, and
  // the receiver refuses an id it has already seen.
  std::uint64_t packet_id = 0;
};

// The session id takes bytes 0 to 7 and the packet id bytes 8 to 15. open_2022 reads them back at
// the same offsets.
Block header_block(const Header2022& h) {
  Block b{};
  store_u64(b.data(), h.session_id);
  store_u64(b.data() + 8, h.packet_id);
  return b;
}

// The body after the separate header: type, timestamp, the client session
// id in answers, padding length, padding, address, payload.
void write_body(Bytes& out, std::uint8_t type, std::uint64_t timestamp, std::optional<std::uint64_t> client_session,
                const SocksAddr& address, std::span<const std::uint8_t> payload) {
  out.push_back(type);
  put_u64(out, timestamp);
  if (client_session) put_u64(out, *client_session);
  // Padding is never sent, only its length of zero; read_body still accepts padding from a peer.
  put_u16(out, 0);
  write_socks_addr(address, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Body {
  std::optional<std::uint64_t> client_session;
  SocksAddr address;
  // Points into the buffer given to read_body, so that buffer must outlive the Body.
  std::span<const std::uint8_t> payload;
};

CodecResult<Body> read_body(std::span<const std::uint8_t> plain, bool from_server, Context& context) {
  // Comes to 11 bytes for a client's packet and 19 for a server's. Checking the sum once covers
  // the fixed-offset reads below.
  const std::size_t fixed = 1 + 8 + (from_server ? 8 : 0) + 2;
  if (plain.size() < fixed) return std::unexpected(too_short());
  if (plain[0] != (from_server ? kServerPacketType : kClientPacketType)) {
    return std::unexpected(invalid("received UDP packet with wrong type"));
  }
  if (!timestamp_fresh(load_u64(plain.data() + 1), context.now())) {
    return std::unexpected(invalid("received UDP packet with stale timestamp"));
  }
  Body body;
  std::size_t at = 9;
  if (from_server) {
    body.client_session = load_u64(plain.data() + at);
    at += 8;
  }
  // Here at is 9 for a client's packet and 17 for a server's; past the length field it equals
  // fixed.
  const std::size_t padding = load_u16(plain.data() + at);
  at += 2;
  // The size check above keeps plain.size() - at from wrapping. For a server's body of 60 bytes,
  // at is 19 and 41 bytes remain, so a padding length of 50 is refused.
  if (padding > kMaxPadding || padding > plain.size() - at) {
    return std::unexpected(invalid("received UDP packet with invalid padding"));
  }
  auto rest = plain.subspan(at + padding);
  auto address = take_socks_addr(rest);
  if (!address) return std::unexpected(invalid("received UDP packet with invalid address"));
  body.address = std::move(*address);
  body.payload = rest;
  return body;
}

// Derives the subkey from the key and session id alone, so both ends get the same one without
// exchanging it. It is derived anew for each packet; nothing is cached here.
CodecResult<crypto::AeadKey> session_cipher(Cipher cipher, std::span<const std::uint8_t> key,
                                            std::uint64_t session_id) {
  std::array<std::uint8_t, 8> id{};
  store_u64(id.data(), session_id);
  std::array<std::uint8_t, 32> subkey{};
  const auto sub = std::span(subkey.data(), key_size(cipher));
  session_subkey(key, id, sub);
  auto made = crypto::AeadKey::make(aead_algorithm(cipher), sub);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!made) return std::unexpected(internal_error("cipher set-up: " + made.error().text));
  return std::move(*made);
}

// `identity_keys` (a client's, in order) add one identity header each.
CodecResult<Bytes> encode_2022(Cipher cipher, std::span<const std::uint8_t> key, std::span<const Bytes> identity_keys,
                               Context& context, const Header2022& header, std::uint8_t type,
                               std::optional<std::uint64_t> client_session, const SocksAddr& address,
                               std::span<const std::uint8_t> payload) {
  // Kept unencrypted to the end: the copy in out is encrypted early, but the identity headers and
  // the nonce need the plain bytes.
  const Block plain_header = header_block(header);
  Bytes body;
  // Enough for either form of the body, so the appends do not reallocate: the header, which only
  // ChaCha puts inside, at most 19 bytes of fixed fields, the address and the payload.
  body.reserve(kSeparateHeader + 27 + socks_addr_wire_size(address) + payload.size() + kTagBytes);
  if (!aes_2022(cipher)) {
    // ChaCha: nonce, then the header inside the sealed body.
    Bytes out(kXNonce);
    // At this point out is the nonce alone, so random fills nothing else.
    if (!context.random(out)) return std::unexpected(internal_error("no random bytes for the nonce"));
    body.insert(body.end(), plain_header.begin(), plain_header.end());
    write_body(body, type, unix_seconds(context.now()), client_session, address, payload);
    auto sealer = crypto::AeadKey::make(crypto::AeadAlgorithm::XChacha20Poly1305, key);
    if (!sealer) return std::unexpected(internal_error("cipher set-up: " + sealer.error().text));
    // The sealed part starts behind the nonce, at 24. A client's 100 bytes to an IPv4 address make
    // a body of 16 + 11 + 7 + 100 = 134 bytes and a packet of 24 + 134 + 16 = 174.
    const std::size_t at = out.size();
    out.resize(at + body.size() + kTagBytes);
    auto sealed = sealer->seal(std::span(out).first(kXNonce), {}, body, out.data() + at,
                               std::span<std::uint8_t, kTagBytes>(out.data() + at + body.size(), kTagBytes));
    if (!sealed) return std::unexpected(internal_error("encryption failed"));
    return out;
  }

  Bytes out(plain_header.begin(), plain_header.end());
  // The first server to receive the packet decrypts the header with its own key. With identity
  // keys that is the first of them, not the key that seals the body.
  const std::span<const std::uint8_t> header_key = identity_keys.empty() ? key : identity_keys.front();
  if (auto sealed = aes_block(header_key, std::span<std::uint8_t, 16>(out.data(), 16), true); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Each identity header names the key that comes next, encrypted under the current one. With
  // identity keys k0 and k1, the first block carries the hash of k1 under k0, the second the hash
  // of the main key under k1, which adds 32 bytes.
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    const std::span<const std::uint8_t> next = i + 1 < identity_keys.size() ? identity_keys[i + 1] : key;
    Block block = identity_hash(next);
    // Mixing in the plain header makes the block change with the packet id; the hash alone would
    // encrypt to the same 16 bytes in every packet.
    for (std::size_t j = 0; j < block.size(); ++j) block[j] ^= plain_header[j];
    if (auto sealed = aes_block(identity_keys[i], block, true); !sealed)
      return std::unexpected(std::move(sealed.error()));
    out.insert(out.end(), block.begin(), block.end());
  }
  write_body(body, type, unix_seconds(context.now()), client_session, address, payload);
  auto sealer = session_cipher(cipher, key, header.session_id);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  const std::size_t at = out.size();
  out.resize(at + body.size() + kTagBytes);
  // Bytes 4 to 15 of the plain header are the nonce, so a packet id must not repeat within a
  // session. No associated data is needed to protect the header: the session id selects the subkey
  // and the packet id is in the nonce, so a change to either makes the tag fail.
  auto sealed = sealer->seal(std::span(plain_header).subspan(4), {}, body, out.data() + at,
                             std::span<std::uint8_t, kTagBytes>(out.data() + at + body.size(), kTagBytes));
  if (!sealed) return std::unexpected(internal_error("encryption failed"));
  return out;
}

struct Opened2022 {
  Header2022 header;
  // Set only if an identity header was read, and null otherwise.
  UserPtr user;
  Bytes plain;  // the body
};

// `users` (a server's) make it read an identity header after the separate
// header and open the body with that user's key.
CodecResult<Opened2022> open_2022(Cipher cipher, std::span<const std::uint8_t> key, const UserManager* users,
                                  std::span<const std::uint8_t> datagram) {
  Opened2022 opened;
  if (!aes_2022(cipher)) {
    // At least 24 + 16 + 16 = 56 bytes, which leaves the decrypted text long enough for the two
    // ids read from it.
    if (datagram.size() < kXNonce + kSeparateHeader + kTagBytes) return std::unexpected(too_short());
    auto opener = crypto::AeadKey::make(crypto::AeadAlgorithm::XChacha20Poly1305, key);
    if (!opener) return std::unexpected(internal_error("cipher set-up: " + opener.error().text));
    const auto sealed = datagram.subspan(kXNonce, datagram.size() - kXNonce - kTagBytes);
    Bytes plain(sealed.size());
    if (!opener->open(datagram.first(kXNonce), {}, sealed, plain.data(), datagram.last<kTagBytes>())) {
      return std::unexpected(invalid("received UDP packet that does not decrypt"));
    }
    // The ids are read only after the tag has matched, and are cut off so that plain holds the
    // same body as on the AES path.
    opened.header = {load_u64(plain.data()), load_u64(plain.data() + 8)};
    opened.plain.assign(plain.begin() + kSeparateHeader, plain.end());
    return opened;
  }

  // A server with users expects 16 more bytes between header and body, which raises the smallest
  // accepted datagram from 32 to 48 bytes.
  const std::size_t identity = users != nullptr ? kIdentityBytes : 0;
  if (datagram.size() < kSeparateHeader + identity + kTagBytes) return std::unexpected(too_short());
  Block plain_header{};
  std::copy_n(datagram.begin(), kSeparateHeader, plain_header.begin());
  // A single block carries no tag, so the ids are unproven until the body opens below. A wrong key
  // shows up there, not here.
  if (auto done = aes_block(key, plain_header, false); !done) return std::unexpected(std::move(done.error()));
  opened.header = {load_u64(plain_header.data()), load_u64(plain_header.data() + 8)};
  std::span<const std::uint8_t> body_key = key;
  if (users != nullptr) {
    Block block{};
    std::copy_n(datagram.begin() + kSeparateHeader, kIdentityBytes, block.begin());
    if (auto done = aes_block(key, block, false); !done) return std::unexpected(std::move(done.error()));
    // Undoes the sender's mixing and leaves the hash of the user's key, by which the user is
    // looked up.
    for (std::size_t j = 0; j < block.size(); ++j) block[j] ^= plain_header[j];
    opened.user = users->find(block);
    if (!opened.user) return std::unexpected(invalid("received UDP packet with unknown user"));
    // A view of the key inside the user object, which opened.user keeps alive until the body has
    // been opened.
    body_key = opened.user->key;
  }
  auto opener = session_cipher(cipher, body_key, opened.header.session_id);
  if (!opener) return std::unexpected(std::move(opener.error()));
  const std::size_t at = kSeparateHeader + identity;
  const auto sealed = datagram.subspan(at, datagram.size() - at - kTagBytes);
  opened.plain.resize(sealed.size());
  // The nonce has to come from the decrypted header, as the sender took it from the header before
  // encryption.
  if (!opener->open(std::span(plain_header).subspan(4), {}, sealed, opened.plain.data(), datagram.last<kTagBytes>())) {
    return std::unexpected(invalid("received UDP packet that does not decrypt"));
  }
  return opened;
}

// ChaCha packets have no identity header, so users are ignored for them and the configured key
// opens them all. A null manager likewise means a single key.
const UserManager* identity_users(Cipher cipher, const UserManagerPtr& users) {
  return aes_2022(cipher) ? users.get() : nullptr;
}

}  // namespace

CodecResult<Bytes> encode_client_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                        const SocksAddr& target, std::span<const std::uint8_t> payload) {
  if (auto ok = check_key(config); !ok) return std::unexpected(std::move(ok.error()));
  // The older formats have no place for session or packet ids, so control is not used for them.
  if (!is_2022(config.cipher)) return encode_legacy(config, context, target, payload);
  return encode_2022(config.cipher, config.key, config.identity_keys, context,
                     {control.client_session_id, control.packet_id}, kClientPacketType, std::nullopt, target, payload);
}

CodecResult<UdpPacket> decode_server_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                            std::span<const std::uint8_t> datagram) {
  if (auto ok = check_key(config); !ok) return std::unexpected(std::move(ok.error()));
  if (!is_2022(config.cipher)) return decode_legacy(config, datagram);
  // Answers carry no identity headers, so no users are passed, even if the client sends such
  // headers itself.
  auto opened = open_2022(config.cipher, config.key, nullptr, datagram);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto body = read_body(opened->plain, true, context);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->client_session != control.client_session_id) {
    return std::unexpected(invalid("received UDP packet for another client session"));
  }
  // Comes last on purpose: remembering the id of a packet that fails an earlier check would make
  // the genuine packet with that id look repeated.
  if (!context.check_and_remember_packet(opened->header.session_id, opened->header.packet_id)) {
    return std::unexpected(invalid("received UDP packet with repeated or old packet id"));
  }
  UdpPacket packet;
  packet.address = std::move(body->address);
  packet.payload.assign(body->payload.begin(), body->payload.end());
  // The server's session id is learned from the packet's header, while the client's has just been
  // matched against the body.
  packet.control = UdpControl{control.client_session_id, opened->header.session_id, opened->header.packet_id, nullptr};
  return packet;
}

CodecResult<UdpPacket> decode_client_packet(const ServerConfig& config, Context& context, const UserManagerPtr& users,
                                            std::span<const std::uint8_t> datagram) {
  if (auto ok = check_key(config); !ok) return std::unexpected(std::move(ok.error()));
  if (!is_2022(config.cipher)) return decode_legacy(config, datagram);
  auto opened = open_2022(config.cipher, config.key, identity_users(config.cipher, users), datagram);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto body = read_body(opened->plain, false, context);
  if (!body) return std::unexpected(std::move(body.error()));
  // Ids are remembered per session, and only after the body has been opened and checked, for the
  // same reason as in decode_server_packet.
  if (!context.check_and_remember_packet(opened->header.session_id, opened->header.packet_id)) {
    return std::unexpected(invalid("received UDP packet with repeated or old packet id"));
  }
  UdpPacket packet;
  packet.address = std::move(body->address);
  packet.payload.assign(body->payload.begin(), body->payload.end());
  // The server session id is left at 0, since a client's packet does not carry one. The user goes
  // along so that encode_server_packet can seal the answer with the same key.
  packet.control = UdpControl{opened->header.session_id, 0, opened->header.packet_id, std::move(opened->user)};
  return packet;
}

CodecResult<Bytes> encode_server_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                        const SocksAddr& source, std::span<const std::uint8_t> payload) {
  if (auto ok = check_key(config); !ok) return std::unexpected(std::move(ok.error()));
  if (!is_2022(config.cipher)) return encode_legacy(config, context, source, payload);
  // An answer to a user is sealed with that user's key throughout.
  const std::span<const std::uint8_t> key = control.user && aes_2022(config.cipher)
                                                ? std::span<const std::uint8_t>(control.user->key)
                                                : config.key;
  // With no identity keys, the separate header is encrypted under key as well. The header names
  // the server's session; the client's goes into the body, where decode_server_packet compares it
  // with its own.
  return encode_2022(config.cipher, key, {}, context, {control.server_session_id, control.packet_id}, kServerPacketType,
                     control.client_session_id, source, payload);
}

}  // namespace vexo::engine::proxy::shadowsocks::codec
