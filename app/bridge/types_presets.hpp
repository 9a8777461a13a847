#pragma once
// The preset values as the UI reads and writes them: the preset itself, its
// rules and fixed DNS answers, the list entry, and the result of importing
// another client's routing profile. Layout, equality, hash and text form:
// value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// One routing rule: what it matches and "block", "direct" or "proxy".
struct PresetRule {
  std::string entry;
  std::string action;
  bool operator==(const PresetRule&) const = default;
};
VEXO_UI_RECORD(PresetRule, entry, action);

// A fixed answer of the preset's DNS section.
struct PresetHostEntry {
  std::string host;
  std::string ip;
  bool operator==(const PresetHostEntry&) const = default;
};
VEXO_UI_RECORD(PresetHostEntry, host, ip);

// One routing preset; `id` is its name. Fields 13 to 17 are its DNS section.
struct Preset {
  std::string id;
  std::string description;
  std::optional<std::string> source_url;
  std::optional<std::uint64_t> last_updated;  // Unix seconds
  std::optional<std::string> catalog_id;
  std::optional<std::uint32_t> catalog_version;  // present exactly with catalog_id
  std::string default_action;                    // "default": "direct" or "proxy"
  std::string geoip_url;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
  bool resolve_unmatched = false;
  std::vector<PresetRule> rules;
  std::vector<PresetHostEntry> dns_hosts;  // ascending byte order of host
  std::vector<std::string> dns_remote;
  std::vector<std::string> dns_direct;
  bool prefer_connection_dns = false;
  bool ai_via_comss = false;
  std::optional<std::string> subscription_id;  // save_preset ignores it
  bool operator==(const Preset&) const = default;
};
// By hand: the field's own name, "default", is a C++ keyword.
template <>
struct Fields<Preset> {
  static constexpr std::string_view name = "Preset";
  static constexpr auto list = std::tuple{
      field("id", &Preset::id),
      field("description", &Preset::description),
      field("source_url", &Preset::source_url),
      field("last_updated", &Preset::last_updated),
      field("catalog_id", &Preset::catalog_id),
      field("catalog_version", &Preset::catalog_version),
      field("default", &Preset::default_action),
      field("geoip_url", &Preset::geoip_url),
      field("geosite_url", &Preset::geosite_url),
      field("geoip_dat_url", &Preset::geoip_dat_url),
      field("resolve_unmatched", &Preset::resolve_unmatched),
      field("rules", &Preset::rules),
      field("dns_hosts", &Preset::dns_hosts),
      field("dns_remote", &Preset::dns_remote),
      field("dns_direct", &Preset::dns_direct),
      field("prefer_connection_dns", &Preset::prefer_connection_dns),
      field("ai_via_comss", &Preset::ai_via_comss),
      field("subscription_id", &Preset::subscription_id),
  };
};

}  // namespace vexo::app::bridge

// PresetSummary (a stored preset in the list) and HappImportResult (the
// stored preset's name and the importer's remarks), generated from
// core/bridge/api_records.txt with the core's copy.
#include "app/bridge/types_presets.generated.hpp"
