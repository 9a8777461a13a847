#include "engine/stream/proxy_datagram.hpp"

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"

namespace vexo::engine::stream {

std::string debug_text(const UdpPacket& packet) {
  return fmt::format("UdpPacket {{ src_addr: {}, dst_addr: {}, len: {}, user: {} }}",
                     session::socks_addr_display(packet.src_addr), session::socks_addr_display(packet.dst_addr),
                     packet.data.size(),
                     packet.user ? fmt::format("Some({})", encoding::debug_quoted(*packet.user)) : "None");
}

std::string display_text(const UdpPacket& packet) {
  return fmt::format("UDP Packet from {} to {} with {} bytes", session::socks_addr_display(packet.src_addr),
                     session::socks_addr_display(packet.dst_addr), packet.data.size());
}

boost::asio::awaitable<session::IoResult<void>> ProxyDatagram::flush() { co_return session::IoResult<void>{}; }

void ProxyDatagram::append_to_chain(std::string name) const {
  if (auto c = chain()) c->append(std::move(name));
}

boost::asio::awaitable<std::optional<UdpPacket>> ChainedDatagram::recv_from() {
  co_return co_await inner_->recv_from();
}

boost::asio::awaitable<session::IoResult<void>> ChainedDatagram::send_to(UdpPacket packet) {
  co_return co_await inner_->send_to(std::move(packet));
}

boost::asio::awaitable<session::IoResult<void>> ChainedDatagram::flush() { co_return co_await inner_->flush(); }

boost::asio::awaitable<session::IoResult<void>> ChainedDatagram::close() { co_return co_await inner_->close(); }

ProxyDatagramPtr chained_datagram(ProxyDatagramPtr inner, std::string name) {
  if (auto c = inner->chain()) {
    c->append(std::move(name));
    return inner;
  }
  return std::make_unique<ChainedDatagram>(std::move(inner), std::make_shared<OutboundChain>(std::move(name)));
}

std::unique_ptr<ChainedDatagram> new_chained_datagram(ProxyDatagramPtr inner, std::string name) {
  return std::make_unique<ChainedDatagram>(std::move(inner), std::make_shared<OutboundChain>(std::move(name)));
}

}  // namespace vexo::engine::stream
