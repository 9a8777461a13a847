#pragma once
// The values of the redaction, connection-shape and link checks.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {}  // namespace vexo::bridge
