#pragma once
// The tunnel handle's values: events, stats and what they carry.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {}  // namespace vexo::bridge
