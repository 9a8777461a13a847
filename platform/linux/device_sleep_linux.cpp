#include <time.h>

#include "platform/device_sleep.hpp"

namespace vexo::platform {

namespace {

std::int64_t to_ms(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

// Both clocks in whole milliseconds before the subtraction; a clock that
// cannot be read means the system cannot tell, so 0.
class LinuxDeviceSleep final : public DeviceSleep {
 public:
  std::uint64_t slept_ms() const override {
    timespec boot{}, mono{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0;
    const auto slept = to_ms(boot) - to_ms(mono);
    return slept > 0 ? static_cast<std::uint64_t>(slept) : 0;
  }
};

}  // namespace

std::shared_ptr<DeviceSleep> make_platform_device_sleep() { return std::make_shared<LinuxDeviceSleep>(); }

}  // namespace vexo::platform
