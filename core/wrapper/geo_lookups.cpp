/*
 * Holds one process-wide set of geo lookups behind a mutex, and wraps each lookup so that an empty
 * function answers none instead of throwing. The set starts as the cache's own on first use, and
 * installing another replaces it whole.
 */
#include "core/wrapper/geo_lookups.hpp"

#include <mutex>

#include "core/wrapper/cache_lookups.hpp"

namespace vexo::core::wrapper {

namespace {

std::mutex& slot_lock() {
  static std::mutex lock;
  return lock;
}
GeoLookups& installed() {
  static GeoLookups lookups = cache_geo_lookups();
  return lookups;
}

}  // namespace

std::optional<RuleListSlot> GeoLookups::rule_list(std::string_view url) const {
  return cached_rule_list ? cached_rule_list(url) : std::nullopt;
}

std::optional<std::filesystem::path> GeoLookups::geo_file(std::string_view url, GeoFileKind kind) const {
  return cached_geo_file ? cached_geo_file(url, kind) : std::nullopt;
}

std::optional<std::set<std::string>> GeoLookups::categories(const std::filesystem::path& geosite) const {
  return geosite_categories ? geosite_categories(geosite) : std::nullopt;
}

GeoipTagAnswer GeoLookups::tag_slot(std::string_view geoip_dat_url, std::string_view tag) const {
  return geoip_tag_slot ? geoip_tag_slot(geoip_dat_url, tag) : GeoipTagAnswer{};
}

GeoLookups geo_lookups() {
  std::lock_guard guard(slot_lock());
  // Returns a copy made under the lock, so callers run their lookups without holding it and a
  // later install does not disturb them.
  return installed();
}

void install_geo_lookups(GeoLookups lookups) {
  std::lock_guard guard(slot_lock());
  installed() = std::move(lookups);
}

}  // namespace vexo::core::wrapper
