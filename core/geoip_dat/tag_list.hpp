#pragma once
// The tag lists of geoip.dat files: for each "geoip:" tag of a preset the
// core cuts the tag's ranges out of the cached geoip.dat into an ipcidr
// rule list stored in a slot of its own (under the tag URL), which the
// engine configuration names as a rule set. The list is rebuilt when its
// recorded fetch time differs from the geoip.dat's, so a new download of
// the file rebuilds every tag list at its next lookup.
//
// Also the route explanation's lookups into the cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/geo_cache/geo_cache.hpp"
#include "core/geoip_dat/geoip_dat.hpp"
#include "core/rule_set/rule_set.hpp"

namespace vexo::core::geoip_dat {

// Found: the slot holds the tag's list; NoData: the geoip.dat is not cached
// or the list cannot be read; NoSuchTag: the file has no usable range for it.
enum class TagListStatus : std::uint8_t { Found, NoData, NoSuchTag };

struct TagListResult {
  TagListStatus status = TagListStatus::NoData;
  std::filesystem::path slot;        // when Found
  rule_set::RuleSetHeader header{};  // when Found
};

// Blocking. The tag's case does not matter: "RU" and "ru" share a slot.
TagListResult geoip_tag_list(std::string_view dat_url, std::string_view tag,
                             const geo_cache::SlotPathProvider& slots = geo_cache::shipped_slot_paths(),
                             geo_cache::Clock::time_point now = geo_cache::Clock::now());

// What a route-explanation lookup found: the value, its absence from the
// data (no such category, no country, no such tag), no cached data, or
// data that could not be read.
enum class LookupState : std::uint8_t { Found, Absent, NoData, Unreadable };

template <class T>
struct GeoAnswer {
  LookupState state = LookupState::NoData;
  std::optional<T> value;
};

// The rules of a stored list, or none, with whether the slot at least has a
// readable header.
struct ListRules {
  std::optional<rule_set::StoredRules> rules;
  bool header_readable = false;
};

// The route explanation's view of the cache.
class GeoLookups {
 public:
  virtual ~GeoLookups() = default;
  virtual GeoAnswer<GeositeCategory> geosite_category(std::string_view geosite_url,
                                                      std::string_view category) const = 0;
  // The country code of the address (a text) in the geoip URL's database.
  virtual GeoAnswer<std::string> country(std::string_view geoip_url, std::string_view address) const = 0;
  virtual ListRules list_rules(std::string_view list_url) const = 0;
  virtual GeoAnswer<std::vector<std::string>> tag_list_rules(std::string_view dat_url, std::string_view tag) const = 0;
};

// Over the shipped slot paths.
const GeoLookups& shipped_geo_lookups();

}  // namespace vexo::core::geoip_dat
