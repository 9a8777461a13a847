#pragma once
// The datagram socket under a QUIC connection. Layers stack on it (plain
// UDP or port hopping at the bottom, then salamander, then gecko): each
// owns the one below and presents the same face to the one above.
//
// Sending is synchronous and never waits: a QUIC sender treats a datagram
// the kernel had no room for (WouldBlock) as lost. Receiving is a
// non-blocking take plus a wait for readiness, so a layer with datagrams of
// its own pending (gecko's reassembled ones) can answer without the socket.
// One task sends and one receives; they may be different tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/session/io_error.hpp"

namespace vexo::engine::quic {

using session::IoError;
using session::IoErrorKind;
using session::IoResult;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// One receive buffer and what arrived in it. `len` bytes were written;
// with segmentation offload they are datagrams of `stride` bytes each (the
// last one possibly shorter), otherwise stride == len.
struct RecvSlot {
  std::span<std::uint8_t> buf;
  UdpEndpoint from;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<boost::asio::ip::address> dst_ip;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // One datagram to `to`, now. A full send buffer is WouldBlock.
  virtual IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) = 0;
  // Fills slots in order, one datagram (or one coalesced run) per slot,
  // with what is here now; the count filled, 0 when nothing is.
  virtual IoResult<std::size_t> try_receive(std::span<RecvSlot> slots) = 0;
  // Completes when try_receive may find something, or with the socket's
  // error; close() ends a pending wait with OperationAborted's IoError.
  virtual boost::asio::awaitable<IoResult<void>> wait_readable() = 0;

  virtual IoResult<UdpEndpoint> local_endpoint() const = 0;
  // Whether the IP layer may fragment what is sent (no don't-fragment bit).
  virtual bool may_fragment() const = 0;
  // Ends pending waits; later calls fail.
  virtual void close() = 0;
  virtual boost::asio::any_io_executor get_executor() const = 0;
};
using DatagramSocketPtr = std::unique_ptr<DatagramSocket>;

// The bottom layer: a bound UDP socket (non-blocking from here on).
DatagramSocketPtr make_udp_datagram_socket(boost::asio::ip::udp::socket socket);

}  // namespace vexo::engine::quic
