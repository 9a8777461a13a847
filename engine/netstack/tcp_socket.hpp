#pragma once
// One TCP connection of the stack: the RFC 9293 state machine with window
// scaling (a 1 MiB window by default), timestamps, SACK, RTO by RFC 6298,
// fast retransmit and recovery, CUBIC congestion control (RFC 9438) and
// delayed ACKs. No I/O and no clock of its own: the interface feeds it the
// segments addressed to it (process), asks it for the segments it wants to
// send (dispatch) and when it next needs to be asked (poll_at). Its two
// buffers take their storage when the first byte goes into them, so an
// idle or refused connection costs no buffer memory; nothing is allocated
// per segment.
//
// Closing is graceful: close() sends FIN after everything queued has gone
// out, and receiving goes on until the peer's FIN. abort() resets. What the
// peer sent before its FIN stays readable after the socket is CLOSED, so an
// owner slower than the connection's end still gets all of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::netstack {

enum class TcpState {
  closed,
  listen,
  syn_sent,
  syn_received,
  established,
  fin_wait_1,
  fin_wait_2,
  close_wait,
  closing,
  last_ack,
  time_wait,
};

std::string_view tcp_state_name(TcpState state);

struct TcpConfig {
  std::size_t receive_buffer = 1 << 20;
  std::size_t send_buffer = 1 << 20;
  // Gives the connection up (reset) when the peer has acknowledged nothing
  // of what is outstanding for this long; none: RTO back-off alone decides.
  std::optional<Duration> timeout;
  // Keep-alive probes after this much silence; none: no probes.
  std::optional<Duration> keep_alive;
  // How long an ACK for in-order data may wait for more data to ride on.
  Duration ack_delay = std::chrono::milliseconds(40);
  bool nagle = false;
  std::uint8_t ttl = 64;
};

class TcpSocket {
 public:
  explicit TcpSocket(const TcpConfig& config = {});
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;
  ~TcpSocket();

  // Active open from `local` (a concrete address and a port) to `remote`
  // (same family) with the initial sequence number `iss`: SYN-SENT, the SYN
  // goes out at the next dispatch. invalid_state unless closed,
  // unaddressable for port 0, an unspecified address or mixed families.
  std::expected<void, SocketError> connect(const IpEndpoint& local, const IpEndpoint& remote, std::uint32_t iss);
  // Passive open on `local`; an unspecified address takes SYNs to any
  // address (any-IP, for TUN). The first acceptable SYN moves it to
  // SYN-RECEIVED with `iss` as given here. invalid_state unless closed.
  std::expected<void, SocketError> listen(const IpEndpoint& local, std::uint32_t iss);

  // FIN after the queued data (from SYN-RECEIVED, ESTABLISHED, CLOSE-WAIT);
  // a listening or connecting socket just closes. Idempotent.
  void close();
  // Reset: RST to the peer at the next dispatch when connected, CLOSED at once.
  void abort();

  void set_timeout(std::optional<Duration> timeout);
  std::optional<Duration> timeout() const;

  TcpState state() const;
  // The connection can still take data to send (ESTABLISHED, CLOSE-WAIT, and
  // SYN states; not after close()).
  bool may_send() const;
  // The peer may still send (its FIN not yet received, the socket not closed).
  bool may_recv() const;
  // Bytes received in order and not yet consumed (also once CLOSED, see above).
  std::size_t recv_queue() const;
  // Bytes accepted by send() and not yet acknowledged by the peer.
  std::size_t send_queue() const;
  // Room left in the send buffer.
  std::size_t send_capacity() const;
  // The peer's FIN came and every byte before it was consumed.
  bool peer_finished() const;

  // Copies as much of `data` as the send buffer takes; 0 when it is full.
  // invalid_state when may_send() is false.
  std::expected<std::size_t, SocketError> send(ConstBytes data);
  // The first contiguous run of received bytes (the buffer wraps, so this
  // may be less than recv_queue()); empty when none. Valid until the next
  // call on the socket.
  ConstBytes peek_received() const;
  // Drops the first `n` bytes of what peek_received showed; the window
  // opens by that much (a window update goes out when it grew enough).
  void consume_received(std::size_t n);
  // peek + copy + consume, for callers with a buffer of their own.
  std::size_t recv(MutableBytes out);

  const IpEndpoint& local_endpoint() const;
  const IpEndpoint& remote_endpoint() const;

  // --- the interface's side ---

  // Whether the segment belongs to this socket (its endpoints, or a SYN
  // for a listening one).
  bool accepts(const IpPacket& ip, const TcpHeader& tcp) const;
  // Takes one segment that accepts() said is ours. Segments with a bad
  // checksum never get here.
  void process(Instant now, const IpPacket& ip, const TcpHeader& tcp);
  // Writes the next segment the socket wants to send as a whole IP packet
  // into `out` (at least `mtu` bytes long) and answers its length; none
  // when nothing is due now. The interface calls it until it answers none.
  std::optional<std::size_t> dispatch(Instant now, MutableBytes out, std::size_t mtu);
  // When dispatch has something next: `now` or earlier means at once; none
  // means not before the next segment or socket call.
  std::optional<Instant> poll_at(Instant now) const;

  struct Stats {
    std::uint64_t segments_sent = 0;
    std::uint64_t segments_received = 0;
    std::uint64_t retransmissions = 0;
    std::uint64_t timeouts = 0;  // RTO expiries
    std::uint32_t cwnd = 0;      // bytes
    std::uint32_t srtt_us = 0;
  };
  Stats stats() const;

 private:
  struct Control;
  std::unique_ptr<Control> c_;
};

}  // namespace vexo::engine::netstack
