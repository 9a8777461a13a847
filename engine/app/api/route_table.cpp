#include "engine/app/api/route_table.hpp"

namespace vexo::engine::api {

std::vector<Route> all_routes() {
  std::vector<Route> routes;
  // Each family adds its own: append(routes, <family>_routes());
  return routes;
}

}  // namespace vexo::engine::api
