#include <time.h>

#include "platform/device_sleep.hpp"

namespace vexo::platform {

namespace {

std::int64_t clock_ms(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class LinuxDeviceSleep final : public DeviceSleep {
 public:
  std::uint64_t slept_ms() const override {
    const auto slept = clock_ms(CLOCK_BOOTTIME) - clock_ms(CLOCK_MONOTONIC);
    return slept > 0 ? static_cast<std::uint64_t>(slept) : 0;
  }
};

}  // namespace

std::shared_ptr<DeviceSleep> make_platform_device_sleep() { return std::make_shared<LinuxDeviceSleep>(); }

}  // namespace vexo::platform
