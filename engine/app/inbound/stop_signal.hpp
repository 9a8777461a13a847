#pragma once
// The inbound manager and its listeners speak of the engine's stop signal
// under their own namespace; the signal itself lives with the streams so
// that the packet tunnels below the application layer can wait on it too.

#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::inbound {

using stream::StopSignal;

}  // namespace vexo::engine::inbound
