/*
 * Maps the system's nation id to one yes-or-no answer: whether corporate connections are withheld.
 * The id comes through a reader the caller can replace and is looked up in a fixed list; an
 * unknown id and a failed read both end as false, so neither withholds them.
 */
#include "app/shell/region_flag.hpp"

#include <algorithm>
#include <array>

#include "platform/nation_geo.hpp"

namespace vexo::app::shell {

namespace region_flag_detail {

// The United States and its territories.
constexpr std::array<std::int64_t, 7> kBlockingNations{244, 202, 322, 252, 10, 337, 161832256};

}  // namespace region_flag_detail

std::optional<std::int64_t> systemNationGeoId() {
  const std::int32_t id = platform::nation_geo()->user_nation_geo_id();
  if (id == platform::kGeoIdNotAvailable) return std::nullopt;
  return id;
}

bool nationBlocksCorporate(std::optional<std::int64_t> geoId) {
  if (!geoId) return false;
  return std::ranges::find(region_flag_detail::kBlockingNations, *geoId) != region_flag_detail::kBlockingNations.end();
}

bool readRegionFlagAtStart(const NationGeoIdReader& reader, const LogSink& log) {
  std::optional<std::int64_t> id;
  try {
    id = reader();
  } catch (...) {
    // An empty `log` silences the message but not the false answer.
    if (log) log("region: the system region could not be read (" + errorTypeName(std::current_exception()) + ")");
    return false;
  }
  return nationBlocksCorporate(id);
}

}  // namespace vexo::app::shell
