#include "engine/quic/browser/quic_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::quic::browser {

namespace {

constexpr std::uint8_t kV1Salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kDraft29Salt[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                         0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::uint8_t kV1RetryKey[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                        0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t kV1RetryNonce[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::uint8_t kDraft29RetryKey[] = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                             0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::uint8_t kDraft29RetryNonce[] = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21, 0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

}  // namespace

std::optional<QuicTlsVariant> quic_tls_variant(std::uint32_t version) {
  if (version == 0x00000001 || version == 0xff000021 || version == 0xff000022) return QuicTlsVariant::V1;
  if (version >= 0xff00001d && version <= 0xff000020) return QuicTlsVariant::Draft29;
  return std::nullopt;
}

TlsResult<InitialSecrets> initial_secrets(QuicTlsVariant variant, View dcid) {
  const EVP_MD* md = EVP_sha256();
  const View salt = variant == QuicTlsVariant::V1 ? View(kV1Salt) : View(kDraft29Salt);
  auto initial = tls13::hkdf_extract(md, salt, dcid);
  if (!initial) return std::unexpected(initial.error());
  auto client = tls13::hkdf_expand_label(md, *initial, "client in", {}, 32);
  auto server = tls13::hkdf_expand_label(md, *initial, "server in", {}, 32);
  tls13::wipe(*initial);
  if (!client) return std::unexpected(client.error());
  if (!server) return std::unexpected(server.error());
  return InitialSecrets{std::move(*client), std::move(*server)};
}

PacketKeys::~PacketKeys() {
  tls13::wipe(key);
  tls13::wipe(iv);
  tls13::wipe(hp);
}

TlsResult<PacketKeys> derive_packet_keys(CipherSuite suite, View secret) {
  const EVP_MD* md = tls13::suite_digest(suite);
  const std::size_t key_length = tls13::suite_key_length(suite);
  auto key = tls13::hkdf_expand_label(md, secret, "quic key", {}, key_length);
  auto iv = tls13::hkdf_expand_label(md, secret, "quic iv", {}, tls13::kAeadIvLength);
  auto hp = tls13::hkdf_expand_label(md, secret, "quic hp", {}, key_length);
  if (!key) return std::unexpected(key.error());
  if (!iv) return std::unexpected(iv.error());
  if (!hp) return std::unexpected(hp.error());
  PacketKeys keys;
  keys.key = std::move(*key);
  keys.iv = std::move(*iv);
  keys.hp = std::move(*hp);
  return keys;
}

TlsResult<Bytes> next_packet_secret(CipherSuite suite, View secret) {
  const EVP_MD* md = tls13::suite_digest(suite);
  return tls13::hkdf_expand_label(md, secret, "quic ku", {}, tls13::suite_hash_length(suite));
}

Bytes packet_nonce(View iv, std::uint64_t packet_number) {
  Bytes nonce(iv.begin(), iv.end());
  for (std::size_t i = 0; i < 8 && i < nonce.size(); ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }
  return nonce;
}

TlsResult<std::unique_ptr<PacketAead>> PacketAead::create(CipherSuite suite, View key, bool encrypt) {
  // A key serves both directions; each packet cipher uses one.
  (void)encrypt;
  auto made = crypto::AeadKey::make(tls13::suite_aead(suite), key);
  if (!made) return std::unexpected(tls13::crypto_failure("the packet cipher cannot be set up"));
  return std::unique_ptr<PacketAead>(new PacketAead(std::move(*made)));
}

bool PacketAead::seal(std::uint8_t* dest, View plaintext, View nonce, View aad) const {
  return key_
      .seal(nonce, aad, plaintext, dest,
            std::span<std::uint8_t, kQuicTagLength>(dest + plaintext.size(), kQuicTagLength))
      .has_value();
}

bool PacketAead::open(std::uint8_t* dest, View ciphertext, View nonce, View aad) const {
  if (ciphertext.size() < kQuicTagLength || nonce.size() != tls13::kAeadIvLength) return false;
  // The key copies the tag before `dest` may overwrite the ciphertext.
  const std::size_t body = ciphertext.size() - kQuicTagLength;
  return key_.open(nonce, aad, ciphertext.first(body), dest, ciphertext.last<kQuicTagLength>()).has_value();
}

TlsResult<std::unique_ptr<HeaderCipher>> HeaderCipher::create(CipherSuite suite, View key) {
  const auto algorithm = suite == CipherSuite::Chacha20Poly1305Sha256 ? crypto::HeaderMaskAlgorithm::Chacha20
                         : suite == CipherSuite::Aes256GcmSha384      ? crypto::HeaderMaskAlgorithm::Aes256
                                                                      : crypto::HeaderMaskAlgorithm::Aes128;
  auto made = crypto::HeaderMaskKey::make(algorithm, key);
  if (!made) return std::unexpected(tls13::crypto_failure("the header cipher cannot be set up"));
  return std::unique_ptr<HeaderCipher>(new HeaderCipher(std::move(*made)));
}

bool HeaderCipher::mask(std::span<const std::uint8_t, kHpSampleLength> sample,
                        std::span<std::uint8_t, kHpSampleLength> out) const {
  return key_.mask(sample, out).has_value();
}

View retry_key(QuicTlsVariant variant) {
  return variant == QuicTlsVariant::V1 ? View(kV1RetryKey) : View(kDraft29RetryKey);
}

View retry_nonce(QuicTlsVariant variant) {
  return variant == QuicTlsVariant::V1 ? View(kV1RetryNonce) : View(kDraft29RetryNonce);
}

bool is_valid_retry(std::uint32_t version, View original_dcid, View header, View payload) {
  const auto variant = quic_tls_variant(version);
  if (!variant || payload.size() < kQuicTagLength || original_dcid.size() > 255) return false;
  Bytes pseudo;
  pseudo.reserve(1 + original_dcid.size() + header.size() + payload.size());
  pseudo.push_back(static_cast<std::uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), header.begin(), header.end());
  pseudo.insert(pseudo.end(), payload.begin(), payload.end() - kQuicTagLength);
  auto aead = PacketAead::create(CipherSuite::Aes128GcmSha256, retry_key(*variant), true);
  if (!aead) return false;
  std::array<std::uint8_t, kQuicTagLength> tag;
  if (!(*aead)->seal(tag.data(), {}, retry_nonce(*variant), pseudo)) return false;
  return CRYPTO_memcmp(tag.data(), payload.data() + payload.size() - kQuicTagLength, kQuicTagLength) == 0;
}

}  // namespace vexo::engine::quic::browser
