#pragma once
// The TUN device as the run loop sees it: a source and a sink of whole IP
// packets. The adapter's descriptor, a packet bridge and the tests' fake
// devices all take this shape.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "engine/proxy/tun/ipstack/stack.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::tun {

using ipstack::Packet;

class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // The next packet; none when the device has ended.
  virtual boost::asio::awaitable<session::IoResult<std::optional<Packet>>> read() = 0;
};

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual boost::asio::awaitable<session::IoResult<void>> write(Packet packet) = 0;
};

// Reader and writer over one open TUN descriptor (non-blocking, one packet
// per read and write); `fd` stays owned by the caller and must outlive both.
struct FdPacketIo {
  std::unique_ptr<PacketReader> reader;
  std::unique_ptr<PacketWriter> writer;
};
FdPacketIo make_fd_packet_io(const boost::asio::any_io_executor& ex, int fd, std::size_t mtu);

}  // namespace vexo::engine::proxy::tun
