#include "engine/app/dns/doh/doh_client.hpp"

namespace vexo::engine::dns {

boost::asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_doh(stream::ProxyStreamPtr,
                                                                               DohClientOptions) {
  co_return std::unexpected("DNS over HTTPS is not available in this build");
}

}  // namespace vexo::engine::dns
