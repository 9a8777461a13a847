#pragma once
// The user's nation as a Windows geographical location identifier: what
// GetUserGeoID answers for the geo class nation (16), or -1 when the user
// has set none.
//
// Windows asks kernel32's GetUserGeoID. Linux has no such setting: the
// stand-in reads the territory of the user's locale (LC_ALL, else
// LC_ADDRESS, else LANG, from the user environment) and gives the
// identifier of the territories it knows; any other territory, or a locale
// without one ("C", "POSIX", unset), is -1. Tests replace the service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::platform {

inline constexpr std::int32_t kGeoIdNotAvailable = -1;

class NationGeo {
 public:
  virtual ~NationGeo() = default;
  // The identifier, or kGeoIdNotAvailable. Throws when the system cannot be
  // asked.
  virtual std::int32_t user_nation_geo_id() = 0;
};

std::shared_ptr<NationGeo> nation_geo();
// Replaces the service (tests); nullptr restores the platform's own.
void set_nation_geo(std::shared_ptr<NationGeo> service);
std::shared_ptr<NationGeo> make_platform_nation_geo();

// The territory of a locale name ("en_US.UTF-8@euro" → "US"), upper case;
// none when the name carries none.
std::optional<std::string> locale_territory(std::string_view locale);
// The geographical identifier of an ISO 3166 two-letter code;
// kGeoIdNotAvailable for a code the table does not hold.
std::int32_t geo_id_of_territory(std::string_view code);

}  // namespace vexo::platform
