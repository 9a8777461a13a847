#pragma once
// Test support (header-only): a QUIC connection played in memory, for the
// outbound's slot, stream and UDP rules without a network. Streams are
// memory pipes whose far ends the test takes; datagrams sent are recorded
// and datagrams to receive are fed in. One io_context only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/hysteria2/hysteria2_connection.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::proxy::hysteria2::fake_quic {

class FakeQuicStream final : public quic::QuicStream {
 public:
  FakeQuicStream(stream::ProxyStreamPtr inner, std::int64_t id) : inner_(std::move(inner)), id_(id) {}
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write(data);
  }
  boost::asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::int64_t id() const override { return id_; }
  void reset(std::uint64_t) override { inner_.reset(); }

 private:
  stream::ProxyStreamPtr inner_;
  std::int64_t id_;
};

class FakeQuic final : public quic::QuicConnection {
 public:
  explicit FakeQuic(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), incoming_(executor_, 1024) {}

  // What the test scripts.
  std::optional<IoError> open_error;
  std::optional<std::size_t> max_datagram = 1200;
  std::optional<IoError> datagram_error;
  quic::QuicStats stats_now;
  // What the test sees.
  std::deque<stream::ProxyStreamPtr> server_streams;
  std::vector<Bytes> sent_datagrams;
  int closes = 0;
  std::optional<std::uint64_t> close_code;

  void feed_datagram(Bytes datagram) { incoming_.try_push(datagram); }
  void end_by_peer(std::string reason) {
    reason_ = std::move(reason);
    incoming_.close();
  }

  boost::asio::awaitable<IoResult<quic::QuicStreamPtr>> open_bidi_stream() override {
    if (reason_) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, *reason_));
    if (open_error) co_return std::unexpected(*open_error);
    auto [ours, theirs] = stream::make_memory_stream_pair(executor_);
    server_streams.push_back(std::move(theirs));
    co_return std::make_unique<FakeQuicStream>(std::move(ours), next_id_ += 4);
  }
  boost::asio::awaitable<IoResult<quic::QuicStreamPtr>> open_uni_stream() override {
    co_return std::unexpected(IoError::other("not played"));
  }
  boost::asio::awaitable<IoResult<quic::QuicStreamPtr>> accept_bidi_stream() override {
    co_return std::unexpected(IoError::other("not played"));
  }
  boost::asio::awaitable<IoResult<quic::QuicStreamPtr>> accept_uni_stream() override {
    co_return std::unexpected(IoError::other("not played"));
  }
  IoResult<void> send_datagram(std::span<const std::uint8_t> data) override {
    if (datagram_error) return std::unexpected(*datagram_error);
    if (max_datagram && data.size() > *max_datagram) {
      return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "datagram too large"));
    }
    sent_datagrams.emplace_back(data.begin(), data.end());
    return {};
  }
  boost::asio::awaitable<IoResult<Bytes>> read_datagram() override {
    auto datagram = co_await incoming_.pop();
    if (!datagram) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, reason_.value_or("closed")));
    co_return std::move(*datagram);
  }
  std::optional<std::size_t> max_datagram_size() const override { return max_datagram; }
  std::optional<std::string> close_reason() const override { return reason_; }
  void close(std::uint64_t code, std::string_view reason) override {
    ++closes;
    close_code = code;
    if (!reason_) reason_ = reason.empty() ? std::string("local close") : "local close: " + std::string(reason);
    incoming_.close();
  }
  boost::asio::awaitable<void> closed() override { co_return; }
  quic::QuicStats stats() const override { return stats_now; }
  std::optional<std::string> alpn() const override { return "h3"; }
  std::vector<Bytes> peer_certificates() const override { return {}; }
  IoResult<Bytes> export_keying_material(std::string_view, std::span<const std::uint8_t>, std::size_t) const override {
    return std::unexpected(IoError::other("not played"));
  }
  IoResult<void> rebind(quic::DatagramSocketPtr) override { return std::unexpected(IoError::other("not played")); }
  boost::asio::any_io_executor get_executor() const override { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  stream::AsyncQueue<Bytes> incoming_;
  std::optional<std::string> reason_;
  std::int64_t next_id_ = -4;
};

// Runs `task` on `io` until it ends, with whatever else it started (the
// connections' background tasks stay parked for the next run); a task not
// done after `limit` throws.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.run_for(limit);
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

// A dial that hands out FakeQuic connections (or a scripted failure) and
// counts its calls.
struct FakeDialer {
  boost::asio::any_io_executor executor;
  bool udp = true;
  std::optional<IoError> failure;
  int dials = 0;
  std::vector<std::shared_ptr<FakeQuic>> made;

  Hysteria2Dial dial() {
    return [this](const stream::ResolverPtr&) -> boost::asio::awaitable<IoResult<DialedConnection>> {
      ++dials;
      if (failure) co_return std::unexpected(*failure);
      auto quic = std::make_shared<FakeQuic>(executor);
      made.push_back(quic);
      co_return DialedConnection{quic, AuthAnswer{udp, std::nullopt}, nullptr};
    };
  }
};

}  // namespace vexo::engine::proxy::hysteria2::fake_quic
