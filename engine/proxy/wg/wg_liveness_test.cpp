#include "engine/proxy/wg/wg_liveness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::engine::proxy::wg {
namespace {

using namespace std::chrono_literals;
using session::IoErrorKind;

constexpr std::string_view kDestination = "198.51.100.4:443";
const std::string kTimedOut =
    "nothing came back through the tunnel within 4s of connecting to 198.51.100.4:443: the server does not answer";

struct Attempt {
  std::chrono::nanoseconds clock{42s};
  ZaviraHealth health{[this] { return clock; }};
  std::uint64_t start_ms = 0;

  Attempt() {
    clock += 20s;  // the tunnel has been up a while
    start_ms = health.now_ms();
  }
};

TEST(Liveness, ASilentTunnelIsKickedThenGivenUp) {
  const struct {
    const char* name;
    bool key_in_use;
    bool drops;
    std::string text;
  } cases[] = {
      {"server silent", false, false, kTimedOut},
      {"peer drops traffic", false, true, kTimedOut + ": " + std::string(kPeerDropsTrafficHint)},
      {"key in use elsewhere", true, false, kTimedOut + ": " + std::string(kKeyInUseElsewhereHint)},
  };
  for (const auto& c : cases) {
    Attempt a;
    a.health.key_in_use_elsewhere = c.key_in_use;
    a.health.peer_drops_traffic = c.drops;
    a.clock += kLivenessKickAfter;
    EXPECT_TRUE(liveness_kick_if_silent(a.health, a.start_ms)) << c.name;
    EXPECT_TRUE(a.health.take_handshake_request()) << c.name;

    a.clock += kLivenessGiveUpAfter - kLivenessKickAfter;
    const auto error = liveness_give_up(a.health, a.start_ms, kDestination);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), IoErrorKind::TimedOut) << c.name;
    EXPECT_EQ(error->message(), c.text) << c.name;
  }
}

TEST(Liveness, ATunnelThatAnswersIsNotCutOff) {
  Attempt a;
  a.health.note_keepalive();  // before the attempt: does not count
  a.clock += 1s;
  a.health.note_keepalive();
  a.clock += 500ms;
  EXPECT_FALSE(liveness_kick_if_silent(a.health, a.start_ms));
  EXPECT_FALSE(a.health.liveness_kick_requested.load());
  a.clock += 2500ms;
  EXPECT_FALSE(liveness_give_up(a.health, a.start_ms, kDestination));

  // The same answers with a diagnosis raised still fail, with the hint.
  a.health.peer_drops_traffic = true;
  const auto error = liveness_give_up(a.health, a.start_ms, kDestination);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), kTimedOut + ": " + std::string(kPeerDropsTrafficHint));
}

TEST(Liveness, OtherFailuresCarryTheDiagnosis) {
  using Make = session::IoError (*)(const ZaviraHealth&, std::string_view);
  const struct {
    Make make;
    IoErrorKind kind;
    std::string text;
    bool destination_failed;  // the destination's answer came back through the tunnel
  } cases[] = {
      {tunnel_resolve_failed, IoErrorKind::Other, "cannot resolve 198.51.100.4:443 through the tunnel", false},
      {tunnel_closed_before_answer, IoErrorKind::ConnectionAborted,
       "the tunnel closed before 198.51.100.4:443 answered", false},
      {tunnel_connection_refused, IoErrorKind::Other, "198.51.100.4:443 refused the connection through the tunnel",
       true},
  };
  for (const auto& c : cases) {
    Attempt a;
    EXPECT_EQ(c.make(a.health, kDestination), session::IoError(c.kind, c.text));
    EXPECT_EQ(c.make(a.health, kDestination).destination_failed(), c.destination_failed) << c.text;
    a.health.key_in_use_elsewhere = true;
    EXPECT_EQ(c.make(a.health, kDestination).message(), c.text + ": " + std::string(kKeyInUseElsewhereHint));
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
