#pragma once
// The SOCKS5 outbound: carries TCP sessions through a remote SOCKS5 server
// with CONNECT and UDP flows with UDP ASSOCIATE, optionally with
// username/password authentication. The server is reached through the
// registered connector (a dialer proxy) or the engine's shared direct
// connector.
//
// A UDP flow keeps its control connection open, unread, for as long as its
// Socks5Datagram lives: the server keeps the relay while it stays open.
//
// The user name and password never appear in logs, debug text or the
// control API's fields.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/proxy/socks/socks_protocol.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/utils/connector_handler.hpp"

namespace vexo::engine::proxy::socks {

using stream::ConnectorPtr;
using stream::ConnectorSupport;
using stream::OutboundType;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using stream::UdpPacket;
using session::IoResult;
using session::Session;
using session::SocketAddr;

struct Socks5Options {
  std::string name;
  std::string server;  // host name or IP address text
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool udp = true;
  // Put on the stream to the server before the SOCKS5 exchange; null:
  // plain TCP.
  transport::StreamTransportPtr tls;
  std::optional<std::string> dialer_proxy_name;
};

class Socks5 final : public utils::ConnectorHandler, public stream::PlainProxy {
 public:
  explicit Socks5(Socks5Options options);

  std::optional<std::string> dialer_proxy_name() const override { return options_.dialer_proxy_name; }
  // Socks5 { name: "NAME" }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return options_.name; }
  // The configured server text.
  std::optional<std::string> server_host() const override { return options_.server; }
  OutboundType outbound_type() const override { return OutboundType::Socks5; }
  boost::asio::awaitable<bool> support_udp() const override;

  // Dials the server, puts the TLS layer on when configured, runs CONNECT
  // to the session's destination and answers the stream with the chain
  // [name]. Errors of the connector, the layer and the handshake come back
  // unchanged.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;
  // UDP ASSOCIATE over a new control connection. The reply's bound address
  // must be an IP ("missing IP in bind address"); an unspecified one means
  // the server's own address (resolved with `resolver`, the system's when
  // null) with the bound port. Answers a Socks5Datagram with the chain [name].
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // extra_api_fields.
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;
  // {"server", "port"} and "username", "password", "tls" set to true when
  // configured (absent otherwise); never the credentials themselves.
  nlohmann::ordered_json extra_api_fields() const;

  const Socks5Options& options() const { return options_; }

 private:
  // The stream to the server with the TLS layer on it, when configured.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> open_server_stream(const Session& session,
                                                                     const ResolverPtr& resolver,
                                                                     const ConnectorPtr& connector) const;

  Socks5Options options_;
};

// One UDP association: datagrams go to the relay address with the SOCKS5
// UDP header; the control connection is held (never read) until the
// object is dropped.
class Socks5Datagram final : public stream::ProxyDatagram {
 public:
  Socks5Datagram(boost::asio::ip::udp::socket socket, SocketAddr relay, ProxyStreamPtr control);
  // Logs "UDP relay to RELAY closed, closing socket"; closes the socket and
  // the control connection.
  ~Socks5Datagram() override;

  // A datagram that decodes: payload, source = the peer its header names,
  // destination = the address it came from. One that does not (or a failed
  // receive) is logged and answered as an empty packet from 0.0.0.0:0 to
  // 0.0.0.0:0; the next receive goes on. None once the socket is closed.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // One datagram to the relay whose header names packet.dst_addr.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Closes the UDP socket (a pending receive ends); the control connection
  // stays until the object is dropped.
  boost::asio::awaitable<IoResult<void>> close() override;

  const SocketAddr& relay() const { return relay_; }

 private:
  boost::asio::ip::udp::endpoint relay_endpoint() const;

  boost::asio::ip::udp::socket socket_;
  SocketAddr relay_;
  ProxyStreamPtr control_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool closed_ = false;
};

// The handler for a "socks5" record. With "tls" the server is reached over
// TLS: the server name is "sni", else "server"; verification is off with
// "skip-cert-verify"; no ALPN and no fingerprint. Never fails.
std::expected<std::shared_ptr<Socks5>, EngineError> convert_socks5_outbound(OutboundSocks5 record);

}  // namespace vexo::engine::proxy::socks
