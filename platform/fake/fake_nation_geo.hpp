#pragma once
// Test double: a settable nation identifier, or a failure of the ask.

#include <cstdint>
#include <mutex>

#include "platform/nation_geo.hpp"

namespace vexo::platform {

class FakeNationGeo final : public NationGeo {
 public:
  std::int32_t user_nation_geo_id() override;

  void set_geo_id(std::int32_t id);
  // The next asks throw std::system_error.
  void set_failing(bool failing);
  int asks() const;

 private:
  mutable std::mutex mutex_;
  std::int32_t id_ = kGeoIdNotAvailable;
  bool failing_ = false;
  int asks_ = 0;
};

}  // namespace vexo::platform
