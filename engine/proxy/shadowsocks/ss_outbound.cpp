/*
 * Turns an ss record into a handler that carries TCP streams and UDP flows through a Shadowsocks
 * server. Conversion selects the plugin layer and tries the password of a known cipher outside the
 * 2022 family, then drops the keys it made; server_config() derives them again for each connect.
 * start_stream() wraps a server stream that is already dialled, while the datagram path derives
 * keys first, then opens its channel, then resolves the server's name. Both paths hand the
 * handler's one codec context to what they create. Refusals come back as values: IoError from a
 * connect, EngineError from conversion.
 */
#include "engine/proxy/shadowsocks/ss_outbound.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/dns/dns_resolver.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/shadowsocks/ss_datagram.hpp"
#include "engine/proxy/transport/sip003/sip003.hpp"

namespace vexo::engine::proxy::shadowsocks {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using stream::OutboundType;

IoResult<codec::Cipher> map_cipher(std::string_view name) {
  if (auto cipher = codec::cipher_from_name(name)) return *cipher;
  return std::unexpected(IoError::other("unsupported cipher"));
}

void ShadowsocksOptions::add_api_fields(nlohmann::ordered_json& fields) const {
  fields["cipher"] = cipher;
  if (!password.empty()) fields["password"] = true;
  if (plugin) fields["plugin"] = true;
}

Shadowsocks::Shadowsocks(ShadowsocksOptions options)
    : ServerHandlerWith(OutboundType::Shadowsocks, std::move(options)), context_(std::make_shared<codec::Context>()) {}

IoResult<codec::ServerConfig> Shadowsocks::server_config() const {
  auto cipher = map_cipher(options().cipher);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  auto config = codec::make_server_config(*cipher, options().password);
  if (!config) return std::unexpected(IoError::other(config.error().text));
  return std::move(*config);
}

Shadowsocks::StreamTask Shadowsocks::start_stream(ProxyStreamPtr server, const Session& session) const {
  // After the dial: a wrong cipher name shows once the server was reached.
  auto config = server_config();
  if (!config) co_return std::unexpected(std::move(config.error()));
  codec::ClientStream client(std::move(*config), context_, session.destination);
  co_return std::make_unique<ShadowsocksStream>(std::move(server), std::move(client), options().server_first_delay);
}

Shadowsocks::DatagramTask Shadowsocks::connect_datagram_with_connector(const Session& session,
                                                                       const ResolverPtr& resolver,
                                                                       const stream::ConnectorPtr& connector) const {
  // Before anything is dialled.
  auto config = server_config();
  if (!config) co_return std::unexpected(std::move(config.error()));
  const ShadowsocksOptions& opts = options();
  // A server given by name stays a name here, so the connector is asked for "ss.test:8388" and not
  // for an address; the lookup below is separate.
  auto target = session::socks_addr_from_host_port(opts.server, opts.port);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const stream::ConnectorPtr& via = connector ? connector : direct::shared_direct_connector();
  auto channel = co_await via->connect_datagram(resolver, std::nullopt, *target, session.iface);
  if (!channel) co_return std::unexpected(std::move(channel.error()));

  const dns::DnsResolverPtr& names = resolver ? resolver : dns::shared_system_resolver();
  auto resolved = co_await names->resolve(opts.server, false);
  // A lookup fails in two ways: an error with its text, or success with no address. Both must be
  // ruled out before `**resolved` below.
  if (!resolved) {
    co_return std::unexpected(IoError::other(fmt::format("failed to resolve {}: {}", opts.server, resolved.error())));
  }
  if (!*resolved) co_return std::unexpected(IoError::other(fmt::format("failed to resolve {}", opts.server)));

  // Each flow draws its own session id but shares the context. The resolved address, not the name,
  // is what the session sends its packets to.
  auto datagram = std::make_unique<OutboundShadowsocksDatagram>(ProxyDatagramSocket(std::move(*channel)),
                                                                std::move(*config), context_,
                                                                SocketAddr{**resolved, opts.port}, random_session_id());
  co_return stream::new_chained_datagram(std::move(datagram), opts.name);
}

std::expected<std::shared_ptr<Shadowsocks>, EngineError> convert_shadowsocks_outbound(OutboundShadowsocks record) {
  transport::StreamTransportPtr plugin;
  if (record.plugin) {
    auto selected = transport::sip003::select_sip003_plugin(*record.plugin, record.plugin_opts, record.common.port);
    if (!selected) return std::unexpected(EngineError::InvalidConfig(std::move(selected.error())));
    plugin = std::move(*selected);
  }
  // A known cipher's password is checked here, so that a proxy that could
  // never connect is refused with the configuration; an unknown cipher name
  // still shows only after the dial.
  if (auto cipher = codec::cipher_from_name(record.cipher); cipher && !codec::is_2022(*cipher)) {
    // The config is made only to learn whether the codec accepts the password; the handler keeps
    // the password itself.
    if (auto config = codec::make_server_config(*cipher, record.password); !config) {
      return std::unexpected(EngineError::InvalidConfig(std::move(config.error().text)));
    }
  }
  ShadowsocksOptions options;
  // From here the record is taken apart by moves. The plugin selection reads its port and the
  // check above its cipher and password, so both have to come first.
  options.set_common(std::move(record.common), record.udp);
  options.password = std::move(record.password);
  options.cipher = std::move(record.cipher);
  options.plugin = std::move(plugin);
  return std::make_shared<Shadowsocks>(std::move(options));
}

}  // namespace vexo::engine::proxy::shadowsocks
