#pragma once
// The VLESS outbound: dials the server (through the registered connector
// or the engine's shared direct connector) with the configured TLS and
// network layers through the transport carrier, and answers a VlessStream
// (under a VisionStream for the Vision flow over TCP) or a VlessDatagram.
//
// The Vision flow never takes a pooled connection (it needs the splice
// switches of a TLS layer of its own); any other stream may, when no
// dialer proxy is registered.
//
// The user ID and the encryption's keys never appear in logs, debug text,
// error texts or the control API's fields.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/vless/encryption/vless_encryption.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/utils/server_handler.hpp"
#include "engine/proxy/vless/vless_protocol.hpp"
#include "engine/proxy/vless/vless_stream.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::vless {

using session::Session;
using stream::ConnectorPtr;
using stream::ResolverPtr;

struct VlessOptions : utils::ServerOptions {
  // The configured text; parsed at each connect ("invalid UUID format").
  std::string uuid;
  std::optional<std::string> flow;
  // The post-quantum layer between the carrier's stream and the VLESS
  // header; none for "none" or no option.
  std::optional<encryption::VlessEncryption> encryption;
  transport::StreamTransportPtr tls_transport;      // TLS or REALITY; null: none
  transport::StreamTransportPtr network_transport;  // null: plain TCP
  // How long a read before any write waits for one before the request
  // header goes alone (VlessStream).
  std::chrono::milliseconds server_first_delay = kServerFirstDelay;

  utils::ServerLayers layers() const { return {.tls = tls_transport, .network = network_transport}; }
  // "uuid": true when set; never the ID itself.
  void add_api_fields(nlohmann::ordered_json& fields) const;
};

// Debug text Vless { name: "NAME" }; the rest a server handler shares comes
// from utils::ServerHandler.
class Vless final : public utils::ServerHandlerWith<VlessOptions> {
 public:
  explicit Vless(VlessOptions options);

  // Refused before any dial with ConnectionRefused "XTLS rejected UDP/443
  // traffic" for flow "xtls-rprx-vision" to port 443.
  boost::asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const Session& session, const ResolverPtr& resolver) const override;
  StreamTask connect_stream_with_connector(const Session& session, const ResolverPtr& resolver,
                                           const ConnectorPtr& connector) const override;
  DatagramTask connect_datagram_with_connector(const Session& session, const ResolverPtr& resolver,
                                               const ConnectorPtr& connector) const override;
  // Closes the idle connections of the network layer's pool, if it has one.
  boost::asio::awaitable<void> notify_idle() const override;

 private:
  struct Opened {
    stream::ProxyStreamPtr stream;
    stream::StreamHandlePtr probe;
  };
  // The connect procedure: dial with the layers, the VLESS stream, Vision
  // on top for the Vision flow over TCP.
  boost::asio::awaitable<IoResult<Opened>> open(const Session& session, const ResolverPtr& resolver,
                                                const ConnectorPtr& connector, bool udp) const;
};

// The UDP/443 refusal of a flow, or none.
std::optional<IoError> udp443_refusal(const std::optional<std::string>& flow, const SocksAddr& destination);

// The browser profile of a record's "client-fingerprint" (logged): a known
// name's profile, Chrome131 for an unknown one (REALITY refuses the stock
// hello), none without the key.
std::optional<transport::BrowserFingerprint> vless_client_fingerprint(const OutboundVless& record);

// The TLS layer's options of a record with "tls" (and no "reality-opts"):
// server name "servername" (not blank), else the ws Host header, else the
// server; ALPN by network (none without one, [] for "tcp" and "http",
// ["http/1.1"] for "ws" and "httpupgrade", ["h2"] for "h2", "grpc" and
// "xhttp"); the profile with the browser's ALPN of the network. Invalid
// config: "unsupported network: NETWORK", "ech config: ...".
std::expected<transport::TlsClientOptions, EngineError> vless_tls_options(
    const OutboundVless& record, std::optional<transport::BrowserFingerprint> fingerprint);

// The handler for a "vless" record, with no connector registered.
// Invalid config texts: those of the encryption, REALITY, TLS and network
// checks (vless_converter.cpp names them where they are made).
std::expected<std::shared_ptr<Vless>, EngineError> convert_vless_outbound(const OutboundVless& record);

}  // namespace vexo::engine::proxy::vless
