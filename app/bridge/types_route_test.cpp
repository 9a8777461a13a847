// The route explanation's layout as the UI reads it: byte tables of its
// edge cases, equality, hash, text form and the failures of short input.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/testing/value_bytes_test_support.hpp"
#include "app/bridge/types_route.hpp"

namespace vexo::app::bridge {
namespace {

using testing::hex;

TEST(RouteTypes, ByteTable) {
  struct Case {
    RouteExplanation value;
    const char* bytes;
  };
  const Case cases[] = {
      // No deciding rule: one false flag, the outcome, no steps, no exit.
      {{std::nullopt, "proxy", {}, false}, "00  05 00 00 00 70 72 6f 78 79  00 00 00 00  00"},
      // The AI exit: "direct" without a rule.
      {{std::nullopt, "direct", {}, true}, "00  06 00 00 00 64 69 72 65 63 74  00 00 00 00  01"},
      // Rule 2 decided after one step at rule 0; the index takes four bytes.
      {{2u, "block", {{0, "mrs_list"}}, false},
       "01 02 00 00 00  05 00 00 00 62 6c 6f 63 6b  01 00 00 00  00 00 00 00 08 00 00 00 6d 72 73 5f 6c 69 73 74  00"},
      // A step after the last of 4294967295 rules.
      {{std::nullopt, "direct", {{4294967295u, ""}}, false},
       "00  06 00 00 00 64 69 72 65 63 74  01 00 00 00  ff ff ff ff 00 00 00 00  00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::encode(c.value), hex(c.bytes)) << to_text(c.value);
    EXPECT_EQ(testing::decode<RouteExplanation>(hex(c.bytes)), c.value) << c.bytes;
  }
}

TEST(RouteTypes, EqualityHashAndText) {
  const RouteExplanation a{1u, "direct", {{0, "ip_rule_for_domain"}}, false};
  RouteExplanation b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<RouteExplanation>{}(a), std::hash<RouteExplanation>{}(b));
  b.steps[0].index = 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(to_text(a),
            "RouteExplanation(rule_index: 1, outcome: direct, steps: [RouteStep(index: 0, code: ip_rule_for_domain)], "
            "ai_exit: false)");
  EXPECT_EQ(to_text(RouteExplanation{}), "RouteExplanation(rule_index: none, outcome: , steps: [], ai_exit: false)");
}

TEST(RouteTypes, ShortInputIsARangeError) {
  for (const char* bytes : {"", "01 02 00", "00 05 00 00 00 70", "00 00 00 00 00 02 00 00 00 00 00 00 00"}) {
    EXPECT_THROW(testing::decode<RouteExplanation>(hex(bytes)), RangeError) << bytes;
  }
}

}  // namespace
}  // namespace vexo::app::bridge
