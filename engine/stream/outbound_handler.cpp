#include "engine/stream/outbound_handler.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace vexo::engine::stream {

namespace {
constexpr log::Logger kLog("vexo_wg_core::outbound");
}

std::string_view outbound_type_text(OutboundType type) {
  switch (type) {
    case OutboundType::Shadowsocks:
      return "Shadowsocks";
    case OutboundType::Vmess:
      return "Vmess";
    case OutboundType::Vless:
      return "Vless";
    case OutboundType::Trojan:
      return "Trojan";
    case OutboundType::AnyTLS:
      return "AnyTLS";
    case OutboundType::WireGuard:
      return "WireGuard";
    case OutboundType::Tor:
      return "Tor";
    case OutboundType::Tuic:
      return "Tuic";
    case OutboundType::Socks5:
      return "Socks5";
    case OutboundType::Hysteria2:
      return "Hysteria2";
    case OutboundType::Ssh:
      return "ssh";
    case OutboundType::Tailscale:
      return "Tailscale";
    case OutboundType::ShadowQuic:
      return "ShadowQuic";
    case OutboundType::OpenConnect:
      return "OpenConnect";
    case OutboundType::URLTest:
      return "URLTest";
    case OutboundType::Selector:
      return "Selector";
    case OutboundType::Relay:
      return "Relay";
    case OutboundType::LoadBalance:
      return "LoadBalance";
    case OutboundType::Smart:
      return "Smart";
    case OutboundType::Fallback:
      return "Fallback";
    case OutboundType::VexoAuto:
      return "VexoAuto";
    case OutboundType::Direct:
      return "Direct";
    case OutboundType::Reject:
      return "Reject";
  }
  return "Direct";
}

std::string_view connector_support_text(ConnectorSupport support) {
  switch (support) {
    case ConnectorSupport::All:
      return "All";
    case ConnectorSupport::TcpOnly:
      return "TcpOnly";
    case ConnectorSupport::None:
      return "None";
  }
  return "None";
}

std::optional<std::string> OutboundHandler::dialer_proxy_name() const { return std::nullopt; }

boost::asio::awaitable<void> OutboundHandler::register_connector(ConnectorPtr) const { co_return; }

std::string OutboundHandler::debug_text() const {
  return fmt::format("{}({})", outbound_type_text(outbound_type()), handler_name());
}

std::optional<std::string> OutboundHandler::server_host() const { return std::nullopt; }

boost::asio::awaitable<IoResult<ProxyStreamPtr>> OutboundHandler::connect_stream_with_connector(
    const Session&, const ResolverPtr&, const ConnectorPtr&) const {
  std::string text = fmt::format("tcp relay not supported for {}", outbound_type_text(outbound_type()));
  kLog.error(text);
  co_return std::unexpected(IoError::other(std::move(text)));
}

boost::asio::awaitable<IoResult<ProxyDatagramPtr>> OutboundHandler::connect_datagram_with_connector(
    const Session&, const ResolverPtr&, const ConnectorPtr&) const {
  co_return std::unexpected(
      IoError::other(fmt::format("udp relay not supported for {}", outbound_type_text(outbound_type()))));
}

boost::asio::awaitable<void> OutboundHandler::notify_idle() const { co_return; }

}  // namespace vexo::engine::stream
