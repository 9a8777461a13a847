/*
 * Puts B over its handshake limit and checks what further initiations get: a cookie reply, a
 * refusal or silence. `load_b` spends the limit of ten and returns the result of the 11th
 * initiation; the tests then go on with the packets in `sent`. Whether the clock is moved by hand
 * or with `advance` matters, because the count falls only when B's timers run.
 */
#include "engine/proxy/wg/noise/rate_limiter.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/wg/noise/noise_test_support.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

using namespace testing;

// B answers ten initiations of A within one second; the result of the 11th
// (B's answers are kept off the wire, so the test reads them from `sent`).
ZaviraResult load_b(CorePair& pair, std::optional<PeerAddress> source) {
  // With both sides cut off, packets arrive only through the explicit `receive` calls, so B counts
  // exactly the initiations given to it.
  pair.side[0].drop_outgoing = pair.side[1].drop_outgoing = true;
  for (int i = 0; i < 10; ++i) {
    pair.clock->monotonic += 1ms;
    pair.initiate(0, true);
    EXPECT_EQ(pair.receive(1, pair.side[0].sent.back()).kind, ZaviraResultKind::SendToPeer);
    EXPECT_EQ(message_type(pair.side[1].sent.back()), 2u) << "accepted on MAC1 alone";
  }
  pair.clock->monotonic += 1ms;
  pair.initiate(0, true);
  return pair.receive_from(1, pair.side[0].sent.back(), source);
}

TEST(WgCookies, UnderLoadTheInitiatorRetriesWithTheCookie) {
  CorePair pair;
  ASSERT_EQ(load_b(pair, pair.side[0].address).kind, ZaviraResultKind::SendToPeer);
  const Packet reply = pair.side[1].sent.back();
  ASSERT_EQ(reply.size(), kCookieReplySize);
  EXPECT_EQ(message_type(reply), 3u);
  EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 8, pair.side[0].sent.back().begin() + 4))
      << "addressed to the initiation's sender index";

  EXPECT_EQ(pair.receive(0, reply).kind, ZaviraResultKind::Done);
  EXPECT_TRUE(pair.a().cookie_held());
  EXPECT_EQ(pair.tags.count("Did set cookie"), 1u);

  pair.clock->monotonic += 1ms;
  pair.initiate(0, true);
  const Packet retry = pair.side[0].sent.back();
  // Still within the same second, so B's count is over the limit and only a valid MAC2 can bring a
  // response.
  EXPECT_EQ(pair.receive(1, retry).kind, ZaviraResultKind::SendToPeer);
  EXPECT_EQ(message_type(pair.side[1].sent.back()), 2u) << "MAC2 holds: a response";

  // The cookie belongs to the address and port it was sent to.
  PeerAddress other_port = pair.side[0].address;
  other_port.port += 1;
  // The very same bytes from another port: B computes a different cookie, MAC2 fails, and a new
  // cookie reply goes out.
  EXPECT_EQ(pair.receive_from(1, retry, other_port).kind, ZaviraResultKind::SendToPeer);
  const Packet second_reply = pair.side[1].sent.back();
  EXPECT_EQ(message_type(second_reply), 3u);
  EXPECT_FALSE(std::equal(reply.begin() + 8, reply.begin() + 32, second_reply.begin() + 8)) << "fresh nonce";

  // A cookie of the previous 128-second step is no longer good.
  pair.clock->monotonic += 128s;
  // B's clock has gone from 12 ms to just over 128 s, so its epoch is now 1. The time was set by
  // hand without running timers, so the count is still over the limit.
  pair.initiate(0, true);
  EXPECT_EQ(pair.receive(1, pair.side[0].sent.back()).kind, ZaviraResultKind::SendToPeer);
  EXPECT_EQ(message_type(pair.side[1].sent.back()), 3u);
}

TEST(WgCookies, UnderLoadWithoutASourceAddressIsRefused) {
  CorePair pair;
  ZaviraResult r = load_b(pair, std::nullopt);
  EXPECT_EQ(r.kind, ZaviraResultKind::Failed);
  EXPECT_EQ(r.error, NoiseError::UnderLoad);
  EXPECT_EQ(pair.side[1].sent.size(), 10u) << "no cookie reply";
}

// Done here means dropped, not accepted: an accepted initiation would give SendToPeer with a
// response.
TEST(WgCookies, DisabledCookiesSendNothing) {
  CorePair pair(PairOptions{.b_options = with([](auto& o) { o.disable_cookies = true; })});
  EXPECT_EQ(load_b(pair, pair.side[0].address).kind, ZaviraResultKind::Done);
  EXPECT_EQ(pair.side[1].sent.size(), 10u);
}

TEST(WgCookies, TheCountGoesBackToZeroEverySecond) {
  CorePair pair;
  load_b(pair, pair.side[0].address);
  // `advance` lets B's timers run, which resets the count; the next initiation then passes on MAC1
  // alone.
  pair.advance(1s);
  pair.initiate(0, true);
  EXPECT_EQ(pair.receive(1, pair.side[0].sent.back()).kind, ZaviraResultKind::SendToPeer);
  EXPECT_EQ(message_type(pair.side[1].sent.back()), 2u);
}

TEST(WgCookies, ACookieReplyForAnotherMessageIsRefused) {
  CorePair pair;
  load_b(pair, pair.side[0].address);
  Packet reply = pair.side[1].sent.back();
  pair.initiate(0, true);  // the last MAC1 now belongs to a newer initiation
  ZaviraResult r = pair.receive(0, reply);
  EXPECT_EQ(r.error, NoiseError::WrongIndex);
  // The index is checked before the seal, so it has to be right for the test to reach the tag.
  // Copying its lowest byte is enough, as the two indices differ only there.
  reply[4] = pair.side[0].sent.back()[4];  // right index, sealed under another MAC1
  EXPECT_EQ(pair.receive(0, reply).error, NoiseError::InvalidAeadTag);
  EXPECT_FALSE(pair.a().cookie_held());
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
