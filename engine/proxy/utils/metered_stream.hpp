#pragma once
// MeteredStream: the automatic group wraps each stream it connects in one
// to learn how the connection went: bytes each way, when data last moved,
// whether the peer ended it or it broke, and, when it is dropped, a verdict
// on whether the server stopped answering.
//
// Times are milliseconds on the group's clock; the suspended-time clock
// lets the group discount a machine that slept while a request waited.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/stream/proxy_stream.hpp"
#include "platform/device_sleep.hpp"

namespace vexo::engine::proxy::utils {

using stream::ProxyStream;
using stream::ProxyStreamPtr;
using session::IoResult;

// A source of millisecond readings.
class MsClock {
 public:
  virtual ~MsClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};
using MsClockPtr = std::shared_ptr<const MsClock>;

// The group clock: milliseconds on the monotonic clock since the clock was
// made (0 for a reading before that), saturating at the largest value.
MsClockPtr make_group_clock();
// Milliseconds the machine has spent suspended since start-up, from the
// platform's sleep reading; 0 when the system cannot tell. Stateless, one
// instance per process.
const MsClockPtr& suspended_ms_clock();
// The suspended-time clock of a given sleep reading (a fake one in tests).
MsClockPtr make_suspended_clock(std::shared_ptr<const platform::DeviceSleep> sleep);
// A clock read through a function, for a clock its owner keeps injectable.
MsClockPtr make_ms_clock(std::function<std::uint64_t()> read);

// The shared record of one metered stream. The three times are relative to
// the stream's start, at least 1 once set, 0 for never.
struct StreamMeter {
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> first_receive_ms{0};
  std::atomic<std::uint64_t> last_receive_ms{0};
  std::atomic<std::uint64_t> last_send_ms{0};
  // The suspended-time clock's reading at the last send.
  std::atomic<std::uint64_t> suspended_at_last_send_ms{0};
  std::atomic<bool> end_of_stream{false};
  std::atomic<bool> broken{false};
};
using StreamMeterPtr = std::shared_ptr<StreamMeter>;

// What the group concludes about a dropped stream.
enum class StreamVerdict : std::uint8_t {
  Fine = 0,        // ended by the peer, answered, or too early to tell
  Stalled = 1,     // a request went unanswered for the stall time
  Broken = 2,      // reset, aborted, broken pipe or cut short
  LongStalled = 3  // unanswered for the long-stall time as well
};

struct StreamReport {
  std::uint64_t lifetime_ms = 0;
  std::uint64_t start_ms = 0;  // the group clock's reading at the start
  std::uint64_t suspended_since_last_send_ms = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t first_receive_ms = 0;
  std::uint64_t last_receive_ms = 0;
  std::uint64_t last_send_ms = 0;
  bool end_of_stream = false;
  bool broken = false;
  StreamVerdict verdict = StreamVerdict::Fine;
  bool operator==(const StreamReport&) const = default;
};

// The group's limits, copied into each stream when it is made.
struct MeterLimits {
  // A stream that received more than this is not judged stalled.
  std::uint64_t received_bytes_limit = 0;
  std::uint64_t stall_ms = 0;
  std::uint64_t long_stall_ms = 0;
};

using ReportFn = std::function<void(const StreamReport&)>;
// The group's last-activity mark, shared by all its streams: the latest
// group-clock reading at which any of them received data.
using ActivityMark = std::shared_ptr<std::atomic<std::uint64_t>>;

class MeteredStream final : public ProxyStream {
 public:
  MeteredStream(ProxyStreamPtr inner, MsClockPtr group_clock, StreamMeterPtr meter, ActivityMark activity,
                MsClockPtr suspended_clock, MeterLimits limits, ReportFn report = {});
  // Sends the report, when there is an action for it.
  ~MeteredStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Vectored writes keep the default: the first non-empty slice, through
  // write, so they are metered as well.
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }
  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }
  stream::LazyHandshakePtr lazy_handshake() const override { return inner_->lazy_handshake(); }

  const StreamMeterPtr& meter() const { return meter_; }
  std::uint64_t start_ms() const { return start_ms_; }
  // The report as it would be sent now.
  StreamReport report() const;

 private:
  // Milliseconds since the start, at least 1.
  std::uint64_t relative_now() const;

  ProxyStreamPtr inner_;
  MsClockPtr group_clock_;
  StreamMeterPtr meter_;
  ActivityMark activity_;
  MsClockPtr suspended_clock_;
  MeterLimits limits_;
  std::uint64_t start_ms_;
  ReportFn report_;
};

}  // namespace vexo::engine::proxy::utils
