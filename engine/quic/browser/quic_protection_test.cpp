// The vectors of RFC 9001, Appendix A.
#include "engine/quic/browser/quic_protection.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "base/encoding/hex.hpp"
#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::quic::browser {
namespace {

Bytes unhex(std::string_view text) { return encoding::hex_decode(text).value(); }
std::string hex(View bytes) { return encoding::hex_encode(bytes); }

const Bytes kDcid = unhex("8394c8f03e515708");

TEST(QuicProtection, InitialKeysOfVersion1) {
  auto secrets = initial_secrets(QuicTlsVariant::V1, kDcid);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(hex(secrets->client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(hex(secrets->server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto client = derive_packet_keys(CipherSuite::Aes128GcmSha256, secrets->client);
  auto server = derive_packet_keys(CipherSuite::Aes128GcmSha256, secrets->server);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(hex(client->key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(client->iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(client->hp), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(hex(server->key), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(hex(server->iv), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(hex(server->hp), "c206b8d9b9f0f37644430b490eeaa314");

  // The draft salt gives other keys for the same id.
  auto draft = initial_secrets(QuicTlsVariant::Draft29, kDcid);
  ASSERT_TRUE(draft);
  EXPECT_NE(draft->client, secrets->client);
}

TEST(QuicProtection, ClientInitialHeaderMask) {
  auto secrets = initial_secrets(QuicTlsVariant::V1, kDcid);
  auto keys = derive_packet_keys(CipherSuite::Aes128GcmSha256, secrets->client);
  auto hp = HeaderCipher::create(CipherSuite::Aes128GcmSha256, keys->hp);
  ASSERT_TRUE(hp);
  const Bytes sample = unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::array<std::uint8_t, kHpSampleLength> mask{};
  ASSERT_TRUE((*hp)->mask(std::span<const std::uint8_t, 16>(sample.data(), 16), mask));
  EXPECT_EQ(hex(std::span(mask).first(kHpMaskLength)), "437b9aec36");
}

TEST(QuicProtection, ChaCha20ShortHeaderPacket) {
  const Bytes secret = unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  const auto suite = CipherSuite::Chacha20Poly1305Sha256;
  auto keys = derive_packet_keys(suite, secret);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex(keys->key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hex(keys->iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hex(keys->hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto ku = next_packet_secret(suite, secret);
  ASSERT_TRUE(ku);
  EXPECT_EQ(hex(*ku), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  const Bytes nonce = packet_nonce(keys->iv, 654360564);
  EXPECT_EQ(hex(nonce), "e0459b3474bdd0e46d417eb0");
  const Bytes header = unhex("4200bff4");
  auto seal = PacketAead::create(suite, keys->key, true);
  auto open = PacketAead::create(suite, keys->key, false);
  ASSERT_TRUE(seal && open);
  Bytes sealed(1 + kQuicTagLength);
  const Bytes plain{0x01};
  ASSERT_TRUE((*seal)->seal(sealed.data(), plain, nonce, header));
  EXPECT_EQ(hex(sealed), "655e5cd55c41f69080575d7999c25a5bfb");

  auto hp = HeaderCipher::create(suite, keys->hp);
  ASSERT_TRUE(hp);
  std::array<std::uint8_t, kHpSampleLength> mask{};
  ASSERT_TRUE((*hp)->mask(std::span<const std::uint8_t, 16>(sealed.data() + 1, 16), mask));
  EXPECT_EQ(hex(std::span(mask).first(kHpMaskLength)), "aefefe7d03");

  // Opening in place; a flipped bit anywhere fails.
  Bytes opened = sealed;
  ASSERT_TRUE((*open)->open(opened.data(), opened, nonce, header));
  EXPECT_EQ(opened[0], 0x01);
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, sealed.size() - 1}) {
    Bytes broken = sealed;
    broken[i] ^= 0x01;
    EXPECT_FALSE((*open)->open(broken.data(), broken, nonce, header)) << i;
  }
  EXPECT_FALSE((*open)->open(opened.data(), View(sealed).first(kQuicTagLength - 1), nonce, header));
}

TEST(QuicProtection, AesGcmSuitesRoundTrip) {
  for (auto suite : {CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384}) {
    const Bytes secret(tls13::suite_hash_length(suite), 0x5a);
    auto keys = derive_packet_keys(suite, secret);
    ASSERT_TRUE(keys);
    auto seal = PacketAead::create(suite, keys->key, true);
    auto open = PacketAead::create(suite, keys->key, false);
    auto hp = HeaderCipher::create(suite, keys->hp);
    ASSERT_TRUE(seal && open && hp);
    const Bytes nonce = packet_nonce(keys->iv, 7);
    Bytes buf{1, 2, 3, 4, 5};
    buf.resize(5 + kQuicTagLength);
    ASSERT_TRUE((*seal)->seal(buf.data(), View(buf).first(5), nonce, Bytes{9}));
    ASSERT_TRUE((*open)->open(buf.data(), buf, nonce, Bytes{9}));
    EXPECT_EQ(View(buf).first(5)[4], 5);
    EXPECT_FALSE((*open)->open(buf.data(), buf, packet_nonce(keys->iv, 8), Bytes{9}));
  }
}

TEST(QuicProtection, RetryIntegrity) {
  // ff 00000001 | dcid 0 | scid f067a5502a4262b5 | token "token" | tag
  const Bytes header = unhex("ff000000010008f067a5502a4262b5");
  const Bytes payload = unhex("746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(is_valid_retry(0x00000001, kDcid, header, payload));
  EXPECT_FALSE(is_valid_retry(0xff00001d, kDcid, header, payload));
  EXPECT_FALSE(is_valid_retry(0x6b3343cf, kDcid, header, payload));  // no key for version 2 here
  EXPECT_FALSE(is_valid_retry(0x00000001, unhex("8394c8f03e515709"), header, payload));
  EXPECT_FALSE(is_valid_retry(0x00000001, kDcid, header, View(payload).first(15)));
  Bytes broken = payload;
  broken.back() ^= 1;
  EXPECT_FALSE(is_valid_retry(0x00000001, kDcid, header, broken));
}

TEST(QuicProtection, VersionVariants) {
  struct Case {
    std::uint32_t version;
    std::optional<QuicTlsVariant> variant;
  };
  const Case cases[] = {{0x00000001, QuicTlsVariant::V1},
                        {0xff000021, QuicTlsVariant::V1},
                        {0xff000022, QuicTlsVariant::V1},
                        {0xff00001d, QuicTlsVariant::Draft29},
                        {0xff000020, QuicTlsVariant::Draft29},
                        {0xff00001c, std::nullopt},
                        {0xff000023, std::nullopt},
                        {0x6b3343cf, std::nullopt},
                        {0x00000000, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(quic_tls_variant(c.version), c.variant) << std::hex << c.version;
}

}  // namespace
}  // namespace vexo::engine::quic::browser
