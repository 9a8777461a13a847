#pragma once
// The values of the live network settings: the kill switch's state, the
// LAN proxy's firewall rule and the routing gaps of the last connect.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include "core/bridge/wire_types.hpp"
#include "core/records/kill_switch_filters.hpp"

namespace vexo::bridge {

// The category of the network the machine is on: public, private, domain,
// unknown (positions 0 to 3).
using core::records::NetworkProfile;

template <>
struct WireEnum<NetworkProfile> {
  static constexpr std::string_view name = "NetworkProfile";
  static constexpr std::int32_t count = 4;
};

struct KillSwitchState {
  bool enabled = false;
  AllowLanMode allow_lan_mode = AllowLanMode::Auto;
  NetworkProfile network_profile = NetworkProfile::Unknown;
  bool operator==(const KillSwitchState&) const = default;
};

// Whether the LAN proxy's inbound firewall rule is in place, and the last
// firewall-rule error if any.
struct FirewallRuleStatus {
  bool in_place = false;
  std::optional<std::string> detail;
  bool operator==(const FirewallRuleStatus&) const = default;
};

// A geo or rule-list source the last connect went without.
struct MissingSource {
  std::string url;
  SourceRole role = SourceRole::Geoip;
  bool operator==(const MissingSource&) const = default;
};

// A rule provider the last connect wrote: its name (key) and the source it
// was made from (text).
struct GapDetail {
  std::string key;
  std::string text;
  bool operator==(const GapDetail&) const = default;
};

// What the last connect's engine configuration had to leave out.
struct RoutingGaps {
  std::vector<MissingSource> missing_sources;
  std::vector<std::string> issues;  // the rule entries skipped, with the reason
  std::vector<GapDetail> details;
  bool operator==(const RoutingGaps&) const = default;
};

VEXO_WIRE_FIELDS(KillSwitchState, &KillSwitchState::enabled, &KillSwitchState::allow_lan_mode,
                 &KillSwitchState::network_profile);
VEXO_WIRE_FIELDS(FirewallRuleStatus, &FirewallRuleStatus::in_place, &FirewallRuleStatus::detail);
VEXO_WIRE_FIELDS(MissingSource, &MissingSource::url, &MissingSource::role);
VEXO_WIRE_FIELDS(GapDetail, &GapDetail::key, &GapDetail::text);
VEXO_WIRE_FIELDS(RoutingGaps, &RoutingGaps::missing_sources, &RoutingGaps::issues, &RoutingGaps::details);

}  // namespace vexo::bridge
