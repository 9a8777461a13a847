#pragma once
// The outbounds of the running engine: list and describe them, switch a
// select group's member, and time a request through a proxy or a group.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/app/api/api_route.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"

namespace vexo::engine::api {

// GET "/proxies", GET and PUT "/proxies/{name}", GET "/proxies/{name}/delay",
// GET "/group/{name}/delay".
std::vector<Route> proxy_routes();

// The delay of a group as the delay routes report it: the batch [group,
// members...] is tested at once (the group's own test URL, when it has one,
// wins over `url`), and the result of the current member is taken, or the
// group's own when it has no current member among its members.
boost::asio::awaitable<proxy_manager::UrlTestResult> test_group_delay(const stream::OutboundHandlerPtr& group,
                                                                      std::string url, std::uint16_t timeout_ms,
                                                                      const proxy_manager::ProxyManager& manager);

}  // namespace vexo::engine::api
