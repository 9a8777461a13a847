#pragma once
// The AnyTLS outbound: one proxied TCP connection (or one UDP flow, over
// UDP over TCP) per TLS connection to the server, on stream 1. The server
// is reached through the registered connector or the shared direct one;
// the TLS layer (stock or browser hello) is put on by the transport
// carrier under its handshake deadline. The opening burst goes out at
// once, without waiting for the server; the relay (anytls_relay) then
// carries the bytes between the connection and the stream handed back.
//
// The password and its digest never appear in logs, debug text or the
// control API's fields.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/utils/server_handler.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::anytls {

struct AnytlsOptions : utils::ServerOptions {
  // UDP only when asked for.
  AnytlsOptions() { udp = false; }

  std::string password;
  // Null only in tests that speak to a plain-TCP peer; converted handlers
  // always carry the TLS layer.
  transport::StreamTransportPtr tls;

  utils::ServerLayers layers() const { return {.tls = tls, .network = nullptr}; }
  // "password": true when one is set; never the password itself.
  void add_api_fields(nlohmann::ordered_json& fields) const;
};

// Debug text AnyTLS { name: "NAME" }; the rest a server handler shares
// comes from utils::ServerHandler.
class AnyTls final : public utils::ServerHandlerWith<AnytlsOptions> {
 public:
  explicit AnyTls(AnytlsOptions options);
  // Sends the opening burst for the session's destination, flushed, and
  // answers the relay's stream.
  StreamTask start_stream(stream::ProxyStreamPtr server, const session::Session& session) const override;
  // The same toward the UDP-over-TCP marker, then the request naming the
  // session's destination; answers the datagram channel over that stream.
  DatagramTask start_datagram(stream::ProxyStreamPtr server, const session::Session& session,
                              const stream::ResolverPtr& resolver) const override;

 private:
  PasswordDigest digest_;
};

// The TLS options a record asks for: server name = "sni", else "server";
// ALPN = "alpn", else ["h2", "http/1.1"]; certificate checks off with
// "skip-cert-verify"; "fingerprint" as the pin of the server certificate.
// A fingerprint that is not a SHA-256 (64 hex digits, or 32 pairs joined
// by colons, either letter case) is refused: "invalid fingerprint: ...".
std::expected<transport::TlsClientOptions, EngineError> anytls_tls_options(const OutboundAnytls& record);

// The handler for an "anytls" record, with no connector registered. Warns
// about "skip-cert-verify" and the idle-session keys (read, not used); a
// client-fingerprint follows utils::client_fingerprint_tls with the ALPN
// list ["h2", "http/1.1"].
std::expected<std::shared_ptr<AnyTls>, EngineError> convert_anytls_outbound(OutboundAnytls record);

}  // namespace vexo::engine::proxy::anytls
