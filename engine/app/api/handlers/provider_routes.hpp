#pragma once
// The engine's proxy providers with their proxies: list and describe them,
// run a provider's update or health check, and time one of its proxies.

#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

// GET "/providers/proxies", GET and PUT "/providers/proxies/{provider_name}",
// GET ".../{provider_name}/healthcheck", GET ".../{provider_name}/{proxy_name}"
// and GET ".../{provider_name}/{proxy_name}/healthcheck".
std::vector<Route> provider_routes();

}  // namespace vexo::engine::api
