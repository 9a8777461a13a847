#pragma once
// The Trojan outbound: carries TCP sessions (CONNECT) and UDP flows (UDP
// ASSOCIATE, packets framed on the stream) through a Trojan server. The
// server is reached through the registered connector (a dialer proxy) or
// the engine's shared direct connector; the transport carrier puts the TLS
// layer (always present) and the optional network layer on the stream.
//
// The password and its digest never appear in logs, debug text or the
// control API's fields.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/proxy/trojan/trojan_protocol.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/utils/connector_handler.hpp"

namespace vexo::engine::proxy::trojan {

using stream::ConnectorPtr;
using stream::ConnectorSupport;
using stream::OutboundType;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::IoResult;
using session::Session;

struct TrojanOptions {
  std::string name;
  std::string server;  // host name or IP address text
  std::uint16_t port = 0;
  std::string password;
  bool udp = false;
  std::optional<std::string> dialer_proxy_name;
  // Null only in tests that speak to a plain-TCP peer; converted handlers
  // always carry the TLS layer.
  transport::StreamTransportPtr tls;
  // The WebSocket or gRPC layer above TLS; null for TLS over TCP.
  transport::StreamTransportPtr network;
};

class Trojan final : public utils::ConnectorHandler, public stream::PlainProxy {
 public:
  explicit Trojan(TrojanOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return options_.dialer_proxy_name; }
  // Trojan { name: "NAME" }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return options_.name; }
  std::optional<std::string> server_host() const override { return options_.server; }
  OutboundType outbound_type() const override { return OutboundType::Trojan; }
  boost::asio::awaitable<bool> support_udp() const override;

  // Dials the server through the carrier, writes the CONNECT request for
  // the session's destination (not flushed: the first application bytes
  // follow it) and answers the stream with the chain [name]. Dial, TLS and
  // transport errors come back unchanged.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;
  // As connect_stream_with_connector with UDP ASSOCIATE; answers a
  // TrojanDatagram with the chain [name].
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const override;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;
  // {"server", "port"}, "password": true when one is set, "tls": true when
  // the TLS layer is present; never the password itself.
  nlohmann::ordered_json extra_api_fields() const;

  const TrojanOptions& options() const { return options_; }

 private:
  // Stream to the server with the layers on and the request written.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> open(const Session& session, const ResolverPtr& resolver,
                                                        const ConnectorPtr& connector, std::uint8_t command) const;

  TrojanOptions options_;
  // Computed once; sent at the start of every stream.
  std::string digest_;
};

// The TLS options a record asks for: server name = "sni", else "server";
// ALPN = "alpn" when given, else ["http/1.1"] for "ws" and ["h2",
// "http/1.1"] otherwise; certificate checks off with "skip-cert-verify".
transport::TlsClientOptions trojan_tls_options(const OutboundTrojan& record);

// The handler for a "trojan" record, with no connector registered. Invalid
// config: "ws_opts is required for ws", "grpc_opts is required for grpc",
// "ws transport is not available in this build", "grpc transport is not
// available in this build", "unsupported trojan network: NETWORK",
// "ech config: ...".
std::expected<std::shared_ptr<Trojan>, EngineError> convert_trojan_outbound(OutboundTrojan record);

}  // namespace vexo::engine::proxy::trojan
