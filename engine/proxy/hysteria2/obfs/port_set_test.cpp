#include "engine/proxy/hysteria2/obfs/port_set.hpp"

#include <gtest/gtest.h>

#include <map>

#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

using test_support::ScriptedRandom;

// The ports that draws 0, 1, ... n - 1 pick from the set `text` names.
std::vector<std::uint16_t> picks(const char* text, std::size_t n, ScriptedRandom& random) {
  const auto set = parse_hysteria2_ports(text, 8443);
  EXPECT_TRUE(set.has_value()) << text;
  std::vector<std::uint16_t> got;
  for (std::size_t k = 0; k < n && set; ++k) {
    random.script = {k};
    got.push_back(pick_port(*set, random));
  }
  return got;
}

TEST(PortSetParse, AcceptedTexts) {
  const struct {
    const char* text;
    std::vector<std::uint16_t> singles;
    std::vector<PortRange> ranges;
  } cases[] = {
      {"", {}, {}},
      {"443", {443}, {}},
      {"443, 444", {443, 444}, {}},
      {" 0 ,65535\t", {0, 65535}, {}},
      {"20000-20002,443", {443}, {{20000, 20002}}},
      {"5-3", {}, {{5, 3}}},
      {"1-2-junk", {}, {{1, 2}}},
      {"443,443", {443, 443}, {}},
  };
  for (const auto& c : cases) {
    const auto got = parse_hysteria2_ports(c.text, 8443);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, (PortSet{.singles = c.singles, .ranges = c.ranges, .fallback = 8443})) << c.text;
  }
}

TEST(PortSetParse, RefusedTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"443 - 444", "invalid port number \"443 \""},
      {"443,", "empty port number"},
      {"-5", "empty port number"},
      {"5-", "empty port number"},
      {"65536", "port number 65536 is above 65535"},
      {"80,abc,90", "invalid port number \"abc\""},
      {"+443", "invalid port number \"+443\""},
  };
  for (const auto& c : cases) {
    const auto got = parse_hysteria2_ports(c.text, 1);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// Each draw k of [0, 3] names one port, so walking k over every value
// shows each of the four ports exactly once: a quarter each.
TEST(PortSetPick, EveryPortOnceOverTheDrawRange) {
  ScriptedRandom random;
  EXPECT_EQ(picks("20000-20002,443", 4, random), (std::vector<std::uint16_t>{443, 20000, 20001, 20002}));
  EXPECT_EQ(random.bounds, (std::deque<std::uint64_t>{3, 3, 3, 3}));
}

TEST(PortSetPick, EmptyAndReversedSetsGiveTheFallback) {
  ScriptedRandom random;
  for (const char* text : {"", "5-3", "9-8,7-1"}) {
    const auto set = parse_hysteria2_ports(text, 8443);
    ASSERT_TRUE(set.has_value()) << text;
    EXPECT_EQ(pick_port(*set, random), 8443) << text;
  }
  EXPECT_TRUE(random.bounds.empty());
}

TEST(PortSetPick, RangesWalkedInOrderAndReversedOnesSkipped) {
  ScriptedRandom random;
  EXPECT_EQ(picks("10-11,9-1,0-0,65535-65535", 4, random), (std::vector<std::uint16_t>{10, 11, 0, 65535}));
  EXPECT_EQ(random.bounds, (std::deque<std::uint64_t>{3, 3, 3, 3}));
}

TEST(PortSetPick, SystemRandomStaysInTheSet) {
  const auto set = parse_hysteria2_ports("20000-20002,443", 1);
  ASSERT_TRUE(set.has_value());
  std::map<std::uint16_t, int> seen;
  for (int i = 0; i < 200; ++i) ++seen[pick_port(*set, *system_random())];
  for (const auto& [port, n] : seen) EXPECT_TRUE(port == 443 || (port >= 20000 && port <= 20002)) << port;
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
