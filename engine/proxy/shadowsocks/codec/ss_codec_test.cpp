#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "core/encoding/base64.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"
#include "engine/proxy/shadowsocks/codec/ss_test_support.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {
namespace {

using namespace test_support;

constexpr std::array kAllCiphers = {Cipher::Aes128Gcm,       Cipher::Aes256Gcm,
                                    Cipher::Chacha20IetfPoly1305, Cipher::XChacha20IetfPoly1305,
                                    Cipher::Blake3Aes128Gcm, Cipher::Blake3Aes256Gcm,
                                    Cipher::Blake3Chacha20Poly1305, Cipher::Rc4Md5};

// Feeds `wire` to `open` in pieces of `piece` bytes (0: at once).
template <class Stream>
CodecResult<void> feed(Stream& stream, const Bytes& wire, std::size_t piece, Bytes& plaintext) {
  if (piece == 0) piece = wire.size() + 1;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const std::size_t n = std::min(piece, wire.size() - at);
    if (auto opened = stream.open(std::span(wire).subspan(at, n), plaintext); !opened) return opened;
  }
  return {};
}

class CipherTest : public ::testing::TestWithParam<Cipher> {};

// Split sizes around the headers and chunks: a byte at a time, the length
// chunk's edges (2 + 16), a salt, a 2022 fixed header, a block, all at
// once.
constexpr std::array<std::size_t, 9> kPieces = {1, 2, 17, 18, 19, 27, 33, 1000, 0};

TEST_P(CipherTest, TcpRoundTripsAtEverySplit) {
  const Cipher cipher = GetParam();
  const ServerConfig config = test_config(cipher);
  const Bytes request = pattern(100'000, 1);   // over every chunk cap
  const Bytes response = pattern(70'000, 2);
  const auto target = *SocksAddr::domain("example.test", 443);
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    auto context = std::make_shared<Context>();
    ClientStream client(config, context, target);
    ServerStream server(config, context, nullptr);
    Bytes wire;
    ASSERT_TRUE(client.seal(std::span(request).first(10), wire));
    ASSERT_TRUE(client.seal(std::span(request).subspan(10), wire));
    Bytes got;
    ASSERT_TRUE(feed(server, wire, piece, got)) << cipher_name(cipher);
    ASSERT_TRUE(server.destination());
    EXPECT_EQ(*server.destination(), target);
    EXPECT_EQ(got, request);

    Bytes back;
    ASSERT_TRUE(server.seal(response, back));
    ASSERT_TRUE(server.seal(std::span(response).first(5), back));
    Bytes answer;
    ASSERT_TRUE(feed(client, back, piece, answer));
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

  UdpControl answer{.client_session_id = client.client_session_id, .server_session_id = 99, .packet_id = 0, .user = nullptr};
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

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherTest, ::testing::ValuesIn(kAllCiphers),
                         [](const auto& info) { return cipher_test_name(info.param); });

TEST(CipherNames, MatchExactly) {
  for (const Cipher cipher : kAllCiphers) EXPECT_EQ(cipher_from_name(cipher_name(cipher)), cipher);
  EXPECT_FALSE(cipher_from_name("AES-128-GCM"));
  EXPECT_FALSE(cipher_from_name("aes-256-cfb"));
  EXPECT_FALSE(cipher_from_name(""));
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks::codec
