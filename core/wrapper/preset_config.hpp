#pragma once
// The engine configuration of a tunnel connected with routing: the preset's
// rules over the tunnel source, with the DNS section, the geo files and the
// rule providers the rules need. What the build had to leave out is kept as
// RoutingGaps until the user interface takes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/wrapper/dns_steps.hpp"
#include "core/wrapper/geo_lookups.hpp"
#include "core/wrapper/proxies_section.hpp"

namespace vexo::core::wrapper {

// What a gap is missing; the codes cross the bridge.
enum class GapKind : std::uint8_t { CountryDatabase = 0, Geosite = 1, RuleList = 2, GeoipDat = 3 };

struct RoutingGap {
  std::string url;
  GapKind kind = GapKind::CountryDatabase;
  bool operator==(const RoutingGap&) const = default;
};

// One rule provider written: its name and the key the name was made from
// (the list URL, or the geoip.dat URL with "#vexo-geoip-tag=" and the tag).
struct RuleSetItem {
  std::string name;
  std::string key;
  bool operator==(const RuleSetItem&) const = default;
};

struct RoutingGaps {
  std::vector<RoutingGap> gaps;
  std::vector<std::string> skipped;  // "<entry as displayed> (<reason>)", each once
  std::vector<RuleSetItem> rule_sets;
  bool operator==(const RoutingGaps&) const = default;
};

// The geo services of one build.
struct GeoContext {
  // Lower-cased geoip tag -> its answer, for every "geoip:" entry of a
  // preset with a geoip.dat URL.
  std::unordered_map<std::string, GeoipTagAnswer> geoip_tags;
  GeoLookups lookups;
  bool process_rules = true;
  bool ai_services = false;
};

// The AI-service switch is on when the app-wide experiment and the
// preset's own switch both are.
GeoContext build_geo_context(const preset::PresetRecord& preset, GeoLookups lookups, bool ai_experiment);

// The configuration text; on success the new RoutingGaps replace the
// process-wide record (a build that fails leaves none).
std::expected<std::string, WgError> build_preset_config(const preset::PresetRecord& preset, const ZaviraSource& source,
                                                        bool tun_enabled, std::uint16_t mixed_port,
                                                        const DnsInputs& dns, bool ai_experiment,
                                                        const GeoLookups& geo = geo_lookups());

// The build itself: the text and what it left out. Fails only on the
// proxies section and on emission ("yaml emit: ...").
std::expected<std::pair<std::string, RoutingGaps>, WgError> build_clash_config(
    const preset::PresetRecord& preset, const ZaviraSource& source, bool tun_enabled, std::uint16_t mixed_port,
    const DnsInputs& dns, const GeoContext& geo);

// Empties the process-wide record and answers it.
std::optional<RoutingGaps> take_routing_gaps();
// Replaces the process-wide record (a successful build's gaps).
void store_routing_gaps(RoutingGaps gaps);

// "type" "file", "path", "behavior", "format"; none when the path is not
// valid text.
std::optional<YamlValue> rule_provider_entry(const RuleListSlot& slot);

// "DOMAIN,<host>,DIRECT" for each AI-service host
// (dns_policy::ai_service_hosts), in table order.
std::vector<std::string> ai_service_rules();

}  // namespace vexo::core::wrapper
