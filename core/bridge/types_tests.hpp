#pragma once
// The values of the tunnel tests and reach checks.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {}  // namespace vexo::bridge

// ReachDefaults (the reach check's built-in targets for a country, in the
// layout of the stored probe's two lists) and ConnectionTestResult (the
// delay through the tunnel's main group, present exactly when `ok`, and
// either the download leg's throughput or why that leg failed), generated
// from core/bridge/api_records.txt with the UI's copy.
#include "core/bridge/types_tests.generated.hpp"
#include "core/bridge/types_tests.wire.generated.hpp"
