#pragma once
// What the configuration builder asks of the geo cache: the cached copy of
// a rule list, of the country database or geosite file, the categories of a
// geosite file and the slot of one geoip.dat tag. The cache only reads its
// files here; it never downloads during a build. A lookup left empty
// answers none, so the rules that need geo data become gaps rather than
// failures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/rule_set/rule_set.hpp"

namespace vexo::core::wrapper {

// A rule list as the cache holds it: its file, behavior and format.
struct RuleListSlot {
  std::filesystem::path path;
  rule_set::RuleSetBehavior behavior = rule_set::RuleSetBehavior::Domain;
  rule_set::RuleSetFormat format = rule_set::RuleSetFormat::Text;
  bool operator==(const RuleListSlot&) const = default;
};

// The kinds of geo file the cache gives a path for.
enum class GeoFileKind : std::uint8_t { CountryDatabase = 0, Geosite = 1 };

// The slot of one geoip.dat tag; `tags_known` says whether the tag list of
// the geoip.dat is stored (then a missing slot means the file lacks the tag).
struct GeoipTagAnswer {
  std::optional<RuleListSlot> slot;
  bool tags_known = false;
  bool operator==(const GeoipTagAnswer&) const = default;
};

// Each lookup may be left empty: it then answers none.
struct GeoLookups {
  std::function<std::optional<RuleListSlot>(std::string_view url)> cached_rule_list;
  std::function<std::optional<std::filesystem::path>(std::string_view url, GeoFileKind kind)> cached_geo_file;
  std::function<std::optional<std::set<std::string>>(const std::filesystem::path& geosite)> geosite_categories;
  // The tag comes lower-cased.
  std::function<GeoipTagAnswer(std::string_view geoip_dat_url, std::string_view tag)> geoip_tag_slot;

  std::optional<RuleListSlot> rule_list(std::string_view url) const;
  std::optional<std::filesystem::path> geo_file(std::string_view url, GeoFileKind kind) const;
  std::optional<std::set<std::string>> categories(const std::filesystem::path& geosite) const;
  GeoipTagAnswer tag_slot(std::string_view geoip_dat_url, std::string_view tag) const;
};

// The lookups in use: the geo cache's own (cache_geo_lookups) unless
// others were installed. Safe on any thread.
GeoLookups geo_lookups();
void install_geo_lookups(GeoLookups lookups);

}  // namespace vexo::core::wrapper
