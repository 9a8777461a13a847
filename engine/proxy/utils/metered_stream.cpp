/*
 * Wraps a stream and records in a shared meter what its reads and writes do, then turns the record
 * into a report when the stream is destroyed. Counters change after the inner operation has
 * finished, so failed operations add no bytes. Times are taken from the group clock relative to
 * the start, while a separate clock supplies suspended time. The report derives its verdict from
 * the last send, the last receive and the lifetime.
 */
#include "engine/proxy/utils/metered_stream.hpp"

#include <chrono>
#include <limits>

namespace vexo::engine::proxy::utils {

namespace {

using session::IoErrorKind;

// Unsigned subtraction would wrap to a huge value when a clock reads earlier than before; this
// gives 0 instead.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

class GroupClock final : public MsClock {
 public:
  std::uint64_t now_ms() const override {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto frac_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - secs);
    const auto whole = static_cast<std::uint64_t>(secs.count());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tests for overflow before multiplying. An elapsed 2.345 s splits into 2 and 345 and gives
    // 2345.
    if (whole > (kMax - static_cast<std::uint64_t>(frac_ms.count())) / 1000) return kMax;
    return whole * 1000 + static_cast<std::uint64_t>(frac_ms.count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class SleepClock final : public MsClock {
 public:
  explicit SleepClock(std::shared_ptr<const platform::DeviceSleep> sleep) : sleep_(std::move(sleep)) {}
  std::uint64_t now_ms() const override { return sleep_->slept_ms(); }

 private:
  std::shared_ptr<const platform::DeviceSleep> sleep_;
};

class FunctionClock final : public MsClock {
 public:
  explicit FunctionClock(std::function<std::uint64_t()> read) : read_(std::move(read)) {}
  std::uint64_t now_ms() const override { return read_(); }

 private:
  std::function<std::uint64_t()> read_;
};

// Errors that mean the connection itself is gone. Others, such as a timeout, are still returned to
// the caller but leave the broken flag alone.
bool breaks_stream(IoErrorKind kind) {
  return kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::ConnectionAborted ||
         kind == IoErrorKind::BrokenPipe || kind == IoErrorKind::UnexpectedEof;
}

}  // namespace

MsClockPtr make_group_clock() { return std::make_shared<const GroupClock>(); }

const MsClockPtr& suspended_ms_clock() {
  // The clock is allocated once and not deleted, so it can still be read while other static
  // objects are destroyed at exit.
  static const auto* clock = new MsClockPtr(make_suspended_clock(platform::make_platform_device_sleep()));
  return *clock;
}

MsClockPtr make_suspended_clock(std::shared_ptr<const platform::DeviceSleep> sleep) {
  return std::make_shared<const SleepClock>(std::move(sleep));
}

MsClockPtr make_ms_clock(std::function<std::uint64_t()> read) {
  return std::make_shared<const FunctionClock>(std::move(read));
}

// start_ms_ is read through the group_clock_ member because the parameter has been moved from by
// then, so group_clock_ must stay declared before start_ms_. Both clocks and the meter must be
// non-null; activity and report may be empty.
MeteredStream::MeteredStream(ProxyStreamPtr inner, MsClockPtr group_clock, StreamMeterPtr meter, ActivityMark activity,
                             MsClockPtr suspended_clock, MeterLimits limits, ReportFn report)
    : inner_(std::move(inner)),
      group_clock_(std::move(group_clock)),
      meter_(std::move(meter)),
      activity_(std::move(activity)),
      suspended_clock_(std::move(suspended_clock)),
      limits_(limits),
      start_ms_(group_clock_->now_ms()),
      report_(std::move(report)) {}

MeteredStream::~MeteredStream() {
  if (!report_) return;
  // Taken out first, so it runs at most once.
  ReportFn action = std::move(report_);
  report_ = nullptr;
  // Members are still intact in the destructor body, so report() can read them. The action must
  // not throw, as an exception leaving a destructor ends the process.
  action(report());
}

std::uint64_t MeteredStream::relative_now() const {
  const std::uint64_t t = saturating_sub(group_clock_->now_ms(), start_ms_);
  // Zero is reserved for "never happened", so an event in the very first millisecond is recorded
  // as 1.
  return t == 0 ? 1 : t;
}

StreamReport MeteredStream::report() const {
  StreamReport r;
  r.lifetime_ms = saturating_sub(group_clock_->now_ms(), start_ms_);
  r.start_ms = start_ms_;
  r.bytes_received = meter_->bytes_received.load();
  r.bytes_sent = meter_->bytes_sent.load();
  r.suspended_since_last_send_ms =
      r.bytes_sent == 0 ? 0 : saturating_sub(suspended_clock_->now_ms(), meter_->suspended_at_last_send_ms.load());
  r.first_receive_ms = meter_->first_receive_ms.load();
  r.last_receive_ms = meter_->last_receive_ms.load();
  r.last_send_ms = meter_->last_send_ms.load();
  r.end_of_stream = meter_->end_of_stream.load();
  r.broken = meter_->broken.load();
  // A broken connection outranks the rest, and a clean end leaves the verdict at Fine. Otherwise
  // the last send must be later than the last receive. With a send at 400, a receive at 250 and a
  // lifetime of 6400, the silence is 6000: Stalled for limits of 5000 and 20000.
  if (r.broken) {
    r.verdict = StreamVerdict::Broken;
  } else if (!r.end_of_stream) {
    const std::uint64_t silence = saturating_sub(r.lifetime_ms, r.last_send_ms);
    if (r.last_send_ms > r.last_receive_ms && r.bytes_received <= limits_.received_bytes_limit &&
        silence >= limits_.stall_ms) {
      r.verdict = silence >= limits_.long_stall_ms ? StreamVerdict::LongStalled : StreamVerdict::Stalled;
    }
  }
  return r;
}

boost::asio::awaitable<IoResult<std::size_t>> MeteredStream::read_some(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->read_some(buf);
  if (!n) {
    if (breaks_stream(n.error().kind())) meter_->broken.store(true);
    co_return n;
  }
  if (*n > 0) {
    const std::uint64_t t = relative_now();
    // fetch_add returns the total before this read, so 0 marks the first bytes to arrive.
    if (meter_->bytes_received.fetch_add(*n) == 0) meter_->first_receive_ms.store(t);
    meter_->last_receive_ms.store(t);
    if (activity_) {
      const std::uint64_t now = group_clock_->now_ms();
      std::uint64_t seen = activity_->load();
      // Raises the shared mark to now without lowering it. A failed exchange reloads seen, and the
      // loop ends once another stream has stored an equal or later time.
      while (seen < now && !activity_->compare_exchange_weak(seen, now)) {
      }
    }
  } else if (!buf.empty()) {
    // Zero bytes means the end only if the buffer had room; a read into an empty buffer proves
    // nothing.
    meter_->end_of_stream.store(true);
  }
  co_return n;
}

boost::asio::awaitable<IoResult<void>> MeteredStream::write(std::span<const std::uint8_t> data) {
  auto done = co_await inner_->write(data);
  if (!done) {
    if (breaks_stream(done.error().kind())) meter_->broken.store(true);
    co_return done;
  }
  if (!data.empty()) {
    meter_->bytes_sent.fetch_add(data.size());
    meter_->suspended_at_last_send_ms.store(suspended_clock_->now_ms());
    meter_->last_send_ms.store(relative_now());
  }
  co_return done;
}

boost::asio::awaitable<IoResult<void>> MeteredStream::flush() { co_return co_await inner_->flush(); }

boost::asio::awaitable<IoResult<void>> MeteredStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace vexo::engine::proxy::utils
