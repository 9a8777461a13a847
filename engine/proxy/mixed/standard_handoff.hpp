#pragma once
// The handoff the engine's mixed listeners use: the SOCKS5 inbound's
// connection handler for 0x05 connections, the HTTP proxy inbound's for
// everything else.

#include "engine/proxy/mixed/mixed_inbound.hpp"

namespace vexo::engine::proxy::mixed {

// One shared instance; it holds no state.
MixedHandoffPtr standard_mixed_handoff();

}  // namespace vexo::engine::proxy::mixed
