#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "engine/crypto/cipher_helpers.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"
#include "engine/proxy/shadowsocks/codec/ss_test_support.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {
namespace {

using namespace test_support;

constexpr std::array kAllCiphers = {
    Cipher::Aes128Gcm,       Cipher::Aes256Gcm,       Cipher::Chacha20IetfPoly1305,   Cipher::XChacha20IetfPoly1305,
    Cipher::Blake3Aes128Gcm, Cipher::Blake3Aes256Gcm, Cipher::Blake3Chacha20Poly1305, Cipher::Rc4Md5};

// Feeds `wire` to `open` in pieces of `piece` bytes (0: at once).
template <class Stream>
// `first` bytes, then pieces of `piece` bytes (0: all that is left at once).
CodecResult<void> feed(Stream& stream, const Bytes& wire, std::size_t first, std::size_t piece, Bytes& plaintext) {
  if (piece == 0) piece = wire.size() + 1;
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t n = std::min(at == 0 && first > 0 ? first : piece, wire.size() - at);
    if (auto opened = stream.open(std::span(wire).subspan(at, n), plaintext); !opened) return opened;
    at += n;
  }
  return {};
}

class CipherTest : public ::testing::TestWithParam<Cipher> {};

// Split sizes around the headers and chunks: a byte at a time, the length
// chunk's edges (2 + 16), a salt, a 2022 fixed header, a block, all at
// once; then a few bytes first (a tail left held) and the rest in reads
// larger than any chunk, which go on in the read itself past the held one.
struct Split {
  std::size_t first;
  std::size_t piece;
};
constexpr std::array<Split, 13> kSplits = {{{1, 1},
                                            {2, 2},
                                            {17, 17},
                                            {18, 18},
                                            {19, 19},
                                            {27, 27},
                                            {33, 33},
                                            {1000, 1000},
                                            {0, 0},
                                            {7, 0},
                                            {40, 0},
                                            {5, 70'000},
                                            {20'000, 30'000}}};

TEST_P(CipherTest, TcpRoundTripsAtEverySplit) {
  const Cipher cipher = GetParam();
  const ServerConfig config = test_config(cipher);
  const Bytes request = pattern(100'000, 1);  // over every chunk cap
  const Bytes response = pattern(70'000, 2);
  const auto target = *SocksAddr::domain("example.test", 443);
  for (const auto [first_piece, piece] : kSplits) {
    SCOPED_TRACE(testing::Message() << first_piece << " then " << piece);
    auto context = std::make_shared<Context>();
    ClientStream client(config, context, target);
    ServerStream server(config, context, nullptr);
    // The whole request in the first call (past the header's room) for
    // the odd splits, a few bytes first for the even ones.
    const std::size_t first = piece % 2 == 1 ? request.size() : 10;
    Bytes wire;
    ASSERT_TRUE(client.seal(std::span(request).first(first), wire));
    ASSERT_TRUE(client.seal(std::span(request).subspan(first), wire));
    Bytes got;
    ASSERT_TRUE(feed(server, wire, first_piece, piece, got)) << cipher_name(cipher);
    ASSERT_TRUE(server.destination());
    EXPECT_EQ(*server.destination(), target);
    EXPECT_EQ(got, request);

    Bytes back;
    ASSERT_TRUE(server.seal(response, back));
    ASSERT_TRUE(server.seal(std::span(response).first(5), back));
    Bytes answer;
    ASSERT_TRUE(feed(client, back, first_piece, piece, answer));
    Bytes expected = response;
    expected.insert(expected.end(), response.begin(), response.begin() + 5);
    EXPECT_EQ(answer, expected);
  }
}

// A request without bytes yet: the header goes alone and the server learns
// the destination from it (2022: padded, so it is not refused).
TEST_P(CipherTest, HeaderAloneCarriesTheDestination) {
  const ServerConfig config = test_config(GetParam());
  auto context = std::make_shared<Context>();
  const SocksAddr target(session::IpAddr(boost::asio::ip::make_address("2001:db8::1")), 53);
  ClientStream client(config, context, target);
  ServerStream server(config, context, nullptr);
  Bytes wire;
  ASSERT_TRUE(client.seal({}, wire));
  Bytes got;
  ASSERT_TRUE(server.open(wire, got));
  ASSERT_TRUE(server.destination());
  EXPECT_EQ(*server.destination(), target);
  EXPECT_TRUE(got.empty());
}

TEST_P(CipherTest, UdpRoundTripsBothWays) {
  const Cipher cipher = GetParam();
  const ServerConfig config = test_config(cipher);
  Context client_context;
  Context server_context;
  const SocksAddr target(session::IpAddr(boost::asio::ip::make_address("192.0.2.7")), 5353);
  const Bytes payload = pattern(1200, 3);
  const UdpControl client{.client_session_id = 0x1122334455667788, .packet_id = 0, .user = nullptr};
  auto datagram = encode_client_packet(config, client_context, client, target, payload);
  ASSERT_TRUE(datagram);
  auto decoded = decode_client_packet(config, server_context, nullptr, *datagram);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->address, target);
  EXPECT_EQ(decoded->payload, payload);
  EXPECT_EQ(decoded->control.has_value(), is_2022(cipher));

  UdpControl answer{
      .client_session_id = client.client_session_id, .server_session_id = 99, .packet_id = 0, .user = nullptr};
  auto reply = encode_server_packet(config, server_context, answer, target, std::span(payload).first(7));
  ASSERT_TRUE(reply);
  auto back = decode_server_packet(config, client_context, client, *reply);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->address, target);
  EXPECT_EQ(back->payload, Bytes(payload.begin(), payload.begin() + 7));
  if (is_2022(cipher)) {
    ASSERT_TRUE(back->control);
    EXPECT_EQ(back->control->server_session_id, 99u);
  }
}

// A flipped byte anywhere in a stream or a packet is refused, never handed
// out (rc4-md5 has no tag to refuse it with).
TEST_P(CipherTest, TamperedBytesAreRefused) {
  const Cipher cipher = GetParam();
  if (is_stream_cipher(cipher)) GTEST_SKIP() << "rc4-md5 has no authentication";
  const ServerConfig config = test_config(cipher);
  const auto target = *SocksAddr::domain("example.test", 80);
  Bytes wire;
  {
    auto context = std::make_shared<Context>();
    ClientStream client(config, context, target);
    ASSERT_TRUE(client.seal(pattern(50, 4), wire));
  }
  for (std::size_t at = salt_size(cipher); at < wire.size(); at += 7) {
    Bytes bad = wire;
    bad[at] ^= 0x40;
    ServerStream server(config, std::make_shared<Context>(), nullptr);
    Bytes got;
    auto opened = server.open(bad, got);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().kind, CodecError::Kind::InvalidData);
    EXPECT_TRUE(got.empty());
    // The stream stays failed.
    EXPECT_FALSE(server.open(wire, got));
  }
  Context context;
  auto datagram = encode_client_packet(config, context, {}, target, pattern(20, 5));
  ASSERT_TRUE(datagram);
  (*datagram)[datagram->size() - 1] ^= 1;
  EXPECT_FALSE(decode_client_packet(config, context, nullptr, *datagram));
}

// The same connection's bytes a second time (a replay) are refused by the
// context both share.
TEST_P(CipherTest, ReplayedRequestIsRefused) {
  const ServerConfig config = test_config(GetParam());
  auto context = std::make_shared<Context>();
  ClientStream client(config, context, *SocksAddr::domain("example.test", 80));
  Bytes wire;
  ASSERT_TRUE(client.seal(pattern(10, 6), wire));
  Bytes got;
  ServerStream first(config, context, nullptr);
  ASSERT_TRUE(first.open(wire, got));
  ServerStream second(config, context, nullptr);
  auto replayed = second.open(wire, got);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().text, "repeated salt, possible replay");
}

// A forged request under a salt it did not authenticate leaves that salt
// free: a prober's random salts never fill the store or burn a real one.
TEST_P(CipherTest, RefusedRequestDoesNotBurnItsSalt) {
  if (is_stream_cipher(GetParam())) GTEST_SKIP() << "rc4-md5 has nothing to authenticate first";
  const ServerConfig config = test_config(GetParam());
  auto context = std::make_shared<Context>();
  ClientStream client(config, context, *SocksAddr::domain("example.test", 80));
  Bytes wire;
  ASSERT_TRUE(client.seal(pattern(10, 6), wire));
  Bytes forged = wire;
  forged[salt_size(GetParam()) + 1] ^= 1;
  Bytes got;
  ServerStream prober(config, context, nullptr);
  ASSERT_FALSE(prober.open(forged, got));
  ServerStream genuine(config, context, nullptr);
  EXPECT_TRUE(genuine.open(wire, got));
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherTest, ::testing::ValuesIn(kAllCiphers),
                         [](const auto& info) { return cipher_test_name(info.param); });

TEST(CipherNames, MatchExactly) {
  for (const Cipher cipher : kAllCiphers) EXPECT_EQ(cipher_from_name(cipher_name(cipher)), cipher);
  EXPECT_FALSE(cipher_from_name("AES-128-GCM"));
  EXPECT_FALSE(cipher_from_name("aes-256-cfb"));
  EXPECT_FALSE(cipher_from_name(""));
}

// EVP_BytesToKey as libcrypto computes it is the oracle of the password's
// key.
TEST(KnownAnswers, PasswordKeyIsEvpBytesToKeyWithMd5) {
  for (const auto& [cipher, evp] :
       {std::pair{Cipher::Aes128Gcm, EVP_aes_128_cbc()}, std::pair{Cipher::Chacha20IetfPoly1305, EVP_aes_256_cbc()},
        std::pair{Cipher::Rc4Md5, EVP_aes_128_cbc()}}) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> iv{};
    ASSERT_GT(EVP_BytesToKey(evp, EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(kTestPassword.data()),
                             static_cast<int>(kTestPassword.size()), 1, key.data(), iv.data()),
              0);
    EXPECT_EQ(test_config(cipher).key, Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(key_size(cipher))))
        << cipher_name(cipher);
  }
}

// HKDF-SHA1 written out with HMAC (RFC 5869).
Bytes hkdf_sha1(const Bytes& key, const Bytes& salt, std::string_view info, std::size_t size) {
  std::array<std::uint8_t, 20> prk{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), key.data(), key.size(), prk.data(), &len);
  Bytes out, t;
  for (std::uint8_t i = 1; out.size() < size; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t.resize(20);
    HMAC(EVP_sha1(), prk.data(), 20, block.data(), block.size(), t.data(), &len);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(size);
  return out;
}

// The wire form of an AEAD request, opened with libcrypto's AES-GCM under
// the subkey from the written-out HKDF: salt, then a sealed length and a
// sealed payload under nonces 0 and 1 (little-endian counters).
TEST(KnownAnswers, AeadRequestOpensWithAnIndependentSubkey) {
  const ServerConfig config = test_config(Cipher::Aes128Gcm);
  auto context = std::make_shared<Context>(CodecEnvironment{
      .random = [](std::span<std::uint8_t> out) { std::iota(out.begin(), out.end(), std::uint8_t{1}); },
      .now = nullptr});
  ClientStream client(config, context, *SocksAddr::domain("a.test", 80));
  Bytes wire;
  ASSERT_TRUE(client.seal(Bytes{'h', 'i'}, wire));
  const Bytes salt(wire.begin(), wire.begin() + 16);
  Bytes iota(16);
  std::iota(iota.begin(), iota.end(), std::uint8_t{1});
  EXPECT_EQ(salt, iota);
  const Bytes subkey = hkdf_sha1(config.key, salt, "ss-subkey", 16);
  auto open_at = [&](std::size_t at, std::size_t len, std::uint8_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    nonce[0] = counter;
    auto plain = crypto::aes_gcm_open(subkey, nonce, std::nullopt, std::span(wire).subspan(at, len + 16));
    EXPECT_TRUE(plain) << counter;
    return plain ? *plain : Bytes{};
  };
  const Bytes length = open_at(16, 2, 0);
  ASSERT_EQ(length.size(), 2u);
  const std::size_t n = static_cast<std::size_t>(length[0] << 8 | length[1]);
  const Bytes expected = {3, 6, 'a', '.', 't', 'e', 's', 't', 0, 80, 'h', 'i'};
  EXPECT_EQ(n, expected.size());
  EXPECT_EQ(open_at(16 + 18, n, 1), expected);
  EXPECT_EQ(wire.size(), 16 + 18 + n + 16);
}

TEST(ContextReplay, TwentyTwentyTwoSaltsExpireAndAeadSaltsStay) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  Context context(CodecEnvironment{.random = nullptr, .now = [now] { return *now; }});
  const Bytes aead(16, 1), edition(32, 2);
  EXPECT_TRUE(context.check_and_remember_salt(aead));
  EXPECT_TRUE(context.check_and_remember_salt(edition, true));
  *now += std::chrono::seconds(59);
  EXPECT_FALSE(context.check_and_remember_salt(edition, true));
  *now += std::chrono::seconds(2);
  // Past 60 s the 2022 timestamp refuses a replay; the store forgets it.
  EXPECT_TRUE(context.check_and_remember_salt(Bytes(32, 3), true));
  EXPECT_TRUE(context.check_and_remember_salt(edition, true));
  EXPECT_FALSE(context.check_and_remember_salt(aead));

  // A UDP session idle for 60 s is forgotten with its packet ids.
  EXPECT_TRUE(context.check_and_remember_packet(9, 4));
  EXPECT_FALSE(context.check_and_remember_packet(9, 4));
  *now += std::chrono::seconds(61);
  EXPECT_TRUE(context.check_and_remember_packet(9, 4));
}

TEST(ContextReplay, TheSaltStoreIsBounded) {
  Context context;
  Bytes salt(16, 0);
  auto numbered = [&salt](std::uint32_t i) {
    std::memcpy(salt.data(), &i, sizeof i);
    return std::span<const std::uint8_t>(salt);
  };
  constexpr std::uint32_t kMore = (1u << 17) + 1;
  for (std::uint32_t i = 0; i < kMore; ++i) ASSERT_TRUE(context.check_and_remember_salt(numbered(i)));
  // The oldest was pushed out; the newest are still known.
  EXPECT_TRUE(context.check_and_remember_salt(numbered(0)));
  EXPECT_FALSE(context.check_and_remember_salt(numbered(kMore - 1)));
}

// Several connections' threads at once: each salt is taken exactly once.
TEST(ContextReplay, ConcurrentChecksTakeEachSaltOnce) {
  Context context;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < 5000; ++i) {
        Bytes salt(32, 0);
        std::memcpy(salt.data(), &i, sizeof i);
        if (context.check_and_remember_salt(salt)) ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 5000);
}

// RC4 works, and the default library context still knows no RC4: the
// legacy provider went into a context of its own.
TEST(LegacyRc4, ComesFromAContextOfItsOwn) {
  auto stream = detail::Rc4Stream::make(Bytes(16, 1), Bytes(16, 2));
  ASSERT_TRUE(stream) << stream.error().text;
  Bytes data(10, 0);
  ASSERT_TRUE(stream->apply(data, data.data()));
  EXPECT_NE(data, Bytes(10, 0));
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EXPECT_EQ(rc4, nullptr);
  EVP_CIPHER_free(rc4);
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks::codec
