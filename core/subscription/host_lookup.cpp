/*
 * Finds the addresses of a subscription host. resolve_all hands the work to lookup, which tries
 * the secure lookup, then the answers stored in the state directory, and turns to the system
 * resolver when neither gives an address. Answers not marked as coming over DoH are also completed
 * by the system, within a time limit. The single-address methods are thin views of resolve_all:
 * they pick from its list and turn its failure into text.
 */
#include "core/subscription/host_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/doh/arrivals.hpp"
#include "base/log/log.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/url_host.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"
#include "core/secure_lookup/lookup_one_name.hpp"
#include "core/secure_lookup/secure_lookup.hpp"
#include "core/subscription/subscription_types.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::subscription {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::session::SocketAddr;
using SystemResult = std::expected<std::vector<Address>, std::string>;

namespace {

constexpr log::Logger kLog("vexo_wg_core::subscription::lookup");

// Known addresses keep their place and new ones go behind them, so the preferred answer stays in
// front, where resolve takes it.
void append_new(std::vector<Address>& list, const std::vector<Address>& more) {
  for (const auto& address : more) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }
}

// A lookup knows no port, so each address carries 0.
std::vector<SocketAddr> with_port_zero(const std::vector<Address>& addresses) {
  std::vector<SocketAddr> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) out.push_back(SocketAddr{address, 0});
  return out;
}

}  // namespace

std::string LookupFailed::display() const { return std::string(kLookupFailedPrefix) + reason; }

asio::awaitable<SystemResult> SystemLookup::resolve(std::string host) const {
  // getaddrinfo runs on the resolver's own thread.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers the error as a value instead of throwing it, so a failed lookup becomes an
  // ordinary unexpected result.
  auto [ec, results] = co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<Address> out;
  for (const auto& entry : results) {
    const Address address = entry.endpoint().address();
    // The system may list an address more than once; the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  co_return out;
}

SubscriptionResolver::SubscriptionResolver(std::vector<std::string> servers, std::shared_ptr<doh::DohResolver> doh,
                                           std::shared_ptr<const SystemLookup> system)
    : servers_(std::move(servers)), system_(std::move(system)) {
  // The limit is read before the next line moves `doh` away; in the other order this would go
  // through an emptied pointer. `doh` must not be null.
  const auto plain_timeout = doh->options().limit;
  prober_ = std::make_shared<secure_lookup::DohResolverProber>(std::move(doh), plain_timeout);
}

SubscriptionResolver::SubscriptionResolver(std::vector<std::string> servers,
                                           std::shared_ptr<secure_lookup::Prober> prober,
                                           std::shared_ptr<const SystemLookup> system)
    : servers_(std::move(servers)), prober_(std::move(prober)), system_(std::move(system)) {}

asio::awaitable<std::expected<std::vector<SocketAddr>, LookupFailed>> SubscriptionResolver::resolve_all(
    std::string host) {
  const auto executor = co_await asio::this_coro::executor;
  // The coroutine does not start here: an asio awaitable runs only once it is awaited, which is
  // left to on_strand_of.
  auto work = lookup(std::move(host));
  co_return co_await doh::on_strand_of(executor, std::move(work));
}

asio::awaitable<std::expected<std::vector<SocketAddr>, LookupFailed>> SubscriptionResolver::lookup(std::string host) {
  // Without a state directory the lookup still works; it just neither reads nor writes stored
  // answers.
  const auto state_dir = records::require_client_state_dir();
  std::optional<secure_lookup::SecureAnswer> answer;
  // Used for the debug line only; it decides nothing.
  const char* source = "system";
  // A host that gives no lookup name skips the secure lookup and the store and goes straight to
  // the system.
  if (auto name = records::lookup_host_name(host)) {
    auto plain = secure_lookup::plain_servers_of(servers_);
    auto secure = secure_lookup::lookup_one_name(*name, false, std::move(plain), prober_);
    answer = co_await std::move(secure);
    if (answer) source = answer->udp ? "udp" : "doh";
    if (!answer && state_dir) {
      const auto store = resolved_hosts::read_resolved_hosts(*state_dir);
      // The `true` below marks the stored answer as udp. That sends it through the system
      // completion and also keeps it from being written back as if it were fresh.
      if (auto stored = resolved_hosts::stored_answer_for(store, *name, false)) {
        // A stored answer may be stale: the system completes it.
        answer = secure_lookup::SecureAnswer{std::move(*stored), true};
        source = "store";
      }
    }
    // Only an answer over DoH is stored, with the current time.
    if (answer && !answer->udp && state_dir) {
      resolved_hosts::write_resolved_hosts(*state_dir, {{*name, answer->addresses}}, {},
                                           resolved_hosts::unix_seconds());
    }
  }

  // An answer without addresses counts as no answer and falls through to the system.
  if (answer && !answer->addresses.empty()) {
    std::vector<Address> addresses = std::move(answer->addresses);
    if (answer->udp) {
      // The task holds its own copies of the system lookup and the host, so it depends on neither
      // this object nor the local variables.
      std::function<asio::awaitable<SystemResult>()> ask = [system = system_, host]() -> asio::awaitable<SystemResult> {
        co_return co_await system->resolve(host);
      };
      auto more = co_await engine::stream::with_timeout(std::move(ask), kSystemCompletionLimit);
      // Two layers are checked: the outer one is empty when the time ran out, the inner one when
      // the system lookup failed. Either way the addresses already found are used, so the
      // completion can add but never spoil an answer.
      if (more && *more) append_new(addresses, **more);
    }
    kLog.debug("subscription host resolved",
               {{"source", source}, {"addresses", static_cast<std::uint64_t>(addresses.size())}});
    co_return with_port_zero(addresses);
  }

  // The HTTP client's own time limit bounds this one.
  auto system = co_await system_->resolve(host);
  if (!system) co_return std::unexpected(LookupFailed{std::move(system.error())});
  kLog.debug("subscription host resolved",
             {{"source", "system"}, {"addresses", static_cast<std::uint64_t>(system->size())}});
  co_return with_port_zero(*system);
}

asio::awaitable<engine::dns::ResolveResult> SubscriptionResolver::resolve(std::string host, bool) {
  auto all = co_await resolve_all(std::move(host));
  if (!all) co_return std::unexpected(all.error().display());
  // An empty list is no error: it gives a successful result that holds no address.
  if (all->empty()) co_return std::optional<engine::dns::IpAddr>{};
  co_return std::optional<engine::dns::IpAddr>{all->front().ip};
}

asio::awaitable<engine::dns::ResolveResult> SubscriptionResolver::resolve_v4(std::string host, bool) {
  auto all = co_await resolve_all(std::move(host));
  if (!all) co_return std::unexpected(all.error().display());
  // Takes the first IPv4 address, wherever it stands. A list of IPv6 addresses only gives an empty
  // result, not an error.
  for (const auto& address : *all) {
    if (address.ip.is_v4()) co_return std::optional<engine::dns::IpAddr>{address.ip};
  }
  co_return std::optional<engine::dns::IpAddr>{};
}

// Answers at once with no address and without a lookup, even for a host that has IPv6 addresses;
// resolve and resolve_all can still return those.
asio::awaitable<engine::dns::ResolveResult> SubscriptionResolver::resolve_v6(std::string, bool) {
  co_return std::optional<engine::dns::IpAddr>{};
}

// Raw DNS messages are refused with an error and the message is not looked at.
asio::awaitable<engine::dns::ExchangeResult> SubscriptionResolver::exchange(engine::dns::DnsWire) {
  co_return std::unexpected(std::string("the subscription resolver answers address lookups only"));
}

}  // namespace vexo::core::subscription
