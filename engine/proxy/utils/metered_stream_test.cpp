/*
 * Drives metered streams with hand-set clocks and scripted reads and writes, so each time and
 * count in the meter can be predicted exactly. Rig builds the stream together with its clocks,
 * meter, activity mark and report list. A test typically sets a clock, runs one operation to
 * completion and then looks at the meter, or drops the stream and inspects the report. The last
 * test uses a memory stream and the real clocks instead, to check that bytes pass through
 * unchanged.
 */
#include "engine/proxy/utils/metered_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>

#include "engine/proxy/utils/connect_test_support.hpp"

namespace vexo::engine::proxy::utils {
namespace {

using namespace testing;  // NOLINT
using session::IoErrorKind;

// A clock that moves when a test assigns now, backward included.
class FakeClock final : public MsClock {
 public:
  explicit FakeClock(std::uint64_t start) : now(start) {}
  std::uint64_t now_ms() const override { return now.load(); }
  std::atomic<std::uint64_t> now;
};

// Answers reads and writes from scripts: a read gives the next chunk (an
// empty chunk is the end of the stream) or error; a write succeeds unless
// an error is queued for it.
class ScriptedStream final : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // An exhausted script reads as the end of the stream, so tests that queue nothing get 0 bytes.
    if (reads.empty()) co_return std::size_t{0};
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) co_return std::unexpected(next.error());
    // A chunk longer than the buffer is cut and its remainder dropped, so tests need a buffer at
    // least as large as the chunk they want counted.
    const std::size_t n = std::min(buf.size(), next->size());
    std::copy_n(next->begin(), n, buf.begin());
    co_return n;
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    if (!write_errors.empty()) {
      // A queued error is used up by one write, and that write's data is not added to written.
      auto error = write_errors.front();
      write_errors.pop_front();
      co_return std::unexpected(error);
    }
    written.insert(written.end(), data.begin(), data.end());
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++flushes;
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override {
    ++shutdowns;
    co_return IoResult<void>{};
  }

  std::deque<IoResult<Bytes>> reads;
  std::deque<IoError> write_errors;
  Bytes written;
  int flushes = 0;
  int shutdowns = 0;
};

// Declare the rig before the stream made from it: the report action captures this, and destroying
// the stream appends to reports.
struct Rig {
  std::shared_ptr<FakeClock> group = std::make_shared<FakeClock>(1000);
  std::shared_ptr<FakeClock> suspended = std::make_shared<FakeClock>(0);
  StreamMeterPtr meter = std::make_shared<StreamMeter>();
  ActivityMark activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScriptedStream* script = nullptr;
  std::vector<StreamReport> reports;

  std::unique_ptr<MeteredStream> make(MeterLimits limits = {1000, 5000, 20000}, bool with_report = true) {
    auto inner = std::make_unique<ScriptedStream>();
    // The stream owns the script, so this pointer is valid only until the stream is dropped.
    script = inner.get();
    ReportFn report;
    if (with_report) report = [this](const StreamReport& r) { reports.push_back(r); };
    return std::make_unique<MeteredStream>(std::move(inner), group, meter, activity, suspended, limits,
                                           std::move(report));
  }
};

// The buffer is local, so run has to complete the read before returning. A capacity of 0 gives an
// empty buffer, which the end-of-stream test relies on.
IoResult<std::size_t> read_once(ProxyStream& s, std::size_t capacity = 16) {
  Bytes buf(capacity);
  return run(s.read_some(buf));
}

TEST(MeteredStream, ReadsCountBytesAndTimes) {
  Rig rig;
  auto s = rig.make();
  EXPECT_EQ(s->start_ms(), 1000u);
  rig.script->reads = {bytes("abc"), bytes("defgh"), bytes("ij")};

  // Right at the start the relative time is raised to 1.
  EXPECT_EQ(read_once(*s).value(), 3u);
  EXPECT_EQ(rig.meter->bytes_received, 3u);
  EXPECT_EQ(rig.meter->first_receive_ms, 1u);
  EXPECT_EQ(rig.meter->last_receive_ms, 1u);
  EXPECT_EQ(*rig.activity, 1000u);

  // The group clock started at 1000, so 1250 becomes a relative 250, while the activity mark keeps
  // the absolute reading.
  rig.group->now = 1250;
  EXPECT_EQ(read_once(*s).value(), 5u);
  EXPECT_EQ(rig.meter->bytes_received, 8u);
  EXPECT_EQ(rig.meter->first_receive_ms, 1u);
  EXPECT_EQ(rig.meter->last_receive_ms, 250u);
  EXPECT_EQ(*rig.activity, 1250u);

  // The shared mark never goes back, whichever stream is behind.
  *rig.activity = 9000;
  // This read happens at 1300, behind the 9000 already in the mark. The stream's own last receive
  // time still moves to 300.
  rig.group->now = 1300;
  EXPECT_EQ(read_once(*s).value(), 2u);
  EXPECT_EQ(*rig.activity, 9000u);
  EXPECT_EQ(rig.meter->last_receive_ms, 300u);
  EXPECT_FALSE(rig.meter->end_of_stream);
}

TEST(MeteredStream, EndOfStreamNeedsRoomInTheBuffer) {
  Rig rig;
  auto s = rig.make();
  // Both reads return 0 bytes, but the first offers no room and so must not count as the end.
  EXPECT_EQ(read_once(*s, 0).value(), 0u);
  EXPECT_FALSE(rig.meter->end_of_stream);
  EXPECT_EQ(read_once(*s, 8).value(), 0u);
  EXPECT_TRUE(rig.meter->end_of_stream);
  EXPECT_EQ(rig.meter->bytes_received, 0u);
  // An end of stream is not received data, so the activity mark stays where it was.
  EXPECT_EQ(*rig.activity, 0u);
}

TEST(MeteredStream, ErrorsBreakTheStreamOnlyForConnectionFailures) {
  const std::vector<std::pair<IoErrorKind, bool>> kinds{
      {IoErrorKind::ConnectionReset, true}, {IoErrorKind::ConnectionAborted, true}, {IoErrorKind::BrokenPipe, true},
      {IoErrorKind::UnexpectedEof, true},   {IoErrorKind::TimedOut, false},         {IoErrorKind::Other, false},
      {IoErrorKind::InvalidData, false},
  };
  for (const auto& [kind, breaks] : kinds) {
    for (bool on_write : {false, true}) {
      // A fresh rig for each kind and direction, since the broken flag is not cleared once set.
      Rig rig;
      auto s = rig.make();
      const IoError error(kind, "boom");
      if (on_write) {
        rig.script->write_errors = {error};
        EXPECT_EQ(run(s->write(bytes("x"))).error(), error);
        // The byte count rises after a successful write, so a failed one leaves it at 0.
        EXPECT_EQ(rig.meter->bytes_sent, 0u);
      } else {
        rig.script->reads = {std::unexpected(error)};
        EXPECT_EQ(read_once(*s).error(), error);
      }
      EXPECT_EQ(rig.meter->broken.load(), breaks) << static_cast<int>(kind) << " write " << on_write;
    }
  }
}

TEST(MeteredStream, WritesCountBytesAndTheSuspendedReading) {
  Rig rig;
  auto s = rig.make();
  rig.group->now = 1400;
  rig.suspended->now = 77;
  EXPECT_TRUE(run(s->write(bytes("hello"))));
  EXPECT_EQ(rig.script->written, bytes("hello"));
  EXPECT_EQ(rig.meter->bytes_sent, 5u);
  // 1400 on the group clock less the start at 1000.
  EXPECT_EQ(rig.meter->last_send_ms, 400u);
  EXPECT_EQ(rig.meter->suspended_at_last_send_ms, 77u);

  // An empty write records nothing; writes never move the activity mark.
  rig.group->now = 1500;
  rig.suspended->now = 90;
  EXPECT_TRUE(run(s->write({})));
  EXPECT_EQ(rig.meter->last_send_ms, 400u);
  EXPECT_EQ(rig.meter->suspended_at_last_send_ms, 77u);
  EXPECT_EQ(*rig.activity, 0u);

  // Vectored writes go through the metered write, first non-empty slice only.
  const Bytes ab = bytes("ab"), cd = bytes("cd");
  const std::vector<stream::ConstBytes> slices{{}, ab, cd};
  // The first slice is empty and the third is left for the caller to send again, so the result is
  // the 2 bytes of "ab".
  EXPECT_EQ(run(s->write_vectored(slices)).value(), 2u);
  EXPECT_FALSE(s->is_write_vectored());
  EXPECT_EQ(rig.script->written, bytes("helloab"));
  EXPECT_EQ(rig.meter->bytes_sent, 7u);
  // The clock has stood at 1500 since the empty write. That write left 400 in place, and this one
  // moves the time to 500.
  EXPECT_EQ(rig.meter->last_send_ms, 500u);

  EXPECT_TRUE(run(s->flush()));
  EXPECT_TRUE(run(s->shutdown()));
  EXPECT_EQ(rig.script->flushes, 1);
  EXPECT_EQ(rig.script->shutdowns, 1);
}

TEST(MeteredStream, DropReportCarriesTheMeterAndItsVerdict) {
  // limits: at most 1000 bytes received, stall 5 s, long stall 20 s.
  struct Case {
    std::string_view what;
    std::uint64_t recv_at, send_at, drop_at;  // relative ms; 0 = not done
    std::size_t recv_bytes;
    bool eof, broken;
    StreamVerdict verdict;
  };
  // The silence runs from the last send to the drop. A send at 200 with a drop at 5200 gives 5000,
  // which meets the stall limit, and 5199 falls one short. Both limits are inclusive: 20200
  // reaches the long stall with exactly 20000, and 1000 received bytes can still be judged stalled
  // while 1001 cannot.
  const std::vector<Case> cases{
      {"unanswered past the stall time", 100, 200, 5200, 10, false, false, StreamVerdict::Stalled},
      {"just short of the stall time", 100, 200, 5199, 10, false, false, StreamVerdict::Fine},
      {"unanswered past the long stall", 100, 200, 20200, 10, false, false, StreamVerdict::LongStalled},
      {"never answered at all", 0, 200, 6000, 0, false, false, StreamVerdict::Stalled},
      {"answered after the send", 300, 200, 9000, 10, false, false, StreamVerdict::Fine},
      {"received more than the limit", 100, 200, 9000, 1001, false, false, StreamVerdict::Fine},
      {"received exactly the limit", 100, 200, 9000, 1000, false, false, StreamVerdict::Stalled},
      {"ended by the peer", 100, 200, 30000, 10, true, false, StreamVerdict::Fine},
      {"broken wins over the end", 100, 200, 300, 10, true, true, StreamVerdict::Broken},
      {"nothing sent", 100, 0, 30000, 10, false, false, StreamVerdict::Fine},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto s = rig.make();
    const std::uint64_t start = 1000;
    // Events in time order.
    std::vector<std::pair<std::uint64_t, int>> events;
    if (c.recv_at) events.push_back({c.recv_at, 0});
    if (c.send_at) events.push_back({c.send_at, 1});
    // The table gives the receive first even when it happens later, as in "answered after the
    // send", so the events are sorted to keep the clock moving forward.
    std::sort(events.begin(), events.end());
    for (const auto& [at, kind] : events) {
      rig.group->now = start + at;
      if (kind == 0) {
        rig.script->reads = {Bytes(c.recv_bytes, 'x')};
        // The 2000-byte buffer holds the largest chunk, 1001 bytes, in one read, so the script
        // cuts nothing off.
        ASSERT_TRUE(read_once(*s, 2000)) << c.what;
      } else {
        // The suspended clock reads 40 at the send and 100 at the drop, which gives the 60
        // expected below.
        rig.suspended->now = 40;
        ASSERT_TRUE(run(s->write(bytes("req")))) << c.what;
      }
    }
    if (c.eof) {
      // With no scripted reads left, the next read returns 0 bytes into a buffer with room, and
      // the meter marks the end.
      rig.script->reads.clear();
      ASSERT_EQ(read_once(*s).value(), 0u);
    }
    if (c.broken) {
      // In the case that sets both flags this comes after the end was recorded, so the report has
      // to choose between them.
      rig.script->reads = {std::unexpected(IoError(IoErrorKind::ConnectionReset, "reset"))};
      ASSERT_FALSE(read_once(*s));
    }
    rig.group->now = start + c.drop_at;
    rig.suspended->now = 100;
    // Dropping the stream runs the report action, which fills rig.reports before the next line.
    s.reset();
    ASSERT_EQ(rig.reports.size(), 1u) << c.what;
    const auto& r = rig.reports[0];
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.lifetime_ms, c.drop_at) << c.what;
    EXPECT_EQ(r.start_ms, start) << c.what;
    EXPECT_EQ(r.bytes_received, c.recv_at ? c.recv_bytes : 0) << c.what;
    EXPECT_EQ(r.bytes_sent, c.send_at ? 3u : 0u) << c.what;
    EXPECT_EQ(r.last_receive_ms, c.recv_at) << c.what;
    EXPECT_EQ(r.first_receive_ms, c.recv_at) << c.what;
    EXPECT_EQ(r.last_send_ms, c.send_at) << c.what;
    EXPECT_EQ(r.suspended_since_last_send_ms, c.send_at ? 60u : 0u) << c.what;
    EXPECT_EQ(r.end_of_stream, c.eof) << c.what;
    EXPECT_EQ(r.broken, c.broken) << c.what;
  }
}

TEST(MeteredStream, ReportClampsClocksThatGoBackward) {
  Rig rig;
  auto s = rig.make();
  rig.suspended->now = 500;
  rig.group->now = 1010;
  ASSERT_TRUE(run(s->write(bytes("x"))));
  // Both clocks read earlier than before at the drop.
  rig.group->now = 900;
  rig.suspended->now = 100;
  const auto r = s->report();
  // 900 is before the start at 1000, so the lifetime is held at 0. The silence is then 0 as well,
  // too short for a stall.
  EXPECT_EQ(r.lifetime_ms, 0u);
  // The send recorded 500 and the clock now reads 100; the difference is held at 0 instead of
  // wrapping.
  EXPECT_EQ(r.suspended_since_last_send_ms, 0u);
  EXPECT_EQ(r.verdict, StreamVerdict::Fine);
}

TEST(MeteredStream, WithoutAReportActionNothingIsSent) {
  Rig rig;
  auto s = rig.make({}, /*with_report=*/false);
  ASSERT_TRUE(run(s->write(bytes("x"))));
  // The report function is empty, so the destructor returns before building a report.
  s.reset();
  EXPECT_TRUE(rig.reports.empty());
  // The meter outlives the stream for whoever else holds it.
  EXPECT_EQ(rig.meter->bytes_sent, 1u);
}

TEST(MeteredStream, PassesBytesThroughUnchanged) {
  asio::io_context io;
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor(), 2);
  auto group = make_group_clock();
  // The null activity mark is allowed: reads then skip that update and still fill the meter.
  MeteredStream s(std::move(near), group, std::make_shared<StreamMeter>(), nullptr, suspended_ms_clock(), {});
  Bytes at_far, at_near;
  const Bytes request{0x16, 0x03, 0x01, 0x00, 0xff, 0x00};
  asio::co_spawn(
      io,
      [&, &far = far]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s.write(request));
        // Ends the near side's output so that read_to_end on the far side can finish.
        EXPECT_TRUE(co_await s.shutdown());
        at_far = co_await read_to_end(*far);
        EXPECT_TRUE(co_await far->write(bytes("answer")));
        EXPECT_TRUE(co_await far->shutdown());
        at_near = co_await read_to_end(s);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(at_far, request);
  EXPECT_EQ(at_near, bytes("answer"));
  EXPECT_EQ(s.meter()->bytes_sent, 6u);
  EXPECT_EQ(s.meter()->bytes_received, 6u);
  // read_to_end continues until a read returns nothing, and that last read sets the flag.
  EXPECT_TRUE(s.meter()->end_of_stream);
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
