#pragma once
// What a stream connection through a WireGuard tunnel decides while it
// waits for its TCP handshake, and the errors it ends with. A tunnel that
// carries nothing back would otherwise leave the connection hanging; these
// read the tunnel's health record so that the error says why.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/proxy/wg/wg_health.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::wg {

// Silent this long after the attempt began: force a fresh handshake.
inline constexpr std::chrono::milliseconds kLivenessKickAfter{1500};
// Silent this long: give up.
inline constexpr std::chrono::seconds kLivenessGiveUpAfter{4};

// At kLivenessKickAfter without an outcome. `start_ms` is the record's
// now_ms() when the attempt began. Returns whether it asked for a kick
// (nothing came back since the start).
bool liveness_kick_if_silent(ZaviraHealth& health, std::uint64_t start_ms);

// At kLivenessGiveUpAfter without an outcome: nothing when the tunnel did
// answer since the start and no diagnosis is raised (a slow destination;
// the connection goes on), else the timed-out error for `destination`.
std::optional<session::IoError> liveness_give_up(const ZaviraHealth& health, std::uint64_t start_ms,
                                                 std::string_view destination);

// The other failures of a connection through the tunnel, each with the
// diagnosis appended when one is raised.
session::IoError tunnel_resolve_failed(const ZaviraHealth& health, std::string_view name);
session::IoError tunnel_closed_before_answer(const ZaviraHealth& health, std::string_view destination);
session::IoError tunnel_connection_refused(const ZaviraHealth& health, std::string_view destination);

}  // namespace vexo::engine::proxy::wg
