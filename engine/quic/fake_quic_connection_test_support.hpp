#pragma once
// Test support (header-only): a QUIC connection played in memory, for the
// rules of the QUIC outbounds without a network. Streams are memory pipes
// whose far ends the test takes (the ones we open) or hands in (the ones
// the peer opens); datagrams sent are recorded and datagrams to receive
// are fed in; the exporter answers a fixed pattern and keeps what it was
// asked. One io_context only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/quic/quic_connection.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::quic::fake_quic {

class FakeQuicStream final : public QuicStream {
 public:
  FakeQuicStream(stream::ProxyStreamPtr inner, std::int64_t id) : inner_(std::move(inner)), id_(id) {}
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (!inner_) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionReset, "reset"));
    co_return co_await inner_->read_some(buf);
  }
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    if (!inner_) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionReset, "reset"));
    co_return co_await inner_->write(data);
  }
  boost::asio::awaitable<IoResult<void>> shutdown() override {
    if (!inner_) co_return IoResult<void>{};
    co_return co_await inner_->shutdown();
  }
  std::int64_t id() const override { return id_; }
  void reset(std::uint64_t) override { inner_.reset(); }

 private:
  stream::ProxyStreamPtr inner_;
  std::int64_t id_;
};

class FakeQuic final : public QuicConnection {
 public:
  explicit FakeQuic(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        incoming_(executor_, 1024),
        peer_bidi_(executor_, 1024),
        peer_uni_(executor_, 1024) {}

  // What the test scripts.
  std::optional<IoError> open_error;
  std::optional<std::size_t> max_datagram = 1200;
  std::optional<IoError> datagram_error;
  std::optional<IoError> exporter_error;
  std::optional<IoError> rebind_error;
  QuicStats stats_now;
  // What the test sees.
  std::deque<stream::ProxyStreamPtr> server_streams;      // far ends of our bidirectional streams
  std::deque<stream::ProxyStreamPtr> server_uni_streams;  // far ends of our unidirectional streams
  std::vector<Bytes> sent_datagrams;
  mutable std::vector<std::pair<std::string, Bytes>> exports;  // (label, context) asked of the exporter
  int rebinds = 0;
  int closes = 0;
  std::optional<std::uint64_t> close_code;

  void feed_datagram(Bytes datagram) { incoming_.try_push(datagram); }
  // A stream the peer opens; the test writes into what is returned.
  stream::ProxyStreamPtr peer_open(bool bidi) {
    auto [ours, theirs] = stream::make_memory_stream_pair(executor_);
    QuicStreamPtr stream = std::make_unique<FakeQuicStream>(std::move(ours), bidi ? 1 : 3);
    (bidi ? peer_bidi_ : peer_uni_).try_push(stream);
    return std::move(theirs);
  }
  void end_by_peer(std::string reason) {
    reason_ = std::move(reason);
    end_waits();
  }

  boost::asio::awaitable<IoResult<QuicStreamPtr>> open_bidi_stream() override {
    if (reason_) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, *reason_));
    if (open_error) co_return std::unexpected(*open_error);
    auto [ours, theirs] = stream::make_memory_stream_pair(executor_);
    server_streams.push_back(std::move(theirs));
    co_return std::make_unique<FakeQuicStream>(std::move(ours), next_id_ += 4);
  }
  boost::asio::awaitable<IoResult<QuicStreamPtr>> open_uni_stream() override {
    if (reason_) co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, *reason_));
    if (open_error) co_return std::unexpected(*open_error);
    auto [ours, theirs] = stream::make_memory_stream_pair(executor_);
    server_uni_streams.push_back(std::move(theirs));
    co_return std::make_unique<FakeQuicStream>(std::move(ours), next_uni_id_ += 4);
  }
  boost::asio::awaitable<IoResult<QuicStreamPtr>> accept_bidi_stream() override {
    co_return co_await accept(peer_bidi_);
  }
  boost::asio::awaitable<IoResult<QuicStreamPtr>> accept_uni_stream() override { co_return co_await accept(peer_uni_); }
  IoResult<void> send_datagram(std::span<const std::uint8_t> data) override {
    if (reason_) return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, *reason_));
    if (datagram_error) return std::unexpected(*datagram_error);
    if (max_datagram && data.size() > *max_datagram) {
      return std::unexpected(IoError(session::IoErrorKind::InvalidInput, "datagram too large"));
    }
    sent_datagrams.emplace_back(data.begin(), data.end());
    return {};
  }
  boost::asio::awaitable<IoResult<Bytes>> read_datagram() override {
    auto datagram = co_await incoming_.pop();
    if (!datagram)
      co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, reason_.value_or("closed")));
    co_return std::move(*datagram);
  }
  std::optional<std::size_t> max_datagram_size() const override { return max_datagram; }
  std::optional<std::string> close_reason() const override { return reason_; }
  void close(std::uint64_t code, std::string_view reason) override {
    ++closes;
    close_code = code;
    if (!reason_) reason_ = reason.empty() ? std::string("local close") : "local close: " + std::string(reason);
    end_waits();
  }
  boost::asio::awaitable<void> closed() override { co_return; }
  QuicStats stats() const override { return stats_now; }
  std::optional<std::string> alpn() const override { return "h3"; }
  std::vector<Bytes> peer_certificates() const override { return {}; }
  // Byte i of the answer is i.
  IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length) const override {
    exports.emplace_back(std::string(label), Bytes(context.begin(), context.end()));
    if (exporter_error) return std::unexpected(*exporter_error);
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
  }
  IoResult<void> rebind(DatagramSocketPtr) override {
    if (rebind_error) return std::unexpected(*rebind_error);
    ++rebinds;
    return {};
  }
  boost::asio::any_io_executor get_executor() const override { return executor_; }

 private:
  boost::asio::awaitable<IoResult<QuicStreamPtr>> accept(stream::AsyncQueue<QuicStreamPtr>& queue) {
    auto stream = co_await queue.pop();
    if (!stream)
      co_return std::unexpected(IoError(session::IoErrorKind::ConnectionAborted, reason_.value_or("closed")));
    co_return std::move(*stream);
  }
  void end_waits() {
    incoming_.close();
    peer_bidi_.close();
    peer_uni_.close();
  }

  boost::asio::any_io_executor executor_;
  stream::AsyncQueue<Bytes> incoming_;
  stream::AsyncQueue<QuicStreamPtr> peer_bidi_;
  stream::AsyncQueue<QuicStreamPtr> peer_uni_;
  std::optional<std::string> reason_;
  std::int64_t next_id_ = -4;
  std::int64_t next_uni_id_ = -2;
};

// Runs `task` on `io` until it ends, with whatever else it started (the
// connections' background tasks stay parked for the next run); a task not
// done after `limit` throws.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  return test_support::run(io, std::move(task), limit);
}

}  // namespace vexo::engine::quic::fake_quic
