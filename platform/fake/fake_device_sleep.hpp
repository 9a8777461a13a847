#pragma once
// Test double: answers the sleep time it was last given.

#include <atomic>
#include <cstdint>

#include "platform/device_sleep.hpp"

namespace vexo::platform {

class FakeDeviceSleep final : public DeviceSleep {
 public:
  std::uint64_t slept_ms() const override { return slept_.load(); }
  void sleep_for(std::uint64_t ms) { slept_ += ms; }

 private:
  std::atomic<std::uint64_t> slept_{0};
};

}  // namespace vexo::platform
