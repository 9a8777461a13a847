/*
 * Puts two peers, A (side 0) and B (side 1), through simulated time and checks when retries,
 * rekeys, keepalives and expiries happen. A test sets up the pair, often cuts off one side's
 * outgoing packets, moves the clock, then reads the tag log with its times and the packets kept in
 * `sent`. No real time passes, so most instants are compared to the nanosecond; where a wait may
 * vary, a range is accepted. Times count from the session or from the pair's creation, and each
 * test says which.
 */
#include <gtest/gtest.h>

#include "engine/proxy/wg/noise/noise_test_support.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

using namespace testing;

std::size_t count_type(const std::vector<Packet>& sent, std::uint8_t type) {
  return std::count_if(sent.begin(), sent.end(), [&](const Packet& p) { return message_type(p) == type; });
}

// A session, then one data packet from A a second later (B silent from then
// on when `silence_b`); returns when the session was made.
nanoseconds session_and_one_packet(CorePair& pair, bool silence_b = false) {
  // The handshake has to finish before B is silenced, or there would be no session to send on.
  pair.handshake(0);
  const nanoseconds established = pair.now();
  pair.side[1].drop_outgoing = silence_b;
  pair.advance(1s);
  pair.encapsulate(0, ipv4_packet(40, 1));
  return established;
}

// One set of options for A and what must follow from it. The waits are inclusive bounds on the
// time between two sendings; `retries` leaves out the first initiation, so 19 means 20 initiations
// in all. Without `options` A keeps its defaults.
struct RetryCase {
  const char* name;
  std::optional<NoiseZaviraOptions> options;
  nanoseconds min_wait, max_wait;
  std::uint32_t retries;
};

class WgRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(WgRetries, RetryAnUnansweredInitiationThenExpire) {
  const RetryCase& c = GetParam();
  CorePair pair(PairOptions{.a_options = c.options});
  pair.side[0].drop_outgoing = true;
  pair.handshake(0);
  std::vector<std::uint8_t> buf(65535);
  nanoseconds last = pair.now();
  std::uint32_t retries = 0;
  // Each round is one timer of A. The loop ends at the expiry or at a failed ASSERT, which leaves
  // the test. With the defaults 19 rounds resend and the 20th expires, and that last wait must lie
  // within the same bounds.
  for (;;) {
    const nanoseconds due = pair.a().next_timer_due();
    ASSERT_GE(due - last, c.min_wait);
    ASSERT_LE(due - last, c.max_wait);
    // One nanosecond early nothing may happen. This pins `next_timer_due` as the exact instant,
    // not merely an early estimate.
    pair.clock->monotonic = due - 1ns;
    ASSERT_EQ(pair.a().update_timers(buf).kind, ZaviraResultKind::Done) << "nothing before the due time";
    pair.clock->monotonic = due;
    ZaviraResult r = pair.a().update_timers(buf);
    if (r.kind == ZaviraResultKind::Failed) {
      EXPECT_EQ(r.error, NoiseError::ConnectionExpired);
      break;
    }
    ASSERT_EQ(r.kind, ZaviraResultKind::SendToPeer);
    ASSERT_EQ(r.bytes.size(), kInitiationSize);
    ++retries;
    last = due;
  }
  EXPECT_EQ(retries, c.retries);
  EXPECT_EQ(pair.tags.count("HANDSHAKE(REKEY_TIMEOUT)"), c.retries);
  EXPECT_EQ(pair.tags.count("CONNECTION_EXPIRED(MAX_HANDSHAKE_ATTEMPTS)"), 1u);
  EXPECT_TRUE(pair.a().is_expired());
  // Expiry lasts: another timer run reports it again. Only the new initiation below clears it, and
  // it also sets the attempts back to 0.
  EXPECT_EQ(pair.a().update_timers(buf).error, NoiseError::ConnectionExpired) << "until a new initiation";
  EXPECT_EQ(pair.a().format_handshake_initiation(buf, false).kind, ZaviraResultKind::SendToPeer);
  EXPECT_FALSE(pair.a().is_expired());
  EXPECT_EQ(pair.a().handshake_attempts(), 0u);
}

// The bounds are the ends of the rekey timeout, the upper one with 333 ms added: a range of 2 to 4
// seconds gives waits of 2 s to 4333 ms. A limit of 3 attempts is expected to give 4 resends, so 5
// initiations with the first.
INSTANTIATE_TEST_SUITE_P(Cases, WgRetries,
                         ::testing::Values(RetryCase{"defaults", std::nullopt, 5s, 5333ms, 19},
                                           RetryCase{"rekey_timeout_2_to_4", with([](auto& o) {
                                                       o.rekey_timeout = TimerRange{2, 4};
                                                     }),
                                                     2s, 4333ms, 19},
                                           RetryCase{"three_attempts", with([](auto& o) {
                                                       o.max_handshake_attempts = TimerRange{3, 3};
                                                     }),
                                                     5s, 5333ms, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WgTimers, ASessionLivesExactly180Seconds) {
  CorePair pair;
  pair.handshake(0);
  const nanoseconds established = pair.now();
  ASSERT_TRUE(pair.a().has_current_session());
  EXPECT_EQ(pair.a().next_timer_due(), established + 1s) << "the rate limiter's count goes back to 0";
  // Gets the rate limiter's reset out of the way, so that the session's end is A's next timer. The
  // extra nanosecond below is there because a session still lives at an age of exactly 180 s.
  pair.advance(1s);
  EXPECT_EQ(pair.a().next_timer_due(), established + 180s + 1ns);
  pair.clock->monotonic = established + 180s;
  pair.heartbeat();
  EXPECT_TRUE(pair.a().has_current_session());
  EXPECT_TRUE(pair.b().has_current_session());
  pair.clock->monotonic += 1ns;
  pair.heartbeat();
  EXPECT_FALSE(pair.a().has_current_session());
  EXPECT_FALSE(pair.b().has_current_session());
  // The log covers both sides: one entry for A's session and one for B's.
  EXPECT_EQ(pair.tags.count("SESSION_EXPIRED(KEYCHAIN_EXPIRE_TIME)"), 2u);
}

// One data packet at +1 s is all A sends itself, yet the rekey comes at +120 s, counted from the
// session and not from the packet. The initiation and response counts of 2 include the first
// handshake. Running on to +125 s would show a second rekey following at once.
TEST(WgTimers, TheInitiatorRekeysAfter120SecondsOfSending) {
  CorePair pair;
  const nanoseconds established = session_and_one_packet(pair);
  pair.run_until(established + 119s);
  EXPECT_EQ(pair.tags.count("HANDSHAKE(KEY_REFRESH_TIMEOUT_SENDING (on send))"), 0u);
  EXPECT_EQ(count_type(pair.side[0].sent, 1), 1u);
  pair.run_until(established + 125s);
  auto rekeys = pair.tags.times_of("HANDSHAKE(KEY_REFRESH_TIMEOUT_SENDING (on send))");
  ASSERT_EQ(rekeys.size(), 1u);
  EXPECT_EQ(rekeys[0], established + 120s);
  EXPECT_EQ(count_type(pair.side[0].sent, 1), 2u);
  EXPECT_EQ(pair.tags.count("Received handshake_response"), 2u);
  EXPECT_TRUE(pair.side[0].errors.empty());
  EXPECT_TRUE(pair.side[1].errors.empty());
}

// B sends a packet every second and A only receives, so the duty to renew falls on A. It does so
// at 180 - 10 - 5 = 165 s: the session's life less the keepalive and rekey timeouts. The 200
// seconds outlast the first session, so 200 packets in A's inbox show that none is lost when the
// keys change.
TEST(WgTimers, TheResponderNeverRekeysByAge) {
  CorePair pair;
  pair.handshake(0);
  const nanoseconds established = pair.now();
  for (int second = 1; second <= 200; ++second) {
    pair.run_until(established + std::chrono::seconds(second));
    pair.encapsulate(1, ipv4_packet(40, 2));
  }
  EXPECT_EQ(count_type(pair.side[1].sent, 1), 0u) << "the responder sent no initiation";
  auto rekeys = pair.tags.times_of("HANDSHAKE(KEY_REFRESH_TIMEOUT_RECEIVING (on receive))");
  ASSERT_GE(rekeys.size(), 1u) << "the initiator renews the keys it receives with";
  EXPECT_EQ(rekeys[0], established + 165s);
  EXPECT_EQ(pair.side[0].inbox.size(), 200u);
  EXPECT_TRUE(pair.side[0].errors.empty());
}

// B got the packet at +1 s, but the keepalive is expected at +10 s, not +11 s. The run goes on to
// +40 s so that a repeated keepalive would be seen.
TEST(WgTimers, AReceiverThatDoesNotAnswerSendsAKeepaliveAfter10Seconds) {
  CorePair pair;
  const nanoseconds established = session_and_one_packet(pair);
  pair.run_until(established + 40s);
  auto keepalives = pair.tags.times_of("KEEPALIVE(KEEPALIVE_TIMEOUT)");
  ASSERT_EQ(keepalives.size(), 1u) << "one keepalive for one packet received";
  EXPECT_EQ(keepalives[0], established + 10s);
  EXPECT_EQ(pair.side[1].sent.back().size(), kMinDataSize);
  // The keepalive counts as B's answer, so A has no reason to start a handshake. The next test is
  // the same exchange with B's packets lost.
  EXPECT_EQ(pair.tags.count("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)"), 0u);
}

// The wait is the 10 s keepalive timeout plus the 5 s rekey timeout, with up to 333 ms on top. B's
// own keepalive is dropped, so A hears nothing.
TEST(WgTimers, SendingWithoutAnswersStartsAHandshakeAfter15Seconds) {
  CorePair pair;
  const nanoseconds established = session_and_one_packet(pair, true);
  pair.run_until(established + 20s);
  auto handshakes = pair.tags.times_of("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_GE(handshakes[0], established + 15s);
  EXPECT_LE(handshakes[0], established + 15333ms);
  EXPECT_EQ(count_type(pair.side[0].sent, 1), 2u);
}

// Data every 5 s would put off forever a timer that restarted with each packet. The keepalives at
// 25, 50, 75 and 100 s show that this one does not. In each step the timers run before the data is
// sent, so the keepalive at 100 s still falls within the loop.
TEST(WgTimers, PersistentKeepalivesComeEveryIntervalWhileDataFlows) {
  CorePair pair(PairOptions{.a_persistent = TimerRange{25, 25}});
  const nanoseconds created = pair.now();
  pair.handshake(0);
  for (int step = 1; step <= 20; ++step) {
    pair.run_until(created + std::chrono::seconds(5 * step));
    pair.encapsulate(0, ipv4_packet(40, 1));
  }
  auto keepalives = pair.tags.times_of("KEEPALIVE(PERSISTENT_KEEPALIVE)");
  EXPECT_EQ(keepalives, (std::vector<nanoseconds>{created + 25s, created + 50s, created + 75s, created + 100s}));
}

// The upper end of the range counts: 3 * 20 s = 60 s. The limit on attempts cannot come first,
// since with the default 20 waits of at least 5 s it takes 100 s or more.
TEST(WgTimers, ANeverAnsweredTunnelExpiresAtThreeRejectTimes) {
  CorePair pair(PairOptions{.a_options = with([](auto& o) { o.reject_after_time = TimerRange{10, 20}; })});
  const nanoseconds created = pair.now();
  pair.side[0].drop_outgoing = true;
  pair.handshake(0);
  pair.run_until(created + 59s);
  EXPECT_FALSE(pair.a().is_expired());
  pair.run_until(created + 61s);
  auto expiries = pair.tags.times_of("CONNECTION_EXPIRED(KEYCHAIN_EXPIRE_TIME * 3)");
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(expiries[0], created + 60s);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
