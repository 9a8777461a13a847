#pragma once
// The two lookups a secure lookup races: DNS over HTTPS for a name and a
// family, and plain DNS over UDP at one server. An interface, so that the
// callers choose the DNS-over-HTTPS side (and tests script both).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/doh/dns_rules.hpp"
#include "core/doh/doh_resolver.hpp"

namespace vexo::core::secure_lookup {

using doh::Address;
using doh::Family;
using doh::LookupResult;

// Waits for a span of time (a steady timer in the product; tests decide
// when it ends). A cancelled wait may end early.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
Sleep steady_sleep();

class Prober {
 public:
  virtual ~Prober() = default;
  // The DNS-over-HTTPS answer; a failure and an empty list alike give no
  // address. Must end by itself (within its own time limit).
  virtual boost::asio::awaitable<LookupResult> doh(std::string name, Family family) = 0;
  // One plain lookup at `server`; must end by itself too.
  virtual boost::asio::awaitable<LookupResult> plain(boost::asio::ip::udp::endpoint server, std::string name,
                                                     Family family) = 0;
};

// DNS over HTTPS through a DohResolver, plain lookups with plain_dns_lookup
// bounded by `plain_timeout`.
class DohResolverProber final : public Prober {
 public:
  DohResolverProber(std::shared_ptr<doh::DohResolver> resolver,
                    std::chrono::nanoseconds plain_timeout = doh::kDohAnswerLimit);
  boost::asio::awaitable<LookupResult> doh(std::string name, Family family) override;
  boost::asio::awaitable<LookupResult> plain(boost::asio::ip::udp::endpoint server, std::string name,
                                             Family family) override;

 private:
  std::shared_ptr<doh::DohResolver> resolver_;
  std::chrono::nanoseconds plain_timeout_;
};

// The prober of the stub check and of the lookup of many names: doh_lookup
// and plain_dns_lookup, both bounded by `budget`.
std::shared_ptr<Prober> budget_prober(std::chrono::nanoseconds budget);

}  // namespace vexo::core::secure_lookup
