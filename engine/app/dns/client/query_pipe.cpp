#include "engine/app/dns/client/query_pipe.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/stream/async_queue.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns::client");

constexpr std::string_view kClosedText = "receiver was canceled";
// Answers that no query waits for any more are swept once this many are
// in flight; a full table refuses the next query.
constexpr std::size_t kSweepAt = 64;
constexpr std::size_t kMaxInFlight = 4096;

}  // namespace

std::uint16_t random_dns_id() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<std::uint16_t>(fallback());
}

namespace {

// As they travel: a name read from the wire always ends in the root, so
// whether the caller's name was written with the final dot does not count.
bool same_questions(const std::vector<DnsQuestion>& asked, const std::vector<DnsQuestion>& answered) {
  return std::equal(
      asked.begin(), asked.end(), answered.begin(), answered.end(), [](const DnsQuestion& a, const DnsQuestion& b) {
        return a.type == b.type && a.klass == b.klass && DnsName(a.name.labels()) == DnsName(b.name.labels());
      });
}

SocketAddr plain(SocketAddr addr) {
  if (addr.ip.is_v6() && addr.ip.to_v6().is_v4_mapped()) {
    addr.ip = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.ip.to_v6());
  }
  return addr;
}

// ---------------------------------------------------------------- wires

class UdpWire final : public MessageWire {
 public:
  UdpWire(std::unique_ptr<DnsProxySocket> socket, SocketAddr server)
      : socket_(std::move(socket)), server_(plain(server)), buf_(65535) {}

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> message) override {
    auto sent = co_await socket_->send_to(message, server_);
    if (!sent) co_return std::unexpected(sent.error());
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> receive() override {
    for (;;) {
      auto got = co_await socket_->recv_from(buf_);
      if (!got) {
        if (got.error().kind() == IoErrorKind::InvalidData) continue;  // from a name: not the server
        co_return std::unexpected(got.error());
      }
      if (plain(got->second) != server_) {
        kLog.debug("dropped a DNS datagram from {} (the server is {})", session::to_string(got->second),
                   session::to_string(server_));
        continue;
      }
      co_return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(got->first));
    }
  }

  asio::awaitable<void> close() override { co_await socket_->close(); }

 private:
  std::unique_ptr<DnsProxySocket> socket_;
  SocketAddr server_;
  Bytes buf_;
};

class FramedWire final : public MessageWire {
 public:
  explicit FramedWire(stream::ProxyStreamPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> message) override {
    if (message.size() > 0xffff) co_return std::unexpected(IoError::other("DNS message too long for TCP"));
    Bytes frame;
    frame.reserve(message.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(message.size() & 0xff));
    frame.insert(frame.end(), message.begin(), message.end());
    auto written = co_await stream_->write(frame);
    if (!written) co_return written;
    co_return co_await stream_->flush();
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> receive() override {
    std::uint8_t head[2];
    auto got = co_await read_full(head);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::nullopt;  // ended between messages
    if (*got < sizeof head) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "unexpected end of file"));
    Bytes message(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    if (message.empty()) co_return message;
    got = co_await read_full(message);
    if (!got) co_return std::unexpected(got.error());
    if (*got < message.size()) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "unexpected end of file"));
    co_return message;
  }

 private:
  // Bytes read before the end of the stream (all of `buf` unless it ended).
  asio::awaitable<IoResult<std::size_t>> read_full(std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
      auto n = co_await stream_->read_some(buf.subspan(done));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      done += *n;
    }
    co_return done;
  }

  stream::ProxyStreamPtr stream_;
};

// ---------------------------------------------------------------- the pipe

using QueryResult = std::expected<DnsMessage, QueryFailure>;

// One query's answer slot, awaited on the query's executor.
class Reply {
 public:
  Reply(const asio::any_io_executor& ex, std::chrono::nanoseconds limit)
      : executor_(ex), timer_(std::make_shared<asio::steady_timer>(ex, limit)) {}

  bool done() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  // The first value stays; the waiter is woken on its own executor.
  void set(QueryResult value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    asio::dispatch(executor_, [timer = timer_] { timer->expires_at(asio::steady_timer::time_point::min()); });
  }
  asio::awaitable<QueryResult> wait() {
    auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // Whatever woke it, a value set later is no longer wanted.
    set(std::unexpected(QueryFailure{QueryFailureKind::Other, "request timed out"}));
    std::lock_guard lock(mutex_);
    co_return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<QueryResult> value_;
  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> timer_;
};
using ReplyPtr = std::shared_ptr<Reply>;

struct Request {
  DnsMessage message;
  ReplyPtr reply;
};

struct InFlight {
  std::vector<DnsQuestion> questions;
  std::uint16_t caller_id = 0;
  ReplyPtr reply;
};

class QueryPipe final : public DnsConnection, public std::enable_shared_from_this<QueryPipe> {
 public:
  QueryPipe(const asio::any_io_executor& ex, std::unique_ptr<MessageWire> wire, PipeOptions options)
      : executor_(ex), options_(options), queue_(ex, options.queue_depth), wire_(std::move(wire)) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(
        executor_, [self]() -> asio::awaitable<void> { co_await self->write_loop(); }, asio::detached);
    asio::co_spawn(
        executor_, [self]() -> asio::awaitable<void> { co_await self->read_loop(); },
        asio::bind_cancellation_slot(reader_cancel_.slot(), asio::detached));
  }

  asio::awaitable<QueryResult> query(DnsMessage message) override {
    auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor, options_.query_limit);
    Request request{std::move(message), reply};
    if (!queue_.try_push(request)) {
      if (!queue_.is_open())
        co_return std::unexpected(QueryFailure{QueryFailureKind::Closed, std::string(kClosedText)});
      co_return std::unexpected(QueryFailure{QueryFailureKind::Busy, "the connection is busy"});
    }
    co_return co_await reply->wait();
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }
  std::string end_reason() const override {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }
  void close() override {
    asio::dispatch(executor_, [self = shared_from_this()] { self->end("the connection closed"); });
  }

 private:
  asio::awaitable<void> write_loop() {
    for (;;) {
      auto request = co_await queue_.pop();
      if (!request) break;
      if (request->reply->done()) continue;  // its caller gave up
      if (!alive()) {
        request->reply->set(std::unexpected(QueryFailure{QueryFailureKind::Closed, std::string(kClosedText)}));
        continue;
      }
      auto id = take_id(request->reply);
      if (!id) continue;
      const std::uint16_t caller_id = request->message.header.id;
      request->message.header.id = *id;
      auto wire = encode_dns_message(request->message);
      if (!wire) {
        forget(*id);
        request->reply->set(std::unexpected(QueryFailure{
            QueryFailureKind::Other, "cannot encode the query: " + std::string(dns_error_text(wire.error()))}));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        in_flight_[*id] = InFlight{request->message.questions, caller_id, request->reply};
      }
      auto sent = co_await wire_->send(*wire);
      if (!sent) {
        end("the connection failed: " + sent.error().display());
        break;
      }
    }
    // Queries still queued when the connection ended are told so.
    for (;;) {
      auto left = co_await queue_.pop();
      if (!left) break;
      left->reply->set(std::unexpected(QueryFailure{QueryFailureKind::Closed, std::string(kClosedText)}));
    }
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto got = co_await wire_->receive();
      if (!got) {
        end("the connection failed: " + got.error().display());
        break;
      }
      if (!*got) {
        end("the connection closed");
        break;
      }
      deliver(**got);
    }
  }

  void deliver(const Bytes& bytes) {
    auto answer = decode_dns_message(bytes);
    if (!answer || !answer->header.qr) {
      kLog.debug("dropped a DNS message that is no answer");
      return;
    }
    InFlight waiting;
    {
      std::lock_guard lock(mutex_);
      auto it = in_flight_.find(answer->header.id);
      if (it == in_flight_.end() || !same_questions(it->second.questions, answer->questions)) {
        kLog.debug("dropped a DNS answer that matches no query in flight (id {})", answer->header.id);
        return;
      }
      waiting = std::move(it->second);
      in_flight_.erase(it);
    }
    answer->header.id = waiting.caller_id;
    waiting.reply->set(std::move(*answer));
  }

  std::optional<std::uint16_t> take_id(const ReplyPtr& reply) {
    std::lock_guard lock(mutex_);
    if (in_flight_.size() >= kSweepAt) std::erase_if(in_flight_, [](const auto& e) { return e.second.reply->done(); });
    if (in_flight_.size() >= kMaxInFlight) {
      reply->set(std::unexpected(QueryFailure{QueryFailureKind::Busy, "the connection is busy"}));
      return std::nullopt;
    }
    for (;;) {
      const std::uint16_t id = random_dns_id();
      if (!in_flight_.contains(id)) return id;
    }
  }

  void forget(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(id);
  }

  // Runs on the pipe's executor.
  void end(std::string reason) {
    std::unordered_map<std::uint16_t, InFlight> waiting;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      end_reason_ = std::move(reason);
      waiting.swap(in_flight_);
    }
    queue_.close();
    for (auto& [id, entry] : waiting) {
      entry.reply->set(std::unexpected(QueryFailure{QueryFailureKind::Closed, std::string(kClosedText)}));
    }
    reader_cancel_.emit(asio::cancellation_type::terminal);
    asio::co_spawn(
        executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->wire_->close(); },
        asio::detached);
  }

  asio::any_io_executor executor_;
  PipeOptions options_;
  stream::AsyncQueue<Request> queue_;
  std::unique_ptr<MessageWire> wire_;
  asio::cancellation_signal reader_cancel_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::string end_reason_;
  std::unordered_map<std::uint16_t, InFlight> in_flight_;
};

}  // namespace

std::unique_ptr<MessageWire> udp_wire(std::unique_ptr<DnsProxySocket> socket, SocketAddr server) {
  return std::make_unique<UdpWire>(std::move(socket), server);
}

std::unique_ptr<MessageWire> framed_wire(stream::ProxyStreamPtr stream) {
  return std::make_unique<FramedWire>(std::move(stream));
}

asio::awaitable<DnsConnectionPtr> start_query_pipe(std::unique_ptr<MessageWire> wire, PipeOptions options) {
  auto pipe = std::make_shared<QueryPipe>(co_await asio::this_coro::executor, std::move(wire), options);
  pipe->start();
  co_return pipe;
}

}  // namespace vexo::engine::dns
