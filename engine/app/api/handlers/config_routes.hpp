#pragma once
// The settings routes: the greeting, the version, the memory in use, the
// running settings ("/configs": read, change in place, reload the whole
// configuration) and the rule list. The "/configs" answers are built member
// by member from the components, so nothing of the configuration that is
// not listed there (the secret, the inbound users) can reach them.

#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

// GET "/", GET "/version", GET "/memory", GET, PUT and PATCH "/configs",
// GET "/rules".
std::vector<Route> config_routes();

}  // namespace vexo::engine::api
