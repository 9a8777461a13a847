#include "platform/nation_geo.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/service_slot.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {

namespace nation_geo_detail {

// Windows' identifiers of the United States and its territories, and of a
// few other nations, so that a locale elsewhere reads as a real nation.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 22> kTerritoryGeoIds{{
    {"AS", 10},         // American Samoa
    {"CA", 39},         // Canada
    {"CN", 45},         // China
    {"DE", 94},         // Germany
    {"ES", 217},        // Spain
    {"FR", 84},         // France
    {"GB", 242},        // United Kingdom
    {"GU", 322},        // Guam
    {"IN", 113},        // India
    {"IT", 118},        // Italy
    {"JP", 122},        // Japan
    {"KZ", 137},        // Kazakhstan
    {"MP", 337},        // Northern Mariana Islands
    {"NL", 176},        // Netherlands
    {"PL", 191},        // Poland
    {"PR", 202},        // Puerto Rico
    {"RU", 203},        // Russia
    {"TR", 235},        // Türkiye
    {"UA", 241},        // Ukraine
    {"UM", 161832256},  // U.S. Minor Outlying Islands
    {"US", 244},        // United States
    {"VI", 252},        // U.S. Virgin Islands
}};

class LocaleNationGeo final : public NationGeo {
 public:
  std::int32_t user_nation_geo_id() override {
    const auto environment = user_environment();
    for (const char* name : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
      const auto value = environment->variable(name);
      if (!value || value->empty()) continue;
      // The first category that is set decides, as setlocale would.
      const auto territory = locale_territory(*value);
      return territory ? geo_id_of_territory(*territory) : kGeoIdNotAvailable;
    }
    return kGeoIdNotAvailable;
  }
};

ServiceSlot<NationGeo>& nationGeoSlot() {
  static ServiceSlot<NationGeo> instance(make_platform_nation_geo);
  return instance;
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace nation_geo_detail

std::shared_ptr<NationGeo> nation_geo() { return nation_geo_detail::nationGeoSlot().get(); }
void set_nation_geo(std::shared_ptr<NationGeo> service) { nation_geo_detail::nationGeoSlot().set(std::move(service)); }
std::shared_ptr<NationGeo> make_platform_nation_geo() { return std::make_shared<nation_geo_detail::LocaleNationGeo>(); }

std::optional<std::string> locale_territory(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  const auto end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view territory = locale.substr(underscore + 1);
  if (territory.size() != 2 || !std::ranges::all_of(territory, nation_geo_detail::asciiLetter)) return std::nullopt;
  std::string out(territory);
  for (char& c : out) c = static_cast<char>(c >= 'a' ? c - ('a' - 'A') : c);
  return out;
}

std::int32_t geo_id_of_territory(std::string_view code) {
  for (const auto& [territory, id] : nation_geo_detail::kTerritoryGeoIds) {
    if (territory == code) return id;
  }
  return kGeoIdNotAvailable;
}

}  // namespace vexo::platform
