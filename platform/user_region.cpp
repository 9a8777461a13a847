/*
 * Derives the region from the locale variables of the replaceable user environment, and keeps the
 * region service itself in a slot that can be replaced separately. The variables are read on every
 * call, so a changed environment counts at once.
 */
#include "platform/user_region.hpp"

#include <utility>

#include "platform/nation_geo.hpp"
#include "platform/service_slot.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {

namespace user_region_detail {

class LocaleUserRegion final : public UserRegion {
 public:
  std::optional<std::string> region_code() override {
    const auto environment = user_environment();
    for (const char* name : {"LC_ADDRESS", "LANG"}) {
      const auto value = environment->variable(name);
      if (!value || value->empty()) continue;
      // The first non-empty variable decides, even without a territory: LC_ADDRESS "C.UTF-8" gives
      // none although LANG is "en_US.UTF-8".
      return locale_territory(*value);
    }
    return std::nullopt;
  }
};

ServiceSlot<UserRegion>& userRegionSlot() {
  static ServiceSlot<UserRegion> instance(make_platform_user_region);
  return instance;
}

}  // namespace user_region_detail

std::shared_ptr<UserRegion> user_region() { return user_region_detail::userRegionSlot().get(); }
void set_user_region(std::shared_ptr<UserRegion> service) {
  user_region_detail::userRegionSlot().set(std::move(service));
}
std::shared_ptr<UserRegion> make_platform_user_region() {
  return std::make_shared<user_region_detail::LocaleUserRegion>();
}

}  // namespace vexo::platform
