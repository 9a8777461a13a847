#pragma once
// The values of the live network settings: the kill switch's state, the
// LAN proxy's firewall rule and the routing gaps of the last connect,
// generated from core/bridge/api_records.txt with the UI's copy.
// Included at the end of wire_types.hpp, with their wire field lists.

#include "core/bridge/wire_types.hpp"
#include "core/records/kill_switch_filters.hpp"

namespace vexo::bridge {

// The category of the network the machine is on: public, private, domain,
// unknown (positions 0 to 3).
using core::records::NetworkProfile;

}  // namespace vexo::bridge

// KillSwitchState, FirewallRuleStatus, MissingSource, GapDetail, RoutingGaps.
#include "core/bridge/types_live.generated.hpp"
#include "core/bridge/types_live.wire.generated.hpp"
