#pragma once
// A ProxyStream seen as an Asio AsyncStream, so that asio::ssl::stream and
// Beast's HTTP reader and writer can run on an outbound's stream. Each
// operation runs the stream's coroutine as a task of its own; the Asio
// caller's cancellation reaches that task.
//
// The ProxyStream contract (one read and one write pending at a time) is
// what the TLS and HTTP layers above keep anyway.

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
#include <boost/system/error_code.hpp>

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

namespace vexo::engine::http::detail {

using stream::ProxyStream;
using session::IoError;
using session::IoResult;

// The stream and the last error it reported (error codes lose the text).
// With an idle limit, a read that gets nothing for that long fails and
// ends the stream's use: the read it gave up on still lands in `scratch`,
// never in the caller's buffer.
struct StreamState {
  std::unique_ptr<ProxyStream> stream;
  std::optional<IoError> last_error;
  std::chrono::nanoseconds idle_limit{0};  // 0: reads wait as long as it takes
  bool gave_up = false;
  std::vector<std::uint8_t> scratch;
  std::optional<boost::asio::steady_timer> idle_timer;
  std::optional<IoResult<std::size_t>> scratch_read;
  boost::asio::cancellation_signal cancel_read;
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

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          start(std::move(handler), read_op(state_, buf));
        },
        token, first_mutable(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buf) {
          start(std::move(handler), write_op(state_, buf));
        },
        token, first_const(buffers));
  }

 private:
  using OpResult = std::pair<boost::system::error_code, std::size_t>;

  static boost::asio::awaitable<OpResult> read_op(std::shared_ptr<StreamState> state, boost::asio::mutable_buffer buf);
  static boost::asio::awaitable<OpResult> bounded_read(std::shared_ptr<StreamState> state,
                                                       boost::asio::mutable_buffer buf);
  static boost::asio::awaitable<OpResult> write_op(std::shared_ptr<StreamState> state, boost::asio::const_buffer buf);

  template <typename Handler>
  void start(Handler handler, boost::asio::awaitable<OpResult> op) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto handler_executor = boost::asio::get_associated_executor(handler, executor_);
    auto done = [h = std::move(handler)](std::exception_ptr failure, OpResult result) mutable {
      if (failure) result = {boost::asio::error::make_error_code(boost::asio::error::fault), 0};
      std::move(h)(result.first, result.second);
    };
    boost::asio::co_spawn(
        executor_, std::move(op),
        boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(handler_executor, std::move(done))));
  }

  template <typename Buffers>
  static boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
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

}  // namespace vexo::engine::http::detail
