/*
 * Runs an established tunnel link until one verdict ends it, moving packets between the link's
 * CSTP frames and the local network stack. run_zavira_stack spawns a reader, a writer, a ticker
 * and several watchers on one executor; they share a ZaviraLoopState held by shared_ptr, and
 * whichever calls loop_finish first decides the outcome. The timer functions are plain
 * computations on LinkTimers with the time passed in, and the ticker turns their results into
 * frames, a verdict or a rekey. A rekey swaps link, stack, timers and DTLS channel in place, so a
 * task has to look at the verdict, and a reader also at its generation, after each suspension. The
 * fields have no mutex, so the executor must run these tasks one at a time.
 */
#include "engine/proxy/openconnect/zavira_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <list>

#include "base/log/log.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;

// ---- timers ------------------------------------------------------------

std::optional<LoopInstant> LinkTimers::next_probe() const {
  // Counts from the later of the last received data and the last probe, so an unanswered probe is
  // repeated one interval later rather than at once. With data last seen at 100 s, a probe at 130
  // s and an interval of 30 s, the next is due at 160 s.
  if (!probe_interval) return std::nullopt;
  LoopInstant base = last_received;
  if (last_probe && *last_probe > base) base = *last_probe;
  return base + *probe_interval;
}

// Only sent traffic moves this deadline; a link that receives a lot but sends nothing still needs
// its keepalive.
std::optional<LoopInstant> LinkTimers::next_keepalive() const {
  if (!keepalive_interval) return std::nullopt;
  return last_sent + *keepalive_interval;
}

// The earliest of the four deadlines, skipping those not set: a probe at 130 s and a keepalive at
// 120 s give 120 s. None set gives nullopt, which the ticker turns into an unlimited sleep.
std::optional<LoopInstant> LinkTimers::next_wakeup() const {
  std::optional<LoopInstant> out;
  for (const auto& at : {next_probe(), next_keepalive(), rekey_at, network_answer_by}) {
    if (at && (!out || *at < *out)) out = at;
  }
  return out;
}

// Both clocks start at `now`, so nothing is due right after the link comes up unless an interval
// is zero.
LinkTimers init_link_timers(const ZaviraConfig& config, LoopInstant now, Seconds default_probe_interval) {
  LinkTimers timers;
  timers.last_received = now;
  timers.last_sent = now;
  timers.probe_interval = config.dpd;
  // The default applies only when the gateway pushed neither timer. A keepalive of 20 s without a
  // DPD value therefore leaves the link without periodic probes.
  if (!config.dpd && !config.keepalive) timers.probe_interval = default_probe_interval;
  timers.keepalive_interval = config.keepalive;
  timers.rekey_interval = config.rekey_time;
  if (config.rekey_time) timers.rekey_at = now + *config.rekey_time;
  return timers;
}

// Any bytes from the gateway count as an answer, not just a DPD response, so the probe count and
// the deadline after a network change are both dropped here.
void note_link_received(LinkTimers& timers, LoopInstant now) {
  timers.last_received = now;
  timers.last_probe.reset();
  timers.network_answer_by.reset();
  timers.unanswered_probes = 0;
}

// Called once the extra probe is written. It delays the next regular probe by a full interval but
// leaves unanswered_probes alone; the separate deadline judges this probe, even on a link that has
// no probe interval. A second change before an answer moves the deadline out again.
void note_network_change(LinkTimers& timers, LoopInstant now) {
  timers.last_probe = now;
  timers.last_sent = now;
  timers.network_answer_by = now + kNetworkAnswerTime;
}

// Updates the timers as if the returned actions were already carried out, so the caller must
// perform them. The two outcomes that end the link return early and exclude every other action.
TimerActions on_timer_wakeup(LinkTimers& timers, LoopInstant now) {
  TimerActions actions;
  if (timers.network_answer_by && *timers.network_answer_by <= now) {
    actions.network_silent = true;
    return actions;
  }
  if (const auto probe = timers.next_probe(); probe && *probe <= now) {
    // The limit is tested when the next probe falls due, so the last permitted probe still gets a
    // whole interval to be answered.
    if (timers.unanswered_probes >= kMaxUnansweredProbes) {
      actions.probes_exhausted = true;
      actions.unanswered = timers.unanswered_probes;
      return actions;
    }
    actions.send_probe = true;
    ++timers.unanswered_probes;
    timers.last_probe = now;
    // A probe is outgoing traffic too: moving last_sent before the keepalive test below spares a
    // keepalive that fell due at the same moment.
    timers.last_sent = now;
  }
  if (const auto keepalive = timers.next_keepalive(); keepalive && *keepalive <= now) {
    actions.send_keepalive = true;
    timers.last_sent = now;
  }
  if (timers.rekey_at && *timers.rekey_at <= now) {
    // Cleared so that a rekey starts once; loop_rekey sets the next time, whether it succeeds with
    // a pushed interval or fails.
    timers.rekey_at.reset();
    actions.start_rekey = true;
  }
  return actions;
}

// ---- writes and closes -------------------------------------------------

asio::awaitable<session::IoResult<void>> write_frame(std::shared_ptr<stream::ProxyStream> link,
                                                     std::vector<std::uint8_t> frames) {
  // Copies of the task share this one buffer, and the spans handed to the link point into it.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(frames));
  std::function<asio::awaitable<session::IoResult<void>>()> task =
      [link, bytes]() -> asio::awaitable<session::IoResult<void>> {
    // One frame per write, so each frame travels in TLS records of its own:
    // the gateway reads a frame from each record and refuses one that holds
    // several frames or a part of one.
    std::span<const std::uint8_t> rest(*bytes);
    while (!rest.empty()) {
      std::size_t size = rest.size();
      if (rest.size() >= kCstpHeaderSize) {
        // Bytes 4 and 5 of the header are the payload length, high byte first: 0x05 0x14 is 5 *
        // 256 + 20 = 1300, so the write covers the header plus 1300 bytes. The min keeps a length
        // that exceeds the buffer from reaching past its end.
        size = std::min(rest.size(), kCstpHeaderSize + ((std::size_t{rest[4]} << 8) | rest[5]));
      }
      auto w = co_await link->write(rest.first(size));
      if (!w) co_return w;
      rest = rest.subspan(size);
    }
    co_return co_await link->flush();
  };
  // One limit spans all frames of the batch and the flush, not each write.
  auto op = stream::with_timeout<session::IoResult<void>>(std::move(task), kFrameWriteLimit);
  auto written = co_await std::move(op);
  // The outer result is missing when time ran out; the inner one carries the link's own write
  // error.
  if (!written) {
    co_return std::unexpected(session::IoError(session::IoErrorKind::TimedOut, "the gateway stopped taking data"));
  }
  co_return std::move(*written);
}

// Best effort: errors and a timeout are ignored, and the shutdown is tried even if the Disconnect
// could not be written. A null link is accepted and does nothing. `polite` tells the gateway that
// the session is over, so a link that is merely being replaced must pass false.
asio::awaitable<void> close_link(std::shared_ptr<stream::ProxyStream> link, bool polite) {
  if (!link) co_return;
  std::function<asio::awaitable<bool>()> task = [link, polite]() -> asio::awaitable<bool> {
    if (polite) {
      std::vector<std::uint8_t> frame;
      encode_cstp_frame(CstpFrame{CstpType::Disconnect, {}, kDisconnectReasonStop}, frame);
      auto w = co_await link->write(frame);
      if (w) (void)co_await link->flush();
    }
    (void)co_await link->shutdown();
    co_return true;
  };
  auto op = stream::with_timeout<bool>(std::move(task), kCloseLimit);
  (void)co_await std::move(op);
}

// ---- the loop ----------------------------------------------------------

namespace {

constexpr log::Logger kLoopLog("vexo_wg_core::openconnect::zavira_loop");

// Every task holds a shared_ptr to this, so it outlives run_zavira_stack if a cancelled task is
// slow to finish.
struct ZaviraLoopState {
  explicit ZaviraLoopState(const asio::any_io_executor& ex) : done_timer(ex), tick(ex) {}

  ZaviraLoopOutbound* outbound = nullptr;  // only while !verdict
  std::string name;
  std::function<LoopInstant()> now;
  std::shared_ptr<TrafficCounters> counters;
  std::shared_ptr<stream::ProxyStream> link;
  SSL* link_ssl = nullptr;
  ZaviraConfig config;
  DtlsVerdict dtls;
  ZaviraStackPtr stack;
  LinkTimers timers;
  // Goes up with each rekey. A reader keeps the value it was started with and stops when the two
  // differ.
  std::uint64_t generation = 0;
  std::optional<LoopVerdict> verdict;
  // Never meant to expire: cancelling it wakes run_zavira_stack to look at the verdict.
  asio::steady_timer done_timer;
  // The ticker's sleep. Whoever changes the timers to an earlier deadline must cancel it, or the
  // ticker sleeps on towards the old one.
  asio::steady_timer tick;
  // Held for a whole write and for the swap of `link`, so no batch is split between two links.
  stream::AsyncRwLock write_lock;
  // A list because the slots bound in loop_spawn refer to their signals, which must not move when
  // another is added.
  std::list<asio::cancellation_signal> cancels;
  // The current link's DTLS channel, while it has one.
  std::optional<dtls::DtlsChannelHandle> dtls_channel;
  std::shared_ptr<stream::AsyncQueue<std::uint8_t>> dtls_session_ended;
};
using ZaviraLoopPtr = std::shared_ptr<ZaviraLoopState>;

// The first verdict stands and later calls do nothing, so tasks may report without checking first.
// The verdict is stored before the timers are cancelled because the woken tasks test it.
void loop_finish(const ZaviraLoopPtr& state, LoopVerdict verdict) {
  if (state->verdict) return;
  state->verdict = std::move(verdict);
  state->done_timer.cancel();
  state->tick.cancel();
}

LoopVerdict loop_link_down() { return LoopVerdict{LoopVerdictKind::LinkDown, {}}; }

// The completion handler drops an exception, so a task has to report its failure through
// loop_finish; merely throwing would end the task and leave the loop running.
void loop_spawn(const ZaviraLoopPtr& state, asio::awaitable<void> task) {
  auto& signal = state->cancels.emplace_back();
  asio::co_spawn(state->done_timer.get_executor(), std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
}

// A new link (the first, or a rekeyed one) gets a channel of its own; the
// old link's channel is discarded first.
void loop_start_dtls(const ZaviraLoopPtr& state, const ZaviraEstablished& established) {
  // The outbound pointer is null once the loop has ended, and an outbound without DTLS settings
  // stays on TLS alone.
  if (!state->outbound || !state->outbound->dtls) return;
  // A copy, because the outbound's settings serve as the template for each later link as well.
  dtls::DtlsChannelStart start = *state->outbound->dtls;
  start.name = state->name;
  start.established = &established;
  start.stack = state->stack;
  start.counters = state->counters;
  start.session_ended = state->dtls_session_ended;
  dtls::start_dtls_channel(state->done_timer.get_executor(), std::move(start), state->dtls_channel);
}

// The link is read after the lock is granted: a write that waited behind a rekey goes to the new
// link, not to the one being closed.
asio::awaitable<session::IoResult<void>> loop_write(ZaviraLoopPtr state, std::vector<std::uint8_t> frames) {
  auto guard = co_await state->write_lock.write();
  auto link = state->link;
  co_return co_await write_frame(std::move(link), std::move(frames));
}

// Sends a frame without payload. False tells the caller to stop, either because this write failed
// and ended the loop or because a verdict came in while it was waiting.
asio::awaitable<bool> loop_send_control(ZaviraLoopPtr state, CstpType type) {
  std::vector<std::uint8_t> frame;
  encode_cstp_frame(CstpFrame{type, {}, {}}, frame);
  auto written = co_await loop_write(state, std::move(frame));
  if (state->verdict) co_return false;
  if (!written) {
    kLoopLog.debug("corporate tunnel {}: writing to the link failed: {}", state->name, written.error().display());
    loop_finish(state, loop_link_down());
    co_return false;
  }
  co_return true;
}

// Frames in the receive buffer; false when the link must end.
asio::awaitable<bool> loop_read_events(ZaviraLoopPtr state, std::vector<std::uint8_t>& buffer,
                                       std::uint64_t generation) {
  for (;;) {
    // Tested before each frame, since handling the previous one may have suspended. After a rekey
    // the frames still buffered from the old link are dropped.
    if (state->verdict || state->generation != generation) co_return false;
    auto decoded = decode_cstp_frame(buffer);
    // The partial frame stays in the buffer, and the reader appends the next bytes to it.
    if (std::holds_alternative<CstpIncomplete>(decoded)) co_return true;
    if (const auto* error = std::get_if<WireError>(&decoded)) {
      if (error->kind == WireError::Kind::UnknownType) {
        kLoopLog.debug("corporate tunnel {}: skipping a frame of type {}", state->name, error->type);
        // Going round again relies on the decoder having taken the unknown frame off the buffer.
        // The framing is still intact here, unlike with the other errors, which cost the link.
        continue;
      }
      kLoopLog.warn("corporate tunnel {}: {}; dropping the link", state->name, error->text());
      loop_finish(state, loop_link_down());
      co_return false;
    }
    auto& frame = std::get<CstpFrame>(decoded);
    switch (frame.type) {
      case CstpType::Data: {
        // Local copies keep the stack and counters alive during the delivery, even if a rekey
        // replaces state->stack meanwhile.
        auto stack = state->stack;
        auto counters = state->counters;
        co_await deliver_to_stack(*stack, *counters, std::move(frame.payload));
        break;
      }
      case CstpType::DpdRequest: {
        const bool sent = co_await loop_send_control(state, CstpType::DpdResponse);
        if (!sent) co_return false;
        state->timers.last_sent = state->now();
        break;
      }
      // Nothing left to do: the reader noted the arrival when the bytes came in.
      case CstpType::DpdResponse:
      case CstpType::Keepalive:
        break;
      case CstpType::Disconnect:
        kLoopLog.debug("corporate tunnel {}: the gateway dropped the link", state->name);
        loop_finish(state, loop_link_down());
        co_return false;
      case CstpType::Compressed:
        kLoopLog.trace("corporate tunnel {}: dropping a compressed packet; none was offered", state->name);
        break;
      // Terminate ends the session itself, whereas Disconnect above ends only this link; the
      // verdict kinds keep the two apart for the caller.
      case CstpType::Terminate:
        loop_finish(state, LoopVerdict{LoopVerdictKind::SessionEnded, {}});
        co_return false;
    }
  }
}

asio::awaitable<void> loop_reader(ZaviraLoopPtr state, std::shared_ptr<stream::ProxyStream> link,
                                  std::vector<std::uint8_t> buffer, std::uint64_t generation) {
  // Bytes that came with the answer head first.
  if (!buffer.empty()) {
    // These bytes count as received traffic just like a later read.
    note_link_received(state->timers, state->now());
    const bool go_on = co_await loop_read_events(state, buffer, generation);
    if (!go_on) co_return;
  }
  std::vector<std::uint8_t> chunk(kZaviraReceiveCapacity);
  for (;;) {
    auto n = co_await link->read_some(chunk);
    // Must precede the error check: closing the old link after a rekey makes this read fail, and
    // that must not take down the new link.
    if (state->verdict || state->generation != generation) co_return;
    if (!n) {
      kLoopLog.debug("corporate tunnel {}: reading the link failed: {}", state->name, n.error().display());
      loop_finish(state, loop_link_down());
      co_return;
    }
    if (*n == 0) {
      // Leftover bytes mean that the stream stopped in the middle of a frame.
      if (!buffer.empty()) {
        kLoopLog.debug("corporate tunnel {}: {}", state->name, wire_error(WireError::Kind::StreamEnded).text());
      } else {
        kLoopLog.debug("corporate tunnel {}: the gateway closed the link", state->name);
      }
      loop_finish(state, loop_link_down());
      co_return;
    }
    note_link_received(state->timers, state->now());
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    const bool go_on = co_await loop_read_events(state, buffer, generation);
    if (!go_on) co_return;
  }
}

asio::awaitable<void> loop_writer(ZaviraLoopPtr state) {
  for (;;) {
    if (state->verdict) co_return;
    // Kept so that a closed queue can be told apart from a replaced one below.
    auto queue = state->stack->from_stack;
    auto first = co_await queue->pop();
    if (state->verdict) co_return;
    if (!first) {
      // A rekey replaced the stack: go on with the new one's queue.
      if (state->stack->from_stack != queue) continue;
      loop_finish(state, LoopVerdict{LoopVerdictKind::Failed, "the tunnel's network stack stopped"});
      co_return;
    }
    std::vector<std::uint8_t> batch;
    std::uint64_t total = 0;
    std::size_t count = 0;
    auto add = [&](l3stack::L3Packet& packet) {
      // SYNs are clamped only while a DTLS channel may carry the link's
      // packets; the MSS they carry is always recorded for its probe.
      const bool has_channel = state->dtls_channel.has_value();
      if (state->stack->mss) clamp_mss(packet, *state->stack->mss, has_channel, true);
      if (packet.empty()) return;
      if (has_channel && dtls::hand_packet_to_dtls(state->dtls_channel, packet)) return;
      encode_cstp_data(packet, batch);
      // Only payload sent over TLS is counted here, capped like the frame; packets handed to DTLS
      // returned above.
      total += std::min(packet.size(), kCstpMaxPayload);
    };
    add(*first);
    ++count;
    // Takes only packets already waiting, so a lone packet is not held back to fill a batch. The
    // count includes packets that went to DTLS or were dropped.
    while (count < kMaxWriteBatch && queue->size() > 0) {
      auto more = co_await queue->pop();
      if (!more) break;
      add(*more);
      ++count;
    }
    // All packets went to the DTLS channel or were emptied by the clamp.
    if (batch.empty()) continue;
    auto written = co_await loop_write(state, std::move(batch));
    if (state->verdict) co_return;
    if (!written) {
      kLoopLog.debug("corporate tunnel {}: writing to the link failed: {}", state->name, written.error().display());
      loop_finish(state, loop_link_down());
      co_return;
    }
    // Counted after the write succeeded, so a failed batch adds nothing.
    state->counters->tx_bytes.fetch_add(total, std::memory_order_relaxed);
    state->timers.last_sent = state->now();
  }
}

asio::awaitable<void> loop_rekey(ZaviraLoopPtr state) {
  // Copied because run_zavira_stack clears the outbound pointer when it ends, which can happen
  // while the request is under way.
  auto request = state->outbound->request;
  auto replace_stack = state->outbound->replace_stack;
  if (!request) co_return;
  auto result = co_await request();
  if (state->verdict) {
    // The loop ended meanwhile: the new link is not used.
    if (result) loop_spawn(state, close_link(result->link.stream, false));
    co_return;
  }
  if (!result) {
    if (result.error().kind == ZaviraRequestError::Kind::SessionExpired) {
      loop_finish(state, LoopVerdict{LoopVerdictKind::SessionEnded, {}});
      co_return;
    }
    kLoopLog.warn("corporate tunnel {}: rekey failed, keeping the current link: {}", state->name, result.error().text);
    // Tries again after another full interval: a failure at 3605 s with an interval of 3600 s sets
    // 7205 s. The cancel below makes the ticker take up the new deadline.
    if (state->timers.rekey_interval) state->timers.rekey_at = state->now() + *state->timers.rekey_interval;
    state->tick.cancel();
    co_return;
  }
  ZaviraEstablished fresh = std::move(*result);
  // The old link goes without the Disconnect: the session lives on.
  {
    // Waits for a write in progress, so its frames finish on the old link before the swap.
    auto guard = co_await state->write_lock.write();
    loop_spawn(state, close_link(state->link, false));
    state->link = fresh.link.stream;
    state->link_ssl = fresh.link.ssl;
  }
  if (state->verdict) co_return;
  // A change of address, MTU or DNS servers calls for a new stack; a different banner or timer
  // alone keeps it, and with it the open connections.
  if (zavira_identity(fresh.config) != zavira_identity(state->config) && replace_stack) {
    auto old = state->stack;
    // Assigned before the old queues are closed: the writer, woken by the close, compares
    // state->stack's queue with its own and would otherwise report a stopped stack.
    state->stack = replace_stack(fresh.config);
    if (old && old != state->stack) {
      old->to_stack->close();
      old->from_stack->close();
    }
  }
  // Comes after the stack swap, because the channel is given state->stack, and before the moves
  // below, because it is given a pointer to `fresh`.
  loop_start_dtls(state, fresh);
  state->config = std::move(fresh.config);
  state->dtls = std::move(fresh.dtls);
  // Raised before the new reader starts, so that reader carries the new value and the old one
  // stops at its next check.
  ++state->generation;
  state->timers = init_link_timers(state->config, state->now(), state->outbound->default_probe_interval);
  kLoopLog.debug("corporate tunnel {}: rekeyed", state->name);
  loop_spawn(state, loop_reader(state, state->link, std::move(fresh.received), state->generation));
  state->tick.cancel();
}

asio::awaitable<void> loop_ticker(ZaviraLoopPtr state) {
  for (;;) {
    if (state->verdict) co_return;
    const auto next = state->timers.next_wakeup();
    // With no deadline the wait lasts until someone cancels the timer.
    state->tick.expires_at(next ? *next : LoopInstant::max());
    (void)co_await state->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->verdict) co_return;
    // A cancelled wait gets here as well; if nothing is due, no action is set and the loop just
    // computes a new deadline.
    const auto actions = on_timer_wakeup(state->timers, state->now());
    if (actions.network_silent) {
      kLoopLog.info("corporate tunnel {}: no answer since the network changed", state->name);
      loop_finish(state, loop_link_down());
      co_return;
    }
    if (actions.probes_exhausted) {
      kLoopLog.info("corporate tunnel {}: {} probes unanswered", state->name, actions.unanswered);
      loop_finish(state, loop_link_down());
      co_return;
    }
    if (actions.send_probe) {
      kLoopLog.trace("corporate tunnel {}: probing a silent gateway", state->name);
      const bool probe_sent = co_await loop_send_control(state, CstpType::DpdRequest);
      if (!probe_sent) co_return;
    }
    if (actions.send_keepalive) {
      const bool keepalive_sent = co_await loop_send_control(state, CstpType::Keepalive);
      if (!keepalive_sent) co_return;
    }
    if (actions.start_rekey) {
      kLoopLog.debug("corporate tunnel {}: rekey time, opening a new link", state->name);
      // Spawned rather than awaited, so probes and keepalives on the current link go on while the
      // new one is opened.
      loop_spawn(state, loop_rekey(state));
    }
  }
}

// The gateway ended the whole session over DTLS.
asio::awaitable<void> loop_dtls_end_watch(ZaviraLoopPtr state) {
  auto ended = state->dtls_session_ended;
  auto raised = co_await ended->pop();
  if (state->verdict || !raised) co_return;
  loop_finish(state, LoopVerdict{LoopVerdictKind::SessionEnded, {}});
}

asio::awaitable<void> loop_stop_watch(ZaviraLoopPtr state, stream::StopSignal stop) {
  co_await stop.wait();
  loop_finish(state, LoopVerdict{LoopVerdictKind::Stopped, {}});
}

asio::awaitable<void> loop_network_watch(ZaviraLoopPtr state, std::shared_ptr<NetworkChangeQueue> changes) {
  for (;;) {
    auto change = co_await changes->pop();
    if (state->verdict || !change) co_return;  // a source gone away is no longer watched
    kLoopLog.debug("corporate tunnel {}: the network changed, asking the gateway", state->name);
    const bool probe_sent = co_await loop_send_control(state, CstpType::DpdRequest);
    if (!probe_sent) co_return;
    note_network_change(state->timers, state->now());
    state->tick.cancel();
  }
}

}  // namespace

asio::awaitable<LoopVerdict> run_zavira_stack(ZaviraLoopOutbound& outbound, ZaviraLink& link, stream::StopSignal stop,
                                              std::shared_ptr<NetworkChangeQueue> network_changes) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ZaviraLoopState>(ex);
  state->outbound = &outbound;
  state->name = outbound.name;
  state->now = outbound.now ? outbound.now : [] { return LoopClock::now(); };
  state->counters = outbound.counters ? outbound.counters : std::make_shared<TrafficCounters>();
  state->link = link.established.link.stream;
  state->link_ssl = link.established.link.ssl;
  state->config = link.established.config;
  state->dtls = link.established.dtls;
  state->stack = link.stack;
  state->timers = init_link_timers(state->config, state->now(), outbound.default_probe_interval);
  if (!state->link || !state->stack) co_return LoopVerdict{LoopVerdictKind::Failed, "the tunnel has no link"};

  if (outbound.dtls) {
    state->dtls_session_ended = std::make_shared<stream::AsyncQueue<std::uint8_t>>(ex, 1);
    loop_start_dtls(state, link.established);
    loop_spawn(state, loop_dtls_end_watch(state));
  }
  loop_spawn(state, loop_reader(state, state->link, std::move(link.established.received), state->generation));
  loop_spawn(state, loop_writer(state));
  loop_spawn(state, loop_ticker(state));
  loop_spawn(state, loop_stop_watch(state, stop));
  if (network_changes) loop_spawn(state, loop_network_watch(state, network_changes));

  while (!state->verdict) {
    state->done_timer.expires_at(LoopInstant::max());
    (void)co_await state->done_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  for (auto& signal : state->cancels) signal.emit(asio::cancellation_type::terminal);
  dtls::discard_dtls_channel(state->dtls_channel);
  if (state->dtls_session_ended) state->dtls_session_ended->close();
  state->outbound = nullptr;

  // The link the loop ended on (a rekey may have replaced it).
  link.established.link.stream = state->link;
  link.established.link.ssl = state->link_ssl;
  link.established.config = state->config;
  link.established.dtls = state->dtls;
  link.stack = state->stack;
  link.timers = state->timers;
  co_return *state->verdict;
}

}  // namespace vexo::engine::proxy::openconnect
