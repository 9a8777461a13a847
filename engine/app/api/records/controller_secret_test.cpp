#include "engine/app/api/records/controller_secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace vexo::core::records {
namespace {

TEST(ControllerSecret, SixtyFourLowerCaseHexDigitsFreshEachTime) {
  const std::string a = controller_secret();
  const std::string b = controller_secret();
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    EXPECT_EQ(s.size(), 64u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << s;
  }
  auto fill = [](std::uint8_t first, std::uint8_t step) {
    return [=](std::span<std::uint8_t> out) {
      std::uint8_t v = first;
      for (auto& byte : out) byte = v, v = static_cast<std::uint8_t>(v + step);
    };
  };
  std::string fives;
  for (int i = 0; i < 32; ++i) fives += "05";
  EXPECT_EQ(controller_secret(fill(5, 0)), fives);
  EXPECT_EQ(controller_secret(fill(0xe0, 1)), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

}  // namespace
}  // namespace vexo::core::records
