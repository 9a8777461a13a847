/*
 * Recovers the start of a client's CRYPTO stream from QUIC Initial packets. add_quic_initial
 * parses the long header, derives keys from the destination connection ID, removes header
 * protection, decrypts, and passes the plaintext to add_quic_crypto_frames, which writes into the
 * caller's assembly. crypto_prefix then yields the part without gaps. The order is fixed: the
 * header mask must come off before the packet number, the nonce and the authenticated data are
 * known. A failure before the frame walk returns without touching the assembly.
 */
#include "engine/common/sniffer/quic_sniffer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/common/sniffer/quic_crypto.hpp"

namespace vexo::engine::sniffer {

namespace {

constexpr std::uint8_t kLongHeader = 0x80;
constexpr std::size_t kMaxConnectionId = 20;
constexpr std::size_t kMaxPacketNumber = 4;
constexpr std::size_t kSample = 16;
constexpr std::size_t kAeadTag = 16;

constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                                  0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct VersionKeys {
  std::array<std::uint8_t, 20> salt;
  std::string_view key_label;
  std::string_view iv_label;
  std::string_view hp_label;
  std::uint8_t initial_type;  // the long-header type bits of Initial
};

constexpr VersionKeys kV1 = {kSaltV1, "quic key", "quic iv", "quic hp", 0};
constexpr VersionKeys kV2 = {kSaltV2, "quicv2 key", "quicv2 iv", "quicv2 hp", 1};

// Reads d[1] to d[4] unchecked; callers first make sure of five bytes.
std::uint32_t read_version(ByteView d) {
  return (static_cast<std::uint32_t>(d[1]) << 24) | (static_cast<std::uint32_t>(d[2]) << 16) |
         (static_cast<std::uint32_t>(d[3]) << 8) | d[4];
}

std::uint8_t type_bits(std::uint8_t first) { return (first & 0x30) >> 4; }

std::optional<std::uint64_t> read_varint(ByteCursor& cursor) {
  auto v = quic_read_varint(cursor.rest());
  if (!v) return std::nullopt;
  cursor.take(v->length);
  return v->value;
}

struct Keys {
  std::vector<std::uint8_t> key, iv, hp;
};

// Chains the secrets: the connection ID and the version's salt give the initial secret, that gives
// the client secret, and all three keys come from the latter. 16, 12 and 16 are the sizes of the
// AES-128 key, the GCM nonce and the header protection key.
std::optional<Keys> client_initial_keys(const VersionKeys& version, ByteView dcid) {
  const ByteView slices[] = {dcid};
  auto initial = hkdf_extract_sha256(version.salt, slices);
  if (!initial) return std::nullopt;
  auto client = hkdf_expand_label(*initial, "client in", 32);
  if (!client) return std::nullopt;
  auto key = hkdf_expand_label(*client, version.key_label, 16);
  auto iv = hkdf_expand_label(*client, version.iv_label, 12);
  auto hp = hkdf_expand_label(*client, version.hp_label, 16);
  if (!key || !iv || !hp) return std::nullopt;
  return Keys{std::move(*key), std::move(*iv), std::move(*hp)};
}

// The data is a view into the plaintext, so a frame must not outlive that buffer.
struct CryptoFrame {
  std::uint64_t offset;
  ByteView data;
};

}  // namespace

std::optional<QuicVarint> quic_read_varint(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  // The top two bits pick 1, 2, 4 or 8 bytes; 7b bd starts with bits 01, so it takes 2 bytes and
  // gives 0x3bbd = 15293.
  std::size_t length = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < length) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  return QuicVarint{value, length};
}

// Each integer takes at least one byte, so even a huge n ends once the bytes run out. Integers
// skipped before a failure stay consumed.
bool quic_skip_varints(ByteCursor& cursor, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!read_varint(cursor)) return false;
  }
  return true;
}

// Checks five bytes and decrypts nothing, so true is only a hint: a 0-RTT packet passes here, but
// add_quic_initial ignores it.
bool quic_is_initial_like(ByteView d) {
  if (d.size() < 5 || (d[0] & kLongHeader) == 0) return false;
  std::uint32_t version = read_version(d);
  std::uint8_t type = type_bits(d[0]);
  if (version == kQuicVersion1) return type == 0 || type == 1;
  if (version == kQuicVersion2) return type == 1 || type == 2;
  return false;
}

void add_quic_initial(QuicCryptoAssembly& assembly, ByteView d) {
  if (d.size() < 5 || (d[0] & kLongHeader) == 0) return;
  const VersionKeys* version = nullptr;
  switch (read_version(d)) {
    case kQuicVersion1:
      version = &kV1;
      break;
    case kQuicVersion2:
      version = &kV2;
      break;
    default:
      return;
  }
  if (type_bits(d[0]) != version->initial_type) return;

  ByteCursor header(d.subspan(5));
  auto dcid_length = header.read_u8();
  if (!dcid_length || *dcid_length > kMaxConnectionId || header.remaining() <= *dcid_length) return;
  ByteView dcid = *header.take(*dcid_length);
  auto scid = header.read_u8_prefixed();
  if (!scid || scid->size() > kMaxConnectionId) return;
  auto token_length = read_varint(header);
  if (!token_length || *token_length > header.remaining() || !header.take(*token_length)) return;
  auto packet_length = read_varint(header);
  if (!packet_length) return;
  const std::size_t pn_offset = d.size() - header.remaining();
  // At least 20 bytes must follow, or the sample below could reach past the packet; this also
  // leaves 16 for the tag after the longest packet number.
  if (*packet_length > header.remaining() || *packet_length < kMaxPacketNumber + kSample) return;
  ByteView packet = d.first(pn_offset + *packet_length);

  auto keys = client_initial_keys(*version, dcid);
  if (!keys) return;

  // The real packet number length is still masked, so the sample is taken as if it were 4 bytes
  // long.
  auto mask = aes128_encrypt_block(keys->hp, packet.subspan(pn_offset + kMaxPacketNumber, kSample));
  if (!mask) return;
  // Authentication covers the header as it was before masking, so this copy gets its first byte
  // and packet number restored.
  std::vector<std::uint8_t> aad(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(pn_offset));
  // Only the low four bits of a long header's first byte are masked. Once unmasked, low bits of 3
  // mean a 4-byte packet number.
  aad[0] ^= (*mask)[0] & 0x0F;
  const std::size_t pn_length = (aad[0] & 0x03) + 1;
  std::uint64_t packet_number = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    std::uint8_t b = packet[pn_offset + i] ^ (*mask)[1 + i];
    aad.push_back(b);
    packet_number = (packet_number << 8) | b;
  }

  ByteView sealed = packet.subspan(pn_offset + pn_length);
  if (sealed.size() < kAeadTag) return;
  // The packet number is XORed into the last 8 of the 12 IV bytes, lowest byte last; number 7
  // changes just the final byte.
  std::vector<std::uint8_t> nonce = keys->iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }
  auto plain = aes128_gcm_open(keys->key, nonce, aad, sealed);
  if (!plain) return;
  add_quic_crypto_frames(assembly, *plain);
}

void add_quic_crypto_frames(QuicCryptoAssembly& assembly, ByteView plaintext) {
  std::vector<CryptoFrame> frames;
  ByteCursor cursor(plaintext);
  while (!cursor.empty()) {
    std::uint8_t type = *cursor.read_u8();
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK, ACK with ECN counts
      if (!quic_skip_varints(cursor, 2)) break;
      auto ranges = read_varint(cursor);
      if (!ranges) break;
      // Ranges fit in 62 bits, so the count cannot overflow; a huge one runs
      // out of bytes within the payload's length.
      std::uint64_t more = (type == 0x02 ? 1 : 4) + 2 * *ranges;
      // One range in a plain ACK leaves 1 + 2 = 3 integers to skip; an ECN ACK with no ranges
      // leaves 4, the first range and three counts.
      if (!quic_skip_varints(cursor, more)) break;
      continue;
    }
    if (type != 0x06) break;  // only CRYPTO beyond these
    auto offset = read_varint(cursor);
    if (!offset) break;
    auto length = read_varint(cursor);
    if (!length || *length > cursor.remaining()) break;
    frames.push_back({*offset, *cursor.take(*length)});
  }

  for (const CryptoFrame& f : frames) {
    if (f.offset >= kQuicCryptoStreamLimit) continue;
    const std::size_t offset = f.offset;
    const std::size_t n = std::min(f.data.size(), kQuicCryptoStreamLimit - offset);
    if (n == 0) continue;
    // The buffers only grow, so a late frame for an earlier offset keeps what lies after it. Gaps
    // are zeros in both, and presence tells them from received zero bytes.
    if (assembly.data.size() < offset + n) assembly.data.resize(offset + n, 0);
    if (assembly.presence.size() < offset + n) assembly.presence.resize(offset + n, 0);
    std::copy_n(f.data.begin(), n, assembly.data.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill_n(assembly.presence.begin() + static_cast<std::ptrdiff_t>(offset), n, std::uint8_t{1});
  }
}

ByteView crypto_prefix(const QuicCryptoAssembly& assembly) {
  const std::size_t n = std::min(assembly.data.size(), assembly.presence.size());
  std::size_t received = 0;
  while (received < n && assembly.presence[received] == 1) ++received;
  return ByteView(assembly.data).first(received);
}

}  // namespace vexo::engine::sniffer
