#include "engine/app/dispatcher/tcp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <exception>
#include <initializer_list>
#include <optional>

#include "engine/app/dispatcher/socket_splice.hpp"
#include "engine/stream/burst_buffer.hpp"
#include "engine/stream/tcp_stream.hpp"

#if defined(__linux__)
#include <csignal>
#endif
#include <mutex>
#include <system_error>

namespace vexo::engine::dispatcher {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using stream::ProxyStream;
using session::IoError;

namespace {

struct Direction {
  std::uint64_t carried = 0;
  bool finished = false;  // ended on its own, with or without error
  std::optional<IoError> error;
  UdpClock::time_point finished_at{};
};

struct RelayState {
  RelayState(const asio::any_io_executor& ex, UdpClock& clock_)
      : clock(clock_), wake(ex, asio::steady_timer::time_point::max()), last_activity(clock_.now()) {}
  UdpClock& clock;
  // A direction that ends counts a change and cancels the wait on `wake`,
  // so that the supervisor works its deadline out again.
  asio::steady_timer wake;
  std::uint64_t changes = 0;
  UdpClock::time_point last_activity;
  Direction dirs[2];
};

IoError from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return IoError::other(ex.what());
  } catch (...) {
    return IoError::other("relay failed");
  }
}

// Each direction reads into a small area first and takes its large
// buffer only for a burst (a read that filled the small area, or a source
// that holds more); after a round on the large buffer that used less than
// a quarter of it the burst is taken as over and the buffer given back, so
// an idle connection holds only the small areas.
constexpr std::size_t kIdleReadBytes = 512;
using RelayBuffer = stream::BurstBuffer<kIdleReadBytes>;

IoError from_errno(int error) { return IoError::from_error_code(std::error_code(error, std::system_category())); }

// A splice into a socket whose peer has gone raises SIGPIPE (splice has no
// MSG_NOSIGNAL); unless the host chose its own handling, the relay wants
// the EPIPE instead of the process ending.
void keep_sigpipe_from_ending_the_process() {
#if defined(__linux__)
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
#endif
}

enum class BurstEnd : std::uint8_t { Quiet, SourceEnded, Failed, Unsupported, Cancelled };

// Moves one burst from `src` to `dst`, both plain TCP sockets, through a
// pipe with splice(2): the bytes stay in the kernel. The burst ends (and
// the pipe is given back, so an idle connection holds none) when a wait
// for the source brought less than a quarter of the pipe, or at the
// source's end once everything is delivered.
asio::awaitable<BurstEnd> splice_burst(ProxyStream& src, ProxyStream& dst, stream::TcpStream& from,
                                       stream::TcpStream& to, RelayState& state, Direction& dir, std::size_t capacity,
                                       std::optional<IoError>& error) {
  auto pipe = SplicePipe::open(capacity);
  if (!pipe) co_return BurstEnd::Unsupported;
  keep_sigpipe_from_ending_the_process();
  auto cs = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&] { return cs.cancelled() != asio::cancellation_type::none; };
  const int in_fd = from.socket().native_handle();
  const int out_fd = to.socket().native_handle();
  std::size_t since_wait = 0;
  for (;;) {
    auto in = pipe->fill_from(in_fd);
    if (in.error != 0) {
      if (in.unsupported()) co_return BurstEnd::Unsupported;  // the pipe is empty here
      if (!in.would_block()) {
        error = from_errno(in.error);
        co_return BurstEnd::Failed;
      }
      if (since_wait < pipe->capacity() / 4) co_return BurstEnd::Quiet;
      since_wait = 0;
      co_await from.socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (cancelled()) co_return BurstEnd::Cancelled;
      continue;
    }
    if (in.moved == 0) co_return BurstEnd::SourceEnded;
    if (auto r = src.moved_past(stream::MovedPast::Read, in.moved); !r) {
      error = std::move(r.error());
      co_return BurstEnd::Failed;
    }
    since_wait += in.moved;
    state.last_activity = state.clock.now();
    while (pipe->held() > 0) {
      auto out = pipe->drain_to(out_fd);
      if (out.error != 0) {
        if (out.would_block()) {
          co_await to.socket().async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
          if (cancelled()) co_return BurstEnd::Cancelled;
          continue;
        }
        if (!out.unsupported()) {
          error = from_errno(out.error);
          co_return BurstEnd::Failed;
        }
        // The kernel took the source's bytes but will not give them to
        // this destination: they go on by copying, then so does the relay.
        std::uint8_t chunk[4096];
        while (pipe->held() > 0) {
          auto got = pipe->read_out(chunk, sizeof chunk);
          if (got.error != 0) {
            error = from_errno(got.error);
            co_return BurstEnd::Failed;
          }
          auto w = co_await dst.write(std::span<const std::uint8_t>(chunk, got.moved));
          if (cancelled()) co_return BurstEnd::Cancelled;
          if (!w) {
            error = std::move(w.error());
            co_return BurstEnd::Failed;
          }
          dir.carried += got.moved;
        }
        co_return BurstEnd::Unsupported;
      }
      if (auto r = dst.moved_past(stream::MovedPast::Write, out.moved); !r) {
        error = std::move(r.error());
        co_return BurstEnd::Failed;
      }
      dir.carried += out.moved;
      state.last_activity = state.clock.now();
    }
  }
}

// Sends what the small area holds, then the rest of the burst through the
// kernel. A coroutine of its own: its frame exists only while a burst is
// spliced, so an idle direction's frame stays small.
asio::awaitable<BurstEnd> splice_round(ProxyStream& src, ProxyStream& dst, stream::TcpStream& from,
                                       stream::TcpStream& to, RelayState& state, Direction& dir, RelayBuffer& buf,
                                       std::size_t capacity, std::optional<IoError>& error) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto w = co_await dst.write(buf.data());
  if (cs.cancelled() != asio::cancellation_type::none) co_return BurstEnd::Cancelled;
  if (!w) {
    error = std::move(w.error());
    co_return BurstEnd::Failed;
  }
  dir.carried += buf.size();
  buf.clear();
  co_return co_await splice_burst(src, dst, from, to, state, dir, capacity, error);
}

asio::awaitable<void> copy_one(ProxyStream& src, ProxyStream& dst, RelayState& state, Direction& dir,
                               std::size_t buffer_size) {
  auto finish = [&](std::optional<IoError> error) {
    dir.error = std::move(error);
    dir.finished = true;
    dir.finished_at = state.clock.now();
    ++state.changes;
    state.wake.cancel();
  };
  // An error seen after the supervisor cancelled this direction is the
  // cancellation itself, not the connection's.
  auto cancelled = [](const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; };
  auto cs = co_await asio::this_coro::cancellation_state;
  RelayBuffer buf(buffer_size);
  // Cleared once the kernel would not splice between these two.
  bool may_splice = true;
  // What the source holds past a read of `got` bytes into `offered`: a
  // plain socket that gave less than the room it was offered has no more
  // queued (the read took all there was), and is not asked again.
  const auto held_after = [&src](std::size_t got, std::size_t offered) -> std::size_t {
    if (got < offered && src.plain_tcp() != nullptr) return 0;
    return src.buffered_bytes();
  };
  try {
    for (;;) {
      auto room = buf.room();
      auto n = co_await src.read_some(room);
      if (cancelled(cs)) co_return;
      if (!n) co_return finish(std::move(n.error()));
      bool ended = *n == 0;
      std::optional<IoError> read_error;
      bool more_waiting = false;
      // A burst that just began on the small area keeps its large buffer
      // for the next read, whatever this round gathered.
      const bool began_large = buf.on_heap();
      if (!ended) {
        state.last_activity = state.clock.now();
        buf.commit(*n);
        // Asked once, for both choices below.
        std::size_t waiting = held_after(*n, room.size());
        // A burst between two plain sockets: what the small area holds goes
        // first, the rest through the kernel.
        stream::TcpStream* from = may_splice && !began_large && buffer_size > kIdleReadBytes ? src.plain_tcp()
                                                                                             : nullptr;
        stream::TcpStream* to = from != nullptr ? dst.plain_tcp() : nullptr;
        if (to != nullptr && (buf.room().empty() || waiting > 0)) {
          const auto end = co_await splice_round(src, dst, *from, *to, state, dir, buf, buffer_size, read_error);
          if (cancelled(cs)) co_return;
          switch (end) {
            case BurstEnd::Quiet:
              continue;
            case BurstEnd::Unsupported:
              may_splice = false;
              continue;
            case BurstEnd::Failed:
              co_return finish(std::move(read_error));
            case BurstEnd::Cancelled:
              co_return;
            case BurstEnd::SourceEnded:
              ended = true;  // everything is delivered: only the shutdown is left
              break;
          }
        }
        // Gather what the source already holds before writing (a burst,
        // which takes the large buffer); a lone small read goes out at once.
        while (!ended) {
          if (buf.room().empty() && !buf.grow()) {
            more_waiting = waiting > 0;
            break;
          }
          if (waiting == 0) break;
          buf.grow();
          room = buf.room();
          auto more = co_await src.read_some(room);
          if (cancelled(cs)) co_return;
          if (!more) {
            read_error = std::move(more.error());
            break;
          }
          if (*more == 0) {
            ended = true;
            break;
          }
          buf.commit(*more);
          waiting = held_after(*more, room.size());
        }
      }
      if (!buf.empty()) {
        const std::size_t round = buf.size();
        auto w = co_await dst.write(buf.data());
        if (cancelled(cs)) co_return;
        if (!w) co_return finish(std::move(w.error()));
        // Pushed out unless more is known to be waiting at the source.
        if (!more_waiting) {
          auto f = co_await dst.flush();
          if (cancelled(cs)) co_return;
          if (!f) co_return finish(std::move(f.error()));
        }
        dir.carried += round;
        state.last_activity = state.clock.now();
        buf.clear();
        if (began_large && round < buf.large_capacity() / 4) buf.shrink();
      }
      if (read_error) co_return finish(std::move(read_error));
      if (ended) {
        auto done = co_await dst.shutdown();
        if (cancelled(cs)) co_return;
        co_return finish(done ? std::nullopt : std::optional<IoError>(std::move(done.error())));
      }
    }
  } catch (...) {
    if (!cancelled(cs)) finish(from_exception(std::current_exception()));
  }
}

// Completes once a direction has ended since `seen` was read, or when
// cancelled. The count is checked before each wait, so a change that came
// before the wait began is not missed.
asio::awaitable<void> wait_for_change(RelayState& state, std::uint64_t seen) {
  auto cs = co_await asio::this_coro::cancellation_state;
  while (state.changes == seen) {
    co_await state.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Returns when the relay must stop: an error, the idle limit, or the limit
// of a direction still running after the other ended. Returns nothing
// useful when both directions end on their own (it is cancelled then).
//
// On the steady clock the supervisor waits on `wake` alone, its expiry the
// deadline: a direction that ends cancels it all the same, and an idle
// relay holds one timer wait instead of two tasks racing each other.
// What the supervisor completes with: the relay's group tells its end from
// a direction's by the type (RelayEnd).
struct Supervised {};

asio::awaitable<Supervised> supervise(RelayState& state, const RelayLimits& limits, bool steady) {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    auto& up = state.dirs[0];
    auto& down = state.dirs[1];
    if ((up.finished && up.error) || (down.finished && down.error)) co_return Supervised{};
    auto deadline = state.last_activity + limits.idle;
    // The limit of the direction still running counts from its last byte:
    // an answer that keeps streaming after the other side's half-close is
    // not cut, one that has gone quiet is.
    const auto quiet_since = [&](const Direction& other) { return std::max(other.finished_at, state.last_activity); };
    if (up.finished && !down.finished) deadline = std::min(deadline, quiet_since(up) + limits.remote_to_local);
    if (down.finished && !up.finished) deadline = std::min(deadline, quiet_since(down) + limits.local_to_remote);
    if (state.clock.now() >= deadline) co_return Supervised{};
    if (steady) {
      state.wake.expires_at(deadline);
      co_await state.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (cs.cancelled() != asio::cancellation_type::none) co_return Supervised{};
      continue;
    }
    const std::uint64_t seen = state.changes;
    co_await (state.clock.sleep_until(deadline) || wait_for_change(state, seen));
    if (cs.cancelled() != asio::cancellation_type::none) co_return Supervised{};
  }
}

// When the relay's one group of tasks stops: the supervisor's end stops the
// directions; the second direction to end (or one that threw) stops the
// supervisor. One group of three, rather than the directions' pair inside a
// race with the supervisor: a group less to start, and the three tasks
// begin in one turn of the loop.
class RelayEnd {
 public:
  explicit RelayEnd(int& ended) : ended_(&ended) {}
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown) const {
    return thrown || ++*ended_ == 2 ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const Supervised&) const {
    return asio::cancellation_type::terminal;
  }

 private:
  int* ended_;
};

}  // namespace

asio::awaitable<std::expected<RelayTotals, RelayError>> copy_bidirectional(ProxyStream& local, ProxyStream& remote,
                                                                           std::size_t buffer_size,
                                                                           RelayLimits limits) {
  if (buffer_size == 0)
    co_return std::unexpected(RelayError{RelaySide::Other, IoError::other("relay buffer size is 0")});
  static const UdpClockPtr steady = steady_udp_clock();
  RelayState state(co_await asio::this_coro::executor, limits.clock ? *limits.clock : *steady);

  const auto executor = co_await asio::this_coro::executor;
  int ended = 0;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, copy_one(local, remote, state, state.dirs[0], buffer_size), asio::deferred),
      asio::co_spawn(executor, copy_one(remote, local, state, state.dirs[1], buffer_size), asio::deferred),
      asio::co_spawn(executor, supervise(state, limits, !limits.clock), asio::deferred));
  auto waited = std::move(group).async_wait(RelayEnd(ended), asio::use_awaitable);
  auto [order, up_thrown, down_thrown, supervisor_thrown, supervised] = co_await std::move(waited);
  (void)order;
  (void)supervised;
  for (const auto& thrown : {up_thrown, down_thrown, supervisor_thrown}) {
    if (thrown) std::rethrow_exception(thrown);
  }

  for (int i = 0; i < 2; ++i) {
    auto& dir = state.dirs[i];
    auto side = i == 0 ? RelaySide::Local : RelaySide::Remote;
    if (dir.finished && dir.error) co_return std::unexpected(RelayError{side, *dir.error});
  }
  // A direction stopped by a limit ends like one whose source ended.
  for (int i = 0; i < 2; ++i) {
    if (state.dirs[i].finished) continue;
    auto& dst = i == 0 ? remote : local;
    auto done = co_await dst.shutdown();
    if (!done) co_return std::unexpected(RelayError{i == 0 ? RelaySide::Local : RelaySide::Remote, done.error()});
  }
  co_return RelayTotals{state.dirs[0].carried, state.dirs[1].carried};
}

}  // namespace vexo::engine::dispatcher
