#include "engine/proxy/wg/wg_liveness.hpp"

#include <fmt/format.h>

namespace vexo::engine::proxy::wg {

using session::IoError;
using session::IoErrorKind;

bool liveness_kick_if_silent(ZaviraHealth& health, std::uint64_t start_ms) {
  if (health.received_since(start_ms)) return false;
  health.request_liveness_kick();
  return true;
}

std::optional<IoError> liveness_give_up(const ZaviraHealth& health, std::uint64_t start_ms,
                                        std::string_view destination) {
  if (health.received_since(start_ms) && !health.health_hint()) return std::nullopt;
  return IoError(IoErrorKind::TimedOut,
                 health.append_health_hint(fmt::format(
                     "nothing came back through the tunnel within {}s of connecting to {}: the server does not answer",
                     kLivenessGiveUpAfter.count(), destination)));
}

IoError tunnel_resolve_failed(const ZaviraHealth& health, std::string_view name) {
  return IoError(IoErrorKind::Other,
                 health.append_health_hint(fmt::format("cannot resolve {} through the tunnel", name)));
}

IoError tunnel_closed_before_answer(const ZaviraHealth& health, std::string_view destination) {
  return IoError(IoErrorKind::ConnectionAborted,
                 health.append_health_hint(fmt::format("the tunnel closed before {} answered", destination)));
}

IoError tunnel_connection_refused(const ZaviraHealth& health, std::string_view destination) {
  // The destination's answer came back through the tunnel: the tunnel works.
  IoError refused(IoErrorKind::Other,
                  health.append_health_hint(fmt::format("{} refused the connection through the tunnel", destination)));
  return std::move(refused.mark_destination_failed());
}

}  // namespace vexo::engine::proxy::wg
