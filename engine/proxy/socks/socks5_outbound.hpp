#pragma once
// The SOCKS5 outbound: carries TCP sessions through a remote SOCKS5 server
// with CONNECT and UDP flows with UDP ASSOCIATE, optionally with
// username/password authentication. The server is reached through the
// registered connector (a dialer proxy) or the engine's shared direct
// connector; a TLS layer goes on through the transport carrier, under its
// handshake deadline.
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
#include "engine/proxy/utils/server_handler.hpp"

namespace vexo::engine::proxy::socks {

using stream::ConnectorSupport;
using stream::OutboundType;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using stream::UdpPacket;
using session::IoResult;
using session::Session;
using session::SocketAddr;

struct Socks5Options : utils::ServerOptions {
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Put on the stream to the server before the SOCKS5 exchange; null:
  // plain TCP.
  transport::StreamTransportPtr tls;

  utils::ServerLayers layers() const { return {.tls = tls, .network = nullptr}; }
  // "username", "password" set to true when configured (absent otherwise);
  // never the credentials themselves.
  void add_api_fields(nlohmann::ordered_json& fields) const;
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
  // destination = the relay it came from. One that does not (or a failed
  // receive) is logged and answered as an empty packet from 0.0.0.0:0 to
  // 0.0.0.0:0; the next receive goes on. A datagram from any address but
  // the relay is dropped and counted (debug level). None once the socket
  // is closed.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // One datagram to the relay whose header names packet.dst_addr.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Closes the UDP socket (a pending receive ends); the control connection
  // stays until the object is dropped.
  boost::asio::awaitable<IoResult<void>> close() override;

  const SocketAddr& relay() const { return relay_; }
  // The local address datagrams from the relay come to.
  boost::asio::ip::udp::endpoint local_endpoint() const;

 private:
  boost::asio::ip::udp::endpoint relay_endpoint() const;

  boost::asio::ip::udp::socket socket_;
  SocketAddr relay_;
  ProxyStreamPtr control_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool closed_ = false;
  std::uint64_t foreign_dropped_ = 0;
};

// Debug text Socks5 { name: "NAME" }; the rest a server handler shares
// comes from utils::ServerHandler.
class Socks5 final : public utils::ServerHandlerWith<Socks5Options> {
 public:
  explicit Socks5(Socks5Options options);
  // CONNECT to the session's destination. Handshake errors come back
  // unchanged.
  StreamTask start_stream(ProxyStreamPtr server, const Session& session) const override;
  // UDP ASSOCIATE over `server`, kept by the channel as its control
  // connection. The reply's bound address must be an IP ("missing IP in
  // bind address"); an unspecified one means the server's own address
  // (resolved with `resolver`, the system's when null) with the bound port.
  // Answers a Socks5Datagram.
  DatagramTask start_datagram(ProxyStreamPtr server, const Session& session,
                              const ResolverPtr& resolver) const override;
};

// The handler for a "socks5" record. With "tls" the server is reached over
// TLS: the server name is "sni", else "server"; verification is off with
// "skip-cert-verify"; no ALPN and no fingerprint. Never fails.
std::expected<std::shared_ptr<Socks5>, EngineError> convert_socks5_outbound(OutboundSocks5 record);

}  // namespace vexo::engine::proxy::socks
