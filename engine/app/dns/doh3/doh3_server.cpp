#include "engine/app/dns/doh3/doh3_server.hpp"

namespace vexo::engine::dns {

std::expected<Doh3ServerPtr, std::string> make_doh3_server(boost::asio::ip::udp::socket, const DnsServerIdentity&,
                                                           std::optional<std::string>, DnsRequestHandler) {
  return std::unexpected("DNS over HTTP/3 is not available in this build");
}

}  // namespace vexo::engine::dns
