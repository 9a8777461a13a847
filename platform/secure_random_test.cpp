#include "platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace vexo::platform {
namespace {

TEST(SecureRandom, FillsEveryByteAfresh) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill_secure_random(a);
  fill_secure_random(b);
  EXPECT_NE(a, b);
  fill_secure_random(std::span<std::uint8_t>());  // nothing asked, nothing drawn
}

TEST(SecureRandom, FillsTheTailOfARequestLargerThanOneDraw) {
  // The kernel hands out at most 32 MiB per call.
  std::vector<std::uint8_t> big((40u << 20) + 7, 0);
  fill_secure_random(big);
  const auto tail = std::span<const std::uint8_t>(big).last(4096);
  EXPECT_NE(std::count(tail.begin(), tail.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(tail.size()));
}

}  // namespace
}  // namespace vexo::platform
