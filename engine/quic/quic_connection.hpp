#pragma once
// One QUIC connection on ngtcp2, either side. The ngtcp2 connection is
// sans-I/O; one driver task on the connection's strand feeds it received
// datagrams, sends what it writes and runs its timers. Streams are
// ProxyStreams; datagrams are RFC 9221 DATAGRAM frames.
//
// The client side is made by connect(); the server side (tests only, and
// any future listener) by QuicListener (quic_listener.hpp), which hands
// each accepted connection to its owner.
//
// Every operation may be called from any executor; a task that waits
// (a read, a write, an open, an accept) must run on a strand or a
// single-threaded context. Dropping the last handle closes the connection
// ("local close"); its streams end with it. A caller's cancellation ends a
// wait with operation_aborted thrown, as asio's coroutines do.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/quic/datagram_socket.hpp"
#include "engine/quic/quic_tickets.hpp"
#include "engine/quic/quic_tls.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::quic {

enum class CongestionControl : std::uint8_t { Cubic, Reno, Bbr };

// Transport settings; unset ones keep ngtcp2's defaults.
struct QuicSettings {
  std::chrono::milliseconds max_idle_timeout{30'000};
  std::optional<std::chrono::milliseconds> keep_alive;  // PINGs after this much quiet
  std::optional<std::chrono::milliseconds> initial_rtt;
  std::size_t initial_mtu = 1200;  // the largest UDP payload sent before discovery
  bool mtu_discovery = true;
  std::uint64_t max_streams_bidi = 100;  // the peer may open
  std::uint64_t max_streams_uni = 100;
  std::uint64_t stream_window = 6 * 1024 * 1024;       // receive, per stream
  std::uint64_t connection_window = 15 * 1024 * 1024;  // receive, whole connection
  std::uint64_t max_datagram_frame_size = 65535;       // 0: no datagrams
  CongestionControl congestion = CongestionControl::Cubic;
  // Whether QuicStats::packets_lost is counted: ngtcp2 reports losses only
  // in its event log, which costs about a third of a stream's throughput,
  // so only a statistics logger that shows it should ask.
  bool count_lost_packets = false;
};

struct QuicClientConfig {
  QuicSettings transport;
  std::string server_name;
  std::vector<std::string> alpn;
  bool send_server_name = true;  // false: no SNI (QuicTlsRequest::send_server_name)
  // The TLS side of each attempt, with its certificate check: the standard
  // hello is make_gnutls_client_tls(verifier) (quic_tls_gnutls.hpp). Null:
  // that hello with the default check over the system roots.
  QuicTlsFactory tls;
  std::uint32_t version = NGTCP2_PROTO_VER_V1;
  // Resumption, for a TLS side that keeps sessions (the standard hello):
  // the server's tickets go into `tickets` under the server name and port,
  // and the next connection takes one from there. With `early_data` a
  // connection that resumes is handed out at once and its streams start in
  // 0-RTT; when the server refuses that data it is sent again after the
  // handshake, unseen by the caller.
  std::shared_ptr<QuicTicketStore> tickets;
  bool early_data = false;
};

// Counters since the connection began, as the statistics logger reads them.
struct QuicStats {
  std::chrono::microseconds smoothed_rtt{0};
  std::chrono::microseconds latest_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;  // 0 unless QuicSettings::count_lost_packets
  std::uint64_t datagram_bytes_received = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagram_bytes_sent = 0;
  std::uint64_t path_mtu = 0;           // the largest UDP payload in use
  std::uint64_t congestion_events = 0;  // recoveries the congestion controller entered
  // Times the path's packet size went down (ngtcp2 0.12 has no black-hole
  // detection of its own, so this stays 0 with it).
  std::uint64_t black_holes = 0;
  // The TLS side: a resumed session; 0-RTT data taken (by the server, as
  // either side sees it); stream bytes that came in 0-RTT packets.
  bool resumed = false;
  bool early_data_accepted = false;
  std::uint64_t early_bytes_received = 0;
};

// A stream of the connection. Reads end (0) at the peer's FIN; a reset by
// the peer is ConnectionReset; the connection's end fails pending and later
// operations with ConnectionAborted carrying the close reason. Dropping an
// open stream resets it (code 0).
class QuicStream : public stream::ProxyStream {
 public:
  virtual std::int64_t id() const = 0;
  // Resets the sending side and asks the peer to stop (STOP_SENDING).
  virtual void reset(std::uint64_t app_error_code) = 0;
};
using QuicStreamPtr = std::unique_ptr<QuicStream>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  virtual ~QuicConnection() = default;

  // Dials `server` over `socket` and waits for the handshake (or the idle
  // timeout); a connection that resumes with 0-RTT is handed out at once.
  // The socket's executor runs the connection.
  static boost::asio::awaitable<IoResult<std::shared_ptr<QuicConnection>>> connect(DatagramSocketPtr socket,
                                                                                   UdpEndpoint server,
                                                                                   QuicClientConfig config);

  // Waits while the peer's stream limit is reached.
  virtual boost::asio::awaitable<IoResult<QuicStreamPtr>> open_bidi_stream() = 0;
  virtual boost::asio::awaitable<IoResult<QuicStreamPtr>> open_uni_stream() = 0;
  // Streams the peer opened, in order; fails once the connection ended.
  virtual boost::asio::awaitable<IoResult<QuicStreamPtr>> accept_bidi_stream() = 0;
  virtual boost::asio::awaitable<IoResult<QuicStreamPtr>> accept_uni_stream() = 0;

  // One DATAGRAM frame, queued for the next packet. Larger than
  // max_datagram_size(): InvalidInput; the peer takes none: Unsupported.
  virtual IoResult<void> send_datagram(std::span<const std::uint8_t> data) = 0;
  // The next DATAGRAM frame received; fails once the connection ended.
  virtual boost::asio::awaitable<IoResult<Bytes>> read_datagram() = 0;
  // The largest datagram payload that fits one packet now; none before the
  // handshake or when the peer takes none.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;

  // Why the connection ended ("closed by peer: ...", "idle timeout", "local
  // close: idle"); none while it is open.
  virtual std::optional<std::string> close_reason() const = 0;
  // Sends CONNECTION_CLOSE with an application error; streams end.
  virtual void close(std::uint64_t app_error_code, std::string_view reason) = 0;
  // Completes when the connection has ended.
  virtual boost::asio::awaitable<void> closed() = 0;

  virtual QuicStats stats() const = 0;
  virtual std::optional<std::string> alpn() const = 0;
  virtual std::vector<Bytes> peer_certificates() const = 0;
  virtual IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                 std::size_t length) const = 0;
  // True when connect() handed the connection out before its handshake
  // ended (0-RTT); established() completes once it has ended, either way.
  virtual bool handed_out_early() const { return false; }
  virtual boost::asio::awaitable<void> established() { co_return; }
  // Server: the name the client asked for (SNI), if it sent one.
  virtual std::optional<std::string> requested_server_name() const { return std::nullopt; }
  // Moves the connection to a new socket (a new local address; RFC 9000
  // connection migration).
  virtual IoResult<void> rebind(DatagramSocketPtr socket) = 0;
  virtual boost::asio::any_io_executor get_executor() const = 0;
};
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

}  // namespace vexo::engine::quic
