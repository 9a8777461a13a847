#include "engine/proxy/tun/packet_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;

// A buffer below the smallest IPv4 MTU would cut packets short.
constexpr std::size_t kMinBuffer = 576;

// The descriptor registered once with the reactor (Asio refuses a second
// registration of the same descriptor), shared by reader and writer. It is
// released, not closed, at the end: the caller owns it.
struct Device {
  Device(const asio::any_io_executor& ex, int fd) : stream(ex) {
    boost::system::error_code ec;
    stream.assign(fd, ec);
    if (ec) failure = session::IoError::from_error_code(ec);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (stream.is_open()) stream.release();
  }
  asio::posix::stream_descriptor stream;
  std::optional<session::IoError> failure;
};

// The device has gone: end of file (a socket pair standing in for it), a
// closed descriptor, or a TUN whose interface was deleted.
bool device_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::bad_descriptor ||
         ec == boost::system::error_code(EBADFD, boost::system::system_category());
}

class FdReader final : public PacketReader {
 public:
  FdReader(std::shared_ptr<Device> device, std::size_t mtu)
      : device_(std::move(device)), buffer_(std::max(mtu, kMinBuffer)) {}

  asio::awaitable<session::IoResult<std::optional<Packet>>> read() override {
    if (device_->failure) co_return std::unexpected(*device_->failure);
    // One read gives one whole packet.
    auto op = device_->stream.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) {
      if (device_ended(ec)) co_return std::optional<Packet>{};
      co_return std::unexpected(session::IoError::from_error_code(ec));
    }
    co_return std::optional<Packet>(Packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
  }

 private:
  std::shared_ptr<Device> device_;
  std::vector<std::uint8_t> buffer_;
};

class FdWriter final : public PacketWriter {
 public:
  explicit FdWriter(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  asio::awaitable<session::IoResult<void>> write(Packet packet) override {
    if (device_->failure) co_return std::unexpected(*device_->failure);
    if (packet.empty()) co_return session::IoResult<void>{};
    auto op = device_->stream.async_write_some(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
    // A TUN takes a packet whole or not at all.
    if (n != packet.size()) co_return std::unexpected(session::IoError::other("tun device took part of a packet"));
    co_return session::IoResult<void>{};
  }

 private:
  std::shared_ptr<Device> device_;
};

}  // namespace

FdPacketIo make_fd_packet_io(const asio::any_io_executor& ex, int fd, std::size_t mtu) {
  auto device = std::make_shared<Device>(ex, fd);
  return FdPacketIo{std::make_unique<FdReader>(device, mtu), std::make_unique<FdWriter>(device)};
}

}  // namespace vexo::engine::proxy::tun
