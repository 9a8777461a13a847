#pragma once
// The members a group takes from its proxy providers.

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::proxy::utils {

// The handlers of every provider in order (each provider touched first when
// `touch` is set), keeping only the first handler of each name across all
// providers.
boost::asio::awaitable<std::vector<stream::OutboundHandlerPtr>> get_proxies_from_providers(
    std::vector<stream::ProxyProviderPtr> providers, bool touch);

}  // namespace vexo::engine::proxy::utils
