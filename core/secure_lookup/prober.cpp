/*
 * Supplies the real waits and lookups behind the Prober interface: a steady-timer sleep, DNS over
 * HTTPS through a shared resolver, and plain DNS with a time limit.
 */
#include "core/secure_lookup/prober.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/plain_dns/plain_dns.hpp"

namespace vexo::core::secure_lookup {

namespace asio = boost::asio;

Sleep steady_sleep() {
  return [](std::chrono::nanoseconds span) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    // as_tuple hands a cancelled wait back as an error code instead of an exception, and the code
    // is dropped. A return from the sleep is thus no proof that the whole span has passed.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

DohResolverProber::DohResolverProber(std::shared_ptr<doh::DohResolver> resolver, std::chrono::nanoseconds plain_timeout)
    : resolver_(std::move(resolver)), plain_timeout_(plain_timeout) {}

asio::awaitable<LookupResult> DohResolverProber::doh(std::string name, Family family) {
  co_return co_await resolver_->resolve(std::move(name), family);
}

asio::awaitable<LookupResult> DohResolverProber::plain(asio::ip::udp::endpoint server, std::string name,
                                                       Family family) {
  // plain_timeout_ bounds this side only; the HTTPS side relies on the options its resolver was
  // built with.
  co_return co_await plain_dns::plain_dns_lookup(server, std::move(name), family, plain_timeout_);
}

std::shared_ptr<Prober> budget_prober(std::chrono::nanoseconds budget) {
  // One resolver for the prober's life: its HTTPS client (and the trust
  // store it loads) serves every name of a lookup.
  return std::make_shared<DohResolverProber>(std::make_shared<doh::DohResolver>(doh::doh_lookup_options(budget)),
                                             budget);
}

}  // namespace vexo::core::secure_lookup
