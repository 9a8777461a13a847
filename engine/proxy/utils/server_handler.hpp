#pragma once
// ServerHandler: the base of every outbound that speaks its protocol to a
// proxy server of its own: SOCKS5, VMess and Trojan now, and Shadowsocks,
// AnyTLS, VLESS, Hysteria2 and TUIC as they come. A protocol derives from
// ServerHandlerWith<ITS_OPTIONS>, whose option struct derives from
// ServerOptions, and gets once what these handlers share:
//   - handler_name, server_host and dialer_proxy_name from the options;
//   - debug_text "TYPE { name: "NAME" }" (TYPE as outbound_type_text
//     writes it: "Socks5", "Vmess", "Trojan", ...);
//   - outbound_type, and support_udp from the options' "udp";
//   - the plain-proxy view for the control API: "server", "port", the
//     option struct's own keys (its add_api_fields) and "tls": true when a
//     TLS layer is configured. Credentials only ever show as `true`.
//
// The option struct names the layers of the stream to the server (its
// layers(): TLS, then a network layer). A protocol over that stream
// implements start_stream (and start_datagram when it carries UDP on such a
// stream): connect_*_with_connector dial the server through the connector,
// put the layers on (dial_server), hand the stream over and name the
// answer's chain [name]. A protocol that reaches its server another way
// (QUIC, a UDP socket of its own) overrides connect_stream_with_connector or
// connect_datagram_with_connector instead, and may still use dial_server.
//
// client_fingerprint_tls is the one rule for a record's client-fingerprint.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/utils/connector_handler.hpp"
#include "engine/schema/outbound_common.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::utils {

// The layers put on the stream to the server, in this order.
struct ServerLayers {
  transport::StreamTransportPtr tls;      // null: none
  transport::StreamTransportPtr network;  // above TLS; null: none
};

// What every proxy with a server of its own is configured with; a
// protocol's option struct derives from it and adds its own fields. It
// hides layers() when the stream to the server gets layers and
// add_api_fields when the protocol has keys of its own for the control API.
struct ServerOptions {
  std::string name;
  std::string server;  // host name or IP address text
  std::uint16_t port = 0;
  bool udp = true;
  std::optional<std::string> dialer_proxy_name;

  // Name, server, port and dialer proxy from a record's common fields, and
  // `udp_on` for "udp".
  void set_common(schema::OutboundCommonOpts common, bool udp_on);
  ServerLayers layers() const { return {}; }
  void add_api_fields(nlohmann::ordered_json&) const {}
};

class ServerHandler : public ConnectorHandler, public stream::PlainProxy {
 public:
  using StreamTask = boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>>;
  using DatagramTask = boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>>;

  std::optional<std::string> dialer_proxy_name() const override { return server_options().dialer_proxy_name; }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return server_options().name; }
  // The configured server text.
  std::optional<std::string> server_host() const override { return server_options().server; }
  stream::OutboundType outbound_type() const override { return type_; }
  boost::asio::awaitable<bool> support_udp() const override;

  // dial_server, then start_stream; the stream comes back with the chain
  // [name]. Errors of the connector, the layers and the protocol come back
  // unchanged.
  StreamTask connect_stream_with_connector(const session::Session& session, const stream::ResolverPtr& resolver,
                                           const stream::ConnectorPtr& connector) const override;
  // dial_server, then start_datagram; the channel comes back with the chain
  // [name].
  DatagramTask connect_datagram_with_connector(const session::Session& session, const stream::ResolverPtr& resolver,
                                               const stream::ConnectorPtr& connector) const override;

  // The protocol's start of a TCP session toward session.destination over
  // `server`, the stream to its server with the layers on. Default: "tcp
  // relay not supported for TYPE" (for a protocol that overrides
  // connect_stream_with_connector).
  virtual StreamTask start_stream(stream::ProxyStreamPtr server, const session::Session& session) const;
  // The same for a UDP flow; `resolver` is the one the connect was given.
  // Default: "udp relay not supported for TYPE".
  virtual DatagramTask start_datagram(stream::ProxyStreamPtr server, const session::Session& session,
                                      const stream::ResolverPtr& resolver) const;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // extra_api_fields.
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;
  // {"server", "port"}, the protocol's keys, then "tls": true with a TLS
  // layer.
  nlohmann::ordered_json extra_api_fields() const;

  virtual const ServerOptions& server_options() const = 0;

 protected:
  ServerHandler(stream::OutboundType type, ServerLayers layers);

  // The stream to server:port through `connector` (the shared direct one
  // when null) with the layers on. With layers, the transport carrier puts
  // them on under its handshake deadline; without, the dialled stream is
  // the answer.
  StreamTask dial_server(const session::Session& session, const stream::ResolverPtr& resolver,
                         const stream::ConnectorPtr& connector) const;

  // The protocol's own keys of the control API's view, between "port" and
  // "tls".
  virtual void add_api_fields(nlohmann::ordered_json& fields) const = 0;

 private:
  stream::OutboundType type_;
  ServerLayers layers_;
};

// A ServerHandler that keeps the protocol's whole option struct.
template <typename Options>
class ServerHandlerWith : public ServerHandler {
 public:
  const Options& options() const { return options_; }
  const ServerOptions& server_options() const final { return options_; }

 protected:
  ServerHandlerWith(stream::OutboundType type, Options options)
      : ServerHandler(type, options.layers()), options_(std::move(options)) {}

  void add_api_fields(nlohmann::ordered_json& fields) const final { options_.add_api_fields(fields); }

 private:
  Options options_;
};

// The TLS client options with a record's `client-fingerprint` applied, the
// rule of the transport layer: a name utls_fingerprint_name knows is set
// with the ALPN list its browser offers on `network` (set_client_fingerprint,
// which drops it with a warning when the server name is an IP address; the
// TLS layer warns once per profile while it sends the stock hello), logged
// at debug level; an unknown name is logged as a warning and leaves the
// stock hello and the options' own ALPN. Logged with `log` for proxy
// `proxy_name`.
transport::TlsClientOptions client_fingerprint_tls(transport::TlsClientOptions tls,
                                                   const std::optional<std::string>& client_fingerprint,
                                                   const std::optional<std::string>& network,
                                                   std::string_view proxy_name, const log::Logger& log);

}  // namespace vexo::engine::proxy::utils
