// Known values below were computed independently (Python hashlib/hmac and
// the cryptography package) from the same inputs.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/encoding/hex.hpp"
#include "engine/proxy/vmess/vmess_header.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vmess {
namespace {

using test_support::hex;

constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string to_hex(std::span<const std::uint8_t> data) { return encoding::hex_encode(data); }

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

VmessUser user_for(std::uint16_t alter_id, std::string security = "aes-128-gcm", session::SocksAddr destination = {}) {
  auto user = prepare_user(VmessOption{kUserId, std::move(security), std::move(destination), alter_id, false});
  EXPECT_TRUE(user.has_value());
  return *user;
}

TEST(VmessHeader, IdsAndCommandKeyMatchKnownValues) {
  const VmessUser user = user_for(2);
  ASSERT_EQ(user.ids.size(), 3u);
  EXPECT_FALSE(user.is_aead);
  EXPECT_EQ(to_hex(user.ids[0].uuid), "5a07183412d5980a72ac845d5568d17d");
  EXPECT_EQ(to_hex(user.ids[1].uuid), "b5f0dba2de16aea1087efdbaa0aac7a3");
  EXPECT_EQ(to_hex(user.ids[2].uuid), "b831381d63244d53ad4f8cda48b30811");
  for (const auto& id : user.ids) EXPECT_EQ(to_hex(id.cmd_key), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_TRUE(user_for(0).is_aead);
  EXPECT_EQ(user_for(0).ids.size(), 1u);
}

TEST(VmessHeader, OptionTextsAreCheckedAtPreparation) {
  struct Case {
    const char* uuid;
    const char* security;
    std::optional<std::uint8_t> code;
    const char* error;
  };
  const Case cases[] = {
      {kUserId, "aes-128-gcm", 3, ""},
      {kUserId, "auto", 3, ""},
      {kUserId, "chacha20-poly1305", 4, ""},
      {kUserId, "none", 5, ""},
      {"B831381D63244D53AD4F8CDA48B30811", "none", 5, ""},
      {kUserId, "zero", std::nullopt, "invalid security"},
      {kUserId, "AES-128-GCM", std::nullopt, "invalid security"},
      {kUserId, "", std::nullopt, "invalid security"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081", "auto", std::nullopt,
       "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081g", "auto", std::nullopt,
       "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    auto user = prepare_user(VmessOption{c.uuid, c.security, {}, 0, false});
    if (c.code) {
      ASSERT_TRUE(user.has_value()) << c.uuid << " " << c.security;
      EXPECT_EQ(user->security, *c.code);
    } else {
      ASSERT_FALSE(user.has_value()) << c.uuid << " " << c.security;
      EXPECT_EQ(user.error().message(), c.error);
      EXPECT_EQ(user.error().kind(), session::IoErrorKind::InvalidInput);
    }
  }
}

TEST(VmessHeader, KdfAndChecksumsMatchKnownValues) {
  const auto cmd_key = hex("b50d916ac0cec067981af8e5f38a758f");
  const Bytes32 auth_key = vmess_kdf(cmd_key, {text_bytes("AES Auth ID Encryption")});
  EXPECT_EQ(to_hex(std::span(auth_key).first(16)), "1415ba74ca8b3d041a8f583fb4116315");
  const std::string a(16, 'A');
  const std::string c(8, 'C');
  EXPECT_EQ(to_hex(vmess_kdf(cmd_key, {text_bytes("VMess Header AEAD Key"), text_bytes(a), text_bytes(c)})),
            "7e9ba82cddf6517efd5dcf6a3cd97b4bd4a3c4b696d22070d28d448e3cee16fb");
  // A path element above the 64-byte block is hashed first.
  const std::string long_key(100, 'x');
  EXPECT_EQ(to_hex(vmess_kdf(text_bytes("k"), {text_bytes(long_key)})),
            "9839ccf370008a7bb9116fe37074d176b0333438febafcdcd902fcab8f1648fa");
  EXPECT_EQ(crc32_ieee(text_bytes("123456789")), 0xcbf43926u);
  EXPECT_EQ(fnv1a32(text_bytes("a")), 0xe40c292cu);
}

std::vector<std::uint8_t> sample_header() {
  std::vector<std::uint8_t> h(50);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

TEST(VmessHeader, AeadSealingMatchesKnownBytesAndOpensBack) {
  const VmessUser user = user_for(0);
  const std::vector<std::uint8_t> header = sample_header();
  const std::uint64_t time = 1700000000;
  const auto sealed_or = seal_vmess_aead_header(user.ids[0].cmd_key, header, time, {1, 2, 3, 4},
                                                {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  ASSERT_TRUE(sealed_or) << sealed_or.error().message();
  const auto& sealed = *sealed_or;
  EXPECT_EQ(to_hex(sealed),
            "4774fe5cc901ea4f81f2159909767a36900ebb458272a5b317ff351c5c8ef7a1997400112233445566775b8af635ff5cc"
            "c544d0d08f28a16c4ac93e42d66cdee2d273f55543ed7cbb7c74f4479107974e3e20413ee3d6295334c09c9989687045"
            "8100fe2561850e104b1680b");

  // Opened the way a server does: the auth ID decrypts to the time, the
  // random bytes and their CRC-32; length and header open under the KDF keys.
  const auto auth_key = vmess_kdf(user.ids[0].cmd_key, {text_bytes("AES Auth ID Encryption")});
  std::array<std::uint8_t, 16> auth{};
  std::copy_n(sealed.begin(), 16, auth.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::array<std::uint8_t, 32> plain{};
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, auth_key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, plain.data(), &len, auth.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(to_hex(std::span(plain).first(12)), "000000006553f10001020304");
  const std::uint32_t crc = crc32_ieee(std::span<const std::uint8_t>(plain.data(), 12));
  EXPECT_EQ(static_cast<std::uint32_t>(plain[12] << 24 | plain[13] << 16 | plain[14] << 8 | plain[15]), crc);

  const std::span<const std::uint8_t> a(sealed.data(), 16);
  const std::span<const std::uint8_t> c(sealed.data() + 34, 8);
  auto len_block = std::vector<std::uint8_t>(sealed.begin() + 16, sealed.begin() + 34);
  const auto lk = vmess_kdf(user.ids[0].cmd_key, {text_bytes("VMess Header AEAD Key_Length"), a, c});
  const auto ln = vmess_kdf(user.ids[0].cmd_key, {text_bytes("VMess Header AEAD Nonce_Length"), a, c});
  ASSERT_TRUE(aead_open(kSecurityAes128Gcm, std::span(lk).first(16), std::span(ln).first(12), a,
                        std::span(len_block).first(2), std::span(len_block).subspan(2)));
  EXPECT_EQ(len_block[0] << 8 | len_block[1], 50);
  auto body = std::vector<std::uint8_t>(sealed.begin() + 42, sealed.end());
  const auto pk = vmess_kdf(user.ids[0].cmd_key, {text_bytes("VMess Header AEAD Key"), a, c});
  const auto pn = vmess_kdf(user.ids[0].cmd_key, {text_bytes("VMess Header AEAD Nonce"), a, c});
  ASSERT_TRUE(aead_open(kSecurityAes128Gcm, std::span(pk).first(16), std::span(pn).first(12), a,
                        std::span(body).first(50), std::span(body).subspan(50)));
  body.resize(50);
  EXPECT_EQ(body, header);
  // A flipped bit fails the tag.
  body = std::vector<std::uint8_t>(sealed.begin() + 42, sealed.end());
  body[3] ^= 1;
  EXPECT_FALSE(aead_open(kSecurityAes128Gcm, std::span(pk).first(16), std::span(pn).first(12), a,
                         std::span(body).first(50), std::span(body).subspan(50)));
}

TEST(VmessHeader, LegacySealingMatchesKnownBytes) {
  const VmessUser user = user_for(0);
  const auto sealed_or = seal_vmess_legacy_header(user.ids[0], sample_header(), 1700000000);
  ASSERT_TRUE(sealed_or) << sealed_or.error().message();
  const auto& sealed = *sealed_or;
  EXPECT_EQ(to_hex(sealed),
            "cb4c98431253a6f41d16adc57e6d355019f135e8b9352b6dea703a0a992a85b1368334925d983ca89c1a1e6e8585c824be"
            "8ab8556357a7bf001b3eee8cc11d2f76f2");
}

TEST(VmessHeader, PlainHeaderLaysOutEveryField) {
  VmessKeyMaterial keys;
  for (int i = 0; i < 16; ++i) {
    keys.request_iv[i] = static_cast<std::uint8_t>(0x10 + i);
    keys.request_key[i] = static_cast<std::uint8_t>(0x20 + i);
  }
  keys.response_v = 0x7a;
  keys.padding = {0xaa, 0xbb, 0xcc};
  auto domain = session::SocksAddr::domain("example.com", 443);
  ASSERT_TRUE(domain.has_value());
  VmessUser user = user_for(0, "chacha20-poly1305", *domain);
  user.is_udp = true;
  const auto h = build_plain_header(user, keys);
  const auto expected_front = hex(
      "01 101112131415161718191a1b1c1d1e1f 202122232425262728292a2b2c2d2e2f 7a 01 34 00 02 01bb 02 0b"
      "6578616d706c652e636f6d aabbcc");
  ASSERT_EQ(h.size(), expected_front.size() + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end() - 4), expected_front);
  const std::uint32_t sum = fnv1a32(expected_front);
  EXPECT_EQ(static_cast<std::uint32_t>(h[h.size() - 4] << 24 | h[h.size() - 3] << 16 | h[h.size() - 2] << 8 |
                                       h[h.size() - 1]),
            sum);

  // IPv6 and IPv4 address forms, TCP command, no padding.
  keys.padding.clear();
  user.is_udp = false;
  user.security = kSecurityAes128Gcm;
  user.destination = session::SocksAddr(boost::asio::ip::make_address("2001:db8::1"), 80);
  auto v6 = build_plain_header(user, keys);
  EXPECT_EQ(to_hex(std::span(v6).subspan(35, 22)),
            "0300010050"
            "0320010db8000000000000000000000001");
  user.destination = session::SocksAddr(boost::asio::ip::make_address("10.1.2.3"), 53);
  auto v4 = build_plain_header(user, keys);
  EXPECT_EQ(to_hex(std::span(v4).subspan(35, 10)),
            "03000100350"
            "10a010203");
  EXPECT_EQ(v4.size(), 45u + 4u);
}

TEST(VmessHeader, ResponseKeysFollowTheMode) {
  VmessSessionKeys keys;
  keys.request_key.fill(1);
  keys.request_iv.fill(2);
  keys.is_aead = false;
  derive_response_keys(keys);
  EXPECT_EQ(keys.response_key, md5(std::vector<std::uint8_t>(16, 1)));
  EXPECT_EQ(keys.response_iv, md5(std::vector<std::uint8_t>(16, 2)));
  keys.is_aead = true;
  derive_response_keys(keys);
  EXPECT_NE(keys.response_key, md5(std::vector<std::uint8_t>(16, 1)));
}

}  // namespace
}  // namespace vexo::engine::proxy::vmess
