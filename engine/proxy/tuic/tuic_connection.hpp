#pragma once
// The QUIC connections of a TUIC outbound and the slot that keeps the
// current one. get_connection hands out the cached connection, or dials a
// new one when there is none, when it has a close reason or when the
// network changed since it was dialled. A replaced connection is not
// closed: what runs on it goes on, and it ends through the QUIC idle
// timeout or the server.
//
// The dial is behind TuicDialer so tests can play connections in memory;
// the real one (tuic_dial.cpp) keeps the outbound's endpoint.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/encoding/uuid.hpp"
#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/connector.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::tuic {

using session::IoError;
using session::IoResult;

enum class UdpRelayMode : std::uint8_t { Native, Quic };
std::string_view udp_relay_mode_text(UdpRelayMode mode);  // "native", "quic"
// Association and packet ids in the log: 0x0001.
std::string tuic_id_text(std::uint16_t id);

// Opens the QUIC connections of one outbound.
class TuicDialer {
 public:
  virtual ~TuicDialer() = default;
  // Once before the first dial (the endpoint: TLS and transport settings,
  // the first socket). A failure is returned and retried at the next call.
  virtual boost::asio::awaitable<IoResult<void>> build_endpoint(const session::Session& session,
                                                                const stream::ResolverPtr& resolver) = 0;
  // A new connection, its handshake done. `rebind`: move the endpoint to a
  // fresh socket on the engine's current default interface first.
  virtual boost::asio::awaitable<IoResult<quic::QuicConnectionPtr>> dial(const stream::ResolverPtr& resolver,
                                                                         bool rebind) = 0;
};
using TuicDial = std::shared_ptr<TuicDialer>;

// What a connection's tasks are made with.
struct ConnectionSettings {
  UdpRelayMode mode = UdpRelayMode::Native;
  encoding::Uuid uuid;
  std::string password;
  std::chrono::milliseconds heartbeat_interval{3000};
  std::chrono::milliseconds gc_interval{3000};
  std::chrono::milliseconds gc_lifetime{15000};
  std::string outbound;  // the outbound's name, for the log
  std::string server;    // "host:port", for the heartbeat's log line
};

inline constexpr std::size_t kUdpQueueDepth = 32;
using UdpInboundQueue = stream::AsyncQueue<stream::UdpPacket>;

// One UDP session's delivery entry: where its packets go and its source.
struct UdpDelivery {
  std::shared_ptr<UdpInboundQueue> queue;
  session::SocketAddr source;
};

class TuicConnection : public std::enable_shared_from_this<TuicConnection> {
 public:
  TuicConnection(quic::QuicConnectionPtr quic, ConnectionSettings settings, std::uint64_t dial_epoch);
  ~TuicConnection();
  TuicConnection(const TuicConnection&) = delete;
  TuicConnection& operator=(const TuicConnection&) = delete;

  quic::QuicConnection& quic() const { return *quic_; }
  const quic::QuicConnectionPtr& quic_ptr() const { return quic_; }
  const ConnectionSettings& settings() const { return settings_; }
  std::uint64_t dial_epoch() const { return dial_epoch_; }

  // Open relays keep the heartbeat going.
  void add_tcp_relay() { tcp_relays_.fetch_add(1); }
  void remove_tcp_relay() { tcp_relays_.fetch_sub(1); }
  std::uint64_t tcp_relays() const { return tcp_relays_.load(); }
  std::size_t udp_sessions() const;

  // The UDP session table.
  void register_session(std::uint16_t id, UdpDelivery delivery);
  void remove_session(std::uint16_t id);
  bool has_session(std::uint16_t id) const;
  std::optional<UdpDelivery> find_session(std::uint16_t id) const;

  // The authentication, the timer task and the accept loops, on the
  // connection's executor.
  void start_tasks();

  // One incoming Packet fragment with its payload ("native": a datagram,
  // "quic": a unidirectional stream): reassembled, then delivered to its
  // session. A full session queue drops the packet rather than waiting,
  // so a slow reader never piles up waiting tasks.
  void incoming_fragment(const codec::Packet& packet, std::span<const std::uint8_t> payload, UdpRelayMode mode);
  // Drops the incomplete packets older than the lifetime (the GC tick).
  std::size_t collect_garbage();

 private:
  boost::asio::awaitable<void> authenticate();
  boost::asio::awaitable<IoResult<void>> send_authentication();
  boost::asio::awaitable<void> timers();
  boost::asio::awaitable<void> accept_streams(bool bidi);
  boost::asio::awaitable<void> accept_datagrams();
  boost::asio::awaitable<IoResult<void>> handle_uni(quic::QuicStreamPtr stream);
  boost::asio::awaitable<IoResult<void>> handle_bidi(quic::QuicStreamPtr stream);
  IoResult<void> handle_datagram(std::span<const std::uint8_t> datagram);
  // Logs the first failed wait of the accept loops only.
  void accept_failed(const IoError& error);

  quic::QuicConnectionPtr quic_;
  const ConnectionSettings settings_;
  const std::uint64_t dial_epoch_;
  std::atomic<std::uint64_t> tcp_relays_{0};
  // Held only to look up, insert or remove, never across a wait.
  mutable std::mutex sessions_mutex_;
  std::map<std::uint16_t, UdpDelivery> sessions_;
  std::mutex reassembly_mutex_;
  codec::Reassembly reassembly_;
  std::atomic<bool> accept_ended_{false};
};
using TuicConnectionPtr = std::shared_ptr<TuicConnection>;

// The handler's connection slot.
class ConnectionSlot {
 public:
  ConnectionSlot(std::string name, std::chrono::milliseconds request_timeout, ConnectionSettings settings,
                 TuicDial dial);
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The cached connection or a new one; the endpoint is built first (no
  // time limit), the rest runs under the request timeout.
  boost::asio::awaitable<IoResult<TuicConnectionPtr>> get_connection(session::Session session,
                                                                     stream::ResolverPtr resolver);
  // The connection the slot holds now (tests).
  TuicConnectionPtr current() const;

 private:
  boost::asio::awaitable<IoResult<TuicConnectionPtr>> get_or_dial(const stream::ResolverPtr& resolver);

  const std::string name_;
  const std::chrono::milliseconds request_timeout_;
  const ConnectionSettings settings_;
  TuicDial dial_;
  stream::AsyncRwLock endpoint_lock_;
  bool endpoint_built_ = false;
  stream::AsyncRwLock lock_;
  mutable std::mutex current_mutex_;
  TuicConnectionPtr current_;
};

}  // namespace vexo::engine::proxy::tuic
