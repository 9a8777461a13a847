// The DTLS channel's core on an injected clock with a fake session: the
// MTU probe and its decisions, dead-peer probes, frames, reports, retries,
// the flight timer; the link's offer rule and first statuses.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

#include "engine/proxy/openconnect/dtls/channel.hpp"

namespace vexo::engine::proxy::openconnect::dtls {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Neither fake value is among the types these tests send as ordinary frames (0 to 10 and 255), so
// open() can pick them out by the type byte alone.
constexpr std::uint8_t kFakeAlert = 0xF0;
constexpr std::uint8_t kFakeRepeat = 0xF1;

// Records are the frame in clear: type, then payload. A datagram for
// open() is a run of [type][length: 2 bytes][payload]; two fake types stand
// for an alert and for the gateway's repeated flight.
class FakeSession final : public DtlsSessionOps {
 public:
  explicit FakeSession(bool dtls12 = true) : dtls12_(dtls12) {}
  // Appends to `out` without clearing it and adds one byte in front of the payload, so a sealed
  // 1434-byte probe measures 1435. A spent session returns false and leaves `out` as it was.
  bool seal(std::uint8_t type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) override {
    if (spent) return false;
    out.push_back(type);
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
  }
  // The payload spans in `items` point into `datagram` and copy nothing, so a test must keep the
  // datagram alive while it reads them. The span is mutable, which is why tests pass named vectors
  // and not temporaries.
  void open(std::span<std::uint8_t> datagram, std::vector<DtlsOpenedItem>& items) override {
    items.clear();
    std::size_t at = 0;
    // Three bytes are the smallest frame, a type with a zero length. A shorter tail ends the loop
    // and is ignored.
    while (at + 3 <= datagram.size()) {
      const std::uint8_t type = datagram[at];
      // High byte first, the order frame() writes: 0x05 0x9A gives 5 * 256 + 154 = 1434.
      const std::size_t length = (std::size_t{datagram[at + 1]} << 8) | datagram[at + 2];
      const auto payload = std::span<const std::uint8_t>(datagram).subspan(at + 3, length);
      at += 3 + length;
      if (type == kFakeAlert) {
        items.emplace_back(DtlsAlertItem{payload[0]});
      } else if (type == kFakeRepeat) {
        items.emplace_back(DtlsPeerRetransmit{});
      } else {
        items.emplace_back(DtlsAppFrame{type, payload});
      }
    }
  }
  // Returns one datagram per call, so the number of sends equals the number of repeats. The
  // counter in the second byte makes successive repeats differ.
  std::vector<std::vector<std::uint8_t>> resend_last_flight() override { return {{0xAA, ++resends}}; }
  bool dtls12() const override { return dtls12_; }

  // Set it before the session is moved into a loop; the test has no access to the object
  // afterwards.
  bool spent = false;
  std::uint8_t resends = 0;

 private:
  bool dtls12_;
};

// Builds one [type][length][payload] run for FakeSession::open(). The length has two bytes, so a
// payload can be at most 65535 bytes. frame(7) is just 7, 0, 0, and several frames placed end to
// end make one datagram.
std::vector<std::uint8_t> frame(std::uint8_t type, std::vector<std::uint8_t> payload = {}) {
  // Sized once and written in place: inserting after the listed bytes makes
  // GCC 12 at -O3 report a copy past their end.
  std::vector<std::uint8_t> out(3 + payload.size());
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  out[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 3);
  return out;
}

// Eight different non-zero bytes, so a test can see where the pattern stops and the zero padding
// starts.
const std::array<std::uint8_t, 8> kPattern{1, 2, 3, 4, 5, 6, 7, 8};

// Builds one DtlsChannelState and keeps its own pointers to everything the link shares with it.
// Tests act through the state or a loop, then read the effects here: packet limit, MSS clamp and
// status.
struct Fixture {
  boost::asio::io_context io;
  DtlsInstant t0{seconds(1000)};
  std::shared_ptr<MssClampState> mss = std::make_shared<MssClampState>();
  std::shared_ptr<DtlsShared> shared = std::make_shared<DtlsShared>();
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
  // Starts at {0, 0}, so a status that still reads {0, 0} after a failure report shows that
  // nothing was published.
  std::pair<DtlsStatusSender, DtlsStatusReceiver> watch = inbound::make_latest_value_channel(DtlsStatus{0, 0});
  // Optional because the link has to be filled in the constructor body before the state can be
  // made from it.
  std::optional<DtlsChannelState> state;

  explicit Fixture(std::uint16_t base_mtu = 1434, std::optional<DtlsDuration> rekey = std::nullopt) {
    DtlsChannelLink link;
    link.name = "office";
    link.mss = mss;
    link.counters = counters;
    link.shared = shared;
    link.status = watch.first;
    link.base_mtu = base_mtu;
    link.pushed_rekey = rekey;
    state.emplace(std::move(link));
  }
  DtlsStatus status() const { return watch.second.get(); }
  // Every call makes a new session on the same state. What the state remembers, such as failures
  // in a row or a pending rekey, therefore carries over from one loop to the next, and several
  // tests rely on that.
  DtlsSessionLoop loop(bool dtls12 = true) {
    return DtlsSessionLoop(*state, std::make_unique<FakeSession>(dtls12), t0, kPattern);
  }
  // Answers the probe of `size` (the pattern, then zeros).
  static std::vector<std::uint8_t> answer(std::uint16_t size) {
    std::vector<std::uint8_t> payload(size, 0);
    // The min keeps the copy inside the payload when `size` is smaller than the eight pattern
    // bytes.
    std::copy_n(kPattern.begin(), std::min<std::size_t>(size, 8), payload.begin());
    return frame(static_cast<std::uint8_t>(DtlsFrameType::DpdResponse), payload);
  }
};

// Compares level and full text, so a line with the right words at another level, or with anything
// added, does not match.
bool has_line(const std::vector<DtlsLogLine>& log, DtlsLogLevel level, const std::string& text) {
  return std::find(log.begin(), log.end(), DtlsLogLine{level, text}) != log.end();
}

// What an action's span holds, to compare.
std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

// Stands in for the callback through which on_deadline() takes waiting packets. This one has none
// to give; the rekey test passes one that returns two.
std::function<std::vector<DtlsPacket>()> no_queue() {
  return [] { return std::vector<DtlsPacket>{}; };
}

TEST(DtlsChannelCore, ProbeSizesAndProbeMtu) {
  struct Case {
    std::uint16_t base;
    std::optional<std::uint16_t> pushed;
    std::vector<std::uint16_t> sizes;
  };
  // A pushed 1300 lowers a base of 1406, a pushed 500 is disregarded, and 1700 over a base of 1600
  // ends at the ceiling of 1500. The list starts with the resulting MTU and goes on with the fixed
  // steps below it, so 1300 continues with 1280, while 1000 and 900 stand alone.
  const Case cases[] = {
      {1500, std::nullopt, {1500, 1400, 1280, 1200, 1000}},
      {1406, std::nullopt, {1406, 1400, 1280, 1200, 1000}},
      {1406, 500, {1406, 1400, 1280, 1200, 1000}},
      {1406, 1300, {1300, 1280, 1200, 1000}},
      {1600, 1700, {1500, 1400, 1280, 1200, 1000}},
      {1000, std::nullopt, {1000}},
      {900, std::nullopt, {900}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_sizes(probe_mtu(c.base, c.pushed)), c.sizes) << c.base;
  }
}

TEST(DtlsChannelCore, ProbePayloadCarriesThePatternThenZeros) {
  auto prober = make_mtu_prober(1000, DtlsInstant{}, kPattern);
  // A probe shorter than the pattern carries just its beginning.
  EXPECT_EQ(probe_payload(prober, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  const auto full = probe_payload(prober, 1000);
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full[7], 8);
  EXPECT_EQ(full[8], 0);
  // An answer counts when both its size and its pattern are right, and the match yields the size.
  // Below, one flipped bit in the first byte is enough to reject it, and 999 zero bytes have
  // neither a probed size nor the pattern.
  EXPECT_EQ(match_probe_answer(prober, full), std::optional<std::uint16_t>(1000));
  auto wrong = full;
  wrong[0] ^= 1;
  EXPECT_EQ(match_probe_answer(prober, wrong), std::nullopt);
  EXPECT_EQ(match_probe_answer(prober, std::vector<std::uint8_t>(999)), std::nullopt);
}

TEST(DtlsChannelCore, DurationTexts) {
  // Whole seconds stay seconds (300 s is not turned into minutes), a fraction is kept as in 1.5s,
  // and anything below one second uses the largest unit that gives a whole number here.
  const std::pair<DtlsDuration, const char*> cases[] = {
      {seconds(2), "2s"},     {milliseconds(1500), "1.5s"},          {milliseconds(500), "500ms"},
      {seconds(300), "300s"}, {std::chrono::microseconds(3), "3µs"}, {std::chrono::nanoseconds(7), "7ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(dtls_duration_text(duration), text);
}

TEST(DtlsChannelCore, FlightsAtZeroOneThreeSevenAndFailureAtFifteen) {
  // Four attempts wait 1, 2, 4 and 8 seconds: sends at 0, 1, 3 and 7, and failure at 7 + 8 = 15.
  for (const std::uint32_t attempts : {4u, 0u}) {
    DtlsTimings timings;
    timings.handshake_attempts = attempts;
    const DtlsInstant start{};
    DtlsFlightTimer timer(timings, start);
    std::vector<long> sent_at;
    DtlsInstant now = start;
    // start_sending() both permits a flight and ends the series by returning false. The clock
    // jumps straight to each deadline, so when the loop ends `now` is the moment of failure.
    while (timer.start_sending(now)) {
      sent_at.push_back(std::chrono::duration_cast<seconds>(now - start).count());
      now = timer.deadline();
      timer.timed_out();
    }
    const long failed_at = std::chrono::duration_cast<seconds>(now - start).count();
    if (attempts == 4) {
      EXPECT_EQ(sent_at, (std::vector<long>{0, 1, 3, 7}));
      EXPECT_EQ(failed_at, 15);
    } else {
      EXPECT_EQ(sent_at, (std::vector<long>{0}));  // 0 counts as 1
      EXPECT_EQ(failed_at, 1);
    }
  }
}

TEST(DtlsChannelCore, RetryDelaysGrowAndStartOverAfterALongUp) {
  Fixture f;
  std::vector<long> delays;
  // Asking for the delay is what advances the series: it doubles from 30 to 240, and the next
  // step, 480, is cut to 300. All calls use the same instant, so elapsed time plays no part.
  for (int i = 0; i < 6; ++i) {
    delays.push_back(std::chrono::duration_cast<seconds>(f.state->next_retry_delay(f.t0)).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{30, 60, 120, 240, 300, 300}));
  // Up for 30 s, then lost: the next series starts from the base.
  std::vector<DtlsLogLine> log;
  ASSERT_FALSE(f.state->declare_up(1434, 1434, true, f.t0, false, log));
  // Exactly 30 seconds up is enough to reset the series, so the bound is inclusive.
  EXPECT_EQ(f.state->next_retry_delay(f.t0 + seconds(30)), seconds(30));
  // Up for less: the series goes on.
  ASSERT_FALSE(f.state->declare_up(1434, 1434, true, f.t0, false, log));
  // The call above returned 30 and 29 seconds is too short for a reset, so the next delay is 60
  // and not 30 again.
  EXPECT_EQ(f.state->next_retry_delay(f.t0 + seconds(29)), seconds(60));
}

TEST(DtlsChannelCore, EverySizeAnsweredGoesUpAtOnce) {
  Fixture f;
  auto loop = f.loop();
  DtlsActions out;
  // The first deadline is due at the start instant itself and sends one probe of every size in a
  // single pass.
  loop.on_deadline(f.t0, false, no_queue(), out);
  ASSERT_EQ(out.send.size(), 5u);  // 1434, 1400, 1280, 1200, 1000
  // The extra byte is the frame type that seal() puts in front of the probe.
  EXPECT_EQ(out.send[0].size(), 1 + 1434u);
  EXPECT_TRUE(has_line(out.log, DtlsLogLevel::Trace,
                       "corporate tunnel office: DTLS MTU probe, 1434, 1400, 1280, 1200, 1000 bytes"));
  DtlsActions answered;
  // The answer to the largest size settles the probe, since no other answer could improve on it.
  // The loop goes up after 40 ms without waiting for the remaining passes.
  auto datagram = Fixture::answer(1434);
  loop.on_datagram(datagram, f.t0 + milliseconds(40), false, answered);
  EXPECT_FALSE(answered.exit);
  EXPECT_FALSE(loop.probing());
  EXPECT_TRUE(answered.drop_queued);
  EXPECT_TRUE(has_line(answered.log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS 1.2 up, packets up to 1434 bytes go over it"));
  EXPECT_EQ(f.shared->packet_limit.load(), 1434u);
  EXPECT_EQ(f.status(), (DtlsStatus{1, 0}));
  // The MSS limit is the packet size less 40: 1434 - 40 = 1394. The tests below follow the same
  // sum with 1280 to 1240 and 1200 to 1160.
  EXPECT_EQ(f.mss->limit, 1394);
  EXPECT_TRUE(f.mss->set_by_path);
}

TEST(DtlsChannelCore, OnlyOneSizeAnsweredDecidesAfterTheLastPass) {
  Fixture f(1500);
  auto loop = f.loop(false);
  std::vector<long> passes;
  DtlsActions out;
  // Steps one second at a time. Probes go out at 0, 1, 2 and 3; the call at 4 sends nothing and
  // decides with the best size answered so far.
  for (int s = 0; s <= 4 && !out.exit && loop.probing(); ++s) {
    DtlsActions pass;
    loop.on_deadline(f.t0 + seconds(s), false, no_queue(), pass);
    if (!pass.send.empty()) passes.push_back(s);
    if (s == 0) {
      auto datagram = Fixture::answer(1280);
      // The answer arrives in the first pass, yet larger sizes may still be answered, so 1280 is
      // remembered and the probing goes on.
      loop.on_datagram(datagram, f.t0 + milliseconds(10), false, pass);
      EXPECT_TRUE(loop.probing());  // a smaller size only waits
    }
    // Keeps the actions of the latest step, so the checks after the loop see those of the deciding
    // call.
    out = std::move(pass);
  }
  EXPECT_EQ(passes, (std::vector<long>{0, 1, 2, 3}));
  EXPECT_FALSE(out.exit);
  EXPECT_FALSE(loop.probing());
  EXPECT_TRUE(has_line(out.log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS 1.0 up, packets up to 1280 bytes go over it (the path takes no "
                       "more of the 1500 pushed); new TCP connections get MSS 1240"));
  // The second number is 1 here, against 0 when the full size went through: the channel is up but
  // narrower than the pushed MTU.
  EXPECT_EQ(f.status(), (DtlsStatus{1, 1}));
  EXPECT_EQ(f.shared->packet_limit.load(), 1280u);
}

TEST(DtlsChannelCore, NoAnswerIsNoRoomAndTwiceSwitchesDtlsOff) {
  Fixture f;
  std::vector<DtlsLogLine> log;
  // Both rounds use the same state, which is what lets the second failure count as two in a row.
  // It also makes the first report an Info line and the repeat a Debug line.
  for (int round = 1; round <= 2; ++round) {
    auto loop = f.loop();
    DtlsActions out;
    // No datagram is ever fed in, so the probe passes run out and the deadline at 4 seconds ends
    // the session with a failure.
    for (int s = 0; s <= 4 && !out.exit; ++s) loop.on_deadline(f.t0 + seconds(s), false, no_queue(), out);
    ASSERT_TRUE(out.exit);
    EXPECT_EQ(out.exit->failure.text(), "the MTU probe went unanswered at every size: the path loses large datagrams");
    f.state->report_dtls_down(out.exit->failure, log);
    // Returns true on the second failure in a row, the sign that DTLS is to stay off for this
    // link.
    EXPECT_EQ(f.state->count_no_room_failure(out.exit->failure, log), round == 2);
  }
  EXPECT_EQ(f.status(), (DtlsStatus{0, 3}));
  EXPECT_TRUE(has_line(log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS unavailable (the MTU probe went unanswered at every size: the "
                       "path loses large datagrams); the tunnel runs over TLS"));
  EXPECT_TRUE(has_line(log, DtlsLogLevel::Debug,
                       "corporate tunnel office: DTLS still unavailable: the MTU probe went unanswered at every size: "
                       "the path loses large datagrams"));
  EXPECT_TRUE(has_line(log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS is off for the rest of this link: the MTU probe found no usable "
                       "room 2 times in a row; the tunnel runs over TLS"));
}

TEST(DtlsChannelCore, NarrowerPathThanOpenConnectionsIsMssTooSmall) {
  Fixture f(1200);
  // Pretends a TCP connection was already opened with MSS 1360. A 1200-byte path leaves 1200 - 40
  // = 1160, too little for that connection, so the session must not go up.
  f.mss->largest_seen = 1360;
  std::vector<DtlsLogLine> log;
  for (int round = 1; round <= 2; ++round) {
    auto loop = f.loop();
    DtlsActions out;
    loop.on_deadline(f.t0, false, no_queue(), out);
    auto datagram = Fixture::answer(1200);
    loop.on_datagram(datagram, f.t0, false, out);
    ASSERT_TRUE(out.exit);
    EXPECT_EQ(out.exit->failure.kind, DtlsFailureKind::MssTooSmall);
    EXPECT_EQ(out.exit->failure.text(),
              "the path takes packets up to 1200 bytes, narrower than TCP connections "
              "already open need (MSS up to 1360)");
    EXPECT_FALSE(loop.probing());  // the session lingers
    // The clamp is lowered although the session failed, so connections opened from now on fit the
    // narrower path. The packet limit stays 0, which keeps packets off DTLS.
    EXPECT_EQ(f.mss->limit, 1160);
    EXPECT_EQ(f.shared->packet_limit.load(), 0u);
    f.state->report_dtls_down(out.exit->failure, log);
    // This failure counts towards switching DTLS off in the same way as a probe without answers.
    EXPECT_EQ(f.state->count_no_room_failure(out.exit->failure, log), round == 2);
  }
}

TEST(DtlsChannelCore, SilentGatewayGetsThreeProbesTwoSecondsApart) {
  Fixture f;
  auto loop = f.loop();
  DtlsActions up;
  loop.on_deadline(f.t0, false, no_queue(), up);
  auto datagram = Fixture::answer(1434);
  loop.on_datagram(datagram, f.t0, false, up);
  ASSERT_FALSE(loop.probing());
  std::vector<long> probes;
  std::optional<DtlsSessionExit> exit;
  long ended_at = 0;
  while (!exit) {
    // The loop itself says when it wants to be called next, so the times collected below are its
    // own choice and not steps set by the test.
    const auto at = *loop.next_deadline();
    DtlsActions out;
    loop.on_deadline(at, false, no_queue(), out);
    const long s = std::chrono::duration_cast<seconds>(at - f.t0).count();
    if (!out.send.empty()) {
      EXPECT_EQ(bytes(out.send[0]), (std::vector<std::uint8_t>{3}));  // an empty DpdRequest
      probes.push_back(s);
    }
    exit = out.exit;
    ended_at = s;
  }
  // The keepalive time (10 s) is the first deadline without traffic.
  EXPECT_EQ(probes, (std::vector<long>{10, 12, 14}));
  EXPECT_EQ(ended_at, 16);
  EXPECT_EQ(exit->failure.kind, DtlsFailureKind::GatewaySilent);
  std::vector<DtlsLogLine> log;
  f.state->report_dtls_down(exit->failure, log);
  EXPECT_TRUE(has_line(log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS lost (the gateway stopped answering); the tunnel runs over TLS"));
}

TEST(DtlsChannelCore, FramesFromTheGateway) {
  Fixture f;
  auto loop = f.loop();
  DtlsActions up;
  loop.on_deadline(f.t0, false, no_queue(), up);
  auto answer = Fixture::answer(1434);
  loop.on_datagram(answer, f.t0, false, up);

  std::vector<std::uint8_t> datagram;
  // Puts all frames into one datagram, so the test also shows that a skipped frame does not stop
  // the ones after it from being handled.
  auto add = [&](std::vector<std::uint8_t> bytes) { datagram.insert(datagram.end(), bytes.begin(), bytes.end()); };
  add(frame(0, {0x45, 0, 0, 20}));
  // A request of type 3 must come back as type 4 with the same payload. The 1400 bytes show that a
  // long padding is returned whole.
  add(frame(3, std::vector<std::uint8_t>(1400, 0x5A)));
  for (const std::uint8_t type : {1, 2, 6, 10, 255}) add(frame(type, {9}));
  add(frame(7));
  add(frame(8, {1}));
  DtlsActions out;
  loop.on_datagram(datagram, f.t0 + seconds(1), false, out);
  EXPECT_FALSE(out.exit);
  ASSERT_EQ(out.deliver.size(), 1u);
  EXPECT_EQ(bytes(out.deliver[0]), (std::vector<std::uint8_t>{0x45, 0, 0, 20}));
  ASSERT_EQ(out.send.size(), 1u);
  std::vector<std::uint8_t> response{4};
  response.insert(response.end(), 1400, 0x5A);
  EXPECT_EQ(bytes(out.send[0]), response);
  for (const int type : {1, 2, 6, 10, 255}) {
    EXPECT_TRUE(has_line(out.log, DtlsLogLevel::Trace,
                         "corporate tunnel office: skipping a DTLS frame of type " + std::to_string(type)));
  }
  EXPECT_TRUE(has_line(out.log, DtlsLogLevel::Trace,
                       "corporate tunnel office: dropping a compressed packet; none was offered"));
  // Five skipped types and one compressed packet make six lines; the type 7 frame adds none.
  EXPECT_EQ(out.log.size(), 6u);  // Keepalive is skipped silently

  struct Ending {
    std::vector<std::uint8_t> datagram;
    DtlsExitKind kind;
    std::string text;
  };
  const Ending endings[] = {
      {frame(5), DtlsExitKind::Failure, "the gateway disconnected DTLS"},
      {frame(kFakeAlert, {40}), DtlsExitKind::Failure, "DTLS alert 40"},
      {frame(9), DtlsExitKind::Terminate, ""},
  };
  // Copied on purpose: on_datagram() takes a mutable span and `endings` is const. Each case also
  // needs its own session, since the previous one has ended.
  for (auto ending : endings) {
    auto session = f.loop();
    DtlsActions ended;
    session.on_datagram(ending.datagram, f.t0, false, ended);
    ASSERT_TRUE(ended.exit);
    EXPECT_EQ(ended.exit->kind, ending.kind);
    if (ending.kind == DtlsExitKind::Failure) {
      EXPECT_EQ(ended.exit->failure.text(), ending.text);
    }
  }
}

TEST(DtlsChannelCore, RepeatedGatewayFlightIsAnsweredOncePerTimeout) {
  Fixture f;
  auto loop = f.loop();
  std::vector<std::size_t> sends;
  // The first repeat is answered at once and the one at 500 ms falls inside the one-second
  // timeout. The one at 1000 ms is answered again and restarts the wait, so 1100 ms gets nothing.
  for (const int ms : {0, 500, 1000, 1100}) {
    DtlsActions out;
    auto datagram = frame(kFakeRepeat);
    loop.on_datagram(datagram, f.t0 + milliseconds(ms), false, out);
    sends.push_back(out.send.size());
  }
  EXPECT_EQ(sends, (std::vector<std::size_t>{1, 0, 1, 0}));
}

TEST(DtlsChannelCore, RekeySendsTheQueueAndTheNextUpSaysRekeyed) {
  Fixture f(1434, seconds(60));
  {
    auto loop = f.loop();
    DtlsActions up;
    loop.on_deadline(f.t0, false, no_queue(), up);
    auto answer = Fixture::answer(1434);
    loop.on_datagram(answer, f.t0, false, up);
    // With keepalive due at 10 and rekey at 60, the loop reports the earlier deadline.
    ASSERT_EQ(*loop.next_deadline(), f.t0 + seconds(10));  // keepalive before the rekey
    // Traffic keeps the probes away; the rekey deadline comes.
    DtlsActions out;
    auto reply = frame(4);
    // Runs at 9, 18, 27, 36, 45 and 54. The gaps stay under the 10-second keepalive time, so no
    // dead-peer probe is due before the rekey.
    for (int s = 9; s < 60; s += 9) {
      loop.on_packet(DtlsPacket{0x45}, f.t0 + seconds(s), out);
      loop.on_datagram(reply, f.t0 + seconds(s), false, out);
    }
    // Six packets of one byte each: the count covers the packet and leaves out the type byte added
    // by sealing.
    EXPECT_EQ(out.tx_bytes, 6u);
    DtlsActions rekey;
    // At the rekey deadline the loop takes what is waiting through the callback and seals it on
    // the old session, so those two packets are not lost with it.
    loop.on_deadline(
        f.t0 + seconds(60), false,
        [] {
          return std::vector<DtlsPacket>{{0x45, 1}, {0x45, 2}};
        },
        rekey);
    ASSERT_TRUE(rekey.exit);
    EXPECT_EQ(rekey.exit->kind, DtlsExitKind::Rekey);
    EXPECT_EQ(rekey.send.size(), 2u);
    // Zero turns new packets away from DTLS until the next session is up.
    EXPECT_EQ(f.shared->packet_limit.load(), 0u);
    EXPECT_TRUE(has_line(rekey.log, DtlsLogLevel::Debug,
                         "corporate tunnel office: DTLS rekey time, a new handshake on a new path"));
  }
  auto next = f.loop();
  DtlsActions out;
  // The flag is true here because an old session is still held. Going up with it asks the caller
  // to drop that session through `drop_lingering`.
  next.on_deadline(f.t0 + seconds(61), true, no_queue(), out);
  auto answer = Fixture::answer(1434);
  next.on_datagram(answer, f.t0 + seconds(61), true, out);
  EXPECT_TRUE(out.drop_lingering);
  EXPECT_TRUE(has_line(out.log, DtlsLogLevel::Debug,
                       "corporate tunnel office: the old DTLS session is closed: a new one is up"));
  // After a rekey exit the state reports the next up as a rekey at Debug level, in place of the
  // usual Info line.
  EXPECT_TRUE(
      has_line(out.log, DtlsLogLevel::Debug, "corporate tunnel office: DTLS rekeyed, packets up to 1434 bytes"));
  EXPECT_EQ(f.status(), (DtlsStatus{1, 0}));
}

TEST(DtlsChannelCore, SpentSequenceSpaceEndsTheSession) {
  Fixture f;
  DtlsChannelState& state = *f.state;
  auto session = std::make_unique<FakeSession>();
  // With sealing refused from the start, the very first probe fails and the session ends on its
  // first deadline.
  session->spent = true;
  DtlsSessionLoop loop(state, std::move(session), f.t0, kPattern);
  DtlsActions out;
  loop.on_deadline(f.t0, false, no_queue(), out);
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.exit->failure.text(), "the session cannot seal any more");
}

TEST(DtlsChannelCore, NotResumedIsWarnedOnce) {
  Fixture f;
  DtlsFailure failure;
  failure.kind = DtlsFailureKind::Handshake;
  // A gateway that does not resume gets a Warn line of its own the first time. The state remembers
  // that it reported a failure, so the same one later becomes a Debug line with the full failure
  // text.
  failure.handshake = DtlsError{DtlsErrorKind::NotResumed};
  std::vector<DtlsLogLine> first;
  std::vector<DtlsLogLine> second;
  f.state->report_dtls_down(failure, first);
  f.state->report_dtls_down(failure, second);
  EXPECT_EQ(first, (std::vector<DtlsLogLine>{{DtlsLogLevel::Warn,
                                              "corporate tunnel office: the gateway did not resume "
                                              "the DTLS session; the tunnel runs over TLS"}}));
  EXPECT_EQ(second, (std::vector<DtlsLogLine>{{DtlsLogLevel::Debug,
                                               "corporate tunnel office: DTLS still unavailable: "
                                               "the handshake failed: the gateway did not resume "
                                               "the DTLS session"}}));
}

TEST(DtlsChannelCore, ClosedChannelPublishesNothing) {
  Fixture f;
  // Closed before the report, so the status keeps the {0, 0} it was created with.
  f.shared->closed.store(1);
  std::vector<DtlsLogLine> log;
  f.state->report_dtls_down(DtlsFailure{}, log);
  EXPECT_EQ(f.status(), (DtlsStatus{0, 0}));
}

TEST(DtlsChannelLink, OfferRuleLimitAndFullQueue) {
  boost::asio::io_context io;
  std::optional<DtlsChannelHandle> none;
  EXPECT_FALSE(offer_packet_to_dtls(none, std::vector<std::uint8_t>(100)));
  // Made by hand with no task behind it, so nothing takes packets out and the queue length depends
  // on the offers alone.
  std::optional<DtlsChannelHandle> held = DtlsChannelHandle{
      std::make_shared<DtlsShared>(), std::make_shared<DtlsPacketQueue>(io.get_executor(), kDtlsQueueCapacity), {}};
  EXPECT_FALSE(offer_packet_to_dtls(held, std::vector<std::uint8_t>(100)));  // limit 0
  held->shared->packet_limit.store(1280);
  // The limit is inclusive: 1280 bytes fit a limit of 1280 and 1281 do not.
  EXPECT_TRUE(offer_packet_to_dtls(held, std::vector<std::uint8_t>(1280)));
  EXPECT_FALSE(offer_packet_to_dtls(held, std::vector<std::uint8_t>(1281)));
  // Starts at 1 because the 1280-byte packet already holds a place; the loop fills the rest.
  for (std::size_t i = 1; i < kDtlsQueueCapacity; ++i)
    ASSERT_TRUE(offer_packet_to_dtls(held, std::vector<std::uint8_t>(10)));
  EXPECT_FALSE(offer_packet_to_dtls(held, std::vector<std::uint8_t>(10)));  // 512 waiting: over CSTP
  EXPECT_EQ(held->queue->size(), kDtlsQueueCapacity);
  // discard_dtls_channel() empties `held`, so the queue and the shared block are kept by pointer
  // to check what it did to them.
  auto queue = held->queue;
  auto shared = held->shared;
  discard_dtls_channel(held);
  EXPECT_FALSE(held);
  EXPECT_EQ(shared->closed.load(), 1);
  EXPECT_FALSE(queue->is_open());
}

TEST(DtlsChannelLink, FirstStatusFromTheVerdict) {
  struct Case {
    DtlsVerdict verdict;
    DtlsStatus status;
    bool task;
  };
  DtlsAnswer keyless;
  DtlsAnswer keyed;
  // Unlike `keyless`, this answer has key material and a mode. It is the one case that gets a task
  // and a status of {0, 0}.
  keyed.key_material = std::vector<std::uint8_t>(32, 7);
  keyed.mode = DtlsModePsk{{1, 2, 3}};
  const Case cases[] = {
      {DtlsNothingOffered{}, {0, 1}, false},  {DtlsNoDtls{}, {0, 2}, false}, {DtlsUnusable{}, {0, 2}, false},
      {DtlsSuiteNotOffered{}, {0, 2}, false}, {keyless, {0, 2}, false},      {keyed, {0, 0}, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // No case expects {9, 9}, so a match below proves that the status was written.
    auto [tx, rx] = inbound::make_latest_value_channel(DtlsStatus{9, 9});
    ZaviraEstablished established;
    established.config.mtu = 1406;
    established.dtls = c.verdict;
    DtlsChannelStart start;
    start.name = "office";
    start.established = &established;
    start.status = tx;
    // A path that never opens keeps the task quiet.
    start.open_path = [](const DatagramPathInputs&) -> boost::asio::awaitable<session::IoResult<DatagramPathPtr>> {
      co_return std::unexpected(session::IoError::other("no path in this test"));
    };
    std::optional<DtlsChannelHandle> held;
    start_dtls_channel(io.get_executor(), std::move(start), held);
    // Read before the io_context has run, so the first status has to be published inside the call
    // and not by the task.
    EXPECT_EQ(rx.get(), c.status);
    EXPECT_EQ(held.has_value(), c.task);
    // Discard comes before run(), because run() returns when no work is left. A task that went on
    // retrying after its handle was gone would keep the test here.
    discard_dtls_channel(held);
    io.run();
  }
}


// ---- the task on a manual clock -------------------------------------------

// Time moves only when the test says so; every wait registers its instant.
class ManualTime final : public DtlsTimeSource {
 public:
  explicit ManualTime(DtlsInstant start) : now_(start) {}
  DtlsInstant now() override { return now_; }
  boost::asio::awaitable<void> wait_until(DtlsInstant at) override {
    // The expiry is the largest possible time, so the timer does not fire by itself. A cancel ends
    // the wait, either from advance_to() or from cancellation of the coroutine.
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    const auto id = next_id_++;
    waits_[id] = Wait{at, timer};
    // Removes the entry however the wait ends: by return, by exception or when the coroutine is
    // destroyed. A leftover entry would make next_wait() report an instant nobody waits for.
    struct Unregister {
      ManualTime* self;
      std::uint64_t id;
      ~Unregister() { self->waits_.erase(id); }
    } unregister{this, id};
    // advance_to() wakes all waiters, including those not yet due. With waits at 1 and 10, moving
    // to 1 wakes both, and the second goes round and sleeps again.
    while (now_ < at) {
      // The tuple form returns the error as a value. Every wake-up here is an aborted wait, so
      // throwing on it would end the coroutine whenever time moved.
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // A moved clock and a real cancellation both look like an aborted timer. The coroutine's
      // cancellation state tells them apart, and a real one is passed on as an exception.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }
  std::optional<DtlsInstant> next_wait() const {
    std::optional<DtlsInstant> at;
    for (const auto& [id, wait] : waits_) {
      if (!at || wait.at < *at) at = wait.at;
    }
    return at;
  }
  // The new time is set first so that woken waiters see it. Cancelling just queues their
  // resumption, so no entry is erased from the map while this loop walks it.
  void advance_to(DtlsInstant at) {
    now_ = at;
    for (auto& [id, wait] : waits_) wait.timer->cancel();
  }

 private:
  struct Wait {
    DtlsInstant at;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  DtlsInstant now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Wait> waits_;
};

// A gateway behind a fake path: it answers the handshake (when told to)
// with 0x01, probes and DPD requests with their responses.
using FakeInbox = stream::AsyncQueue<std::vector<std::uint8_t>>;
// Shared by all fake paths of a rig. It records what was sent and when, and gives every opened
// path an inbox, so a test can speak to the old session and the new one separately after a rekey.
struct FakeGateway {
  explicit FakeGateway(boost::asio::io_context& io) : io(io) {}
  boost::asio::io_context& io;
  // One per opened path, the newest last.
  std::vector<std::shared_ptr<FakeInbox>> inboxes;
  std::vector<std::pair<DtlsInstant, std::vector<std::uint8_t>>> sent;
  bool answers_handshake = false;
  std::shared_ptr<ManualTime> time;

  std::shared_ptr<FakeInbox> open() {
    inboxes.push_back(std::make_shared<FakeInbox>(io.get_executor(), 64));
    return inboxes.back();
  }
  // Without an index the datagram goes to the newest path; 0 names the first one opened.
  void push(std::vector<std::uint8_t> datagram, std::size_t path = SIZE_MAX) {
    inboxes.at(path == SIZE_MAX ? inboxes.size() - 1 : path)->try_push(datagram);
  }
  // Closing wakes a reader that waits on an empty inbox, and recv() then returns an error.
  void close() {
    for (auto& inbox : inboxes) inbox->close();
  }
};

class FakePath final : public DatagramPath {
 public:
  explicit FakePath(FakeGateway& gateway) : gateway_(gateway), inbox_(gateway.open()) {}
  boost::asio::awaitable<session::IoResult<void>> send(std::span<const std::uint8_t> datagram) override {
    gateway_.sent.emplace_back(gateway_.time->now(), std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    std::vector<std::uint8_t> answer;
    // The first byte tells the kinds apart: 0x16 is what FakeHandshake puts on its flights, 3 a
    // sealed request. An unanswered handshake is still recorded above.
    if (datagram.size() >= 1 && datagram[0] == 0x16 && gateway_.answers_handshake) answer = {0x01};
    if (datagram.size() >= 1 && datagram[0] == 3) {
      // Sealed records carry no length, but open() expects one, so the echo is rebuilt with
      // frame(). MTU probes are type 3 too, so this fake path answers every size.
      answer = frame(4, std::vector<std::uint8_t>(datagram.begin() + 1, datagram.end()));
    }
    if (!answer.empty()) inbox_->try_push(answer);
    co_return session::IoResult<void>{};
  }
  boost::asio::awaitable<session::IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto datagram = co_await inbox_->pop();
    if (!datagram) co_return std::unexpected(session::IoError::other("closed"));
    const auto n = std::min(buffer.size(), datagram->size());
    std::copy_n(datagram->begin(), n, buffer.begin());
    co_return n;
  }

 private:
  FakeGateway& gateway_;
  std::shared_ptr<FakeInbox> inbox_;
};

class FakeHandshake final : public DtlsHandshakeOps {
 public:
  std::expected<std::vector<std::vector<std::uint8_t>>, DtlsError> flight() override {
    return std::vector<std::vector<std::uint8_t>>{{0x16, ++sent_}};
  }
  // One byte 0x01 completes the handshake and hands over a new FakeSession; anything else leaves
  // it waiting.
  DtlsHsStep feed(std::span<std::uint8_t> datagram) override {
    if (datagram.size() == 1 && datagram[0] == 0x01) return DtlsHsDone{std::make_unique<FakeSession>(), {}};
    return DtlsHsContinue{};
  }
  bool dtls12() const override { return true; }

 private:
  std::uint8_t sent_ = 0;
};

// Runs the real channel task against the fake path, handshake and clock. Call start() once, then
// run_until() as often as needed, and finish() before the rig goes out of scope.
struct TaskRig {
  boost::asio::io_context io;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(DtlsInstant{seconds(5000)});
  FakeGateway gateway{io};
  std::pair<DtlsStatusSender, DtlsStatusReceiver> watch = inbound::make_latest_value_channel(DtlsStatus{0, 0});
  std::shared_ptr<SessionEndedFlag> ended = std::make_shared<SessionEndedFlag>(io.get_executor(), 1);
  std::shared_ptr<ZaviraStack> stack;
  std::vector<DtlsPacket> delivered;
  std::vector<DtlsLogLine> log;
  std::optional<DtlsChannelHandle> held;
  ZaviraEstablished established;

  TaskRig() {
    gateway.time = time;
    DtlsAnswer answer;
    answer.mode = DtlsModePsk{{1}};
    answer.key_material = std::vector<std::uint8_t>(32, 1);
    answer.port = 443;
    // Puts the rekey at 5060 when the session comes up at 5000.
    answer.rekey_time = Seconds(60);
    established.config.mtu = 1434;
    established.dtls = answer;
  }
  void start() {
    DtlsChannelStart start;
    start.name = "office";
    start.established = &established;
    start.status = watch.first;
    start.session_ended = ended;
    start.counters = std::make_shared<TrafficCounters>();
    start.time = time;
    // Fixed bytes in place of random ones keep runs repeatable.
    start.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 1); };
    start.open_path = [this](const DatagramPathInputs&) -> boost::asio::awaitable<session::IoResult<DatagramPathPtr>> {
      co_return DatagramPathPtr(std::make_unique<FakePath>(gateway));
    };
    start.handshake = [](const DtlsAnswer&,
                         const std::array<std::uint8_t, 32>&) -> std::expected<DtlsHandshakePtr, DtlsError> {
      return std::make_unique<FakeHandshake>();
    };
    start.deliver = [this](std::span<const std::uint8_t> packet) -> boost::asio::awaitable<void> {
      delivered.emplace_back(packet.begin(), packet.end());
      co_return;
    };
    start.log_tap = [this](const DtlsLogLine& line) { log.push_back(line); };
    start_dtls_channel(io.get_executor(), std::move(start), held);
  }
  // Runs what is ready, then moves time to the next wait, until `until`.
  void run_until(DtlsInstant until) {
    for (;;) {
      io.poll();
      // poll() leaves the context stopped when it runs out of work, and without restart() the next
      // poll() would return at once.
      io.restart();
      const auto next = time->next_wait();
      if (!next || *next > until) break;
      time->advance_to(*next);
    }
    // The last wait may lie before `until`, so the clock is moved the rest of the way and whatever
    // that wakes gets its turn.
    time->advance_to(until);
    io.poll();
    io.restart();
  }
  long at(DtlsInstant instant) const {
    return std::chrono::duration_cast<seconds>(instant - DtlsInstant{seconds(5000)}).count();
  }
  // The path, the gateway and the callbacks refer to members of this rig. Closing the channel and
  // the inboxes and then polling gives the coroutines a chance to end while those members still
  // exist.
  void finish() {
    discard_dtls_channel(held);
    gateway.close();
    io.poll();
  }
};

TEST(DtlsChannelTask, SilentGatewayFailsTheHandshakeAtFifteenSecondsAndRetriesAfterThirty) {
  TaskRig rig;
  rig.start();
  // The handshake fails at 15 and is retried 30 seconds later, at 45. Stopping at 45.5 catches the
  // first flight of the retry but not its second, due at 46.
  rig.run_until(DtlsInstant{milliseconds(5'045'500)});
  std::vector<long> flights;
  for (const auto& [when, datagram] : rig.gateway.sent) flights.push_back(rig.at(when));
  EXPECT_EQ(flights, (std::vector<long>{0, 1, 3, 7, 45}));
  EXPECT_EQ(rig.watch.second.get(), (DtlsStatus{0, 3}));
  EXPECT_TRUE(has_line(rig.log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS unavailable (the handshake failed: the DTLS peer did not answer "
                       "in time); the tunnel runs over TLS"));
  EXPECT_TRUE(has_line(rig.log, DtlsLogLevel::Debug, "corporate tunnel office: DTLS is tried again in 30s"));
  EXPECT_EQ(rig.held->shared->packet_limit.load(), 0u);
  rig.finish();
}

TEST(DtlsChannelTask, UpCarriesPacketsAndTerminateRaisesTheSessionEndedFlag) {
  TaskRig rig;
  rig.gateway.answers_handshake = true;
  rig.start();
  // The clock does not move: handshake, probes and answers all happen at the start instant because
  // the fake gateway replies immediately.
  rig.run_until(DtlsInstant{seconds(5000)});
  EXPECT_EQ(rig.watch.second.get(), (DtlsStatus{1, 0}));
  EXPECT_TRUE(has_line(rig.log, DtlsLogLevel::Info,
                       "corporate tunnel office: DTLS 1.2 up, packets up to 1434 bytes go over it"));
  // The offer just queues the packet; it is sent when run_until() next polls.
  ASSERT_TRUE(offer_packet_to_dtls(rig.held, std::vector<std::uint8_t>{0x45, 7}));
  EXPECT_FALSE(offer_packet_to_dtls(rig.held, std::vector<std::uint8_t>(1435)));
  rig.gateway.push(frame(0, {0x45, 9}));
  rig.run_until(DtlsInstant{seconds(5001)});
  // The packet is the last thing sent because the first keepalive is not due until 5010. It goes
  // out as type 0 followed by its bytes.
  EXPECT_EQ(rig.gateway.sent.back().second, (std::vector<std::uint8_t>{0, 0x45, 7}));
  EXPECT_EQ(rig.delivered, (std::vector<DtlsPacket>{{0x45, 9}}));
  rig.gateway.push(frame(9));
  rig.run_until(DtlsInstant{seconds(5002)});
  // The flag is a queue with room for one entry, so a size of 1 means it was raised.
  EXPECT_EQ(rig.ended->size(), 1u);
  EXPECT_EQ(rig.held->shared->packet_limit.load(), 0u);
  rig.finish();
}


TEST(DtlsChannelTask, OldSessionDeliversAfterTheRekeyAndItsTerminateEndsTheSession) {
  TaskRig rig;
  rig.gateway.answers_handshake = true;
  rig.start();
  rig.run_until(DtlsInstant{seconds(5000)});
  ASSERT_EQ(rig.watch.second.get(), (DtlsStatus{1, 0}));
  // Switched off after the first session is up, so the handshake at the rekey stays open.
  // Dead-peer probes are still answered, which keeps the first session alive until 5060.
  rig.gateway.answers_handshake = false;  // the new session is not proven yet
  rig.run_until(DtlsInstant{seconds(5061)});
  ASSERT_EQ(rig.gateway.inboxes.size(), 2u);
  EXPECT_TRUE(has_line(rig.log, DtlsLogLevel::Debug,
                       "corporate tunnel office: the rekeyed DTLS session takes what the gateway still sends on it "
                       "until the new one is proven"));
  EXPECT_EQ(rig.held->shared->packet_limit.load(), 0u);
  // Index 0 is the old session's path. The default would reach the new path, where a handshake is
  // still waiting.
  rig.gateway.push(frame(0, {0x45, 1}), 0);
  rig.run_until(DtlsInstant{seconds(5062)});
  EXPECT_EQ(rig.delivered, (std::vector<DtlsPacket>{{0x45, 1}}));
  // A terminate on the old path ends the whole session, even though a new handshake is under way
  // and has until 5075 to succeed.
  rig.gateway.push(frame(9), 0);
  rig.run_until(DtlsInstant{seconds(5063)});
  EXPECT_EQ(rig.ended->size(), 1u);
  EXPECT_TRUE(has_line(rig.log, DtlsLogLevel::Debug,
                       "corporate tunnel office: the old DTLS session is closed: the gateway ended the session"));
  rig.finish();
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect::dtls
