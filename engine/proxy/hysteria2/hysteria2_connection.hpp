#pragma once
// The one authenticated QUIC connection of a Hysteria2 outbound and the
// slot that keeps it. get_connection hands out a hold on the cached
// connection, or dials a new one when there is none, when it has ended or
// when the network changed since it was dialled (the old one is retired:
// what runs on it goes on, and it closes when the last of them ends).
//
// Each connection runs two background tasks on its own executor: the
// datagram receive loop, which reassembles UDP packets and hands them to
// their sessions, and the statistics logger ("hy2-diag ..." once a second).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/proxy/hysteria2/hysteria2_wire.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/connector.hpp"

namespace vexo::engine::proxy::hysteria2 {

// What one dial yields: the QUIC connection, the server's answer to the
// authentication, and what must live as long as the connection (the
// authentication's HTTP/3 client).
struct DialedConnection {
  quic::QuicConnectionPtr quic;
  AuthAnswer answer;
  std::shared_ptr<void> keep;
};
using Hysteria2Dial = std::function<boost::asio::awaitable<IoResult<DialedConnection>>(const stream::ResolverPtr&)>;

inline constexpr std::size_t kUdpQueueDepth = 32;
using UdpReceiveQueue = stream::AsyncQueue<UdpPacket>;

class AuthedConnection : public std::enable_shared_from_this<AuthedConnection> {
 public:
  AuthedConnection(DialedConnection dialed, std::optional<std::uint32_t> udp_mtu, std::uint64_t dial_epoch);
  ~AuthedConnection();
  AuthedConnection(const AuthedConnection&) = delete;
  AuthedConnection& operator=(const AuthedConnection&) = delete;

  quic::QuicConnection& quic() const { return *quic_; }
  const quic::QuicConnectionPtr& quic_ptr() const { return quic_; }
  std::optional<std::uint32_t> udp_mtu() const { return udp_mtu_; }
  std::uint64_t dial_epoch() const { return dial_epoch_; }
  std::uint64_t users() const { return users_.load(); }
  bool retired() const { return retired_.load(); }

  void add_user() { users_.fetch_add(1); }
  // The last user of a retired connection closes it.
  void release_user();
  // Marks it retired; closes it now when nobody uses it.
  void retire();

  // The session's receive queue gets the packets that arrive for `id`.
  void register_session(std::uint32_t id, std::shared_ptr<UdpReceiveQueue> queue);
  void remove_session(std::uint32_t id);

  // The receive loop and the statistics logger, on the connection's executor.
  void start_tasks();

 private:
  struct SessionEntry {
    std::shared_ptr<UdpReceiveQueue> queue;
    UdpReassembly reassembly;
  };
  boost::asio::awaitable<void> receive_loop();
  void deliver(std::span<const std::uint8_t> datagram);
  void close_if_unused();

  quic::QuicConnectionPtr quic_;
  std::shared_ptr<void> keep_;
  const std::optional<std::uint32_t> udp_mtu_;
  const std::uint64_t dial_epoch_;
  std::atomic<std::uint64_t> users_{0};
  std::atomic<bool> retired_{false};
  std::atomic<bool> closing_{false};
  // Held only to look up, insert or remove, never across a wait.
  std::mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, SessionEntry> sessions_;
};

// One UDP packet of a session as QUIC datagrams: fragments of the largest
// datagram ("udp-mtu", else what the connection takes now).
IoResult<void> send_packet(AuthedConnection& connection, std::span<const std::uint8_t> data,
                           const session::SocksAddr& destination, std::uint32_t session_id, std::uint16_t packet_id);

// One user's hold on a connection, released when it goes.
class ConnectionUse {
 public:
  ConnectionUse() = default;
  explicit ConnectionUse(std::shared_ptr<AuthedConnection> connection);
  ConnectionUse(ConnectionUse&& other) noexcept = default;
  ConnectionUse& operator=(ConnectionUse&& other) noexcept;
  ConnectionUse(const ConnectionUse&) = delete;
  ConnectionUse& operator=(const ConnectionUse&) = delete;
  ~ConnectionUse();

  AuthedConnection* operator->() const { return connection_.get(); }
  AuthedConnection& operator*() const { return *connection_; }
  const std::shared_ptr<AuthedConnection>& get() const { return connection_; }

 private:
  std::shared_ptr<AuthedConnection> connection_;
};

// The handler's connection slot, its dial and its UDP flag.
class ConnectionSlot {
 public:
  ConnectionSlot(std::string name, std::string server_text, std::optional<std::uint32_t> udp_mtu, Hysteria2Dial dial);
  // Retires the connection it holds: keep-alives would otherwise keep a
  // connection of a handler that is gone (a reload) open for good.
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // A hold on the cached connection, or on a new one. Dial errors come back
  // as "connect to <server> failed: <error>".
  boost::asio::awaitable<IoResult<ConnectionUse>> get_connection(const stream::ResolverPtr& resolver);
  // After a dead-connection error on `used`: empties the slot and retires
  // the connection when the slot still holds that very one.
  boost::asio::awaitable<void> drop_dead(const AuthedConnection* used);
  // Takes the connection out and closes it ("idle").
  boost::asio::awaitable<void> close_idle();

  // What the server announced at the latest authentication; true before.
  bool udp() const { return udp_.load(); }
  // The connection the slot holds now (tests).
  std::shared_ptr<AuthedConnection> current() const;

 private:
  const std::string name_;
  const std::string server_text_;
  const std::optional<std::uint32_t> udp_mtu_;
  Hysteria2Dial dial_;
  std::atomic<bool> udp_{true};
  // Serialises dials: callers wait for one dial and share its result.
  mutable stream::AsyncRwLock lock_;
  mutable std::mutex current_mutex_;
  std::shared_ptr<AuthedConnection> current_;
};

}  // namespace vexo::engine::proxy::hysteria2
