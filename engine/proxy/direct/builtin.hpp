#pragma once
// The built-in outbounds DIRECT and REJECT as process-wide instances: they
// stand in when a name is asked for before any handler is loaded.

#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/reject/reject.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::direct {

// Made on first use, never freed.
const stream::OutboundHandlerPtr& process_direct();
const stream::OutboundHandlerPtr& process_reject();

}  // namespace vexo::engine::proxy::direct
