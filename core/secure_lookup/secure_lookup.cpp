#include "core/secure_lookup/secure_lookup.hpp"

#include "core/records/dns_entries.hpp"

namespace vexo::core::secure_lookup {

namespace asio = boost::asio;
using asio::ip::udp;

std::vector<udp::endpoint> plain_resolver_endpoints(std::span<const std::string> entries) {
  std::vector<udp::endpoint> out;
  for (const auto& server : records::dns_entries_to_socket_addresses(entries)) {
    Address address;
    if (server.ip.v6) {
      address = asio::ip::address_v6(server.ip.bytes);
    } else {
      address = asio::ip::address_v4(server.ip.v4());
    }
    out.emplace_back(address, server.port);
  }
  return out;
}

asio::awaitable<std::optional<SecureAnswer>> secure_lookup(std::string name, std::vector<udp::endpoint> plain_resolvers,
                                                           std::shared_ptr<doh::DohResolver> doh, bool want_v6) {
  const auto plain_timeout = doh->options().limit;
  auto prober = std::make_shared<DohResolverProber>(std::move(doh), plain_timeout);
  co_return co_await lookup_one_name(std::move(name), want_v6, std::move(plain_resolvers), std::move(prober));
}

}  // namespace vexo::core::secure_lookup
