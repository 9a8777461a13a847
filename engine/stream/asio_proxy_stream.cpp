/*
 * Lets Asio code read from and write to a proxy stream, turning its results into an error code and
 * a byte count. Each operation is a coroutine that holds the shared StreamState, so the stream
 * outlives a suspended operation. Reads go straight to the stream, or through bounded_read when an
 * idle limit is set; writes are flushed before they report success. Two flags in the state end its
 * use: closed refuses new reads and writes, and gave_up refuses further reads.
 */
#include "engine/stream/asio_proxy_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vexo::engine::stream {

namespace asio = boost::asio;
using session::IoErrorKind;

// The mapping loses detail, as kinds without a case of their own become fault. The operations
// below therefore store the full IoError in last_error before returning the code.
boost::system::error_code to_error_code(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::UnexpectedEof:
      return asio::error::make_error_code(asio::error::eof);
    case IoErrorKind::ConnectionReset:
      return asio::error::make_error_code(asio::error::connection_reset);
    case IoErrorKind::ConnectionAborted:
      return asio::error::make_error_code(asio::error::connection_aborted);
    case IoErrorKind::BrokenPipe:
      return asio::error::make_error_code(asio::error::broken_pipe);
    case IoErrorKind::TimedOut:
      return asio::error::make_error_code(asio::error::timed_out);
    case IoErrorKind::Interrupted:
      return asio::error::make_error_code(asio::error::operation_aborted);
    case IoErrorKind::NotConnected:
      return asio::error::make_error_code(asio::error::not_connected);
    default:
      return asio::error::make_error_code(asio::error::fault);
  }
}

void AsioProxyStream::close() {
  // Set before the signals go out, so that an operation started by a caller they wake is refused
  // with not_connected.
  state_->closed = true;
  // Copies: an emission may complete the operation, which drops its signal.
  auto read = state_->read_op;
  auto write = state_->write_op;
  if (read) read->emit(asio::cancellation_type::terminal);
  if (write) write->emit(asio::cancellation_type::terminal);
}

asio::awaitable<AsioProxyStream::OpResult> AsioProxyStream::read_op(std::shared_ptr<StreamState> state,
                                                                    asio::mutable_buffer buf) {
  if (state->closed) co_return OpResult{asio::error::make_error_code(asio::error::not_connected), 0};
  // An empty buffer must not reach the stream, where a count of 0 means the end of the data.
  if (buf.size() == 0) co_return OpResult{{}, 0};
  if (state->gave_up) co_return OpResult{asio::error::make_error_code(asio::error::timed_out), 0};
  if (state->idle_limit.count() > 0) co_return co_await bounded_read(std::move(state), buf);
  std::span<std::uint8_t> area(static_cast<std::uint8_t*>(buf.data()), buf.size());
  auto got = co_await state->stream->read_some(area);
  if (!got) {
    state->last_error = got.error();
    co_return OpResult{to_error_code(got.error()), 0};
  }
  // Asio callers expect the end as an error, not as a count of 0. last_error is left alone here,
  // which sets a clean end apart from UnexpectedEof, also reported as eof.
  if (*got == 0) co_return OpResult{asio::error::make_error_code(asio::error::eof), 0};
  co_return OpResult{{}, *got};
}

// The read runs as a task of its own into the state's scratch buffer while
// this one waits on the idle timer; whichever ends first decides.
asio::awaitable<AsioProxyStream::OpResult> AsioProxyStream::bounded_read(std::shared_ptr<StreamState> state,
                                                                         asio::mutable_buffer buf) {
  constexpr std::size_t kScratch = 64 * 1024;
  auto ex = co_await asio::this_coro::executor;
  if (!state->scratch) {
    state->scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kScratch);
    state->scratch_size = kScratch;
  }
  if (!state->idle_timer) state->idle_timer.emplace(ex);
  state->scratch_read.reset();
  // A buffer of 100000 bytes gets at most 65536 per call; a short read is allowed, and the caller
  // asks again.
  const std::size_t want = std::min(buf.size(), state->scratch_size);
  state->idle_timer->expires_after(state->idle_limit);
  // The task captures the state but not the caller's buffer, which may be gone if the read
  // outlasts this call. The scratch buffer belongs to the state and lives as long as the task.
  asio::co_spawn(
      ex,
      [state, want]() -> asio::awaitable<void> {
        auto got = co_await state->stream->read_some(std::span<std::uint8_t>(state->scratch.get(), want));
        // The waiting side has already returned its error, so a late result is dropped.
        if (state->gave_up) co_return;
        state->scratch_read.emplace(std::move(got));
        state->idle_timer->cancel();
      },
      asio::bind_cancellation_slot(state->cancel_read.slot(), asio::detached));
  // A read that finished within its start (bytes were waiting) cancelled a
  // wait not yet begun: the wait begins only for a read still under way.
  boost::system::error_code waited;
  if (!state->scratch_read) {
    auto [ec] = co_await state->idle_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    waited = ec;
  }
  // The stored result decides, not the timer's code: data that arrives just as the timer expires
  // is still delivered. Once gave_up is set, read_op refuses later reads, so no second read shares
  // the scratch buffer with the abandoned one.
  if (!state->scratch_read) {
    // Out of time, or our own caller gave up on the read (its deadline).
    state->gave_up = true;
    state->cancel_read.emit(asio::cancellation_type::terminal);
    // The read task cancels the timer only after storing a result, so an aborted wait without one
    // means that the caller cancelled.
    if (waited == asio::error::operation_aborted) {
      state->last_error = IoError(IoErrorKind::Interrupted, "read cancelled");
      co_return OpResult{asio::error::make_error_code(asio::error::operation_aborted), 0};
    }
    const auto seconds = std::chrono::duration<double>(state->idle_limit).count();
    state->last_error = IoError(IoErrorKind::TimedOut, fmt::format("no data from the server for {} s", seconds));
    co_return OpResult{asio::error::make_error_code(asio::error::timed_out), 0};
  }
  auto got = std::move(*state->scratch_read);
  state->scratch_read.reset();
  if (!got) {
    state->last_error = got.error();
    co_return OpResult{to_error_code(got.error()), 0};
  }
  if (*got == 0) co_return OpResult{asio::error::make_error_code(asio::error::eof), 0};
  std::memcpy(buf.data(), state->scratch.get(), *got);
  co_return OpResult{{}, *got};
}

// A non-empty gathered takes the place of buf; it lives in the coroutine frame, which keeps the
// span valid while the write is suspended. Success reports the full size, never a partial count. A
// failed flush reports 0 bytes, although the write before it went through.
asio::awaitable<AsioProxyStream::OpResult> AsioProxyStream::write_op(std::shared_ptr<StreamState> state,
                                                                     asio::const_buffer buf,
                                                                     std::vector<std::uint8_t> gathered) {
  if (state->closed) co_return OpResult{asio::error::make_error_code(asio::error::not_connected), 0};
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  if (!gathered.empty()) data = gathered;
  if (data.empty()) co_return OpResult{{}, 0};
  auto wrote = co_await state->stream->write(data);
  if (wrote) wrote = co_await state->stream->flush();
  if (!wrote) {
    state->last_error = wrote.error();
    co_return OpResult{to_error_code(wrote.error()), 0};
  }
  co_return OpResult{{}, data.size()};
}

}  // namespace vexo::engine::stream
