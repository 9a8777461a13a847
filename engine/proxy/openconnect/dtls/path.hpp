#pragma once
// The datagram side's contract with the corporate tunnel link: the path
// that carries DTLS datagrams to the gateway (a UDP socket of our own, or a
// dialer's UDP session, the channel never knows which), the packet limit and
// closed flag the link and its channel share, the link's DTLS status, and
// the queue of packets the link hands to the channel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

// One open path, owned by one DTLS session. Dropping it closes the socket
// or releases the UDP session. The channel task is its only user.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // One whole datagram.
  virtual boost::asio::awaitable<session::IoResult<void>> send(std::span<const std::uint8_t> datagram) = 0;
  // One datagram into `buffer`; the count written (a larger datagram is cut
  // to the buffer).
  virtual boost::asio::awaitable<session::IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;

  // A path that can wait for a datagram without taking it says so. The
  // channel then receives straight into its one buffer and may abandon a
  // wait without losing a datagram; other paths are read by a task of the
  // channel's own.
  virtual bool polls() const { return false; }
  // Polling paths: completes once a datagram (or an error) waits.
  virtual boost::asio::awaitable<void> wait_readable();
  // Polling paths: the datagram that waits, into `buffer` as recv does,
  // without waiting; none when nothing waits.
  virtual std::optional<session::IoResult<std::size_t>> try_recv(std::span<std::uint8_t> buffer);
};
using DatagramPathPtr = std::unique_ptr<DatagramPath>;

// A send not taken within this fails: "the datagram path did not take the
// datagram in time".
inline constexpr std::chrono::seconds kPathSendLimit{2};
// Refused/reset reports of earlier ICMP errors on a direct socket: a
// datagram is sent at most this often, then counts as sent.
inline constexpr unsigned kPathSendTries = 3;

// Runs `body` with the interface outbound sockets bind to (null: none),
// holding the setting's lock so that it cannot change meanwhile. The engine
// above this folder hands in one over its default outbound interface.
using OutboundInterfaceScope = std::function<void(const std::function<void(const session::OutboundInterface*)>& body)>;

// What opening a path needs.
struct DatagramPathInputs {
  std::string gateway_host;
  // The gateway as the link's TLS connection names it: an IPv4 or IPv6
  // literal, or a DNS name.
  std::string gateway_address;
  std::uint16_t port = 0;
  // With a dialer the datagrams travel through its UDP session.
  stream::OutboundHandlerPtr dialer;
  // With a dialer always set; without one optional (the system resolves).
  dns::DnsResolverPtr resolver;
  // Direct sockets only; empty: not pinned.
  OutboundInterfaceScope interface_scope;
};

// Opens a fresh path (a new local port for the direct kind).
boost::asio::awaitable<session::IoResult<DatagramPathPtr>> open_datagram_path(const DatagramPathInputs& inputs);

// The two kinds over what is already open, for tests.
// `socket` is already connected to `gateway`.
DatagramPathPtr make_direct_udp_path(boost::asio::ip::udp::socket socket, session::SocketAddr gateway);
// The dialer's UDP session toward `destination`.
DatagramPathPtr make_relayed_path(session::SocksAddr destination, stream::ProxyDatagramPtr datagram);

// How a channel opens its paths; tests inject theirs.
using DatagramPathOpener =
    std::function<boost::asio::awaitable<session::IoResult<DatagramPathPtr>>(const DatagramPathInputs&)>;

// Shared by one link and its channel. The channel alone moves the limit.
struct DtlsShared {
  // Largest packet that goes over DTLS; 0: everything goes over CSTP.
  std::atomic<std::uint32_t> packet_limit{0};
  // Set when the link discards the channel: nothing is published after.
  std::atomic<std::uint8_t> closed{0};
};

// (up, detail): (0,0) being set up, (0,1) nothing offered, (0,2) ruled out
// by the gateway or no key material, (0,3) failed or lost, (1,0) DTLS 1.2
// up, (1,1) DTLS 1.0 up.
struct DtlsStatus {
  std::uint8_t up = 0;
  std::uint8_t detail = 0;
  bool operator==(const DtlsStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const DtlsStatus& status);

using DtlsStatusSender = inbound::LatestValueSender<DtlsStatus>;
using DtlsStatusReceiver = inbound::LatestValueReceiver<DtlsStatus>;

inline constexpr std::size_t kDtlsQueueCapacity = 512;
using DtlsPacket = std::vector<std::uint8_t>;
using DtlsPacketQueue = stream::AsyncQueue<DtlsPacket>;

}  // namespace vexo::engine::proxy::openconnect::dtls
