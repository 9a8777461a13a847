#pragma once
// Secure lookups: names resolved by the core itself, outside the engine,
// trusting DNS over HTTPS first and the network's plain DNS servers only
// as a fallback (lookup_one_name).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/doh/doh_resolver.hpp"
#include "core/secure_lookup/lookup_one_name.hpp"

namespace vexo::core::secure_lookup {

// The plain resolvers among DNS entry texts: each trimmed and without a
// leading "udp://", an address with a port or an address alone (port 53);
// entries holding "://" or "#", and duplicates, are skipped.
std::vector<boost::asio::ip::udp::endpoint> plain_resolver_endpoints(std::span<const std::string> entries);

// One normalised name: DNS over HTTPS through `doh` (plain queries bounded
// by its limit too), the plain resolvers as the fallback. None when
// nothing gave addresses; an answer marked `udp` must not be stored.
boost::asio::awaitable<std::optional<SecureAnswer>> secure_lookup(
    std::string name, std::vector<boost::asio::ip::udp::endpoint> plain_resolvers,
    std::shared_ptr<doh::DohResolver> doh, bool want_v6);

}  // namespace vexo::core::secure_lookup
