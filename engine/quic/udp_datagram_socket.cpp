#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/quic/datagram_socket.hpp"
#include "platform/socket_options.hpp"

namespace vexo::engine::quic {

namespace asio = boost::asio;

namespace {

class UdpDatagramSocket final : public DatagramSocket {
 public:
  explicit UdpDatagramSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    // QUIC finds the path MTU itself: its probes must not be fragmented.
    const bool v6 = socket_.is_open() && socket_.local_endpoint(ec).address().is_v6();
    dont_fragment_ = platform::set_dont_fragment(socket_.native_handle(),
                                                 v6 ? platform::PinFamily::V6 : platform::PinFamily::V4)
                         .has_value();
  }

  IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return {};
  }

  IoResult<std::size_t> try_receive(std::span<RecvSlot> slots) override {
    std::size_t filled = 0;
    for (RecvSlot& slot : slots) {
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(slot.buf.data(), slot.buf.size()), slot.from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_refused || ec == asio::error::message_size) {
        // An ICMP error for an earlier send, or a datagram larger than the
        // buffer (cut): neither is data for the connection.
        continue;
      }
      if (ec) {
        if (filled > 0) break;
        return std::unexpected(IoError::from_error_code(ec));
      }
      slot.len = n;
      slot.stride = n;
      slot.dst_ip.reset();
      ++filled;
    }
    return filled;
  }

  asio::awaitable<IoResult<void>> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    if (!socket_.is_open())
      co_return std::unexpected(IoError::from_error_code(boost::system::error_code(asio::error::operation_aborted)));
    co_return IoResult<void>{};
  }

  IoResult<UdpEndpoint> local_endpoint() const override {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return ep;
  }

  bool may_fragment() const override { return !dont_fragment_; }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  asio::any_io_executor get_executor() const override { return socket_.get_executor(); }

 private:
  mutable asio::ip::udp::socket socket_;
  bool dont_fragment_ = false;
};

}  // namespace

DatagramSocketPtr make_udp_datagram_socket(asio::ip::udp::socket socket) {
  return std::make_unique<UdpDatagramSocket>(std::move(socket));
}

}  // namespace vexo::engine::quic
