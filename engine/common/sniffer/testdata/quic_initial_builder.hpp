/*
 * Produces one encrypted client Initial packet from a plain description of its fields.
 * seal_initial derives the keys from the destination connection ID, writes the header in clear,
 * has gcm_seal append ciphertext and tag, and masks the header last. That order is fixed, because
 * the unmasked header is authenticated and the mask is taken from the ciphertext. put_varint and
 * crypto_frame help callers build the payload.
 */
#pragma once
// Seals QUIC client Initial packets (versions 1 and 2) around a chosen
// payload, for the sniffer tests and the fuzz target. Keys come from the
// sniffer's key-schedule helpers (checked against the published vectors);
// the AEAD sealing is libcrypto's own.

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/sniffer/quic_crypto.hpp"
#include "engine/common/sniffer/quic_sniffer.hpp"

namespace vexo::engine::sniffer::testdata {

using Packet = std::vector<std::uint8_t>;

// The top two bits of the first byte tell the length: 00, 01, 10 and 11 for 1, 2, 4 and 8 bytes.
// For example, 300 (0x12C) becomes 0x41 0x2C. Values must stay below 2^62, or they run into those
// bits.
inline void put_varint(Packet& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(i == 3 ? static_cast<std::uint8_t>(0x80 | b) : b);
    }
  } else {
    for (int i = 7; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>(v >> (8 * i));
      out.push_back(i == 7 ? static_cast<std::uint8_t>(0xC0 | b) : b);
    }
  }
}

// A CRYPTO frame.
inline Packet crypto_frame(std::uint64_t offset, ByteView data) {
  Packet f = {0x06};
  put_varint(f, offset);
  put_varint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct InitialSpec {
  std::uint32_t version = kQuicVersion1;
  int type_bits = -1;  // -1: the version's Initial type
  Packet dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  Packet scid;
  Packet token;
  std::uint64_t packet_number = 0;
  // 1 to 4: the header has two bits for this length minus one.
  std::size_t pn_length = 4;
  Packet payload;  // frames; PADDING is added up to `pad_to` bytes of packet
  std::size_t pad_to = 1200;
};

// Appends ciphertext and a 16-byte tag to `out`. `out` has already grown when a step fails, so its
// content counts only if this returns true.
inline bool gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plain, Packet& out) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) == 1;
  int n = 0;
  // A null output buffer marks the input as associated data, which has to go in before the
  // plaintext.
  ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  std::size_t start = out.size();
  out.resize(start + plain.size() + 16);
  ok = ok && (plain.empty() ||
              EVP_EncryptUpdate(ctx, out.data() + start, &n, plain.data(), static_cast<int>(plain.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + start + plain.size(), &n) == 1;
  std::uint8_t* tag = out.data() + start + plain.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                         OSSL_PARAM_construct_end()};
  ok = ok && EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

// The protected packet; empty when sealing failed.
inline Packet seal_initial(const InitialSpec& spec) {
  const bool v2 = spec.version == kQuicVersion2;
  static constexpr std::uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  static constexpr std::uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                             0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
  const ByteView dcid_slices[] = {spec.dcid};
  auto initial = hkdf_extract_sha256(v2 ? ByteView(kSaltV2) : ByteView(kSaltV1), dcid_slices);
  if (!initial) return {};
  auto client = hkdf_expand_label(*initial, "client in", 32);
  if (!client) return {};
  auto key = hkdf_expand_label(*client, v2 ? "quicv2 key" : "quic key", 16);
  auto iv = hkdf_expand_label(*client, v2 ? "quicv2 iv" : "quic iv", 12);
  auto hp = hkdf_expand_label(*client, v2 ? "quicv2 hp" : "quic hp", 16);
  if (!key || !iv || !hp) return {};

  // The type codes differ by version: Initial is 0 in version 1 and 1 in version 2, so the default
  // first byte is 0xC3 or 0xD3 before masking.
  int type = spec.type_bits >= 0 ? spec.type_bits : (v2 ? 1 : 0);
  Packet pkt = {static_cast<std::uint8_t>(0xC0 | (type << 4) | (spec.pn_length - 1))};
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(spec.version >> (8 * i)));
  pkt.push_back(static_cast<std::uint8_t>(spec.dcid.size()));
  pkt.insert(pkt.end(), spec.dcid.begin(), spec.dcid.end());
  pkt.push_back(static_cast<std::uint8_t>(spec.scid.size()));
  pkt.insert(pkt.end(), spec.scid.begin(), spec.scid.end());
  put_varint(pkt, spec.token.size());
  pkt.insert(pkt.end(), spec.token.begin(), spec.token.end());

  Packet payload = spec.payload;
  // Header so far + 2-byte length + packet number + payload + tag.
  std::size_t fixed = pkt.size() + 2 + spec.pn_length + 16;
  // The zero bytes are PADDING frames inside the encryption. With the default spec the header so
  // far is 16 bytes, so `fixed` is 38 and an empty payload grows to 1162.
  if (fixed + payload.size() < spec.pad_to) payload.resize(spec.pad_to - fixed, 0x00);
  std::size_t length = spec.pn_length + payload.size() + 16;
  // A two-byte varint whatever the value, as `fixed` assumes; it holds lengths below 16384. A
  // length of 1182 gives 0x44 0x9E.
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = pkt.size();
  for (std::size_t i = spec.pn_length; i > 0; --i) {
    pkt.push_back(static_cast<std::uint8_t>(spec.packet_number >> (8 * (i - 1))));
  }

  // The whole packet number goes in, right-aligned, even when the header carries fewer bytes of
  // it.
  Packet nonce = *iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(spec.packet_number >> (8 * i));
  }
  // A copy, since gcm_seal resizes `pkt` and could leave a view of it dangling.
  Packet aad = pkt;
  if (!gcm_seal(*key, nonce, aad, payload, pkt)) return {};

  // The sample starts 4 bytes after the packet number's start whatever its real length, so a
  // 1-byte number needs at least 3 payload bytes; shorter packets give an empty result.
  if (pkt.size() < pn_offset + 4 + 16) return {};
  auto mask = aes128_encrypt_block(*hp, ByteView(pkt).subspan(pn_offset + 4, 16));
  if (!mask) return {};
  pkt[0] ^= (*mask)[0] & 0x0F;
  for (std::size_t i = 0; i < spec.pn_length; ++i) pkt[pn_offset + i] ^= (*mask)[1 + i];
  return pkt;
}

}  // namespace vexo::engine::sniffer::testdata
