#include "core/secure_lookup/prober.hpp"

#include "core/plain_dns/plain_dns.hpp"

namespace vexo::core::secure_lookup {

namespace asio = boost::asio;

DohResolverProber::DohResolverProber(std::shared_ptr<doh::DohResolver> resolver,
                                     std::chrono::nanoseconds plain_timeout)
    : resolver_(std::move(resolver)), plain_timeout_(plain_timeout) {}

asio::awaitable<LookupResult> DohResolverProber::doh(std::string name, Family family) {
  co_return co_await resolver_->resolve(std::move(name), family);
}

asio::awaitable<LookupResult> DohResolverProber::plain(asio::ip::udp::endpoint server, std::string name,
                                                       Family family) {
  co_return co_await plain_dns::plain_dns_lookup(server, std::move(name), family, plain_timeout_);
}

}  // namespace vexo::core::secure_lookup
