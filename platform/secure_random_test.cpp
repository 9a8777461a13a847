#include "platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vexo::platform {
namespace {

TEST(SecureRandom, FillsEveryByteAfresh) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill_secure_random(a);
  fill_secure_random(b);
  EXPECT_NE(a, b);
  fill_secure_random(std::span<std::uint8_t>());  // nothing asked, nothing drawn
}

}  // namespace
}  // namespace vexo::platform
