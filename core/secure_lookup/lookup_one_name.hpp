#pragma once
// The lookup of one name that races DNS over HTTPS against the network's
// plain DNS servers: DNS over HTTPS first, the plain servers over UDP only
// when it has not answered within a moment or has failed. Every answer is
// filtered first (answer_filter); the first one left with addresses wins.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/secure_lookup/prober.hpp"

namespace vexo::core::secure_lookup {

// How long DNS over HTTPS has before the plain servers are asked too.
inline constexpr std::chrono::milliseconds kUdpFallbackDelay{1500};

struct SecureAnswer {
  std::vector<Address> addresses;
  // Came over plain UDP: not to be stored, and to be completed by the
  // system's resolver.
  bool udp = false;
  bool operator==(const SecureAnswer&) const = default;
};

// Where a lookup leaves an IPv6 answer it holds while it still waits for
// the IPv4 one, for a caller whose budget may end first.
struct PartialAnswer {
  std::optional<std::vector<Address>> addresses;
};
using PartialSlot = std::shared_ptr<PartialAnswer>;

// The addresses of `family` that are neither local (is_local_address) nor
// in the fake-IP range, in order.
std::vector<Address> answer_filter(const std::vector<Address>& addresses, Family family);

// DNS over HTTPS for A (and AAAA when `want_v6`) at once, with a timer of
// `fallback_delay`. An A answer with addresses wins; an AAAA answer with
// addresses wins once A has ended without any, and while it is held
// (handed to `partial`) only A is awaited. The plain servers are asked
// when the timer fires, or at once when DNS over HTTPS has ended without
// addresses: every server for A (and AAAA) at once; the first A answer
// with addresses wins, an AAAA one when the A queries ended without. That
// answer is marked `udp`. None when everything ended without addresses.
// The timer waits through `sleep` (none: a steady timer).
boost::asio::awaitable<std::optional<SecureAnswer>> lookup_one_name(
    std::string name, bool want_v6, std::vector<boost::asio::ip::udp::endpoint> plain_servers,
    std::shared_ptr<Prober> prober, PartialSlot partial = nullptr,
    std::chrono::nanoseconds fallback_delay = kUdpFallbackDelay, Sleep sleep = nullptr);

}  // namespace vexo::core::secure_lookup
