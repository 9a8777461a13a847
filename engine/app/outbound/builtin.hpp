#pragma once
// The built-in outbounds DIRECT and REJECT, and the process-wide instance
// of each that stands in when a name is asked for before any handler is
// loaded. The outbounds themselves live in engine/proxy/direct and
// engine/proxy/reject; users of this header link vexo_proxy_direct and
// vexo_proxy_reject.

#include "engine/app/outbound/outbound_handler.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/reject/reject.hpp"

namespace vexo::engine::outbound {

inline constexpr std::string_view kDirectName = proxy::direct::kDirectName;
inline constexpr std::string_view kRejectName = proxy::reject::kRejectName;

using DirectHandler = proxy::direct::Direct;
using RejectHandler = proxy::reject::Reject;

// Made on first use, never freed. Defined with the outbounds.
const OutboundHandlerPtr& process_direct();
const OutboundHandlerPtr& process_reject();

}  // namespace vexo::engine::outbound
