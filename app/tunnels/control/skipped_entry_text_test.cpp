/*
 * Runs splitSkippedEntryText over a table of texts with their expected parts, then over very deep
 * brackets and bytes that are not valid UTF-8.
 */
#include "app/tunnels/control/routing_hooks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::app::tunnels {
namespace {

TEST(SkippedEntryTextTest, NameAndReasonOnlyFromAWholeLastBracket) {
  struct Case {
    std::string text;
    std::string subject;
    std::optional<std::string> detail;
  };
  // Depth is counted from the last ")": in "x (a (b))" it goes 1, 2, 1, 0 and the split falls at
  // the first "(", while "x (a) b)" runs out of text at depth 1 and stays whole, untrimmed.
  const std::vector<Case> cases = {
      {"abc (bad port)", "abc", "bad port"},
      {"x (a (b))", "x", "a (b)"},
      {"  spaced name   (  reason  )", "spaced name", "reason"},
      {"a (first) b (second)", "a (first) b", "second"},
      {"srv\xc2\xa0(\xe3\x80\x80why\xe3\x80\x80)", "srv", "why"},
      {"no bracket", "no bracket", std::nullopt},
      {"tail (x) after", "tail (x) after", std::nullopt},
      {"x (a) b)", "x (a) b)", std::nullopt},
      {"x a))", "x a))", std::nullopt},
      {"(only reason)", "(only reason)", std::nullopt},
      {"  (only reason)", "  (only reason)", std::nullopt},
      {"name ()", "name ()", std::nullopt},
      {"name (   )", "name (   )", std::nullopt},
      {")", ")", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const SkippedEntryParts parts = splitSkippedEntryText(c.text);
    EXPECT_EQ(parts.subject, c.subject) << c.text;
    EXPECT_EQ(parts.detail, c.detail) << c.text;
  }
}

TEST(SkippedEntryTextTest, DeepNestingAndBrokenUtf8) {
  const std::string deep = "n " + std::string(100000, '(') + std::string(100000, ')');
  const auto parts = splitSkippedEntryText(deep);
  EXPECT_EQ(parts.subject, "n");
  // Only the outermost pair is taken off: 200000 brackets less 2.
  EXPECT_EQ(parts.detail->size(), 199998u);
  // Broken UTF-8 still splits at the ASCII brackets.
  const auto broken = splitSkippedEntryText("\xff\xfe (\xc2)");
  EXPECT_FALSE(broken.subject.empty());
  // A lone 0xC2 is too short to match a two-byte space, so it is not trimmed away; an empty reason
  // would have kept the text whole.
  EXPECT_TRUE(broken.detail.has_value());
}

}  // namespace
}  // namespace vexo::app::tunnels
