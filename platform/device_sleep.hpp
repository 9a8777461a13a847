#pragma once
// How long the device has slept: the time a clock that runs through
// suspend has gained over one that stops. Streams that went silent while
// the machine slept are not a server's fault.
//
// Linux: CLOCK_BOOTTIME minus CLOCK_MONOTONIC; Windows would use the
// interrupt time minus the unbiased interrupt time. Tests use
// FakeDeviceSleep.

#include <cstdint>
#include <memory>

namespace vexo::platform {

class DeviceSleep {
 public:
  virtual ~DeviceSleep() = default;
  // Milliseconds spent asleep since boot; never goes down.
  virtual std::uint64_t slept_ms() const = 0;
};

// This platform's reading.
std::shared_ptr<DeviceSleep> make_platform_device_sleep();

}  // namespace vexo::platform
