/*
 * Resolves host names for a packet tunnel by sending DNS queries through the tunnel's own UDP
 * sockets. l3_resolve tries the local sources first, then runs exchanges against the name servers
 * and stores what they find in the stack's name cache. Each exchange has its own socket and query
 * id, and its three-way result decides whether another server is asked.
 */
#include "engine/proxy/l3stack/l3_resolve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "base/log/log.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/proxy/l3stack/l3_dns.hpp"
#include "engine/proxy/l3stack/l3_stack_state.hpp"

namespace vexo::engine::proxy::l3stack {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::l3stack");

// One generator per thread, so coroutines on different threads share no state and need no lock.
std::mt19937& random_generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// Not a variant: the race with the time limit would flatten one into its own.
struct Answered {
  L3LookupResult result;
};

// Datagrams on the exchange's socket until the answer to `id` comes.
asio::awaitable<Answered> await_answer(stream::ProxyDatagram& socket, std::uint16_t id, bool want_ipv6) {
  // Has no time limit of its own: datagrams that do not match are passed over until one does or
  // the socket fails, and the caller's race ends the wait.
  for (;;) {
    auto datagram = co_await socket.recv_from();
    if (!datagram) co_return Answered{L3LookupNoAnswer{}};
    const auto match = l3_dns_answer(datagram->data, id, want_ipv6);
    if (std::holds_alternative<L3DnsSkip>(match)) continue;
    if (std::holds_alternative<L3DnsFailure>(match)) co_return Answered{L3LookupNoAnswer{}};
    const auto& answer = std::get<L3DnsAnswer>(match);
    if (!answer.address) co_return Answered{L3LookupNoRecord{}};
    // A missing TTL becomes 0, which the name cache raises to its minimum of 10 s.
    co_return Answered{L3LookupFound{*answer.address, answer.ttl.value_or(0)}};
  }
}

std::string server_list(const std::vector<session::SocketAddr>& servers) {
  std::string out = "[";
  for (const auto& server : servers) {
    if (out.size() > 1) out += ", ";
    out += session::to_string(server);
  }
  return out + "]";
}

}  // namespace

asio::awaitable<L3LookupResult> l3_dns_exchange(L3Stack& stack, std::string host, session::SocketAddr server,
                                                std::uint16_t type) {
  const auto id = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 0xFFFF)(random_generator()));
  auto query = build_dns_query(id, host, type, dns::rclass::IN);
  // Reported as no record, not as no answer, because the name would fail to encode for the next
  // server too.
  if (!query) co_return L3LookupNoRecord{};
  // Dropped when the exchange ends: the loop then frees it and its port.
  auto socket = co_await l3_udp_socket(stack);
  stream::UdpPacket packet;
  packet.data = std::move(*query);
  packet.dst_addr = server;
  if (auto sent = co_await socket->send_to(std::move(packet)); !sent) co_return L3LookupNoAnswer{};
  // Started after the send, so the limit covers only the wait for the answer.
  asio::steady_timer limit(co_await asio::this_coro::executor, kL3DnsExchangeLimit);
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other; index 0 is the answer, index 1 the time
  // limit.
  auto first = co_await (await_answer(*socket, id, type == dns::rtype::AAAA) || limit.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return L3LookupNoAnswer{};
  co_return std::get<0>(std::move(first)).result;
}

asio::awaitable<std::optional<session::IpAddr>> l3_resolve(L3Stack& stack, std::string host) {
  if (stack.options.resolver) {
    if (auto known = stack.options.resolver->lookup_hosts(host)) co_return known;
  }
  if (auto cached = stack.names.lookup(host, L3NameCache::Clock::now())) co_return cached;
  const auto& servers = stack.options.dns_servers;
  if (servers.empty()) co_return std::nullopt;
  // A random start spreads lookups over the servers. The list must not be empty here, or size() -
  // 1 would wrap around.
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, servers.size() - 1)(random_generator());
  for (int attempt = 0; attempt < kL3DnsAttempts; ++attempt) {
    // With three servers and start 1 the order is 1, 2, 0; a single server gets all three
    // attempts.
    const auto& server = servers[(start + static_cast<std::size_t>(attempt)) % servers.size()];
    kLog.debug("looking up {} on {}", host, session::to_string(server));
    auto result = co_await l3_dns_exchange(stack, host, server, dns::rtype::A);
    // AAAA is asked only after the server answered that there is no A record, and only if the
    // tunnel has an IPv6 address. One attempt can thus take two exchanges, each with its own
    // limit. If the second gets no answer, the next attempt starts again with A.
    if (std::holds_alternative<L3LookupNoRecord>(result) && stack.options.ipv6) {
      result = co_await l3_dns_exchange(stack, host, server, dns::rtype::AAAA);
    }
    if (const auto* found = std::get_if<L3LookupFound>(&result)) {
      kLog.debug("{} resolved to {} through the tunnel", host, found->address.to_string());
      stack.names.insert(host, found->address, found->ttl, L3NameCache::Clock::now());
      co_return found->address;
    }
    // A definite no ends the lookup without trying other servers. It is not cached, so the next
    // lookup of the name asks again.
    if (std::holds_alternative<L3LookupNoRecord>(result)) {
      kLog.debug("{} has no address record", host);
      co_return std::nullopt;
    }
    kLog.debug("no answer for {} from {}", host, session::to_string(server));
  }
  kLog.warn("l3 tunnel dns: no answer for {} after {} attempts to {}", host, kL3DnsAttempts, server_list(servers));
  co_return std::nullopt;
}

}  // namespace vexo::engine::proxy::l3stack
