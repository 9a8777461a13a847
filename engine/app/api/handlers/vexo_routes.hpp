#pragma once
// The product's own test routes: POST "/vexo/delay" times proxies given as
// definitions in a private latency table, without touching the running
// configuration; POST "/vexo/download" fetches the first bytes of a URL
// through an outbound of the running engine and says how the transfer went,
// reporting a cut check to the automatic group when asked; POST
// "/vexo/handshake" waits for the handshake of the WireGuard tunnel that an
// outbound or group leads to.

#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

std::vector<Route> vexo_routes();

}  // namespace vexo::engine::api
