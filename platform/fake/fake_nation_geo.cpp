/*
 * Gives the stored identifier, or throws while failing is set; the identifier is kept meanwhile
 * and returned again once failing is cleared.
 */
#include "platform/fake/fake_nation_geo.hpp"

#include <system_error>

namespace vexo::platform {

std::int32_t FakeNationGeo::user_nation_geo_id() {
  std::lock_guard lock(mutex_);
  // Counted before the throw, so failed asks count too.
  ++asks_;
  if (failing_) throw std::system_error(std::make_error_code(std::errc::function_not_supported), "GetUserGeoID");
  return id_;
}

void FakeNationGeo::set_geo_id(std::int32_t id) {
  std::lock_guard lock(mutex_);
  id_ = id;
}

void FakeNationGeo::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

int FakeNationGeo::asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

}  // namespace vexo::platform
