#include "engine/proxy/trojan/trojan_outbound.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/encoding/debug_text.hpp"
#include "engine/proxy/trojan/trojan.hpp"

namespace vexo::engine::proxy::trojan {

namespace asio = boost::asio;

Trojan::Trojan(TrojanOptions options)
    : options_(std::move(options)), digest_(trojan_password_digest(options_.password)) {}

std::string Trojan::debug_text() const {
  return fmt::format("Trojan {{ name: {} }}", encoding::debug_quoted(options_.name));
}

asio::awaitable<bool> Trojan::support_udp() const { co_return options_.udp; }

asio::awaitable<IoResult<ProxyStreamPtr>> Trojan::open(const Session& session, const ResolverPtr& resolver,
                                                       const ConnectorPtr& connector, std::uint8_t command) const {
  auto carried = co_await transport::transport_carrier(connector, resolver, options_.server, options_.port,
                                                       session.iface, options_.tls, options_.network, false);
  if (!carried) co_return std::unexpected(std::move(carried.error()));
  ProxyStreamPtr stream = std::move(carried->stream);
  const std::vector<std::uint8_t> request = build_trojan_request(digest_, command, session.destination);
  const std::span<const std::uint8_t> bytes(request);
  auto written = co_await stream->write(bytes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return stream;
}

asio::awaitable<IoResult<ProxyStreamPtr>> Trojan::connect_stream_with_connector(const Session& session,
                                                                                const ResolverPtr& resolver,
                                                                                const ConnectorPtr& connector) const {
  auto stream = co_await open(session, resolver, connector, kCmdConnect);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return stream::new_chained_stream(std::move(*stream), options_.name);
}

asio::awaitable<IoResult<ProxyDatagramPtr>> Trojan::connect_datagram_with_connector(
    const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const {
  auto stream = co_await open(session, resolver, connector, kCmdUdpAssociate);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The request goes out now: a UDP flow may wait for a reply before it
  // sends anything else.
  if (auto flushed = co_await (*stream)->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  auto channel = std::make_unique<TrojanDatagram>(std::move(*stream), session.destination);
  co_return stream::new_chained_datagram(std::move(channel), options_.name);
}

nlohmann::ordered_json Trojan::extra_api_fields() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = options_.server;
  fields["port"] = options_.port;
  if (!options_.password.empty()) fields["password"] = true;
  if (options_.tls) fields["tls"] = true;
  return fields;
}

asio::awaitable<nlohmann::ordered_json> Trojan::proxy_json() const { co_return extra_api_fields(); }

}  // namespace vexo::engine::proxy::trojan
