#include "engine/proxy/hysteria2/obfs/options.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

using std::chrono::milliseconds;

TEST(HopInterval, ReadsMillisecondsAndSeconds) {
  const struct {
    const char* text;
    milliseconds want;
  } cases[] = {
      {"500ms", milliseconds(500)}, {"30s", milliseconds(30'000)}, {" 30 s ", milliseconds(30'000)},
      {"30", milliseconds(30'000)}, {" 7 ms", milliseconds(7)},    {"0", milliseconds(0)},
  };
  for (const auto& c : cases) {
    const auto got = parse_hop_interval(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(HopInterval, RefusesOtherTexts) {
  for (const char* text :
       {"1m", "", "s", "ms", "30ss", "-5", "+5", "3 0", "1.5s", "99999999999999999999", "9223372036854775807s"}) {
    const auto got = parse_hop_interval(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), std::string("hysteria2 bad hop-interval: ") + text);
  }
}

TEST(GeckoSizes, ChecksInOrder) {
  const struct {
    std::uint64_t min, max;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {512, 1200, nullptr},
      {1, 2048, nullptr},
      {700, 700, nullptr},
      {0, 5000, "gecko min packet size must be greater than 0"},
      {600, 500, "gecko min packet size 600 exceeds max 500"},
      {512, 2049, "gecko max packet size 2049 exceeds the 2048-byte limit both reference implementations enforce"},
      {3000, 2049, "gecko min packet size 3000 exceeds max 2049"},
  };
  for (const auto& c : cases) {
    const auto got = check_gecko_sizes(c.min, c.max);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.min << "/" << c.max;
    } else {
      ASSERT_FALSE(got.has_value()) << c.min << "/" << c.max;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
