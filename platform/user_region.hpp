#pragma once
// The user's region as a two-letter ISO 3166 code ("DE"), as the user's
// settings give it.
//
// Linux keeps it in the locale: the territory of LC_ADDRESS, else of LANG
// (the first of the two that is set decides, as setlocale would for the
// address category); a locale without a territory ("C", "POSIX", "en")
// gives none. Windows asks the nation geo service (GetUserGeoID and
// GetGeoInfoW). Tests replace the service.

#include <memory>
#include <optional>
#include <string>

namespace vexo::platform {

class UserRegion {
 public:
  virtual ~UserRegion() = default;
  // The code in upper case, or none. Throws when the system cannot be asked.
  virtual std::optional<std::string> region_code() = 0;
};

std::shared_ptr<UserRegion> user_region();
// Replaces the service (tests); nullptr restores the platform's own.
void set_user_region(std::shared_ptr<UserRegion> service);
std::shared_ptr<UserRegion> make_platform_user_region();

}  // namespace vexo::platform
