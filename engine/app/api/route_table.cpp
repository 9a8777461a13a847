#include "engine/app/api/route_table.hpp"

#include "engine/app/api/handlers/config_routes.hpp"
#include "engine/app/api/handlers/connection_routes.hpp"
#include "engine/app/api/handlers/provider_routes.hpp"
#include "engine/app/api/handlers/proxy_routes.hpp"
#include "engine/app/api/handlers/vexo_routes.hpp"

namespace vexo::engine::api {

namespace {

void append(std::vector<Route>& routes, std::vector<Route> family) {
  for (auto& route : family) routes.push_back(std::move(route));
}

}  // namespace

std::vector<Route> all_routes() {
  std::vector<Route> routes;
  append(routes, config_routes());
  append(routes, connection_routes());
  append(routes, proxy_routes());
  append(routes, provider_routes());
  append(routes, vexo_routes());
  return routes;
}

}  // namespace vexo::engine::api
