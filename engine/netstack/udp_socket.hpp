#pragma once
// One UDP socket of the stack: bound to a local port (any local address of
// the interface), sending to and receiving from any remote endpoint. Its
// two buffers are rings of datagram slots sharing one block of payload
// bytes, allocated when the socket is made.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::netstack {

struct UdpConfig {
  std::size_t slots = 256;             // per direction
  std::size_t payload_bytes = 384000;  // per direction
  std::uint8_t ttl = 64;
};

struct UdpReceived {
  ConstBytes payload;  // valid until the next call on the socket
  IpEndpoint source;
  IpAddress destination;  // the local address it was sent to
};

class UdpSocket {
 public:
  explicit UdpSocket(const UdpConfig& config = {});
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  // unaddressable for port 0, already_bound when bound.
  std::expected<void, SocketError> bind(std::uint16_t port);
  // Unbinds and drops both buffers' contents.
  void close();
  bool is_bound() const;
  std::uint16_t port() const;

  bool can_send() const;  // a free slot (and payload room for a small datagram)
  bool can_recv() const;  // a datagram waiting

  // Queues one datagram from `local` (an address of the stack) to
  // `remote`. not_bound, unaddressable (port 0, unspecified, mixed
  // families), buffer_full, too_large (more than the payload space).
  std::expected<void, SocketError> send(ConstBytes payload, const IpEndpoint& remote, const IpAddress& local);
  // The oldest waiting datagram, left in the buffer; exhausted when none.
  std::expected<UdpReceived, SocketError> peek() const;
  // Drops the datagram peek showed.
  void consume();

  // --- the interface's side ---

  // A datagram to the bound port (any local address of the interface).
  bool accepts(const IpPacket& ip, const UdpHeader& udp) const;
  // Stores it, or drops it when the receive buffer is full.
  void process(const IpPacket& ip, const UdpHeader& udp);
  // As TcpSocket::dispatch: one queued datagram as a whole IP packet, or none.
  // A datagram larger than `mtu` allows is dropped (the stack does not
  // fragment).
  std::optional<std::size_t> dispatch(MutableBytes out, std::size_t mtu);
  bool has_outgoing() const;

  struct Stats {
    std::uint64_t received = 0;
    std::uint64_t dropped_full = 0;  // arrived while the receive buffer was full
    std::uint64_t sent = 0;
    std::uint64_t dropped_oversize = 0;
  };
  Stats stats() const;

 private:
  struct Control;
  std::unique_ptr<Control> c_;
};

}  // namespace vexo::engine::netstack
