// The 2022 editions' own rules, codec against codec (Debian's ss-server
// refuses them): identity headers for users, timestamps, the response's
// request salt, UDP sessions and packet ids, the refused empty request,
// and the refusal of unusable keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "engine/crypto/blake3.hpp"
#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"
#include "engine/proxy/shadowsocks/codec/ss_test_support.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {
namespace {

using namespace test_support;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

const SocksAddr kTarget = *SocksAddr::domain("example.test", 443);

// A context whose clock the test sets.
struct Clocked {
  // Declared before the context, whose initializer copies this pointer. The context's clock reads
  // through the shared pointer on each call, so writing to *now moves the time of a context that
  // already exists.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::system_clock::now());
  ContextPtr context = std::make_shared<Context>(CodecEnvironment{.random = nullptr, .now = [n = now] { return *n; }});
};

// Folds the outcome into one text, "ok" or the error, so that table rows can be compared directly.
// The opened payload is dropped.
std::string open_error(ServerStream& server, const Bytes& wire) {
  Bytes plain;
  auto opened = server.open(wire, plain);
  return opened ? "ok" : opened.error().text;
}

// The opening bytes of a new client stream, a different stream on each call. EXPECT is used
// because ASSERT needs a function that returns void.
Bytes request(const ServerConfig& config, const ContextPtr& context, const Bytes& payload = pattern(30, 1)) {
  ClientStream client(config, context, kTarget);
  Bytes wire;
  EXPECT_TRUE(client.seal(payload, wire));
  return wire;
}

// A server with iPSK (seed 1) and two users; clients name a user with
// "iPSK:uPSK".
class IdentityTest : public ::testing::TestWithParam<Cipher> {
 protected:
  void SetUp() override {
    const Cipher cipher = GetParam();
    // The server's own config holds just the iPSK; the users' keys live in the manager and reach
    // the codec as a separate argument.
    server_ = test_config(cipher, 1);
    auto manager = std::make_shared<UserManager>();
    for (const auto& [name, seed] : {std::pair{"alice", 2}, std::pair{"bob", 3}}) {
      auto user = make_user(cipher, name, test_key_text(key_size(cipher), static_cast<std::uint8_t>(seed)));
      ASSERT_TRUE(user) << user.error().text;
      manager->add(*user);
    }
    users_ = manager;
  }
  // Seed 2 gives alice and seed 3 gives bob; any other seed gives a client with the right iPSK and
  // a user key the server does not know.
  ServerConfig client_for(std::uint8_t user_seed) const {
    const Cipher cipher = GetParam();
    auto config = make_server_config(cipher, test_key_text(key_size(cipher), 1) + ":" +
                                                 test_key_text(key_size(cipher), user_seed));
    EXPECT_TRUE(config);
    return *config;
  }

  ServerConfig server_;
  UserManagerPtr users_;
};

TEST_P(IdentityTest, IdentityHeaderSelectsTheUser) {
  auto context = std::make_shared<Context>();
  const ServerConfig client_config = client_for(3);
  ClientStream client(client_config, context, kTarget);
  ServerStream server(server_, context, users_);
  Bytes wire;
  ASSERT_TRUE(client.seal(pattern(40, 2), wire));
  Bytes got;
  ASSERT_TRUE(server.open(wire, got));
  // The user becomes known by opening the request, so this check has to follow open().
  ASSERT_TRUE(server.user());
  EXPECT_EQ(server.user()->name, "bob");
  EXPECT_EQ(got, pattern(40, 2));
  // The answer is sealed with bob's key, which the client holds.
  Bytes back;
  ASSERT_TRUE(server.seal(pattern(20, 3), back));
  Bytes answer;
  ASSERT_TRUE(client.open(back, answer));
  EXPECT_EQ(answer, pattern(20, 3));

  // UDP: the identity header after the separate header names bob too.
  Context client_udp, server_udp;
  const UdpControl control{.client_session_id = 7, .server_session_id = 0, .packet_id = 0, .user = nullptr};
  auto datagram = encode_client_packet(client_config, client_udp, control, kTarget, pattern(10, 4));
  ASSERT_TRUE(datagram);
  auto decoded = decode_client_packet(server_, server_udp, users_, *datagram);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_TRUE(decoded->control && decoded->control->user);
  EXPECT_EQ(decoded->control->user->name, "bob");
  // The copy keeps client session 7 and bob. The server's config names no user, so the control is
  // what tells the encoder whom the answer is for, and the client compares the session with its
  // own.
  UdpControl reply = *decoded->control;
  reply.server_session_id = 11;
  auto answer_packet = encode_server_packet(server_, server_udp, reply, kTarget, pattern(5, 5));
  ASSERT_TRUE(answer_packet);
  auto back_packet = decode_server_packet(client_config, client_udp, control, *answer_packet);
  ASSERT_TRUE(back_packet) << back_packet.error().text;
  EXPECT_EQ(back_packet->payload, pattern(5, 5));
}

TEST_P(IdentityTest, UnknownUserIsRefused) {
  auto context = std::make_shared<Context>();
  // Seed 9 belongs to neither alice nor bob, while the iPSK part still matches the server's.
  const ServerConfig stranger = client_for(9);
  ServerStream server(server_, context, users_);
  EXPECT_EQ(open_error(server, request(stranger, context)), "received TCP request header with unknown user");
  // A client without an identity header is no user either.
  ServerStream again(server_, context, users_);
  // Only the refusal is checked here, not its text: the header is not laid out as the server
  // expects, and which check trips first is left open.
  EXPECT_NE(open_error(again, request(test_config(GetParam(), 1), context)), "ok");

  Context udp;
  auto datagram = encode_client_packet(stranger, udp, {}, kTarget, pattern(10, 4));
  ASSERT_TRUE(datagram);
  auto decoded = decode_client_packet(server_, udp, users_, *datagram);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "received UDP packet with unknown user");
}

// The ChaCha20 edition is left out because it has no identity headers; Keys2022 below checks that
// it refuses such keys.
INSTANTIATE_TEST_SUITE_P(AesEditions, IdentityTest, ::testing::Values(Cipher::Blake3Aes128Gcm, Cipher::Blake3Aes256Gcm),
                         [](const auto& info) { return cipher_test_name(info.param); });

class Edition2022Test : public ::testing::TestWithParam<Cipher> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() works in a
  // member initializer.
  ServerConfig config_ = test_config(GetParam());
};

// The request's timestamp may be 30 s off either way.
TEST_P(Edition2022Test, RequestTimestampWindow) {
  // Offsets are the client's clock minus the server's, in seconds. The rows sit on both sides of
  // each edge: 30 is still taken, 31 is not.
  const struct {
    int offset;
    const char* outcome;
  } cases[] = {{-31, "received TCP request header with stale timestamp"},
               {31, "received TCP request header with stale timestamp"},
               {-30, "ok"},
               {30, "ok"}};
  for (const auto& c : cases) {
    Clocked client_clock;
    *client_clock.now += seconds(c.offset);
    // The server runs on the default clock and the client alone is shifted. The shift comes before
    // request(), since the timestamp is written while sealing.
    ServerStream server(config_, std::make_shared<Context>(), nullptr);
    EXPECT_EQ(open_error(server, request(config_, client_clock.context)), c.outcome) << c.offset;
  }
}

TEST_P(Edition2022Test, ResponseChecks) {
  // A response to another request names that request's salt.
  auto context = std::make_shared<Context>();
  // This client's request is never delivered. The other server answers a different stream made
  // with the same key, so the response decrypts and the salt it names is what gives it away.
  ClientStream client(config_, context, kTarget);
  Bytes ours;
  ASSERT_TRUE(client.seal(pattern(5, 1), ours));
  ServerStream other(config_, context, nullptr);
  Bytes plain;
  ASSERT_TRUE(other.open(request(config_, context), plain));
  Bytes back;
  ASSERT_TRUE(other.seal(pattern(5, 2), back));
  auto opened = client.open(back, plain);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "received TCP response header with unmatched salt");

  // A server whose clock ran 31 s ahead since the request sends a stale
  // response.
  Clocked server_clock;
  ClientStream second(config_, context, kTarget);
  Bytes wire;
  ASSERT_TRUE(second.seal(pattern(5, 1), wire));
  ServerStream server(config_, server_clock.context, nullptr);
  Bytes ignored;
  // Opened before the clock moves; with the server already 31 s ahead, the request itself would be
  // refused as stale and no response would be tested.
  ASSERT_TRUE(server.open(wire, ignored));
  *server_clock.now += seconds(31);
  Bytes stale;
  // Stamped 31 s ahead of the client's clock, one second past the window. The salt matches this
  // time, so the timestamp is the reason for the refusal.
  ASSERT_TRUE(server.seal(pattern(5, 3), stale));
  auto refused = second.open(stale, plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "received TCP response header with stale timestamp");
}

// A first chunk with no payload needs padding; a hand-made one with
// neither is refused.
TEST_P(Edition2022Test, RequestWithNeitherPayloadNorPaddingIsRefused) {
  const Cipher cipher = GetParam();
  // Any salt of the right length will do: it travels in the clear at the front, and the server
  // derives the same subkey from it and the shared key.
  const Bytes salt(salt_size(cipher), 0x5A);
  Bytes subkey(key_size(cipher));
  detail::session_subkey(config_.key, salt, subkey);
  auto sealer = detail::ChunkCipher::make(cipher, subkey);
  ASSERT_TRUE(sealer);
  // The variable header is built first because the fixed header carries its size. In SOCKS form
  // the target takes 1 + 1 + 12 + 2 = 16 bytes, and the two bytes of padding length make it 18.
  Bytes variable;
  write_socks_addr(kTarget, variable);
  detail::put_u16(variable, 0);  // no padding, and nothing after it
  // One byte, then eight of timestamp and two of length: 11 bytes.
  Bytes fixed = {0};
  detail::put_u64(fixed, detail::unix_seconds(std::chrono::system_clock::now()));
  detail::put_u16(fixed, static_cast<std::uint16_t>(variable.size()));
  Bytes wire = salt;
  // Appends each part and seals it in place with 16 bytes behind it for the tag. After the salt
  // come 11 + 16 and then 18 + 16 bytes. The position is kept as an offset because insert and
  // resize may move the buffer, so the spans are taken after both.
  for (Bytes* part : {&fixed, &variable}) {
    const std::size_t at = wire.size();
    wire.insert(wire.end(), part->begin(), part->end());
    wire.resize(wire.size() + 16);
    ASSERT_TRUE(sealer->seal(std::span(wire.data() + at, part->size()),
                             std::span<std::uint8_t, 16>(wire.data() + at + part->size(), 16)));
  }
  ServerStream server(config_, std::make_shared<Context>(), nullptr);
  EXPECT_EQ(open_error(server, wire), "received TCP request header with neither payload nor padding");
}

TEST_P(Edition2022Test, PacketIdsOfASessionAreNotTakenTwice) {
  // The server's context lives across all steps because it is what remembers the ids seen; a new
  // one per step would accept the repeats.
  Context client_context, server_context;
  const std::uint64_t session = 0xC0FFEE;
  const struct {
    std::uint64_t packet_id;
    bool accepted;
  } sequence[] = {{0, true},    {1, true},    {1, false},  {0, false},
                  {5000, true}, {4999, true}, {10, false},  // behind the window
                  {5000, false}};
  // Once 5000 has arrived, 4999 is late by one but new, so it is taken. 10 is refused although it
  // was never seen, being 4990 behind, and the second 5000 is a plain repeat.
  for (const auto& step : sequence) {
    const UdpControl control{
        .client_session_id = session, .server_session_id = 0, .packet_id = step.packet_id, .user = nullptr};
    auto datagram = encode_client_packet(config_, client_context, control, kTarget, pattern(8, 1));
    ASSERT_TRUE(datagram);
    auto decoded = decode_client_packet(config_, server_context, nullptr, *datagram);
    EXPECT_EQ(decoded.has_value(), step.accepted) << step.packet_id;
    if (!decoded) {
      // A repeated id and one that is too old share this text, so it does not tell which rule
      // applied.
      EXPECT_EQ(decoded.error().text, "received UDP packet with repeated or old packet id");
    } else {
      EXPECT_EQ(decoded->control->packet_id, step.packet_id);
    }
  }
  // Another session counts on its own.
  const UdpControl other{.client_session_id = session + 1, .server_session_id = 0, .packet_id = 1, .user = nullptr};
  auto datagram = encode_client_packet(config_, client_context, other, kTarget, {});
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(decode_client_packet(config_, server_context, nullptr, *datagram));
}

TEST_P(Edition2022Test, AnswerForAnotherClientSessionIsRefused) {
  Context context;
  // Made for client session 1 while the receiver below is session 3. Key, target and timestamp are
  // in order, so the session id alone causes the refusal.
  const UdpControl answer{.client_session_id = 1, .server_session_id = 2, .packet_id = 0, .user = nullptr};
  auto packet = encode_server_packet(config_, context, answer, kTarget, pattern(8, 1));
  ASSERT_TRUE(packet);
  const UdpControl ours{.client_session_id = 3, .server_session_id = 0, .packet_id = 0, .user = nullptr};
  auto decoded = decode_server_packet(config_, context, ours, *packet);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "received UDP packet for another client session");
}

TEST_P(Edition2022Test, StalePacketIsRefused) {
  // Set back before encoding, since the packet takes its timestamp from the client's context; the
  // server keeps the default clock. UDP thus refuses the same 31 s that a TCP request does.
  Clocked client_clock;
  *client_clock.now -= seconds(31);
  Context server;
  auto datagram = encode_client_packet(config_, *client_clock.context, {}, kTarget, pattern(8, 1));
  ASSERT_TRUE(datagram);
  auto decoded = decode_client_packet(config_, server, nullptr, *datagram);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "received UDP packet with stale timestamp");
}

// All three editions run here, as none of these tests needs a user.
INSTANTIATE_TEST_SUITE_P(Editions, Edition2022Test,
                         ::testing::Values(Cipher::Blake3Aes128Gcm, Cipher::Blake3Aes256Gcm,
                                           Cipher::Blake3Chacha20Poly1305),
                         [](const auto& info) { return cipher_test_name(info.param); });

// Unusable keys are refused with texts that never quote them.
TEST(Keys2022, UnusableKeysAreRefusedWithoutQuotingThem) {
  // 15 bytes encode to 20 characters of valid base64 without padding, so this key passes the
  // decoding step and fails on its length.
  const std::string short_key = encoding::base64_encode(Bytes(15, 0x41));
  const std::string good16 = test_key_text(16, 1);
  const struct {
    Cipher cipher;
    std::string password;
    const char* error;
  } cases[] = {
      {Cipher::Blake3Aes128Gcm, "not*base64!", "2022 key is not valid base64"},
      {Cipher::Blake3Aes128Gcm, short_key, "2022 key must decode to 16 bytes for 2022-blake3-aes-128-gcm, not 15"},
      {Cipher::Blake3Aes256Gcm, good16, "2022 key must decode to 32 bytes for 2022-blake3-aes-256-gcm, not 16"},
      {Cipher::Blake3Aes128Gcm, "bad-ipsk:" + good16, "2022 identity key is not valid base64"},
      {Cipher::Blake3Chacha20Poly1305, test_key_text(32, 1) + ":" + test_key_text(32, 2),
       "2022-blake3-chacha20-ietf-poly1305 has no identity headers for iPSK keys"},
      {Cipher::Blake3Aes128Gcm, "", "2022 key must decode to 16 bytes for 2022-blake3-aes-128-gcm, not 0"},
  };
  for (const auto& c : cases) {
    auto config = make_server_config(c.cipher, c.password);
    ASSERT_FALSE(config) << c.password;
    EXPECT_EQ(config.error().kind, CodecError::Kind::Config);
    EXPECT_EQ(config.error().text, c.error);
    // Searching for an empty text finds it at position 0, so the check would fail for the empty
    // password.
    if (!c.password.empty()) {
      EXPECT_EQ(config.error().text.find(c.password), std::string::npos);
    }
  }
  const struct {
    Cipher cipher;
    std::string password;
    const char* error;
  } users[] = {
      {Cipher::Blake3Aes256Gcm, "not*base64!", "user key is not valid base64"},
      {Cipher::Blake3Aes256Gcm, short_key, "user key must decode to 32 bytes for 2022-blake3-aes-256-gcm, not 15"},
      {Cipher::Aes128Gcm, good16, "aes-128-gcm has no identity headers for users"},
      {Cipher::Blake3Chacha20Poly1305, test_key_text(32, 1),
       "2022-blake3-chacha20-ietf-poly1305 has no identity headers for users"},
  };
  for (const auto& c : users) {
    auto user = make_user(c.cipher, "u", c.password);
    ASSERT_FALSE(user) << c.password;
    EXPECT_EQ(user.error().text, c.error);
  }
}

// The identity hash names a key by BLAKE3 of it.
TEST(Keys2022, UserIdentityHashIsBlake3OfTheKey) {
  auto user = make_user(Cipher::Blake3Aes128Gcm, "u", test_key_text(16, 4));
  ASSERT_TRUE(user);
  std::array<std::uint8_t, 16> expected{};
  // Hashes the 16 decoded key bytes, not their base64 text. BLAKE3's output length is free, and
  // the 16-byte array asks for the first 16 bytes of it.
  crypto::blake3::hash((*user)->key, expected);
  EXPECT_EQ((*user)->identity_hash, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ((*user)->key.size(), 16u);
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks::codec
