#include "engine/proxy/utils/server_handler.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/debug_text.hpp"
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/transport/fingerprint.hpp"

namespace vexo::engine::proxy::utils {

using session::Session;
using stream::ConnectorPtr;
using stream::ResolverPtr;

void ServerOptions::set_common(schema::OutboundCommonOpts common, bool udp_on) {
  name = std::move(common.name);
  server = std::move(common.server);
  port = common.port;
  udp = udp_on;
  dialer_proxy_name = std::move(common.connect_via);
}

ServerHandler::ServerHandler(stream::OutboundType type, ServerLayers layers)
    : type_(type), layers_(std::move(layers)) {}

std::string ServerHandler::debug_text() const {
  return fmt::format("{} {{ name: {} }}", stream::outbound_type_text(type_),
                     encoding::debug_quoted(server_options().name));
}

boost::asio::awaitable<bool> ServerHandler::support_udp() const { co_return server_options().udp; }

ServerHandler::StreamTask ServerHandler::dial_server(const Session& session, const ResolverPtr& resolver,
                                                     const ConnectorPtr& connector) const {
  const ServerOptions& options = server_options();
  if (!layers_.tls && !layers_.network) {
    // Nothing to put on the dialled stream, so no handshake to time.
    const ConnectorPtr& via = connector ? connector : direct::shared_direct_connector();
    co_return co_await via->connect_stream(resolver, options.server, options.port, session.iface);
  }
  // The shared direct connector is the carrier's default, not a choice of
  // the caller: only then may the network layer take a pooled connection.
  const ConnectorPtr chosen = connector == direct::shared_direct_connector() ? nullptr : connector;
  auto carried = co_await transport::transport_carrier(chosen, resolver, options.server, options.port, session.iface,
                                                       layers_.tls, layers_.network, false);
  if (!carried) co_return std::unexpected(std::move(carried.error()));
  co_return std::move(carried->stream);
}

ServerHandler::StreamTask ServerHandler::connect_stream_with_connector(const Session& session,
                                                                       const ResolverPtr& resolver,
                                                                       const ConnectorPtr& connector) const {
  auto server = co_await dial_server(session, resolver, connector);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto started = co_await start_stream(std::move(*server), session);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A pooled connection's probe rides with the outbound's stream.
  stream::StreamHandlePtr handle = (*started)->shared_handle();
  auto chained = stream::new_chained_stream(std::move(*started), server_options().name);
  if (handle) chained->set_shared_handle(std::move(handle));
  co_return chained;
}

ServerHandler::DatagramTask ServerHandler::connect_datagram_with_connector(const Session& session,
                                                                           const ResolverPtr& resolver,
                                                                           const ConnectorPtr& connector) const {
  auto server = co_await dial_server(session, resolver, connector);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto started = co_await start_datagram(std::move(*server), session, resolver);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return stream::new_chained_datagram(std::move(*started), server_options().name);
}

namespace {

// What a start hook a protocol leaves alone answers, as OutboundHandler's
// defaults word it.
session::IoError unsupported(std::string_view relay, stream::OutboundType type) {
  return session::IoError(session::IoErrorKind::Unsupported,
                          fmt::format("{} relay not supported for {}", relay, stream::outbound_type_text(type)));
}

}  // namespace

ServerHandler::StreamTask ServerHandler::start_stream(stream::ProxyStreamPtr, const Session&) const {
  co_return std::unexpected(unsupported("tcp", type_));
}

ServerHandler::DatagramTask ServerHandler::start_datagram(stream::ProxyStreamPtr, const Session&,
                                                          const ResolverPtr&) const {
  co_return std::unexpected(unsupported("udp", type_));
}

nlohmann::ordered_json ServerHandler::extra_api_fields() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = server_options().server;
  fields["port"] = server_options().port;
  add_api_fields(fields);
  if (layers_.tls) fields["tls"] = true;
  return fields;
}

boost::asio::awaitable<nlohmann::ordered_json> ServerHandler::proxy_json() const { co_return extra_api_fields(); }

transport::TlsClientOptions client_fingerprint_tls(transport::TlsClientOptions tls,
                                                   const std::optional<std::string>& client_fingerprint,
                                                   const std::optional<std::string>& network,
                                                   std::string_view proxy_name, const log::Logger& log) {
  const auto fingerprint = transport::resolve_client_fingerprint(
      client_fingerprint, transport::UnknownFingerprint::kStockHello, proxy_name, log);
  if (!fingerprint) return tls;
  const std::optional<std::string_view> net = network ? std::optional<std::string_view>(*network) : std::nullopt;
  return transport::set_client_fingerprint(std::move(tls), fingerprint, transport::fingerprint_alpn(net));
}

}  // namespace vexo::engine::proxy::utils
