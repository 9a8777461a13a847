#pragma once
// The TUN adapter's routes and, with all traffic routed and DNS hijack on,
// its name servers (which the hijack then answers).

#include <expected>
#include <string>

#include "engine/proxy/tun/tun_settings.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::tun {

// Adds the routes of `route-all` (0.0.0.0/1 and 128.0.0.0/1, then ::/1 and
// 8000::/1 when the adapter has an IPv6 address) or of `routes` onto the
// adapter `device`, and sets its name servers on the route-all path with
// DNS hijack on. A route failing partway removes the ones this call added.
std::expected<void, session::IoError> setup_tun_routes(const TunRunnerSettings& settings, const std::string& device);

}  // namespace vexo::engine::proxy::tun
