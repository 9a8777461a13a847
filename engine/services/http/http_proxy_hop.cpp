#include "engine/services/http/http_proxy_hop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <string>

#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::http {

namespace asio = boost::asio;
using session::IoError;
using session::IoResult;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;

namespace {

// "host:port", brackets round an IPv6 address.
std::string connect_authority(const session::SocksAddr& destination) {
  if (const auto* name = destination.domain_name()) return fmt::format("{}:{}", *name, destination.port());
  const auto& addr = *destination.socket_addr();
  if (addr.ip.is_v6()) return fmt::format("[{}]:{}", addr.ip.to_string(), addr.port);
  return fmt::format("{}:{}", addr.ip.to_string(), addr.port);
}

IoError hop_error(std::string_view what, const boost::system::error_code& ec) {
  IoError out = IoError::other(fmt::format("{}: {}", what, ec.message()));
  out.set_os_error(std::error_code(ec.value(), std::generic_category()));
  return out;
}

// Reads the proxy's answer head byte by byte, so nothing of the tunnelled
// stream is taken with it.
asio::awaitable<IoResult<std::string>> read_connect_answer(asio::ip::tcp::socket& socket) {
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxConnectAnswer) co_return std::unexpected(IoError::other("proxy answer: head too long"));
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(hop_error("proxy answer", ec));
    if (n == 1) head.push_back(byte);
  }
  co_return head;
}

class HttpProxyHopHandler final : public stream::OutboundHandler {
 public:
  explicit HttpProxyHopHandler(HttpProxyHop hop) : hop_(std::move(hop)) {}

  std::string_view handler_name() const override { return "HTTP-PROXY"; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Direct; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }

  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session& session,
                                                           const stream::ResolverPtr&) const override {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    const asio::ip::tcp::endpoint proxy(hop_.proxy.ip, hop_.proxy.port);
    boost::system::error_code ec;
    socket.open(proxy.protocol(), ec);
    if (ec) co_return std::unexpected(hop_error("proxy connect", ec));
    if (hop_.source) {
      socket.bind(asio::ip::tcp::endpoint(*hop_.source, 0), ec);
      if (ec) co_return std::unexpected(hop_error("proxy bind", ec));
    }
    co_await socket.async_connect(proxy, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(hop_error("proxy connect", ec));
    const std::string authority = connect_authority(session.destination);
    const std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(hop_error("proxy connect", ec));
    auto head = co_await read_connect_answer(socket);
    if (!head) co_return std::unexpected(head.error());
    const std::string status_line = head->substr(0, head->find("\r\n"));
    // "HTTP/1.x 2xx ...": anything else ends the hop.
    const bool ok = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line[8] == ' ' &&
                    status_line[9] == '2';
    if (!ok) co_return std::unexpected(IoError::other(fmt::format("proxy answered {}", status_line)));
    co_return std::make_unique<stream::TcpStream>(std::move(socket));
  }

  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const session::Session&,
                                                               const stream::ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("udp is not carried through an HTTP proxy"));
  }

 private:
  HttpProxyHop hop_;
};

}  // namespace

stream::OutboundHandlerPtr http_proxy_hop(HttpProxyHop hop) {
  return std::make_shared<HttpProxyHopHandler>(std::move(hop));
}

}  // namespace vexo::engine::http
