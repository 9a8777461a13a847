#pragma once
// The DTLS channel of one corporate tunnel link: one task that opens a
// datagram path, runs the handshake, proves the path's packet size with an
// MTU probe, then carries tunnel packets both ways, answers and sends
// dead-peer probes, rekeys, and on any trouble falls back (the link runs
// over TLS) and tries again after a growing delay. It never ends the link.
//
// The logic is a sans-I/O core (DtlsChannelState across sessions,
// DtlsSessionLoop within one) fed with events and the present instant; the
// task is a thin shell that waits on the path, the queue and one timer.
// The handshake and records are reached through DtlsHandshakeOps and
// DtlsSessionOps so the core is tested with fakes and an injected clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls/path.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/proxy/openconnect/mss.hpp"
#include "engine/proxy/openconnect/wire.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/proxy/openconnect/zavira_stack.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

using DtlsClock = std::chrono::steady_clock;
using DtlsInstant = DtlsClock::time_point;
using DtlsDuration = std::chrono::nanoseconds;

// The channel's tuning; the defaults are the outbound's fixed tuning.
struct DtlsTimings {
  DtlsDuration handshake_rto = std::chrono::seconds(1);
  std::uint32_t handshake_attempts = 4;  // 0 counts as 1
  DtlsDuration answer_wait = std::chrono::seconds(4);
  DtlsDuration dpd_retry = std::chrono::seconds(2);
  DtlsDuration default_dpd = std::chrono::seconds(30);
  DtlsDuration probe_interval = std::chrono::seconds(1);
  DtlsDuration linger = std::chrono::seconds(30);
  DtlsDuration retry_base = std::chrono::seconds(30);
  DtlsDuration retry_cap = std::chrono::seconds(300);
  std::uint32_t dpd_limit = 3;
  std::uint32_t probe_passes = 4;
};

// The one-byte frame types inside application records: the same numbers
// as CSTP's frame types.
using DtlsFrameType = CstpType;

// "2s", "1.5s", "500ms": the largest unit that keeps the whole part non-zero.
std::string dtls_duration_text(DtlsDuration duration);

// ---- What the channel needs of the handshake and the records ----------

enum class DtlsErrorKind : std::uint8_t { TimedOut, NotResumed, Alert, BadRecord, Protocol, Io };
struct DtlsError {
  DtlsErrorKind kind = DtlsErrorKind::Protocol;
  std::uint8_t alert = 0;  // Alert
  std::string detail{};    // Protocol, Io
  std::string text() const;
  bool operator==(const DtlsError&) const = default;
};

struct DtlsAppFrame {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> payload;  // into the opened datagram
};
// A fatal alert or a close notify.
struct DtlsAlertItem {
  std::uint8_t description = 0;
};
// The gateway repeated its last handshake flight.
struct DtlsPeerRetransmit {};
using DtlsOpenedItem = std::variant<DtlsAppFrame, DtlsAlertItem, DtlsPeerRetransmit>;

// An established session (records of epoch 1).
class DtlsSessionOps {
 public:
  virtual ~DtlsSessionOps() = default;
  // Appends the record of one frame to `out`; false (and `out` as it was)
  // when it cannot be sealed (too large, or the sequence space is spent).
  virtual bool seal(std::uint8_t type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) = 0;
  // Opens in place into `items` (cleared first); the frames' payloads lie
  // inside `datagram`.
  virtual void open(std::span<std::uint8_t> datagram, std::vector<DtlsOpenedItem>& items) = 0;
  // The client's last handshake flight again, sealed under fresh sequence
  // numbers (the write sequence goes on; a nonce never repeats); empty when
  // there is none.
  virtual std::vector<std::vector<std::uint8_t>> resend_last_flight() = 0;
  // DTLS 1.2 (0xFEFD), else the pre-standard 1.0 (0x0100).
  virtual bool dtls12() const = 0;
};
using DtlsSessionPtr = std::unique_ptr<DtlsSessionOps>;

struct DtlsHsContinue {};
struct DtlsHsFlightChanged {};
struct DtlsHsDone {
  DtlsSessionPtr session;
  // The client's datagrams that end the handshake, sent at once; may be
  // empty.
  std::vector<std::vector<std::uint8_t>> final_datagrams;
};
struct DtlsHsFailed {
  DtlsError error;
};
using DtlsHsStep = std::variant<DtlsHsContinue, DtlsHsFlightChanged, DtlsHsDone, DtlsHsFailed>;

class DtlsHandshakeOps {
 public:
  virtual ~DtlsHandshakeOps() = default;
  // The datagrams to send now; every call builds fresh records.
  virtual std::expected<std::vector<std::vector<std::uint8_t>>, DtlsError> flight() = 0;
  // Opens in place.
  virtual DtlsHsStep feed(std::span<std::uint8_t> datagram) = 0;
  virtual bool dtls12() const = 0;
};
using DtlsHandshakePtr = std::unique_ptr<DtlsHandshakeOps>;

// Builds a handshake from the gateway's answer (mode and key material) and
// a fresh client random. The real one sits on dtls/handshake.
using DtlsHandshakeFactory =
    std::function<std::expected<DtlsHandshakePtr, DtlsError>(const DtlsAnswer&, const std::array<std::uint8_t, 32>&)>;
DtlsHandshakeFactory real_dtls_handshake_factory();
// The real records of an established session behind DtlsSessionOps.
DtlsSessionPtr make_dtls_session_ops(DtlsSession session);

// ---- Failures ---------------------------------------------------------

enum class DtlsFailureKind : std::uint8_t {
  Handshake,
  PathOpen,
  NoRoom,
  MssTooSmall,
  GatewaySilent,
  GatewayDisconnect,
  Alert,
  PathFailed,
  CannotSeal,
};
struct DtlsFailure {
  DtlsFailureKind kind = DtlsFailureKind::GatewaySilent;
  DtlsError handshake;     // Handshake
  std::string io_error;    // PathOpen, PathFailed
  std::uint16_t size = 0;  // MssTooSmall
  std::uint16_t mss = 0;   // MssTooSmall
  std::uint8_t alert = 0;  // Alert
  std::string text() const;
  bool operator==(const DtlsFailure&) const = default;
};

// ---- The sans-I/O core ------------------------------------------------

enum class DtlsLogLevel : std::uint8_t { Trace, Debug, Info, Warn };
struct DtlsLogLine {
  DtlsLogLevel level = DtlsLogLevel::Info;
  std::string text;
  bool operator==(const DtlsLogLine&) const = default;
};

// Sizes of the MTU probe: the probe MTU, then those of 1400, 1280, 1200 and
// 1000 below it.
std::vector<std::uint16_t> probe_sizes(std::uint16_t probe_mtu);
// The pushed DTLS MTU when at least 576 (bounded by the base MTU and 1500),
// else the base MTU.
std::uint16_t probe_mtu(std::uint16_t base_mtu, std::optional<std::uint16_t> pushed_dtls_mtu);

struct MtuProber {
  std::vector<std::uint16_t> sizes;  // largest first
  DtlsInstant next_pass_at{};
  std::array<std::uint8_t, 8> pattern{};
  std::uint32_t passes = 0;
  std::optional<std::uint16_t> best;
};
MtuProber make_mtu_prober(std::uint16_t probe_mtu, DtlsInstant now, const std::array<std::uint8_t, 8>& pattern);
// The payload of one probe: the pattern (or its first bytes), then zeros.
std::vector<std::uint8_t> probe_payload(const MtuProber& prober, std::uint16_t size);
// The size a DpdResponse payload answers, remembered in `best`.
std::optional<std::uint16_t> match_probe_answer(MtuProber& prober, std::span<const std::uint8_t> payload);

// What the core touches of the link; owned by the task.
struct DtlsChannelLink {
  std::string name;
  DtlsTimings timings;
  std::shared_ptr<MssClampState> mss;
  std::shared_ptr<TrafficCounters> counters;
  std::shared_ptr<DtlsShared> shared;
  DtlsStatusSender status;
  std::uint16_t base_mtu = 0;
  std::optional<std::uint16_t> pushed_mtu;
  std::optional<DtlsDuration> pushed_dpd;
  std::optional<DtlsDuration> pushed_keepalive;
  std::optional<DtlsDuration> pushed_rekey;
};

// The state that outlives sessions, and the reports between them.
class DtlsChannelState {
 public:
  explicit DtlsChannelState(DtlsChannelLink link) : link_(std::move(link)) {}

  DtlsChannelLink& link() { return link_; }
  const DtlsStatus& last_status() const { return last_status_; }
  std::uint32_t retry_attempt() const { return retry_attempt_; }
  std::uint32_t no_room_count() const { return no_room_count_; }

  // Sets last_status; reaches the watch when it changed and the link has
  // not closed the channel. It starts at the (0,0) start_dtls_channel
  // published.
  void publish(DtlsStatus status);
  // Logs the failure and publishes (0,3).
  void report_dtls_down(const DtlsFailure& failure, std::vector<DtlsLogLine>& log);
  // True when DTLS is off for the rest of the link.
  bool count_no_room_failure(const DtlsFailure& failure, std::vector<DtlsLogLine>& log);
  DtlsDuration next_retry_delay(DtlsInstant now);

  // DTLS went up with `size` (declare_dtls_up's part outside the session):
  // MSS, counters, log, limit and status. Gives the MssTooSmall failure
  // when the path's size is below what open connections use.
  std::optional<DtlsFailure> declare_up(std::uint16_t size, std::uint16_t wanted, bool dtls12, DtlsInstant now,
                                        bool had_lingering, std::vector<DtlsLogLine>& log);
  void set_limit(std::uint32_t limit);

 private:
  DtlsChannelLink link_;
  std::uint32_t retry_attempt_ = 0;
  std::uint32_t no_room_count_ = 0;
  DtlsStatus last_status_{};
  bool not_resumed_warned_ = false;
  std::optional<DtlsInstant> first_up_at_;
};

enum class DtlsExitKind : std::uint8_t { Failure, Rekey, Terminate, QueueClosed };
struct DtlsSessionExit {
  DtlsExitKind kind = DtlsExitKind::Failure;
  DtlsFailure failure;
};

// Datagrams to send, back to back in one buffer that the shell keeps from
// event to event: records are sealed into it and sent from it.
class DtlsDatagrams {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::span<const std::uint8_t>(bytes_).subspan(begin, ends_[index] - begin);
  }
  // A datagram is written at the end of this, then committed or dropped.
  std::vector<std::uint8_t>& buffer() { return bytes_; }
  void commit() { ends_.push_back(bytes_.size()); }
  void drop_uncommitted() { bytes_.resize(ends_.empty() ? 0 : ends_.back()); }
  void push(std::span<const std::uint8_t> datagram) {
    drop_uncommitted();
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    commit();
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// What one event asks of the shell, in this order: send the datagrams,
// hand the packets to the stack, log, then act on the exit. The packets
// lie in the datagram the event opened: they are handed on before the
// shell receives the next one into the same buffer.
struct DtlsActions {
  DtlsDatagrams send;
  std::vector<std::span<const std::uint8_t>> deliver;
  std::vector<DtlsLogLine> log;
  std::optional<DtlsSessionExit> exit;
  // Data bytes to count once the datagrams are sent.
  std::uint64_t tx_bytes = 0;
  // DTLS just went up: drop the lingering session and the queued packets.
  bool drop_lingering = false;
  bool drop_queued = false;

  // For the next event; what the vectors hold stays allocated.
  void clear() {
    send.clear();
    deliver.clear();
    log.clear();
    exit.reset();
    tx_bytes = 0;
    drop_lingering = false;
    drop_queued = false;
  }
};

// One established session: LinkTimes, the prober and the frame handling.
class DtlsSessionLoop {
 public:
  DtlsSessionLoop(DtlsChannelState& state, DtlsSessionPtr session, DtlsInstant now,
                  const std::array<std::uint8_t, 8>& pattern);

  bool probing() const { return prober_.has_value(); }
  // The queue is read only once DTLS is up.
  bool reads_queue() const { return !prober_; }
  std::optional<DtlsInstant> next_deadline() const;

  void on_datagram(std::span<std::uint8_t> datagram, DtlsInstant now, bool has_lingering, DtlsActions& out);
  // One packet from the queue (the shell takes at most 64 per wake-up).
  void on_packet(std::span<const std::uint8_t> packet, DtlsInstant now, DtlsActions& out);
  // `take_queued` gives what still waits in the queue: sent over this
  // session at rekey time.
  void on_deadline(DtlsInstant now, bool has_lingering, const std::function<std::vector<DtlsPacket>()>& take_queued,
                   DtlsActions& out);
  // A send through the path failed.
  static void path_failed(const session::IoError& error, DtlsActions& out);

  DtlsSessionPtr take_session() { return std::move(session_); }
  DtlsSessionOps& session() { return *session_; }

 private:
  DtlsDuration dpd_interval() const;
  DtlsDuration keepalive_interval() const;
  std::optional<DtlsInstant> next_dpd_deadline() const;
  void send_frame(DtlsFrameType type, std::span<const std::uint8_t> payload, DtlsInstant now, DtlsActions& out);
  void up(std::uint16_t size, DtlsInstant now, bool has_lingering, DtlsActions& out);

  DtlsChannelState& state_;
  DtlsSessionPtr session_;
  std::optional<MtuProber> prober_;
  DtlsInstant last_received_;
  DtlsInstant last_answer_;
  DtlsInstant last_sent_;
  std::optional<DtlsInstant> probe_sent_at_;
  std::optional<DtlsInstant> flight_resent_at_;
  std::optional<DtlsInstant> rekey_at_;
  std::uint32_t unanswered_ = 0;
  bool data_since_answer_ = false;
  std::vector<DtlsOpenedItem> items_;  // of the datagram being handled, kept for the next
};

// Why a lingering session ended: "its time is up", "the datagram path
// failed", "the gateway sent an alert", "the gateway disconnected DTLS",
// "the gateway ended the session".
// The packets lie inside the datagram.
struct DtlsLingerResult {
  std::vector<std::span<const std::uint8_t>> deliver;
  std::optional<std::string> ended;
  bool terminate = false;
};
DtlsLingerResult drain_lingering_datagram(DtlsSessionOps& session, std::span<std::uint8_t> datagram);

// The handshake attempt's flight timer: sends at 0, 1, 3, 7 s and gives up
// at 15 s with the fixed timings.
class DtlsFlightTimer {
 public:
  DtlsFlightTimer(const DtlsTimings& timings, DtlsInstant now);
  // Whether a flight may be sent now (else the attempt timed out); moves
  // the deadline.
  bool start_sending(DtlsInstant now);
  void timed_out();       // the deadline passed: double the timeout
  void flight_changed();  // a new flight: timeout and count start over
  DtlsInstant deadline() const { return deadline_; }

 private:
  DtlsDuration rto_;
  DtlsDuration timeout_;
  std::uint32_t limit_;
  std::uint32_t sent_ = 0;
  DtlsInstant deadline_{};
};

// ---- The task ---------------------------------------------------------

// The present instant and a wait until an instant; tests inject theirs.
class DtlsTimeSource {
 public:
  virtual ~DtlsTimeSource() = default;
  virtual DtlsInstant now() = 0;
  // Completes at `at` (at once when past); cancellable like a timer.
  virtual boost::asio::awaitable<void> wait_until(DtlsInstant at) = 0;
};
std::shared_ptr<DtlsTimeSource> steady_dtls_time();

// The one-slot flag by which the channel tells the packet loop that the
// gateway ended the session over DTLS.
using SessionEndedFlag = stream::AsyncQueue<std::uint8_t>;

// The packet sink: hands one packet to the link's stack, waiting until it
// is taken (the channel's back-pressure). The packet lies in the channel's
// receive buffer and is good only until the wait ends.
using DtlsPacketSink = std::function<boost::asio::awaitable<void>(std::span<const std::uint8_t>)>;

// Rung by the link when it queued a packet for the channel. The channel's
// wait on it may lose a race to a datagram or the timer and end quietly;
// the queue's own wait would end with an exception, which allocates on
// every wake-up of a busy channel.
struct DtlsQueueBell {
  std::mutex mutex;
  stream::WaitPoints points;
};

// Everything the task is given.
struct DtlsLinkConfig {
  DtlsChannelLink link;
  DtlsPacketSink deliver;
  std::shared_ptr<SessionEndedFlag> session_ended;
  DatagramPathInputs path;
  DtlsAnswer answer;  // mode, key material, pushed values
  std::shared_ptr<DtlsPacketQueue> queue;
  std::shared_ptr<DtlsQueueBell> bell;  // none: the queue's own wait
  // Injected pieces; start_dtls_channel fills the real ones.
  DatagramPathOpener open_path;
  DtlsHandshakeFactory handshake;
  std::shared_ptr<DtlsTimeSource> time;
  std::function<void(std::span<std::uint8_t>)> random;
  // Where the log lines go besides the log; tests read them.
  std::function<void(const DtlsLogLine&)> log_tap;
};

// The channel a link holds.
struct DtlsChannelHandle {
  std::shared_ptr<DtlsShared> shared;
  std::shared_ptr<DtlsPacketQueue> queue;
  // Aborts the task (may be empty in tests).
  std::function<void()> abort;
  std::shared_ptr<DtlsQueueBell> bell{};  // rung for every queued packet; may be empty
};

// What start_dtls_channel is given by the packet loop.
struct DtlsChannelStart {
  std::string name;
  DtlsTimings timings;
  const ZaviraEstablished* established = nullptr;  // config and verdict
  DatagramPathInputs path;                         // port: ignored, the answer's
  std::shared_ptr<ZaviraStack> stack;              // its MSS state and queues
  std::shared_ptr<TrafficCounters> counters;
  DtlsStatusSender status;
  std::shared_ptr<SessionEndedFlag> session_ended;
  // Injected pieces for tests; empty: the real ones.
  DatagramPathOpener open_path;
  DtlsHandshakeFactory handshake;
  std::shared_ptr<DtlsTimeSource> time;
  std::function<void(std::span<std::uint8_t>)> random;
  DtlsPacketSink deliver;  // empty: deliver_to_stack
  std::function<void(const DtlsLogLine&)> log_tap;
};

// Discards the channel `held` still has, publishes the first status
// ((0,1), (0,2) and no task, or (0,0)), lowers the MSS clamp to the
// smallest probe size, and spawns the task into `held`.
void start_dtls_channel(const boost::asio::any_io_executor& executor, DtlsChannelStart start,
                        std::optional<DtlsChannelHandle>& held);

// Sets the closed flag, aborts the task, closes the queue, drops the three.
void discard_dtls_channel(std::optional<DtlsChannelHandle>& held);

// Yes when the packet was queued for DTLS; no: the link sends it over CSTP
// (no channel, limit 0 or below its length, queue full or closed). Never
// waits.
bool offer_packet_to_dtls(const std::optional<DtlsChannelHandle>& held, std::span<const std::uint8_t> packet);
// The same rule for a packet the caller gives up: the queue takes the packet
// itself rather than a copy; refused, it is left as it was.
bool hand_packet_to_dtls(const std::optional<DtlsChannelHandle>& held, DtlsPacket& packet);

// The task itself (spawned by start_dtls_channel).
boost::asio::awaitable<void> run_dtls_channel(DtlsLinkConfig config);

}  // namespace vexo::engine::proxy::openconnect::dtls
