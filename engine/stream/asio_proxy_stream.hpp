#pragma once
// A ProxyStream seen as an Asio AsyncStream, so that asio::ssl::stream and
// Beast's HTTP reader and writer and its WebSocket stream can run on an outbound's stream. Each
// operation runs the stream's coroutine as a task of its own; the Asio
// caller's cancellation reaches that task.
//
// The ProxyStream contract (one read and one write pending at a time) is
// what the TLS, HTTP and WebSocket layers above keep anyway.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::stream {

// The stream and the last error it reported (error codes lose the text).
// With an idle limit, a read that gets nothing for that long fails and
// ends the stream's use: the read it gave up on still lands in `scratch`,
// never in the caller's buffer.
struct StreamState {
  std::unique_ptr<ProxyStream> stream;
  std::optional<IoError> last_error;
  std::chrono::nanoseconds idle_limit{0};  // 0: reads wait as long as it takes
  bool gave_up = false;
  // Left uninitialised: a read fills what it returns, and a short-lived
  // stream (a probe's 204) need not clear 64 KiB it never uses.
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t scratch_size = 0;
  std::optional<boost::asio::steady_timer> idle_timer;
  std::optional<IoResult<std::size_t>> scratch_read;
  boost::asio::cancellation_signal cancel_read;
  // The read and the write under way, cancelled together by close(); after
  // it every operation fails at once.
  std::shared_ptr<boost::asio::cancellation_signal> read_op;
  std::shared_ptr<boost::asio::cancellation_signal> write_op;
  bool closed = false;
};

boost::system::error_code to_error_code(const IoError& error);

class AsioProxyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AsioProxyStream;

  AsioProxyStream(executor_type executor, std::shared_ptr<StreamState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  executor_type get_executor() const noexcept { return executor_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::shared_ptr<StreamState>& state() const { return state_; }

  // Cancels the operations under way and fails every later one (the
  // ProxyStream below stays with the state's owner).
  void close();

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          start(std::move(handler), read_op(state_, buf), &StreamState::read_op);
        },
        token, first_mutable(buffers));
  }

  // A sequence of several buffers (a WebSocket frame's header and payload)
  // goes out as one write of up to 64 KiB, copied together: a write per
  // buffer would flush each piece, a record of its own under TLS.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buf, std::vector<std::uint8_t> gathered) {
          start(std::move(handler), write_op(state_, buf, std::move(gathered)), &StreamState::write_op);
        },
        token, first_const(buffers), gather(buffers));
  }

 private:
  using OpResult = std::pair<boost::system::error_code, std::size_t>;

  static boost::asio::awaitable<OpResult> read_op(std::shared_ptr<StreamState> state, boost::asio::mutable_buffer buf);
  static boost::asio::awaitable<OpResult> bounded_read(std::shared_ptr<StreamState> state,
                                                       boost::asio::mutable_buffer buf);
  // Writes `gathered` when it holds bytes, else `buf`.
  static boost::asio::awaitable<OpResult> write_op(std::shared_ptr<StreamState> state, boost::asio::const_buffer buf,
                                                   std::vector<std::uint8_t> gathered);

  using OpSignal = std::shared_ptr<boost::asio::cancellation_signal> StreamState::*;

  // The task has a signal of its own, which the caller's cancellation and
  // close() both reach.
  template <typename Handler>
  void start(Handler handler, boost::asio::awaitable<OpResult> op, OpSignal current) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    (*state_).*current = signal;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([signal](boost::asio::cancellation_type type) { signal->emit(type); });
    }
    auto handler_executor = boost::asio::get_associated_executor(handler, executor_);
    auto done = [h = std::move(handler), state = state_, signal, slot, current](std::exception_ptr failure,
                                                                                OpResult result) mutable {
      if (slot.is_connected()) slot.clear();
      signal->slot().clear();
      if ((*state).*current == signal) ((*state).*current).reset();
      if (failure) result = {boost::asio::error::make_error_code(boost::asio::error::fault), 0};
      std::move(h)(result.first, result.second);
    };
    boost::asio::co_spawn(executor_, std::move(op),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), boost::asio::bind_executor(handler_executor, std::move(done))));
  }

  template <typename Buffers>
  static boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  // The front of a sequence of more than one non-empty buffer, up to the
  // limit; empty for a single buffer, which needs no copy.
  template <typename Buffers>
  static std::vector<std::uint8_t> gather(const Buffers& buffers) {
    std::vector<std::uint8_t> out;
    std::size_t pieces = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) ++pieces;
    }
    if (pieces < 2) return out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.size() < kGatherLimit; ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t n = std::min(b.size(), kGatherLimit - out.size());
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      out.insert(out.end(), p, p + n);
    }
    return out;
  }
  template <typename Buffers>
  static boost::asio::const_buffer first_const(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  executor_type executor_;
  std::shared_ptr<StreamState> state_;
};

// Beast's hooks for a WebSocket stream over AsioProxyStream, found by
// argument-dependent lookup. Closing the socket (a failed or abandoned
// close) cancels what is under way; the teardown after the closing
// handshake shuts the ProxyStream's sending side down.
inline void beast_close_socket(AsioProxyStream& stream) { stream.close(); }

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, AsioProxyStream& stream, TeardownHandler&& handler) {
  auto state = stream.state();
  auto handler_executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::co_spawn(
      stream.get_executor(),
      [state]() -> boost::asio::awaitable<boost::system::error_code> {
        if (state->closed) co_return boost::system::error_code{};
        auto done = co_await state->stream->shutdown();
        if (done) co_return boost::system::error_code{};
        state->last_error = done.error();
        co_return to_error_code(done.error());
      },
      boost::asio::bind_executor(handler_executor,
                                 [h = std::forward<TeardownHandler>(handler)](std::exception_ptr failure,
                                                                              boost::system::error_code ec) mutable {
                                   if (failure) ec = boost::asio::error::make_error_code(boost::asio::error::fault);
                                   std::move(h)(ec);
                                 }));
}

}  // namespace vexo::engine::stream
