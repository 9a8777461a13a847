#include "engine/app/dns/client/build_clients.hpp"

#include <boost/asio/ip/address.hpp>

#include <expected>

#include "base/log/log.hpp"
#include "engine/app/dns/client/dns_client.hpp"
#include "engine/app/dns/dhcp/dhcp_client.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/proxy/utils/shared_handler.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using config::DnsNetMode;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns::client");

// The DNS side's own table for warnings about outbounds that are not loaded.
const proxy::utils::ThrottleTablePtr& dns_throttle() {
  static const auto table = std::make_shared<proxy::utils::ThrottleTable>();
  return table;
}

asio::awaitable<std::expected<SocketAddr, std::string>> server_address(const config::NameServer& entry,
                                                                       const DnsResolverPtr& resolver) {
  if (const auto* ip = entry.host.ip()) {
    co_return SocketAddr{session::to_ip_addr(*ip), entry.port};
  }
  const std::string host = entry.host.to_string();
  if (!resolver) co_return std::unexpected("unable to resolve DNS hostname " + host + " without a default resolver");
  auto resolved = co_await resolver->resolve(host, false);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (!*resolved) co_return std::unexpected("can't resolve default DNS: " + host);
  co_return SocketAddr{**resolved, entry.port};
}

asio::awaitable<std::expected<UpstreamClientPtr, std::string>> build_one(const config::NameServer& entry,
                                                                         const DnsResolverPtr& resolver,
                                                                         const stream::HandlerMapPtr& outbounds,
                                                                         const ClientBuildSettings& settings) {
  const std::string proxy_name = entry.proxy.value_or("DIRECT");
  auto proxy = std::make_shared<proxy::utils::SharedOutboundHandler>(proxy_name, outbounds, dns_throttle());
  InterfaceChoice iface;
  if (entry.iface) iface.fixed = std::make_shared<const session::OutboundInterface>(*entry.iface);
  {
    const auto current = iface.current();
    kLog.debug("DNS client interface: {}", current ? net::interface_text(*current) : std::string("None"));
  }
  if (entry.net == DnsNetMode::Dhcp) {
    const std::string name = entry.host.to_string();
    auto found = net::get_interface_by_name(name);
    if (!found) co_return std::unexpected("can not find interface: " + name);
    co_return make_dhcp_client(std::move(*found));
  }
  auto server = co_await server_address(entry, resolver);
  if (!server) co_return std::unexpected(server.error());
  ConnectionSettings connection;
  connection.net = entry.net;
  connection.server = *server;
  connection.server_name = entry.host.to_string();
  connection.iface = std::move(iface);
  connection.routing_mark = settings.routing_mark;
  connection.proxy = std::move(proxy);
  connection.proxy_name = proxy_name;
  connection.trust_roots = settings.trust_roots;
  co_return make_dns_client(entry.host.to_string(), entry.port, std::move(connection), settings.client_subnet);
}

}  // namespace

asio::awaitable<std::vector<UpstreamClientPtr>> build_dns_clients(std::span<const config::NameServer> servers,
                                                                  DnsResolverPtr default_resolver,
                                                                  stream::HandlerMapPtr outbounds,
                                                                  ClientBuildSettings settings) {
  std::vector<UpstreamClientPtr> clients;
  for (const auto& entry : servers) {
    const std::string text = entry.to_string();
    kLog.debug("building nameserver: {}", text);
    auto built = co_await build_one(entry, default_resolver, outbounds, settings);
    if (!built) {
      kLog.warn("initializing DNS client {} with error {}", text, built.error());
      continue;
    }
    clients.push_back(std::move(*built));
  }
  co_return clients;
}

}  // namespace vexo::engine::dns
