#include "engine/proxy/hysteria2/hysteria2_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::engine::proxy::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

// The rise of a counter since the last tick; one that went down gives 0.
std::uint64_t rise(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

// Once a second while the connection is open; holds only a weak reference,
// so a connection nobody holds goes at once.
asio::awaitable<void> statistics_logger(std::weak_ptr<AuthedConnection> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  quic::QuicStats last;
  if (auto c = weak.lock()) last = c->quic().stats();
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto connection = weak.lock();
    if (ec || !connection || connection->quic().close_reason()) break;
    const quic::QuicStats now = connection->quic().stats();
    kLog.debug(
        "hy2-diag rtt={}ms cwnd={}KB lost+{} sent+{} udp_rx={}KB/s ({}dg/s) udp_tx={}KB/s mtu={} cong_evts={} "
        "black_holes={}",
        now.smoothed_rtt.count() / 1000, now.cwnd >> 10, rise(now.packets_lost, last.packets_lost),
        rise(now.packets_sent, last.packets_sent),
        rise(now.datagram_bytes_received, last.datagram_bytes_received) >> 10,
        rise(now.datagrams_received, last.datagrams_received),
        rise(now.datagram_bytes_sent, last.datagram_bytes_sent) >> 10, now.path_mtu, now.congestion_events,
        now.black_holes);
    last = now;
  }
  kLog.debug("hy2-diag connection closed, stats logger exiting");
}

}  // namespace

// ---------------------------------------------------------------- connection

AuthedConnection::AuthedConnection(DialedConnection dialed, std::optional<std::uint32_t> udp_mtu,
                                   std::uint64_t dial_epoch)
    : quic_(std::move(dialed.quic)), keep_(std::move(dialed.keep)), udp_mtu_(udp_mtu), dial_epoch_(dial_epoch) {}

AuthedConnection::~AuthedConnection() {
  // Nothing holds it any more: nothing can use it again.
  if (quic_ && !quic_->close_reason()) quic_->close(0, "");
}

void AuthedConnection::release_user() {
  if (users_.fetch_sub(1) == 1 && retired_.load()) close_if_unused();
}

void AuthedConnection::retire() {
  retired_.store(true);
  if (users_.load() == 0) close_if_unused();
}

void AuthedConnection::close_if_unused() {
  if (quic_->close_reason() || closing_.exchange(true)) return;
  kLog.debug("hysteria2 closing a retired connection: nothing uses it");
  quic_->close(0, "");
}

void AuthedConnection::register_session(std::uint32_t id, std::shared_ptr<UdpReceiveQueue> queue) {
  std::lock_guard lock(sessions_mutex_);
  sessions_[id] = SessionEntry{std::move(queue), {}};
}

void AuthedConnection::remove_session(std::uint32_t id) {
  std::shared_ptr<UdpReceiveQueue> queue;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    queue = std::move(it->second.queue);
    sessions_.erase(it);
  }
  queue->close();
}

void AuthedConnection::start_tasks() {
  auto self = shared_from_this();
  asio::co_spawn(
      quic_->get_executor(), [self]() -> asio::awaitable<void> { co_await self->receive_loop(); }, asio::detached);
  asio::co_spawn(quic_->get_executor(), statistics_logger(self), asio::detached);
}

asio::awaitable<void> AuthedConnection::receive_loop() {
  kLog.trace("hysteria2 spawn_tasks: starting datagram receive loop");
  for (;;) {
    auto datagram = co_await quic_->read_datagram();
    if (!datagram) {
      kLog.error("hysteria2 read datagram error: {}", datagram.error().message());
      kLog.warn("hysteria2 connection error: {}", datagram.error().message());
      break;
    }
    kLog.trace("hysteria2 received datagram: {} bytes", datagram->size());
    kLog.trace("hysteria2 recv_packet: {} bytes", datagram->size());
    deliver(*datagram);
  }
  // Sessions on this connection receive nothing more.
  std::unordered_map<std::uint32_t, SessionEntry> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [id, entry] : sessions) entry.queue->close();
}

void AuthedConnection::deliver(std::span<const std::uint8_t> datagram) {
  auto message = decode_udp_message(datagram);
  if (!message) {
    kLog.debug("hysteria2: discarding undecodable datagram: {}", message.error());
    return;
  }
  const std::uint32_t id = message->session_id;
  UdpPacket packet;
  std::shared_ptr<UdpReceiveQueue> queue;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      kLog.warn("hysteria2 udp session not found: {}", id);
      return;
    }
    kLog.trace("hysteria2 found session {}, feeding packet", id);
    switch (it->second.reassembly.feed(*message, packet)) {
      case UdpReassembly::Outcome::Complete:
        queue = it->second.queue;
        break;
      case UdpReassembly::Outcome::Buffered:
        kLog.trace("hysteria2 packet fragment buffered for session {}", id);
        return;
      case UdpReassembly::Outcome::Duplicate:
        return;
      case UdpReassembly::Outcome::Invalid:
        kLog.warn("invalid frag, id, count: {}, {}", message->fragment_id, message->fragment_count);
        return;
    }
  }
  kLog.trace("hysteria2 complete packet received for session {}: {} bytes to {}", id, packet.data.size(),
             log::lazy([&] { return address_text(packet.address); }));
  if (queue->try_push(packet)) return;
  if (queue->is_open()) {
    kLog.debug("hysteria2: session {} queue full, dropping datagram", id);
  } else {
    kLog.debug("hysteria2: session {} receiver is gone, dropping datagram", id);
  }
}

// ---------------------------------------------------------------- use

ConnectionUse::ConnectionUse(std::shared_ptr<AuthedConnection> connection) : connection_(std::move(connection)) {
  if (connection_) connection_->add_user();
}

ConnectionUse& ConnectionUse::operator=(ConnectionUse&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->release_user();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

ConnectionUse::~ConnectionUse() {
  if (connection_) connection_->release_user();
}

// ---------------------------------------------------------------- slot

ConnectionSlot::ConnectionSlot(std::string name, std::string server_text, std::optional<std::uint32_t> udp_mtu,
                               Hysteria2Dial dial)
    : name_(std::move(name)), server_text_(std::move(server_text)), udp_mtu_(udp_mtu), dial_(std::move(dial)) {}

ConnectionSlot::~ConnectionSlot() {
  if (current_) current_->retire();
}

std::shared_ptr<AuthedConnection> ConnectionSlot::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

asio::awaitable<IoResult<ConnectionUse>> ConnectionSlot::get_connection(const stream::ResolverPtr& resolver) {
  auto guard = co_await lock_.write();
  std::shared_ptr<AuthedConnection> held = current();
  if (held) {
    if (auto reason = held->quic().close_reason()) {
      kLog.debug("old connection closed: {}", *reason);
    } else if (held->dial_epoch() != stream::network_epoch()) {
      kLog.debug(
          "hysteria2 {}: the network changed since its connection was dialled; new streams go to a new "
          "connection",
          name_);
      held->retire();
    } else {
      co_return ConnectionUse(std::move(held));
    }
    std::lock_guard lock(current_mutex_);
    current_.reset();
  }
  const std::uint64_t epoch = stream::network_epoch();
  auto dialed = co_await dial_(resolver);
  if (!dialed) {
    co_return std::unexpected(IoError(dialed.error().kind(),
                                      fmt::format("connect to {} failed: {}", server_text_, dialed.error().message())));
  }
  udp_.store(dialed->answer.udp);
  auto connection = std::make_shared<AuthedConnection>(std::move(*dialed), udp_mtu_, epoch);
  connection->start_tasks();
  {
    std::lock_guard lock(current_mutex_);
    current_ = connection;
  }
  co_return ConnectionUse(std::move(connection));
}

asio::awaitable<void> ConnectionSlot::drop_dead(const AuthedConnection* used) {
  auto guard = co_await lock_.write();
  std::shared_ptr<AuthedConnection> dead;
  {
    std::lock_guard lock(current_mutex_);
    if (current_.get() != used) co_return;
    dead = std::move(current_);
  }
  kLog.debug(
      "hysteria2 dropping the dead connection so the next dial reconnects instead of waiting for the idle "
      "timeout");
  dead->retire();
}

asio::awaitable<void> ConnectionSlot::close_idle() {
  auto guard = co_await lock_.write();
  std::shared_ptr<AuthedConnection> idle;
  {
    std::lock_guard lock(current_mutex_);
    idle = std::move(current_);
  }
  if (!idle) co_return;
  idle->quic().close(0, "idle");
  kLog.debug("hysteria2 {}: idle, its connection is closed", name_);
}

}  // namespace vexo::engine::proxy::hysteria2
