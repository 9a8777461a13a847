#pragma once
// The control API's route table: every handler family's routes.

#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

std::vector<Route> all_routes();

}  // namespace vexo::engine::api
