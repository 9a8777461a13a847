/*
 * Looks up one name by racing DNS over HTTPS against plain DNS servers that join later. The race
 * function starts the HTTPS queries and a timer, then takes arrivals one by one and updates its
 * local flags and counters until an answer wins or nothing is left to wait for. Plain queries
 * start when the timer fires or when HTTPS has ended without a usable answer, whichever is first.
 * IPv4 is preferred, so an IPv6 answer waits for the IPv4 queries of its own kind. The bool in a
 * SecureAnswer is true when the addresses came from a plain server.
 */
#include "core/secure_lookup/lookup_one_name.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/doh/arrivals.hpp"

namespace vexo::core::secure_lookup {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

enum Tag : std::size_t { kDohA, kDohAaaa, kTimer, kUdpA, kUdpAaaa };

// The timer's tag would count as V6 here, so the caller leaves it out.
Family family_of(std::size_t tag) { return tag == kDohA || tag == kUdpA ? Family::V4 : Family::V6; }

}  // namespace

// Drops addresses of the other family as well as local and fake-IP ones. An answer made up of
// nothing else becomes empty, and race then treats it like a failed query.
std::vector<Address> answer_filter(const std::vector<Address>& addresses, Family family) {
  std::vector<Address> kept;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept), [family](const Address& address) {
    return doh::in_family(address, family) && !doh::is_local_address(address) && !doh::is_fake_ip_address(address);
  });
  return kept;
}

namespace {

asio::awaitable<std::optional<SecureAnswer>> race(std::string name, bool want_v6,
                                                  std::vector<udp::endpoint> plain_servers,
                                                  std::shared_ptr<Prober> prober, PartialSlot partial,
                                                  std::chrono::nanoseconds fallback_delay, Sleep sleep) {
  doh::Arrivals<LookupResult> arrivals(co_await asio::this_coro::executor);
  auto ask_doh = [&](Tag tag, Family family) {
    arrivals.start(tag, [prober, name, family]() -> asio::awaitable<LookupResult> {
      co_return co_await prober->doh(name, family);
    });
  };
  auto ask_plain = [&](Tag tag, const udp::endpoint& server, Family family) {
    arrivals.start(tag, [prober, name, server, family]() -> asio::awaitable<LookupResult> {
      co_return co_await prober->plain(server, name, family);
    });
  };

  ask_doh(kDohA, Family::V4);
  if (want_v6) ask_doh(kDohAaaa, Family::V6);
  arrivals.start(kTimer, [sleep = std::move(sleep), fallback_delay]() -> asio::awaitable<LookupResult> {
    co_await sleep(fallback_delay);
    co_return LookupResult{};
  });

  bool a_done = false;
  // Without IPv6 no AAAA query is sent, so it counts as finished from the start.
  bool aaaa_done = !want_v6;
  std::optional<std::vector<Address>> held_aaaa;  // DNS over HTTPS, waiting for A
  bool fallback_started = false;
  std::size_t udp_a_left = 0;
  std::size_t udp_aaaa_left = 0;
  std::optional<std::vector<Address>> udp_aaaa;

  // Must run once at most, as it adds to the counters; fallback_started guards both callers. Two
  // servers with IPv6 wanted make four queries, two in each counter.
  auto start_fallback = [&] {
    fallback_started = true;
    for (const auto& server : plain_servers) {
      ask_plain(kUdpA, server, Family::V4);
      ++udp_a_left;
    }
    if (!want_v6) return;
    for (const auto& server : plain_servers) {
      ask_plain(kUdpAaaa, server, Family::V6);
      ++udp_aaaa_left;
    }
  };

  for (;;) {
    // HTTPS is finished and gave nothing, so there is no point in waiting for the timer.
    if (a_done && aaaa_done && !fallback_started) start_fallback();
    // A plain IPv6 answer wins once no plain IPv4 query is open, even if HTTPS is still running.
    if (fallback_started && !held_aaaa && udp_a_left == 0 && udp_aaaa) {
      co_return SecureAnswer{std::move(*udp_aaaa), true};
    }
    // Comes after the fallback has started, so the zero counters mean that each plain query has
    // ended. With no plain servers they are zero at once and the lookup ends empty.
    if (a_done && aaaa_done && udp_a_left == 0 && udp_aaaa_left == 0) co_return std::nullopt;

    auto arrival = co_await arrivals.next();
    if (!arrival) co_return std::nullopt;
    const std::size_t tag = arrival->tag;
    std::vector<Address> addresses;
    if (tag != kTimer && *arrival->value) addresses = answer_filter(**arrival->value, family_of(tag));

    switch (tag) {
      case kDohA:
        a_done = true;
        if (!addresses.empty()) co_return SecureAnswer{std::move(addresses), false};
        // The IPv4 query ended without a usable address, so the IPv6 answer kept earlier is used.
        if (held_aaaa) co_return SecureAnswer{std::move(*held_aaaa), false};
        break;
      case kDohAaaa:
        aaaa_done = true;
        if (addresses.empty()) break;
        if (a_done) co_return SecureAnswer{std::move(addresses), false};
        // Only the A answer can change the outcome now: no timer, no
        // fallback.
        if (partial) partial->addresses = addresses;
        // The move comes after partial has taken its copy of the same vector.
        held_aaaa = std::move(addresses);
        break;
      case kTimer:
        if (!held_aaaa && !fallback_started) start_fallback();
        break;
      case kUdpA:
        --udp_a_left;
        // While an HTTPS IPv6 answer is held, plain answers are passed over and the HTTPS A query
        // decides.
        if (!held_aaaa && !addresses.empty()) co_return SecureAnswer{std::move(addresses), true};
        break;
      case kUdpAaaa:
        --udp_aaaa_left;
        // Keeps the first usable IPv6 answer; later ones just lower the counter.
        if (!udp_aaaa && !addresses.empty()) udp_aaaa = std::move(addresses);
        break;
      default:
        break;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<SecureAnswer>> lookup_one_name(std::string name, bool want_v6,
                                                             std::vector<udp::endpoint> plain_servers,
                                                             std::shared_ptr<Prober> prober, PartialSlot partial,
                                                             std::chrono::nanoseconds fallback_delay, Sleep sleep) {
  const auto executor = co_await asio::this_coro::executor;
  // An empty sleep function means the real timer; a caller can pass its own to control the delay.
  if (!sleep) sleep = steady_sleep();
  auto work = race(std::move(name), want_v6, std::move(plain_servers), std::move(prober), std::move(partial),
                   fallback_delay, std::move(sleep));
  co_return co_await doh::on_strand_of(executor, std::move(work));
}

}  // namespace vexo::core::secure_lookup
