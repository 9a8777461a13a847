#pragma once
// One routing preset in memory, and its conversions from and to the stored
// document (records::PresetFile). Reading takes the ordered "rules" list,
// or the legacy copy older versions wrote when the list is absent or names
// an action this version does not know; writing always writes both, the
// legacy copy sorted into per-action lists in the route order that keeps
// the most rule pairs in their order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/preset_file.hpp"

namespace vexo::core::preset {

using records::CatalogOrigin;
using records::PresetDefault;
using records::PresetDns;
using records::PresetRule;
using records::SubscriptionOrigin;

// Where a preset made here (an engine YAML or another client's profile)
// takes its country and site databases from.
inline constexpr std::string_view kDefaultGeoipUrl =
    "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
inline constexpr std::string_view kDefaultGeositeUrl =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";

struct PresetRecord {
  // The preset's identity: lookups compare names exactly, byte for byte.
  std::string name;
  std::string description;
  std::optional<std::uint64_t> last_updated;  // Unix seconds
  std::optional<SubscriptionOrigin> subscription;
  std::optional<CatalogOrigin> catalog;
  std::optional<std::string> source_url;  // never blank
  std::string geoip_url;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
  std::vector<PresetRule> rules;
  PresetDns dns;
  PresetDefault default_action = PresetDefault::Proxy;
  bool resolve_unmatched = false;
  bool operator==(const PresetRecord&) const = default;
};

// The record a stored document holds. Fails with "rules #3: unknown action"
// (or "exceptions #n: ...") when the rules cannot be read; a document whose
// "rules" name an unknown action but whose legacy copy holds rules is read
// from the legacy copy, with a warning.
std::expected<PresetRecord, std::string> read_preset_file(const records::PresetFile& file);

// The document to store: the plain fields, "rules", and the legacy copy
// (entries the rule check refuses are left out of it).
records::PresetFile preset_file_from_record(const PresetRecord& record);

// A preset YAML text as a record: decode_preset_file, then read_preset_file.
std::expected<PresetRecord, std::string> parse_preset_yaml(std::string_view yaml);
// The YAML text of a record (the writer's error when it fails).
std::expected<std::string, std::string> preset_yaml_text(const PresetRecord& record);

}  // namespace vexo::core::preset
