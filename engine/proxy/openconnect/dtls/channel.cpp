// The DTLS channel task: the thin shell over the core that waits on the
// datagram path, the packet queue, one timer and a lingering session, plus
// the adapters that put the real handshake and records behind the core's
// interfaces, and the link's entry points.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <exception>
#include <random>

#include "base/log/log.hpp"
#include "engine/proxy/openconnect/dtls/channel.hpp"
#include "engine/proxy/openconnect/dtls/handshake.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kChannelLog("vexo_wg_core::openconnect::dtls::channel");
// Covers opening the path alone; the handshake after it is timed by its DtlsFlightTimer.
constexpr std::chrono::seconds kPathOpenLimit{10};
// Larger than the biggest UDP payload, so no datagram is cut short on receipt.
constexpr std::size_t kReceiveBuffer = 65536;
// Packets that one wake-up takes from the queue before the loop looks at its other sources again.
constexpr std::size_t kSendBatch = 64;
// Datagrams already waiting that one wake-up takes, the same bound as for
// sending, so that the queue and the timer get their turn.
constexpr std::size_t kReceiveBatch = 64;

// ---- adapters over the real records and handshake ------------------------

class ChanRealSession final : public DtlsSessionOps {
 public:
  explicit ChanRealSession(DtlsSession session) : session_(std::move(session)) {}

  // The error's detail ends here: the core's interface takes only a yes or no.
  bool seal(std::uint8_t type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) override {
    return seal_app_data(session_, type, payload, out).has_value();
  }

  // One datagram may yield several items, in a fixed order: its frames, then a repeated flight,
  // then an alert. Data that shares a datagram with an alert is therefore handled before the alert
  // can end the session.
  void open(std::span<std::uint8_t> datagram, std::vector<DtlsOpenedItem>& items) override {
    items.clear();
    open_datagram(session_, datagram, opened_);
    for (const auto& frame : opened_.frames) items.emplace_back(DtlsAppFrame{frame.frame_type, frame.payload});
    if (opened_.flight_repeated) items.emplace_back(DtlsPeerRetransmit{});
    if (opened_.alert) items.emplace_back(DtlsAlertItem{*opened_.alert});
  }

  std::vector<std::vector<std::uint8_t>> resend_last_flight() override {
    // An empty list stands both for a session with no last flight and for one that could not be
    // repeated; the caller has nothing to send in either case.
    if (session_.last_flight.empty()) return {};
    // The namespace is needed: without it the name would find this member function, which takes no
    // argument.
    auto resent = dtls::resend_last_flight(session_);
    if (!resent) return {};
    return {std::move(*resent)};
  }

  bool dtls12() const override { return session_.dtls12(); }

 private:
  DtlsSession session_;
  OpenedDatagram opened_;  // kept from datagram to datagram
};

class ChanRealHandshake final : public DtlsHandshakeOps {
 public:
  explicit ChanRealHandshake(DtlsHandshake handshake) : handshake_(std::move(handshake)) {}

  // The real handshake packs a flight into a single datagram while the interface allows several,
  // hence the list of one.
  std::expected<std::vector<std::vector<std::uint8_t>>, DtlsError> flight() override {
    auto flight = handshake_.flight();
    if (!flight) return std::unexpected(DtlsError{DtlsErrorKind::Protocol, 0, flight.error().text});
    return std::vector<std::vector<std::uint8_t>>{std::move(*flight)};
  }

  // Translates each outcome of the real handshake into the core's step. A finished handshake gives
  // up its session here, so this object must not be fed again after DtlsHsDone.
  DtlsHsStep feed(std::span<std::uint8_t> datagram) override {
    auto step = handshake_.dtls_handshake(datagram);
    if (auto* done = std::get_if<HandshakeSendAndDone>(&step)) {
      std::vector<std::vector<std::uint8_t>> final_datagrams;
      // The gateway still needs this datagram to finish its side; run_handshake_attempt sends it
      // before it hands the session over. An empty one is left out so that no empty datagram is
      // sent.
      if (!done->datagram.empty()) final_datagrams.push_back(std::move(done->datagram));
      return DtlsHsDone{std::make_unique<ChanRealSession>(std::move(done->session)), std::move(final_datagrams)};
    }
    if (auto* done = std::get_if<HandshakeDone>(&step)) {
      return DtlsHsDone{std::make_unique<ChanRealSession>(std::move(done->session)), {}};
    }
    if (std::holds_alternative<HandshakeFlightChanged>(step)) return DtlsHsFlightChanged{};
    if (std::holds_alternative<HandshakeNotResumed>(step)) return DtlsHsFailed{DtlsError{DtlsErrorKind::NotResumed}};
    if (const auto* alert = std::get_if<HandshakeAlert>(&step)) {
      // The middle value carries the alert's code; the protocol failures put 0 there and use the
      // text instead.
      return DtlsHsFailed{DtlsError{DtlsErrorKind::Alert, alert->description, {}}};
    }
    if (const auto* error = std::get_if<DtlsProtocolError>(&step)) {
      return DtlsHsFailed{DtlsError{DtlsErrorKind::Protocol, 0, error->text}};
    }
    // Whatever is not named above means that more datagrams are needed. If none come, the flight
    // timer has the flight sent again.
    return DtlsHsContinue{};
  }

  bool dtls12() const override { return handshake_.version() == kDtls12Version; }

 private:
  DtlsHandshake handshake_;
};

class ChanSteadyTime final : public DtlsTimeSource {
 public:
  DtlsInstant now() override { return DtlsClock::now(); }
  asio::awaitable<void> wait_until(DtlsInstant at) override {
    // A timer of its own for every wait: the task waits on several deadlines of the one time
    // source at once, and they must not reset each other.
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    // A wait that lost a race is cancelled: it ends quietly rather than
    // with an exception, which would cost every wake-up its allocations.
    // The task's own cancellation still ends it at its next wait.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
};

// ---- the task's pieces ---------------------------------------------------

// Datagrams as the reader of a path that cannot poll took them, or its error.
using ChanInbox = stream::AsyncQueue<session::IoResult<std::vector<std::uint8_t>>>;
// Bounds what waits in memory: with 64 datagrams in the inbox the reader stays in push() and
// receives no more until the loop takes one.
constexpr std::size_t kInboxCapacity = 64;

// Stops a path's reader when the last owner of the path goes.
struct ChanReaderStop {
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<ChanInbox> inbox;
  ChanReaderStop() = default;
  // A copy would close the inbox when the first of the two went; owners share the one object
  // through a shared_ptr instead.
  ChanReaderStop(const ChanReaderStop&) = delete;
  ChanReaderStop& operator=(const ChanReaderStop&) = delete;
  // Ends both waits of chan_read_path: the closed inbox ends a push, the cancellation ends a
  // receive. Both pointers are used unchecked, so they must be set before the object can go, as
  // chan_start_line does.
  ~ChanReaderStop() {
    inbox->close();
    signal->emit(asio::cancellation_type::terminal);
  }
};

// An open path. A polling path is waited on without taking anything, then
// received from into the session's one buffer, where the datagram is
// opened; so a datagram is never lost when another source wins a wait.
// Any other path is read by a task of its own into the inbox.
struct ChanLine {
  // Shared with the reader task, which may still be inside recv when the line is dropped.
  std::shared_ptr<DatagramPath> path;
  std::vector<std::uint8_t> buffer;  // polling paths
  // A polling path's datagram already received into the buffer by a look
  // for what is ready, not yet handled.
  std::optional<session::IoResult<std::size_t>> peeked;
  std::shared_ptr<ChanInbox> inbox;  // the others
  // Empty for a polling path, which has no reader to stop.
  std::shared_ptr<ChanReaderStop> stop;
  std::vector<std::uint8_t> taken;  // the inbox's datagram being handled
};

// Takes its pointers by value: the task runs on its own and may outlast the line that started it,
// so references could dangle.
asio::awaitable<void> chan_read_path(std::shared_ptr<DatagramPath> path, std::shared_ptr<ChanInbox> inbox) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    auto received = co_await path->recv(buffer);
    if (!received) {
      // The error goes through the inbox like a datagram, so what arrived before it is handled
      // first; then the reader ends.
      co_await inbox->push(std::unexpected(received.error()));
      co_return;
    }
    // Each datagram is copied out, since the next receive writes over the buffer.
    const bool taken = co_await inbox->push(
        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received)));
    // The inbox was closed, so nobody takes datagrams any more.
    if (!taken) co_return;
  }
}

ChanLine chan_start_line(const asio::any_io_executor& executor, DatagramPathPtr owned) {
  ChanLine line;
  line.path = std::shared_ptr<DatagramPath>(std::move(owned));
  // A polling path needs no task. Its inbox stays null, and that is how the functions below tell
  // the two kinds apart.
  if (line.path->polls()) {
    line.buffer.resize(kReceiveBuffer);
    return line;
  }
  line.inbox = std::make_shared<ChanInbox>(executor, kInboxCapacity);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The completion handler holds the signal, so the slot stays valid until the reader has ended,
  // even when the line goes first.
  asio::co_spawn(executor, chan_read_path(line.path, line.inbox),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  line.stop = std::make_shared<ChanReaderStop>();
  line.stop->signal = signal;
  line.stop->inbox = line.inbox;
  return line;
}

// A former session that is kept only to receive: nothing is sent on it, and at its deadline it is
// dropped together with its path.
struct ChanLingering {
  ChanLine line;
  DtlsSessionPtr session;
  DtlsInstant deadline{};
};

// The state that the coroutines below share by reference. It lives in the frame of
// run_dtls_channel, which awaits each of them, so the references hold.
struct ChanTask {
  DtlsLinkConfig config;
  DtlsChannelState state;
  std::optional<ChanLingering> lingering;

  // The state is built from the link settings inside config, so config has to stay declared before
  // it.
  explicit ChanTask(DtlsLinkConfig c) : config(std::move(c)), state(config.link) {}
  DtlsInstant now() { return config.time->now(); }
  const std::string& name() const { return config.link.name; }

  void log(const DtlsLogLine& line) {
    switch (line.level) {
      case DtlsLogLevel::Trace:
        kChannelLog.trace("{}", line.text);
        break;
      case DtlsLogLevel::Debug:
        kChannelLog.debug("{}", line.text);
        break;
      case DtlsLogLevel::Info:
        kChannelLog.info("{}", line.text);
        break;
      case DtlsLogLevel::Warn:
        kChannelLog.warn("{}", line.text);
        break;
    }
    // The tap gets the line whatever its level, after the logger has had it.
    if (config.log_tap) config.log_tap(line);
  }
  void log(DtlsLogLevel level, std::string text) { log(DtlsLogLine{level, std::move(text)}); }
  void log_all(const std::vector<DtlsLogLine>& lines) {
    for (const auto& line : lines) log(line);
  }

  // Empties the queue without waiting. The packets are out of the queue afterwards, so the caller
  // either uses them or loses them.
  std::vector<DtlsPacket> take_queued() {
    std::vector<DtlsPacket> packets;
    while (auto packet = config.queue->try_pop()) packets.push_back(std::move(*packet));
    return packets;
  }

  void drop_queued_packets() {
    const auto count = take_queued().size();
    // Stays silent for an empty queue, so repeated failures do not fill the log.
    if (count != 0)
      log(DtlsLogLevel::Trace, fmt::format("corporate tunnel {}: {} packets queued for DTLS dropped", name(), count));
  }

  asio::awaitable<void> raise_session_ended() {
    // The value carries no meaning for this side; the push itself is the message.
    if (config.session_ended) co_await config.session_ended->push(1);
  }
};

// What woke the loop.
// The path has a datagram (or its error) waiting; the winner of a wait
// takes it, so a source that lost the race consumes nothing.
struct ChanRecv {};
struct ChanQueueReady {};
struct ChanDeadline {};
struct ChanLingerWake {
  bool readable = false;  // false: its deadline
};
struct ChanOpened {
  // There are two levels of failure: an empty optional is the limit, while an error inside it is
  // the opener's own and carries a text for the log.
  std::optional<session::IoResult<DatagramPathPtr>> opened;  // none: the limit passed
};
using ChanEvent = std::variant<ChanRecv, ChanQueueReady, ChanDeadline, ChanLingerWake, ChanOpened>;
// One wake-up; a struct so that racing two of them yields one per source.
struct ChanWake {
  ChanEvent event;
};

// A race of several waits gives a variant that names ChanWake once per source, which std::get
// could not tell apart by type. Visiting it drops the position and keeps the event, whose own type
// says which source won.
template <typename... Wakes>
ChanEvent chan_flatten(std::variant<Wakes...>&& either) {
  return std::visit([](auto& wake) -> ChanEvent { return std::move(wake.event); }, either);
}

// Stands in for a source that has nothing to wait for, so a race keeps its shape whether or not
// there is a deadline, a readable queue or a lingering session.
asio::awaitable<ChanWake> chan_never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // as in ChanSteadyTime
  (void)ec;
  // Reached when the race is lost and the timer cancelled; the value only satisfies the return
  // type.
  co_return ChanWake{ChanDeadline{}};
}

// The datagram that waits, opened in place by the caller; none when nothing
// waits (a wake-up without one, or the batch took them all).
using ChanTaken = std::optional<session::IoResult<std::span<std::uint8_t>>>;

// Gives nothing, an error or the datagram's bytes. The bytes lie in the line's own storage and
// stay valid only until the next take or look, so the caller has to finish with them first.
ChanTaken chan_take(ChanLine& line) {
  if (!line.inbox) {
    // A datagram found by chan_line_ready is already in the buffer, and another receive would
    // write over it. The exchange also clears it, so it is handed out once.
    auto received = std::exchange(line.peeked, std::nullopt);
    if (!received) received = line.path->try_recv(line.buffer);
    if (!received) return std::nullopt;
    if (!*received) return session::IoResult<std::span<std::uint8_t>>(std::unexpected(received->error()));
    return session::IoResult<std::span<std::uint8_t>>(std::span<std::uint8_t>(line.buffer.data(), **received));
  }
  auto item = line.inbox->try_pop();
  if (!item) {
    // An empty inbox that is still open is no news. An empty one that is closed becomes an error,
    // so the loop ends instead of waiting on a path that gives nothing more.
    if (line.inbox->is_open()) return std::nullopt;
    return session::IoResult<std::span<std::uint8_t>>(
        std::unexpected(session::IoError(session::IoErrorKind::ConnectionAborted, "the path was closed")));
  }
  if (!*item) return session::IoResult<std::span<std::uint8_t>>(std::unexpected(item->error()));
  // Moved into the line because the item dies with this call, and the returned span would point at
  // freed memory.
  line.taken = std::move(**item);
  return session::IoResult<std::span<std::uint8_t>>(std::span<std::uint8_t>(line.taken));
}

// Whether a datagram (or an error) waits, without waiting.
bool chan_line_ready(ChanLine& line) {
  if (line.inbox) return line.inbox->ready();
  // For a polling path the look is a real receive, kept for chan_take. A second look must not
  // receive again, or the first datagram would be lost.
  if (!line.peeked) line.peeked = line.path->try_recv(line.buffer);
  return line.peeked.has_value();
}

asio::awaitable<void> chan_wait_line(ChanLine& line) {
  // This datagram has already left the path, so waiting for the path to become readable could last
  // until another one arrives.
  if (line.peeked) co_return;
  if (line.inbox) {
    co_await line.inbox->wait_readable();
  } else {
    co_await line.path->wait_readable();
  }
}

asio::awaitable<ChanWake> chan_recv(ChanLine& line) {
  co_await chan_wait_line(line);
  co_return ChanWake{ChanRecv{}};
}

// Holds the bell by value, so it lives as long as the wait. Without a bell the queue's own wait is
// used.
asio::awaitable<ChanWake> chan_queue(DtlsPacketQueue& queue, std::shared_ptr<DtlsQueueBell> bell) {
  if (!bell) {
    co_await queue.wait_readable();
    co_return ChanWake{ChanQueueReady{}};
  }
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<stream::WaitPoints::Timer> timer;
  {
    // Checked and armed under the bell's lock, which the link takes to ring
    // after its push: a packet queued in between still wakes this wait.
    std::lock_guard lock(bell->mutex);
    // With a packet already queued no timer is armed, and the wait below is skipped.
    if (!queue.ready()) timer = bell->points.arm(executor);
  }
  if (timer) {
    // Awaited after the lock is released: holding a mutex while suspended would block the link as
    // soon as it tried to ring.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // rung, or the wait lost a race: the loop looks again either way
  }
  co_return ChanWake{ChanQueueReady{}};
}

void chan_ring(const std::shared_ptr<DtlsQueueBell>& bell) {
  if (!bell) return;
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(bell->mutex);
    // The waits are taken under the lock but woken after it, so a woken wait that goes for the
    // same lock does not run into its holder.
    wake = bell->points.take();
  }
  wake.run();
}

asio::awaitable<ChanWake> chan_deadline(DtlsTimeSource& time, DtlsInstant at) {
  co_await time.wait_until(at);
  co_return ChanWake{ChanDeadline{}};
}

asio::awaitable<ChanWake> chan_linger_recv(ChanLingering& lingering) {
  co_await chan_wait_line(lingering.line);
  co_return ChanWake{ChanLingerWake{true}};
}

asio::awaitable<ChanWake> chan_linger_deadline(DtlsTimeSource& time, DtlsInstant at) {
  co_await time.wait_until(at);
  co_return ChanWake{ChanLingerWake{false}};
}

asio::awaitable<ChanWake> chan_linger(ChanTask& task) {
  // Without a lingering session this branch of a race must never win.
  if (!task.lingering) co_return co_await chan_never();
  // The reference holds through the race: task.lingering is reset only by code that runs after the
  // race has ended.
  auto& lingering = *task.lingering;
  auto either = co_await (chan_linger_recv(lingering) || chan_linger_deadline(*task.config.time, lingering.deadline));
  co_return ChanWake{chan_flatten(std::move(either))};
}

// A wake of the lingering session: delivers what arrived, forgets the
// session when it ended.
asio::awaitable<void> chan_handle_linger(ChanTask& task, ChanLingerWake wake) {
  if (!task.lingering) co_return;
  std::optional<std::string> ended;
  bool terminate = false;
  ChanTaken received;
  if (wake.readable) {
    received = chan_take(task.lingering->line);
    // The session stays as it is, and the caller waits on it again.
    if (!received) co_return;  // woken without a datagram
  }
  if (!wake.readable) {
    ended = "its time is up";
  } else if (!*received) {
    ended = "the datagram path failed";
  } else {
    auto& lingering = *task.lingering;
    auto result = drain_lingering_datagram(*lingering.session, **received);
    // Delivered before the session is reset below, which frees the line and with it the storage
    // the packets may lie in.
    for (const auto packet : result.deliver) {
      if (task.config.deliver) co_await task.config.deliver(packet);
    }
    // Empty while the session may go on; otherwise the reason, which goes into the log line.
    ended = std::move(result.ended);
    terminate = result.terminate;
  }
  if (!ended) co_return;
  // Drops the line along with the session, which also stops its reader if it has one.
  task.lingering.reset();
  task.log(DtlsLogLevel::Debug,
           fmt::format("corporate tunnel {}: the old DTLS session is closed: {}", task.name(), *ended));
  // An end announced on the old session ends the whole tunnel session, not only this leftover.
  if (terminate) co_await task.raise_session_ended();
}

// Waits until `at` while the lingering session keeps working.
asio::awaitable<void> chan_wait_serving(ChanTask& task, DtlsInstant at) {
  for (;;) {
    // The goal is a fixed point in time, so datagrams on the lingering session interrupt the wait
    // but do not lengthen it.
    if (task.now() >= at) co_return;
    auto event = chan_flatten(co_await (chan_deadline(*task.config.time, at) || chan_linger(task)));
    if (auto* wake = std::get_if<ChanLingerWake>(&event)) {
      co_await chan_handle_linger(task, std::move(*wake));
      continue;
    }
    co_return;
  }
}

// For when DTLS is not tried again: the old session is still served until it ends or its deadline
// passes, which bounds this loop.
asio::awaitable<void> chan_wait_lingering_end(ChanTask& task) {
  while (task.lingering) {
    auto event = (co_await chan_linger(task)).event;
    if (auto* wake = std::get_if<ChanLingerWake>(&event)) co_await chan_handle_linger(task, std::move(*wake));
  }
}

// For failures told by kind and text alone; those of the handshake go through
// chan_handshake_failure, which keeps the whole DtlsError.
DtlsFailure chan_failure_of(DtlsFailureKind kind, std::string io_error = {}) {
  DtlsFailure failure;
  failure.kind = kind;
  failure.io_error = std::move(io_error);
  return failure;
}

DtlsFailure chan_handshake_failure(DtlsError error) {
  DtlsFailure failure;
  failure.kind = DtlsFailureKind::Handshake;
  failure.handshake = std::move(error);
  return failure;
}

struct ChanEstablished {
  ChanLine line;
  DtlsSessionPtr session;
};

asio::awaitable<ChanWake> chan_open_path(ChanTask& task) {
  auto opened = co_await task.config.open_path(task.config.path);
  co_return ChanWake{ChanOpened{std::move(opened)}};
}

asio::awaitable<ChanWake> chan_open_limit(ChanTask& task, DtlsInstant at) {
  co_await task.config.time->wait_until(at);
  co_return ChanWake{ChanOpened{std::nullopt}};
}

// Sends in order and stops at the first error, so the datagrams after it are not tried.
asio::awaitable<session::IoResult<void>> chan_send_all(DatagramPath& path,
                                                       std::vector<std::vector<std::uint8_t>>& datagrams) {
  for (auto& datagram : datagrams) {
    auto sent = co_await path.send(datagram);
    if (!sent) co_return sent;
  }
  co_return session::IoResult<void>{};
}

// One attempt from nothing to a session: open the path, create the handshake, then send flights
// and feed in answers until it is done or fails. It returns the session together with the line it
// was made on, and the lingering session is served in each of its waits.
asio::awaitable<std::expected<ChanEstablished, DtlsFailure>> run_handshake_attempt(ChanTask& task) {
  // The path, within its limit, while the lingering session keeps working.
  const auto open_by = task.now() + kPathOpenLimit;
  std::optional<session::IoResult<DatagramPathPtr>> opened;
  bool limit_passed = false;
  // A lingering wake ends the race and with it the opening under way, so the next turn opens anew.
  // The limit was fixed before the loop, so all turns share the same ten seconds.
  while (!opened && !limit_passed) {
    auto result = chan_flatten(co_await (chan_open_path(task) || chan_open_limit(task, open_by) || chan_linger(task)));
    if (auto* wake = std::get_if<ChanLingerWake>(&result)) {
      co_await chan_handle_linger(task, std::move(*wake));
      continue;
    }
    if (auto* open = std::get_if<ChanOpened>(&result)) {
      if (open->opened) {
        opened = std::move(open->opened);
      } else {
        limit_passed = true;
      }
    }
  }
  if (limit_passed) {
    co_return std::unexpected(chan_failure_of(DtlsFailureKind::PathOpen, "it took too long"));
  }
  if (!*opened) co_return std::unexpected(chan_failure_of(DtlsFailureKind::PathOpen, opened->error().display()));
  // From here on the line owns the path: each early return below drops it and so stops its reader.
  ChanLine line = chan_start_line(co_await asio::this_coro::executor, std::move(**opened));
  auto& path = line.path;

  task.log(DtlsLogLevel::Debug, fmt::format("corporate tunnel {}: DTLS handshake", task.name()));
  // Thirty-two bytes, as TLS defines the client random, drawn anew for every attempt.
  std::array<std::uint8_t, 32> client_random{};
  task.config.random(client_random);
  auto made = task.config.handshake(task.config.answer, client_random);
  if (!made) co_return std::unexpected(chan_handshake_failure(made.error()));
  // The handshake is owned by made, which has to stay in place until the function returns.
  auto& handshake = **made;

  DtlsFlightTimer timer(task.config.link.timings, task.now());
  // Set at the start, after a timeout and after a changed flight. A lingering wake or a datagram
  // that leads to no step leaves it false, so the flight is not repeated for those.
  bool send_flight = true;
  for (;;) {
    if (send_flight) {
      send_flight = false;
      // A refusal means that the time for the whole handshake is used up; this is where an
      // unanswered handshake ends.
      if (!timer.start_sending(task.now())) {
        co_return std::unexpected(chan_handshake_failure(DtlsError{DtlsErrorKind::TimedOut}));
      }
      // Asked for at each sending and not kept, since the flight may have changed since the last
      // one.
      auto flight = handshake.flight();
      if (!flight) co_return std::unexpected(chan_handshake_failure(flight.error()));
      auto sent = co_await chan_send_all(*path, *flight);
      if (!sent)
        co_return std::unexpected(chan_handshake_failure(DtlsError{DtlsErrorKind::Io, 0, sent.error().display()}));
    }
    auto event = chan_flatten(
        co_await (chan_recv(line) || chan_deadline(*task.config.time, timer.deadline()) || chan_linger(task)));
    // The flight's deadline stays as it was, so traffic on the old session does not postpone a
    // repeat.
    if (auto* wake = std::get_if<ChanLingerWake>(&event)) {
      co_await chan_handle_linger(task, std::move(*wake));
      continue;
    }
    if (std::holds_alternative<ChanDeadline>(event)) {
      timer.timed_out();
      send_flight = true;
      continue;
    }
    auto received = chan_take(line);
    if (!received) continue;  // woken without a datagram
    if (!*received) {
      co_return std::unexpected(chan_handshake_failure(DtlsError{DtlsErrorKind::Io, 0, received->error().display()}));
    }
    auto step = handshake.feed(**received);
    if (std::holds_alternative<DtlsHsContinue>(step)) continue;
    if (std::holds_alternative<DtlsHsFlightChanged>(step)) {
      // The new flight goes out at once instead of at the next timeout, and the timer is told so
      // that it is not treated as a repeat.
      timer.flight_changed();
      send_flight = true;
      continue;
    }
    if (auto* failed = std::get_if<DtlsHsFailed>(&step))
      co_return std::unexpected(chan_handshake_failure(failed->error));
    auto& done = std::get<DtlsHsDone>(step);
    // The last datagrams go first: without them the gateway could not finish its side. If they
    // cannot be sent the attempt counts as failed, although a session exists.
    auto sent = co_await chan_send_all(*path, done.final_datagrams);
    if (!sent)
      co_return std::unexpected(chan_handshake_failure(DtlsError{DtlsErrorKind::Io, 0, sent.error().display()}));
    co_return ChanEstablished{std::move(line), std::move(done.session)};
  }
}

// Sends the datagrams the core asked for; a failed send sets the exit to
// PathFailed.
asio::awaitable<void> chan_send(ChanTask& task, DatagramPath& path, DtlsActions& actions) {
  bool all_sent = true;
  for (std::size_t i = 0; i < actions.send.size(); ++i) {
    const auto datagram = actions.send[i];
    auto sent = co_await path.send(datagram);
    if (!sent) {
      // A failure that is already set keeps its own reason; any other exit gives way to the failed
      // path.
      if (!actions.exit || actions.exit->kind != DtlsExitKind::Failure)
        DtlsSessionLoop::path_failed(sent.error(), actions);
      all_sent = false;
      // The datagrams left in the list are dropped.
      break;
    }
  }
  // Only what the path took counts as sent.
  if (all_sent && actions.tx_bytes != 0 && task.config.link.counters) {
    task.config.link.counters->tx_bytes += actions.tx_bytes;
  }
}

// What the core asked that needs no wait: the log and the drops.
void chan_settle(ChanTask& task, DtlsActions& actions) {
  task.log_all(actions.log);
  // Ends the old session before its deadline, on the core's word.
  if (actions.drop_lingering) task.lingering.reset();
  if (actions.drop_queued) task.drop_queued_packets();
}

// Drawn once for each session loop, so two sessions of the same channel do not share a pattern.
std::array<std::uint8_t, 8> chan_pattern(ChanTask& task) {
  std::array<std::uint8_t, 8> pattern{};
  task.config.random(pattern);
  return pattern;
}

}  // namespace

DtlsHandshakeFactory real_dtls_handshake_factory() {
  return [](const DtlsAnswer& answer,
            const std::array<std::uint8_t, 32>& random) -> std::expected<DtlsHandshakePtr, DtlsError> {
    auto handshake = DtlsHandshake::create(answer, random);
    if (!handshake) return std::unexpected(DtlsError{DtlsErrorKind::Protocol, 0, handshake.error().text});
    return std::make_unique<ChanRealHandshake>(std::move(*handshake));
  };
}

DtlsSessionPtr make_dtls_session_ops(DtlsSession session) {
  return std::make_unique<ChanRealSession>(std::move(session));
}

std::shared_ptr<DtlsTimeSource> steady_dtls_time() { return std::make_shared<ChanSteadyTime>(); }

// Each turn makes one attempt and, when it succeeds, runs the session until something sets exit.
// The exit then decides: a closed queue or an ended session finishes the task, a rekey starts the
// next attempt at once, and a failure waits for the retry delay first. Only a failure can also
// switch DTLS off for good.
asio::awaitable<void> run_dtls_channel(DtlsLinkConfig config) {
  ChanTask task(std::move(config));
  for (;;) {
    auto attempt = co_await run_handshake_attempt(task);
    std::optional<DtlsSessionExit> exit;
    std::optional<ChanLine> line;
    DtlsSessionPtr session;
    bool went_up = false;
    if (!attempt) {
      // With a limit of 0 the link's entry points refuse packets, so the caller learns at once
      // that DTLS does not take them.
      task.state.set_limit(0);
      exit = DtlsSessionExit{DtlsExitKind::Failure, attempt.error()};
    } else {
      line = std::move(attempt->line);
      DtlsSessionLoop loop(task.state, std::move(attempt->session), task.now(), chan_pattern(task));
      // Flipped before its first use, so the first turn favours the datagrams.
      bool recv_first = false;
      // Kept across events: what its vectors hold stays allocated.
      DtlsActions actions;
      while (!exit) {
        actions.clear();
        const auto deadline = loop.next_deadline();
        // When both are ready the first listed wins: the datagrams and the
        // queue take turns, so a busy download never starves the uploads.
        recv_first = !recv_first;
        // What is ready already is taken without a wait, in the same turns:
        // a busy link waits only when its sources run dry, and the wait's
        // machinery, which allocates, stays off the path of each packet.
        std::optional<ChanEvent> ready;
        // Skipped while a session lingers: this path does not look at the old line, and a busy
        // link would keep it waiting.
        if (!task.lingering) {
          // While the core does not read the queue, packets stay in it and must not count as
          // ready.
          const bool queue_ready = loop.reads_queue() && task.config.queue->ready();
          // With both sources ready, a turn with recv_first set takes the datagrams and the next
          // one the queue. With one source ready it is taken in either turn, and a deadline that
          // has passed comes after both.
          if (recv_first && chan_line_ready(*line)) {
            ready = ChanRecv{};
          } else if (queue_ready) {
            ready = ChanQueueReady{};
          } else if (!recv_first && chan_line_ready(*line)) {
            ready = ChanRecv{};
          } else if (deadline && task.now() >= *deadline) {
            ready = ChanDeadline{};
          }
        }
        ChanEvent event;
        if (ready) {
          event = std::move(*ready);
        } else {
          // Without a deadline the never-ending wait takes its place; both branches give a
          // ChanWake, so the race below has one form.
          auto deadline_wait = deadline ? chan_deadline(*task.config.time, *deadline) : chan_never();
          auto queue_wait = loop.reads_queue() ? chan_queue(*task.config.queue, task.config.bell) : chan_never();
          if (recv_first) {
            event = chan_flatten(
                co_await (chan_recv(*line) || std::move(queue_wait) || std::move(deadline_wait) || chan_linger(task)));
          } else {
            event = chan_flatten(
                co_await (std::move(queue_wait) || chan_recv(*line) || std::move(deadline_wait) || chan_linger(task)));
          }
        }
        const auto now = task.now();
        if (auto* wake = std::get_if<ChanLingerWake>(&event)) {
          // The new session's actions are still empty here, so there is nothing to send or settle
          // before the next turn.
          co_await chan_handle_linger(task, std::move(*wake));
          continue;
        }
        if (std::holds_alternative<ChanRecv>(event)) {
          // Every datagram that already waits, up to the batch, each opened
          // in the one buffer and handled before the next is received.
          for (std::size_t taken = 0; taken < kReceiveBatch && !exit; ++taken) {
            auto received = chan_take(*line);
            if (!received) break;
            // Cleared for each datagram: what the one before asked for has been sent and delivered
            // by now and must not be repeated.
            actions.clear();
            if (!*received) {
              DtlsSessionLoop::path_failed(received->error(), actions);
            } else {
              // Reads the clock again instead of using now, because sending and delivering earlier
              // datagrams of the batch may have taken time.
              loop.on_datagram(**received, task.now(), task.lingering.has_value(), actions);
            }
            // Sent first because a failed send sets the exit, which is picked up below; the
            // deliveries must still be finished before the next take reuses the buffer.
            if (!actions.send.empty()) co_await chan_send(task, *line->path, actions);
            chan_settle(task, actions);
            // Called from here, not from a helper task: one short-lived frame per
            // packet, which the runtime's frame cache takes back every time.
            for (const auto packet : actions.deliver) {
              if (task.config.deliver) co_await task.config.deliver(packet);
            }
            // Also ends the batch through the loop's condition, so datagrams after the end of the
            // session stay unread.
            exit = std::move(actions.exit);
          }
          continue;
        }
        if (std::holds_alternative<ChanQueueReady>(event)) {
          // Unlike the receive batch, the actions add up over the packets here: up to 64 are
          // sealed first and then sent together below.
          for (std::size_t taken = 0; taken < kSendBatch && !actions.exit; ++taken) {
            auto packet = task.config.queue->try_pop();
            if (!packet) {
              // A closed queue counts only when the turn found no packet at all. If it runs empty
              // after three packets, those three are sent first and the next turn sees the end.
              if (taken == 0 && !task.config.queue->is_open())
                actions.exit = DtlsSessionExit{DtlsExitKind::QueueClosed, {}};
              break;
            }
            loop.on_packet(*packet, now, actions);
          }
        } else {
          // The queue is handed over as a function, so it is emptied only if the core calls for
          // the packets.
          loop.on_deadline(
              now, task.lingering.has_value(), [&task] { return task.take_queued(); }, actions);
        }
        if (!actions.send.empty()) co_await chan_send(task, *line->path, actions);
        chan_settle(task, actions);
        // Called from here, not from a helper task: one short-lived frame per
        // packet, which the runtime's frame cache takes back every time.
        for (const auto packet : actions.deliver) {
          if (task.config.deliver) co_await task.config.deliver(packet);
        }
        exit = std::move(actions.exit);
      }
      // Read before the session is taken out of the loop. A session still probing has not carried
      // the link, so its loss is treated differently below.
      went_up = !loop.probing();
      session = loop.take_session();
    }

    // Set for every kind of exit, so no new packets are accepted while there is no session.
    task.state.set_limit(0);
    switch (exit->kind) {
      // The link has let go of the channel, so nobody is left to report to or to retry for.
      case DtlsExitKind::QueueClosed:
        co_return;
      case DtlsExitKind::Terminate:
        task.log(DtlsLogLevel::Debug,
                 fmt::format("corporate tunnel {}: the gateway ended the session over DTLS", task.name()));
        co_await task.raise_session_ended();
        co_return;
      case DtlsExitKind::Rekey:
        task.log(DtlsLogLevel::Debug,
                 fmt::format("corporate tunnel {}: the rekeyed DTLS session takes what the gateway "
                             "still sends on it until the new one is proven",
                             task.name()));
        // Replaces an older lingering session, so there is at most one. The queue is not emptied
        // here: the packets in it wait for the next session.
        task.lingering = ChanLingering{std::move(*line), std::move(session),
                                       task.now() + task.config.link.timings.linger};
        continue;
      case DtlsExitKind::Failure:
        break;
    }
    // What was queued for the lost session would be stale by the time a retry succeeds.
    task.drop_queued_packets();
    // Only a session that got past probing is worth serving on. After a failed handshake line and
    // session are empty, and an older lingering session stays in place.
    if (went_up && line && session) {
      task.log(DtlsLogLevel::Debug,
               fmt::format("corporate tunnel {}: the lost DTLS session takes what the gateway still sends on it for {}",
                           task.name(), dtls_duration_text(task.config.link.timings.linger)));
      task.lingering = ChanLingering{std::move(*line), std::move(session),
                                     task.now() + task.config.link.timings.linger};
    }
    std::vector<DtlsLogLine> lines;
    task.state.report_dtls_down(exit->failure, lines);
    // True when failures of this kind have added up so far that DTLS is given up; the lines it
    // adds are logged before the task acts on it.
    const bool off = task.state.count_no_room_failure(exit->failure, lines);
    task.log_all(lines);
    if (off) {
      // Returning at once would destroy the lingering session along with the task.
      co_await chan_wait_lingering_end(task);
      co_return;
    }
    const auto delay = task.state.next_retry_delay(task.now());
    task.log(DtlsLogLevel::Debug,
             fmt::format("corporate tunnel {}: DTLS is tried again in {}", task.name(), dtls_duration_text(delay)));
    // The old session goes on delivering during the delay.
    co_await chan_wait_serving(task, task.now() + delay);
  }
}

// ---- the link's entry points ----------------------------------------------

void discard_dtls_channel(std::optional<DtlsChannelHandle>& held) {
  // An empty handle is fine, and the reset below makes a second call do nothing.
  if (!held) return;
  // Raised first, so the flag already stands when the task is woken by one of the steps below.
  if (held->shared) held->shared->closed.store(1);
  if (held->abort) held->abort();
  if (held->queue) held->queue->close();
  // A wait armed on the bell is not woken by closing the queue, so it is rung after the close and
  // finds the queue closed.
  chan_ring(held->bell);
  held.reset();
}

// False means that DTLS did not take the packet and the caller still has to send it some other
// way.
bool offer_packet_to_dtls(const std::optional<DtlsChannelHandle>& held, std::span<const std::uint8_t> packet) {
  if (!held || !held->shared || !held->queue) return false;
  const auto limit = held->shared->packet_limit.load();
  // With a limit of 1300 a packet of 1300 bytes passes and one of 1301 does not; 0 refuses even an
  // empty packet. The check comes before the copy, so a refusal costs no allocation.
  if (limit == 0 || limit < packet.size()) return false;
  DtlsPacket copy(packet.begin(), packet.end());
  // A full queue refuses the packet at once instead of making the caller wait.
  if (!held->queue->try_push(copy)) return false;
  // Only after the push: a wait woken earlier could find the queue still empty and go back to
  // sleep.
  chan_ring(held->bell);
  return true;
}

// The same conditions as offer_packet_to_dtls, but the caller's own packet goes to the queue
// without a copy being built first.
bool hand_packet_to_dtls(const std::optional<DtlsChannelHandle>& held, DtlsPacket& packet) {
  if (!held || !held->shared || !held->queue) return false;
  const auto limit = held->shared->packet_limit.load();
  if (limit == 0 || limit < packet.size()) return false;
  if (!held->queue->try_push(packet)) return false;
  chan_ring(held->bell);
  return true;
}

void start_dtls_channel(const asio::any_io_executor& executor, DtlsChannelStart start,
                        std::optional<DtlsChannelHandle>& held) {
  // The former channel is ended before anything else, so on the early returns below held stays
  // empty and packets are refused.
  discard_dtls_channel(held);
  const auto* answer = start.established ? std::get_if<DtlsAnswer>(&start.established->dtls) : nullptr;
  if (!start.established || std::holds_alternative<DtlsNothingOffered>(start.established->dtls)) {
    start.status.send(DtlsStatus{0, 1});
    return;
  }
  // An answer without key material cannot start a handshake; it is reported under another code
  // than a session that offers no DTLS.
  if (!answer || answer->key_material.empty()) {
    start.status.send(DtlsStatus{0, 2});
    return;
  }
  start.status.send(DtlsStatus{0, 0});

  const std::uint16_t base_mtu = start.established->config.mtu;
  const auto sizes = probe_sizes(probe_mtu(base_mtu, answer->mtu));
  auto mss = start.stack ? start.stack->mss : nullptr;
  // The limit is shared with the stack, so it is read and changed under its lock.
  if (mss) {
    std::lock_guard lock(mss->mutex);
    // A limit that the path itself has set is better founded than this first estimate and stays.
    if (!mss->set_by_path) {
      const std::uint16_t smallest = sizes.back();
      // Takes off 20 bytes of IPv4 header and 20 of TCP header: a smallest size of 1200 gives
      // 1160. Below 40 the result is 0, since the subtraction would otherwise wrap to a huge
      // number in 16 bits.
      const std::uint16_t wanted = smallest >= 40 ? static_cast<std::uint16_t>(smallest - 40) : 0;
      // Lowers the limit and never raises it, so a tighter one from elsewhere holds.
      mss->limit = std::min(mss->limit, wanted);
    }
  }

  // These three are shared between the task's config and the handle, so either side may go first.
  auto shared = std::make_shared<DtlsShared>();
  auto queue = std::make_shared<DtlsPacketQueue>(executor, kDtlsQueueCapacity);
  auto bell = std::make_shared<DtlsQueueBell>();

  DtlsLinkConfig config;
  config.link.name = start.name;
  config.link.timings = start.timings;
  config.link.mss = mss;
  config.link.counters = start.counters;
  config.link.shared = shared;
  config.link.status = start.status;
  config.link.base_mtu = base_mtu;
  config.link.pushed_mtu = answer->mtu;
  // Values the gateway did not push stay unset instead of becoming zero.
  if (answer->dpd) config.link.pushed_dpd = std::chrono::duration_cast<DtlsDuration>(*answer->dpd);
  if (answer->keepalive) config.link.pushed_keepalive = std::chrono::duration_cast<DtlsDuration>(*answer->keepalive);
  if (answer->rekey_time) config.link.pushed_rekey = std::chrono::duration_cast<DtlsDuration>(*answer->rekey_time);
  if (start.deliver) {
    config.deliver = std::move(start.deliver);
  } else if (start.stack && start.counters) {
    // The pointers are captured by value and the function lives in the task's config, so stack and
    // counters last as long as packets may be delivered. With neither a given function nor a stack
    // and counters, deliver stays empty and the loop skips delivery.
    config.deliver = [stack = start.stack,
                      counters = start.counters](std::span<const std::uint8_t> packet) -> asio::awaitable<void> {
      // The stack keeps what it is given: its own copy, as CSTP's frames are.
      DtlsPacket owned(packet.begin(), packet.end());
      co_await deliver_to_stack(*stack, *counters, std::move(owned));
    };
  }
  config.session_ended = start.session_ended;
  config.path = std::move(start.path);
  // The port comes from the gateway's answer and replaces whatever the given path held.
  config.path.port = answer->port;
  // A copy, because start ends with this function while the task reads the answer again for every
  // attempt.
  config.answer = *answer;
  config.queue = queue;
  config.bell = bell;
  // Opener, handshake, clock and random source can each be replaced through start; the real ones
  // fill in for those left empty.
  config.open_path = start.open_path ? std::move(start.open_path) : DatagramPathOpener(open_datagram_path);
  config.handshake = start.handshake ? std::move(start.handshake) : real_dtls_handshake_factory();
  config.time = start.time ? std::move(start.time) : steady_dtls_time();
  config.random = start.random ? std::move(start.random) : [](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
    std::random_device device;  // the library's source failed: the system's own
    for (auto& byte : out) byte = static_cast<std::uint8_t>(device());
  };
  config.log_tap = std::move(start.log_tap);

  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor, run_dtls_channel(std::move(config)),
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));  // the signal outlives the task
  // The signal is emitted on the channel's executor, as a cancellation signal must not be used
  // from several threads at once; discard_dtls_channel may therefore be called from another thread
  // than the task's.
  held = DtlsChannelHandle{
      shared, queue,
      [executor, signal] { asio::dispatch(executor, [signal] { signal->emit(asio::cancellation_type::terminal); }); },
      bell};
}

}  // namespace vexo::engine::proxy::openconnect::dtls
