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
#include "engine/proxy/utils/server_handler.hpp"

namespace vexo::engine::proxy::trojan {

using stream::OutboundType;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::Session;

struct TrojanOptions : utils::ServerOptions {
  // UDP only when asked for.
  TrojanOptions() { udp = false; }

  std::string password;
  // Null only in tests that speak to a plain-TCP peer; converted handlers
  // always carry the TLS layer.
  transport::StreamTransportPtr tls;
  // The WebSocket or gRPC layer above TLS; null for TLS over TCP.
  transport::StreamTransportPtr network;

  utils::ServerLayers layers() const { return {.tls = tls, .network = network}; }
  // "password": true when one is set; never the password itself.
  void add_api_fields(nlohmann::ordered_json& fields) const;
};

// Debug text Trojan { name: "NAME" }; the rest a server handler shares
// comes from utils::ServerHandler.
class Trojan final : public utils::ServerHandlerWith<TrojanOptions> {
 public:
  explicit Trojan(TrojanOptions options);
  // Writes the CONNECT request for the session's destination (not flushed:
  // the first application bytes follow it).
  StreamTask start_stream(ProxyStreamPtr server, const Session& session) const override;
  // Writes and flushes the UDP ASSOCIATE request; answers a TrojanDatagram.
  DatagramTask start_datagram(ProxyStreamPtr server, const Session& session,
                              const ResolverPtr& resolver) const override;

 private:
  // Computed once; sent at the start of every stream.
  std::string digest_;
};

// The TLS options a record asks for: server name = "sni", else "server";
// ALPN = "alpn" when given, else ["http/1.1"] for "ws" and ["h2",
// "http/1.1"] otherwise; certificate checks off with "skip-cert-verify".
transport::TlsClientOptions trojan_tls_options(const OutboundTrojan& record);

// The handler for a "trojan" record, with no connector registered; its
// client-fingerprint follows utils::client_fingerprint_tls. Invalid
// config: "ws_opts is required for ws", "grpc_opts is required for grpc",
// "invalid ws_opts: ...", "invalid grpc_opts: ...", "unsupported trojan
// network: NETWORK", "ech config: ...".
std::expected<std::shared_ptr<Trojan>, EngineError> convert_trojan_outbound(OutboundTrojan record);

}  // namespace vexo::engine::proxy::trojan
