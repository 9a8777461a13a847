#include "engine/proxy/wg/noise/noise_zavira.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/wg/noise/noise_test_support.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

using namespace testing;

struct HandshakeCase {
  const char* name;
  bool preshared;
  int initiator;
};

class WgHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(WgHandshake, CarriesPacketsBothWaysWithTheirSource) {
  PairOptions o;
  if (GetParam().preshared) o.preshared = private_key(9);
  CorePair pair(o);
  const int i = GetParam().initiator, r = 1 - i;

  // The first packet starts the handshake and waits for the session.
  Packet first = ipv4_packet(60, 7);
  EXPECT_EQ(pair.encapsulate(i, first).kind, ZaviraResultKind::SendToPeer);
  EXPECT_TRUE(pair.side[i].core->has_current_session());
  EXPECT_EQ(pair.side[i].core->queued_packets(), 0u);
  ASSERT_EQ(pair.side[r].inbox.size(), 1u);
  EXPECT_EQ(pair.side[r].inbox[0].kind, ZaviraResultKind::DeliverIPv4);
  EXPECT_EQ(pair.side[r].inbox[0].packet, first);
  EXPECT_EQ(pair.side[r].inbox[0].source.bytes[3], 7);
  EXPECT_TRUE(pair.side[r].core->has_current_session());
  EXPECT_EQ(pair.tags.count("Sending handshake_initiation"), 1u);
  EXPECT_EQ(pair.tags.count("Sending keepalive"), 1u);

  Packet back = ipv6_packet(100, 9);
  EXPECT_EQ(pair.encapsulate(r, back).kind, ZaviraResultKind::SendToPeer);
  ASSERT_EQ(pair.side[i].inbox.size(), 1u);
  EXPECT_EQ(pair.side[i].inbox[0].kind, ZaviraResultKind::DeliverIPv6);
  EXPECT_EQ(pair.side[i].inbox[0].packet, back);
  EXPECT_TRUE(pair.side[i].inbox[0].source.v6);
  EXPECT_EQ(pair.side[i].inbox[0].source.bytes[0], 0xfd);
  EXPECT_EQ(pair.side[i].inbox[0].source.bytes[15], 9);
  EXPECT_TRUE(pair.side[0].errors.empty());
  EXPECT_TRUE(pair.side[1].errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WgHandshake,
                         ::testing::Values(HandshakeCase{"plain_a_starts", false, 0},
                                           HandshakeCase{"preshared_a_starts", true, 0},
                                           HandshakeCase{"plain_b_starts", false, 1},
                                           HandshakeCase{"preshared_b_starts", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WgHandshake, MismatchedPresharedKeysNeverMakeASession) {
  Key a_key = private_key(1), b_key = private_key(2);
  auto clock = std::make_shared<FakeClock>();
  NoiseZavira a(a_key, x25519_public_key(b_key), private_key(8), {}, 1, {}, fake_environment(clock));
  NoiseZavira b(b_key, x25519_public_key(a_key), private_key(9), {}, 2, {}, fake_environment(clock));
  std::vector<std::uint8_t> buf(65535), buf2(65535);
  auto init = a.format_handshake_initiation(buf, false);
  auto resp = b.decapsulate(PeerAddress{}, init.bytes, buf2);
  ASSERT_EQ(resp.kind, ZaviraResultKind::SendToPeer);
  auto r = a.decapsulate(PeerAddress{}, resp.bytes, buf);
  EXPECT_EQ(r.kind, ZaviraResultKind::Failed);
  EXPECT_EQ(r.error, NoiseError::InvalidAeadTag);
  EXPECT_FALSE(a.has_current_session());
}

TEST(WgHandshake, AReplayedInitiationIsRefusedAndAnswersNothing) {
  CorePair pair;
  pair.side[0].drop_outgoing = true;
  pair.initiate(0, true);
  Packet older = pair.side[0].sent.back();
  pair.clock->monotonic += 1ms;
  EXPECT_EQ(pair.initiate(0, false).kind, ZaviraResultKind::Done) << "one initiation is outstanding";
  pair.initiate(0, true);
  Packet newer = pair.side[0].sent.back();
  ASSERT_EQ(pair.side[0].sent.size(), 2u);

  EXPECT_EQ(pair.receive(1, newer).kind, ZaviraResultKind::SendToPeer);
  std::size_t answers = pair.side[1].sent.size();
  for (const Packet& replay : {newer, older}) {
    ZaviraResult r = pair.receive(1, replay);
    EXPECT_EQ(r.kind, ZaviraResultKind::Failed);
    EXPECT_EQ(r.error, NoiseError::WrongTai64nTimestamp);
  }
  EXPECT_EQ(pair.side[1].sent.size(), answers);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
