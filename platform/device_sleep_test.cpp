/*
 * Takes two readings from one platform object and checks that the second is not lower; equal
 * readings pass, since no sleep is needed between them.
 */
#include "platform/device_sleep.hpp"

#include <gtest/gtest.h>

namespace vexo::platform {
namespace {

TEST(DeviceSleep, TheReadingNeverGoesDown) {
  auto sleep = make_platform_device_sleep();
  const auto first = sleep->slept_ms();
  EXPECT_GE(sleep->slept_ms(), first);
}

}  // namespace
}  // namespace vexo::platform
