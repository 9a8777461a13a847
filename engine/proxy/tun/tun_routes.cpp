#include "engine/proxy/tun/tun_routes.hpp"

namespace vexo::engine::proxy::tun {

std::expected<void, session::IoError> setup_tun_routes(const TunRunnerSettings&, const std::string&) { return {}; }

}  // namespace vexo::engine::proxy::tun
