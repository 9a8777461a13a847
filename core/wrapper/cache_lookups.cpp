/*
 * Builds a set of callbacks that answer from the geo cache. The callbacks capture nothing and go
 * to the cache when they are called, so a set made early still finds files stored later. A missing
 * slot, header or usable file comes back as an empty optional.
 */
#include "core/wrapper/cache_lookups.hpp"

#include "core/geo_cache/geo_cache.hpp"
#include "core/geoip_dat/geoip_dat.hpp"
#include "core/geoip_dat/tag_list.hpp"

namespace vexo::core::wrapper {

namespace fs = std::filesystem;

GeoLookups cache_geo_lookups() {
  GeoLookups lookups;
  lookups.cached_rule_list = [](std::string_view url) -> std::optional<RuleListSlot> {
    auto slot = geo_cache::cache_slot_path(url);
    if (!slot) return std::nullopt;
    auto header = rule_set::read_rule_set_header_at(*slot);
    if (!header) return std::nullopt;
    return RuleListSlot{std::move(*slot), header->behavior, header->format};
  };
  lookups.cached_geo_file = [](std::string_view url, GeoFileKind kind) -> std::optional<fs::path> {
    const auto role = kind == GeoFileKind::Geosite ? records::SourceRole::Geosite : records::SourceRole::Geoip;
    auto path = geo_cache::usable_cached_source(url, role);
    if (!path) return std::nullopt;
    return fs::path(*path);
  };
  lookups.geosite_categories = [](const fs::path& geosite) { return geoip_dat::geosite_category_names(geosite); };
  lookups.geoip_tag_slot = [](std::string_view dat_url, std::string_view tag) {
    const geoip_dat::TagListResult list = geoip_dat::geoip_tag_list(dat_url, tag);
    GeoipTagAnswer answer;
    // Every status but NoData counts as known tags, so tags_known with an empty slot tells the
    // caller something other than having no dat data at all.
    answer.tags_known = list.status != geoip_dat::TagListStatus::NoData;
    if (list.status == geoip_dat::TagListStatus::Found) {
      answer.slot = RuleListSlot{list.slot, list.header.behavior, list.header.format};
    }
    return answer;
  };
  return lookups;
}

}  // namespace vexo::core::wrapper
