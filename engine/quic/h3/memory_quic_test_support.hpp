/*
 * Joins two connection ends in memory through one shared hub. Opening a stream makes one shared
 * Stream with a pipe per direction, hands one handle to the opener and queues the other for the
 * peer's accept. A write or reset changes the peer's pipe and cancels the timer its reader sleeps
 * on, and the reader then looks at the pipe again. Closing marks the hub, after which sleeping
 * readers and accepts wake and report the stored reason.
 */
#pragma once
// For tests: two QuicConnections joined in memory, with streams only (no
// datagrams, no TLS). Stream ids follow QUIC's numbering, a reset reaches
// the peer's reads as ConnectionReset and its writes stop, and close() ends
// every stream of both ends with ConnectionAborted. One thread only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic::h3::memory_quic {

namespace asio = boost::asio;

// State shared by both ends: connections and stream handles hold it by shared_ptr, so it lives
// until the last of them goes. Side 0 is the client and side 1 the server, and 1 - side is the
// peer.
class MemoryQuicHub {
 public:
  explicit MemoryQuicHub(asio::any_io_executor ex) : ex_(std::move(ex)), closed_wake_(ex_) {}

  // One direction of a stream, filled by the writer and drained by the reader. A pipe gets either
  // fin or error, not both: shutdown skips a pipe with an error, and reset leaves a finished one
  // as it is.
  struct Pipe {
    std::deque<std::uint8_t> bytes;
    bool fin = false;
    std::optional<IoError> error;  // what the reader gets after the bytes
    bool stopped = false;          // the reader reset: writes fail
  };
  struct Stream {
    explicit Stream(const asio::any_io_executor& ex) : wake{{asio::steady_timer(ex), asio::steady_timer(ex)}} {}
    Pipe to[2];  // to[side]: what side `side` reads
    std::array<asio::steady_timer, 2> wake;
  };

  // The timer is set to a time that never comes, so the wait ends by cancel(). A cancel says just
  // that something changed, which is why callers loop and check their condition again.
  static asio::awaitable<void> wait(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  IoError aborted() const { return IoError(IoErrorKind::ConnectionAborted, reason_); }

  asio::any_io_executor ex_;
  bool closed_ = false;
  std::string reason_;
  asio::steady_timer closed_wake_;
  // Weak, so that the hub does not keep a stream alive after both handles are gone; close() needs
  // the list to wake sleeping readers.
  std::vector<std::weak_ptr<Stream>> streams_;
  // Indexed by the side that will accept the stream, not by the one that opened it.
  std::deque<QuicStreamPtr> incoming_[2][2];  // [side][uni]
  // The next id by [side][uni], raised by 4 at each open: the client's bidirectional streams are
  // 0, 4, 8 and its unidirectional ones 2, 6, 10; the server's start at 1 and 3.
  std::int64_t next_[2][2] = {{0, 2}, {1, 3}};
  // Timers living in the frames of suspended accept() calls; each is listed only for the length of
  // its wait, so no pointer outlasts its timer.
  std::vector<asio::steady_timer*> accept_waits_;

  // The first close wins and its reason stays. The flag is set before anything is woken or
  // destroyed, so woken tasks see the end and the destructors of unaccepted streams find reset()
  // doing nothing.
  void close(std::string reason) {
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(reason);
    closed_wake_.cancel();
    for (auto& weak : streams_) {
      if (auto s = weak.lock()) {
        s->wake[0].cancel();
        s->wake[1].cancel();
      }
    }
    for (auto* timer : accept_waits_) timer->cancel();
    // Streams nobody accepted hold the hub: let them go.
    for (auto& side : incoming_) {
      for (auto& queue : side) std::deque<QuicStreamPtr>().swap(queue);
    }
  }
};

class MemoryQuicStream final : public QuicStream {
 public:
  MemoryQuicStream(std::shared_ptr<MemoryQuicHub> hub, std::shared_ptr<MemoryQuicHub::Stream> s, int side,
                   std::int64_t id)
      : hub_(std::move(hub)), s_(std::move(s)), side_(side), id_(id) {}
  // A handle dropped without shutdown() or reset() resets the stream, so the peer's reader gets an
  // error rather than waiting for an end that would not come.
  ~MemoryQuicStream() override {
    auto& out = s_->to[1 - side_];
    if (!out.fin && !out.error) reset(0);
  }

  // Buffered bytes come first, then the error, the end of stream and last the closed hub, so data
  // written before a shutdown or close can still be read. A result of 0 for a non-empty buffer
  // means the end.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto& in = s_->to[side_];
      if (!in.bytes.empty()) {
        const std::size_t n = std::min(buf.size(), in.bytes.size());
        std::copy_n(in.bytes.begin(), n, buf.begin());
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (in.error) co_return std::unexpected(*in.error);
      if (in.fin) co_return std::size_t{0};
      if (hub_->closed_) co_return std::unexpected(hub_->aborted());
      co_await MemoryQuicHub::wait(s_->wake[side_]);
    }
  }
  // Takes the whole span at once without limit or waiting. The peer having reset its handle is
  // checked before our own end, so that case is reported as ConnectionReset even after a shutdown.
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    auto& out = s_->to[1 - side_];
    if (hub_->closed_) co_return std::unexpected(hub_->aborted());
    if (out.stopped) co_return std::unexpected(IoError(IoErrorKind::ConnectionReset, "stream stopped by peer"));
    if (out.fin || out.error) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "stream already ended"));
    out.bytes.insert(out.bytes.end(), data.begin(), data.end());
    s_->wake[1 - side_].cancel();
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override {
    auto& out = s_->to[1 - side_];
    if (!out.error) out.fin = true;
    s_->wake[1 - side_].cancel();
    co_return IoResult<void>{};
  }
  std::int64_t id() const override { return id_; }
  void reset(std::uint64_t code) override {
    if (hub_->closed_) return;
    auto& out = s_->to[1 - side_];
    if (!out.fin && !out.error) {
      // A reset overtakes data: bytes the peer has not read are dropped, and its next read gets
      // the error.
      out.bytes.clear();
      out.error = IoError(IoErrorKind::ConnectionReset, "stream reset by peer (code " + std::to_string(code) + ")");
    }
    // The reset covers both directions, so the peer's writes fail from here on as well.
    s_->to[side_].stopped = true;
    s_->wake[1 - side_].cancel();
  }

 private:
  std::shared_ptr<MemoryQuicHub> hub_;
  std::shared_ptr<MemoryQuicHub::Stream> s_;
  int side_;
  std::int64_t id_;
};

class MemoryQuicConnection final : public QuicConnection {
 public:
  MemoryQuicConnection(std::shared_ptr<MemoryQuicHub> hub, int side) : hub_(std::move(hub)), side_(side) {}

  asio::awaitable<IoResult<QuicStreamPtr>> open_bidi_stream() override { return open(0); }
  asio::awaitable<IoResult<QuicStreamPtr>> open_uni_stream() override { return open(1); }
  asio::awaitable<IoResult<QuicStreamPtr>> accept_bidi_stream() override { return accept(0); }
  asio::awaitable<IoResult<QuicStreamPtr>> accept_uni_stream() override { return accept(1); }

  IoResult<void> send_datagram(std::span<const std::uint8_t>) override { return unsupported(); }
  asio::awaitable<IoResult<Bytes>> read_datagram() override { co_return std::unexpected(unsupported().error()); }
  std::optional<std::size_t> max_datagram_size() const override { return std::nullopt; }
  std::optional<std::string> close_reason() const override {
    return hub_->closed_ ? std::optional<std::string>(hub_->reason_) : std::nullopt;
  }
  void close(std::uint64_t code, std::string_view reason) override {
    hub_->close("local close: code " + std::to_string(code) + " " + std::string(reason));
  }
  asio::awaitable<void> closed() override {
    while (!hub_->closed_) co_await MemoryQuicHub::wait(hub_->closed_wake_);
  }
  QuicStats stats() const override { return {}; }
  std::optional<std::string> alpn() const override { return "h3"; }
  std::vector<Bytes> peer_certificates() const override { return {}; }
  IoResult<Bytes> export_keying_material(std::string_view, std::span<const std::uint8_t>, std::size_t) const override {
    return std::unexpected(unsupported().error());
  }
  IoResult<void> rebind(DatagramSocketPtr) override { return unsupported(); }
  asio::any_io_executor get_executor() const override { return hub_->ex_; }

 private:
  static IoResult<void> unsupported() {
    return std::unexpected(IoError(IoErrorKind::Unsupported, "not in the memory connection"));
  }

  // The argument is the second index of the hub's tables: 0 for bidirectional, 1 for
  // unidirectional. There is no limit on open streams, so this does not wait.
  asio::awaitable<IoResult<QuicStreamPtr>> open(int uni) {
    if (hub_->closed_) co_return std::unexpected(hub_->aborted());
    auto s = std::make_shared<MemoryQuicHub::Stream>(hub_->ex_);
    hub_->streams_.push_back(s);
    const std::int64_t id = hub_->next_[side_][uni];
    hub_->next_[side_][uni] += 4;
    hub_->incoming_[1 - side_][uni].push_back(std::make_unique<MemoryQuicStream>(hub_, s, 1 - side_, id));
    // Wakes the accepts of both sides and both kinds; those whose own queue is still empty go back
    // to waiting.
    for (auto* timer : hub_->accept_waits_) timer->cancel();
    co_return std::make_unique<MemoryQuicStream>(hub_, s, side_, id);
  }

  asio::awaitable<IoResult<QuicStreamPtr>> accept(int uni) {
    asio::steady_timer timer(hub_->ex_);
    for (;;) {
      auto& queue = hub_->incoming_[side_][uni];
      if (!queue.empty()) {
        QuicStreamPtr stream = std::move(queue.front());
        queue.pop_front();
        co_return stream;
      }
      if (hub_->closed_) co_return std::unexpected(hub_->aborted());
      hub_->accept_waits_.push_back(&timer);
      co_await MemoryQuicHub::wait(timer);
      // Must come before the next round or the return, since the list would otherwise hold this
      // timer twice or keep a pointer into a finished frame.
      std::erase(hub_->accept_waits_, &timer);
    }
  }

  std::shared_ptr<MemoryQuicHub> hub_;
  int side_;
};

// {client, server}.
inline std::pair<QuicConnectionPtr, QuicConnectionPtr> make_memory_quic_pair(const asio::any_io_executor& ex) {
  auto hub = std::make_shared<MemoryQuicHub>(ex);
  return {std::make_shared<MemoryQuicConnection>(hub, 0), std::make_shared<MemoryQuicConnection>(hub, 1)};
}

}  // namespace vexo::engine::quic::h3::memory_quic
