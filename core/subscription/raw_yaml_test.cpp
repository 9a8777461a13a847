/*
 * Runs the raw YAML reader and the typing step over small literal documents and compares the
 * results as plain strings. The helpers turn a reading into a root node, an error or a list of
 * keys, and a typed value into one tagged string, so a case can be a single row of text. The
 * typing tests go from text through the raw tree to typed values. The reading tests stop at the
 * raw tree, and the limit tests probe both sides of the nesting and alias bounds.
 */
#include "core/subscription/raw_yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexo::core::subscription {
namespace {

using engine::schema::ScalarStyle;
using engine::schema::YamlKind;

// An unexpected refusal is recorded without stopping the test, and the empty scalar stands in so
// that callers can still dereference the root.
RawNode read_ok(std::string_view text) {
  auto root = read_raw_yaml(text);
  EXPECT_TRUE(root.has_value()) << text;
  return root ? *root : std::make_shared<const RawYaml>();
}

// On unexpected success the default error comes back: its kind is invalid and its text empty, so
// it matches no limit kind and no expected message.
RawYamlError read_error(std::string_view text) {
  auto root = read_raw_yaml(text);
  EXPECT_FALSE(root.has_value());
  return root ? RawYamlError{} : root.error();
}

// "text:V", "plain:V" or "null": how a typed scalar will be written.
std::string typed(const YamlValue& value) {
  if (value.kind() == YamlKind::Null) return "null";
  // No case expects this word, so a list or mapping in place of a scalar shows up as a mismatch.
  if (value.kind() != YamlKind::Scalar) return "container";
  return (value.style() == ScalarStyle::Plain ? "plain:" : "text:") + value.scalar_text();
}

// Keys come out in entry order, so comparing the result checks positions as well as presence.
std::vector<std::string> keys_of(const RawYaml& mapping) {
  std::vector<std::string> out;
  for (const RawEntry& entry : mapping.entries()) out.push_back(entry.key);
  return out;
}

TEST(RawYamlTyping, ScalarsFollowTheCoreSchemaAndTextOnlyKeysStayText) {
  struct Case {
    std::string_view key;
    std::string_view written;
    std::string_view expected;
  };
  // Integers are typed from -2^63 up to 2^64-1, and one step past either end stays text instead of
  // turning into a rounded float. Hex stops earlier: 0x8000000000000000 is 2^63 and stays text.
  // 0x1F gives 1*16+15 = 31 and 0o17 gives 8+7 = 15, with lower-case prefixes only. A float too
  // large for a double, such as 1e999, becomes .inf.
  const std::vector<Case> cases = {
      {"port", "443", "plain:443"},
      {"port", "'443'", "text:443"},
      {"v", "0x1F", "plain:31"},
      {"v", "0X1F", "text:0X1F"},
      {"v", "0o17", "plain:15"},
      {"v", "0x8000000000000000", "text:0x8000000000000000"},
      {"v", "1e3", "plain:1000.0"},
      {"v", "1.", "plain:1.0"},
      {"v", ".5", "plain:0.5"},
      {"v", ".", "text:."},
      {"v", "1_000", "text:1_000"},
      {"v", "+5", "plain:5"},
      {"v", "-0", "plain:0"},
      {"v", "-9223372036854775808", "plain:-9223372036854775808"},
      {"v", "-9223372036854775809", "text:-9223372036854775809"},
      {"v", "18446744073709551615", "plain:18446744073709551615"},
      {"v", "18446744073709551616", "text:18446744073709551616"},
      {"v", "yes", "text:yes"},
      {"v", "on", "text:on"},
      {"v", "True", "plain:true"},
      {"v", "FALSE", "plain:false"},
      {"v", "'true'", "text:true"},
      {"v", "-.Inf", "plain:-.inf"},
      {"v", "+.inf", "plain:.inf"},
      {"v", ".NaN", "plain:.nan"},
      {"v", "1e999", "plain:.inf"},
      {"v", "~", "null"},
      {"v", "", "null"},
      {"v", "\"~\"", "text:~"},
      {"v", "|\n  443\n", "text:443\n"},
      {"password", "123456", "text:123456"},
      {"password", "~", "null"},
      {"short-id", "0123", "text:0123"},
      {"Host", "true", "text:true"},
      {"name", "1e3", "text:1e3"},
  };
  for (const Case& c : cases) {
    // The scalar is read as the value of its key because the key decides whether a plain scalar is
    // typed.
    const RawNode root = read_ok(fmt::format("{}: {}", c.key, c.written));
    const YamlValue value = raw_entry_to_value(*root);
    ASSERT_TRUE(value.is_mapping());
    const YamlValue* got = value.find(c.key);
    ASSERT_NE(got, nullptr) << c.written;
    EXPECT_EQ(typed(*got), c.expected) << c.key << ": " << c.written;
  }
}

TEST(RawYamlTyping, TextOnlyKeysHoldInListsAndAtEveryLevel) {
  const RawNode root = read_ok("host: [1, 2]\nopts: {path: 10, mark: 10}\n");
  const YamlValue value = raw_entry_to_value(*root);
  // The text-only rule passes from the key "host" into the list items below it, while "mark", a
  // sibling of "path", is still typed.
  EXPECT_EQ(typed(value.find("host")->items()[0]), "text:1");
  EXPECT_EQ(typed(*value.find("opts")->find("path")), "text:10");
  EXPECT_EQ(typed(*value.find("opts")->find("mark")), "plain:10");
  // The raw tree keeps what was written.
  EXPECT_EQ(*raw_as_text(raw_get(raw_get(*root, "opts"), "mark")), "10");
  EXPECT_TRUE(raw_get(raw_get(*root, "opts"), "mark")->plain());
  EXPECT_EQ(raw_as_text(raw_get(*root, "opts")), nullptr);
}

TEST(RawYamlReading, MergeKeysAndRepeatedKeys) {
  const RawNode root = read_ok(R"(
one: &one {server: a.example, port: 1, udp: true}
two: &two {port: 2, cipher: x, udp: false, tls: true}
entry:
  name: merged
  <<: [*one, *two]
  port: 3
again: {k: first, other: o, k: second}
)");
  const RawYaml& entry = *raw_get(*root, "entry");
  // The entry's own keys come first in written order, even "port", which stands after the merge.
  // Then each merged mapping adds only keys not yet present: server and udp from one, cipher and
  // tls from two. So udp is "true" from one, and port stays 3.
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"name", "port", "server", "udp", "cipher", "tls"}));
  EXPECT_EQ(*raw_as_text(raw_get(entry, "port")), "3");
  EXPECT_EQ(*raw_as_text(raw_get(entry, "udp")), "true");
  const RawYaml& again = *raw_get(*root, "again");
  // A repeated key keeps its first position but takes its last value.
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"k", "other"}));
  EXPECT_EQ(*raw_as_text(raw_get(again, "k")), "second");
}

TEST(RawYamlReading, LargeMappingsFindEveryKey) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("k{}: {}\n", i, i);
  text += "k3: again\nbase: &b {k0: merged, extra: e}\nm: {<<: *b, k0: own}\n";
  const RawNode root = read_ok(text);
  for (int i = 0; i < 40; ++i) EXPECT_NE(raw_get(*root, fmt::format("k{}", i)), nullptr);
  EXPECT_EQ(*raw_as_text(raw_get(*root, "k3")), "again");
  // The second k3 replaces the value in place at position 3, so the entries after it do not shift.
  EXPECT_EQ(root->entries()[3].key, "k3");
  // The merge is written before k0 here, so the entry's own value wins whatever the order.
  EXPECT_EQ(*raw_as_text(raw_get(raw_get(*root, "m"), "k0")), "own");
  EXPECT_EQ(raw_get(*root, "missing"), nullptr);
}

TEST(RawYamlReading, DocumentsAndFaults) {
  EXPECT_EQ(read_ok("")->text(), "");
  EXPECT_TRUE(read_ok("")->plain());
  // The unclosed list is in the second document and causes no error, while the same list in a
  // first document is a fault below.
  EXPECT_EQ(keys_of(*read_ok("a: 1\n---\nb: [unclosed\n")), std::vector<std::string>{"a"});

  const struct {
    std::string_view text;
    std::string_view error;
  } faults[] = {
      {"a: *later\nb: &later 1\n", "unknown anchor"},
      {"a: &self [1, *self]\n", "unknown anchor"},
      {"? [1, 2]\n: v\n", "a mapping key that is not a scalar"},
      {"a: 1\nb: [unclosed\n", "line 3 column 1"},
  };
  for (const auto& fault : faults) {
    const RawYamlError error = read_error(fault.text);
    EXPECT_EQ(error.kind, RawYamlError::Kind::invalid) << fault.text;
    EXPECT_EQ(error.text, fault.error) << fault.text;
    EXPECT_FALSE(error.is_limit());
  }
}

std::string aliases_of_scalar(int count) {
  std::string text = "a: &a x\nl: [";
  for (int i = 0; i < count; ++i) text += i == 0 ? "*a" : ", *a";
  return text + "]\n";
}

// A depth of 3 gives "[[[]]]", whose innermost list is empty.
std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RawYamlLimits, AliasesNestingAndSize) {
  EXPECT_EQ(raw_get(*read_ok(aliases_of_scalar(1000)), "l")->items().size(), 1000u);
  EXPECT_EQ(read_error(aliases_of_scalar(1001)).kind, RawYamlError::Kind::too_many_aliases);

  read_ok(nested_lists(64));
  EXPECT_EQ(read_error(nested_lists(65)).kind, RawYamlError::Kind::too_deep);
  // An alias nests as deep as what it names.
  EXPECT_EQ(read_error("a: &a " + nested_lists(63) + "\nb: [*a]\n").kind, RawYamlError::Kind::too_deep);
  // The root mapping and the list under b use two levels, so 62 more reach exactly 64. With 63 the
  // alias reaches 65, although the anchored value itself ends at 1 + 63 = 64.
  read_ok("a: &a " + nested_lists(62) + "\nb: [*a]\n");

  // Nine levels of nine aliases each: stopped by the node total before the
  // copies are made.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Only 8 * 9 = 72 aliases are written, far below 1000, so the alias limit cannot be what stops
  // this. The scalars grow ninefold per level: l6 alone would hold 9^7 = 4,782,969, past the limit
  // of 1,000,000 nodes.
  for (int level = 1; level < 9; ++level) {
    bomb += fmt::format("l{0}: &l{0} [", level);
    for (int i = 0; i < 9; ++i) bomb += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    bomb += "]\n";
  }
  const RawYamlError error = read_error(bomb);
  EXPECT_EQ(error.kind, RawYamlError::Kind::too_large);
  EXPECT_TRUE(error.is_limit());

  // The byte total counts every use of a long text.
  std::string wide = "a: &a " + std::string(1 << 20, 'x') + "\nl: [";
  // Seventy uses of a 1 MiB text make 70 MiB, over the 64 MiB limit, with few nodes and few
  // aliases.
  for (int i = 0; i < 70; ++i) wide += i == 0 ? "*a" : ", *a";
  EXPECT_EQ(read_error(wide + "]\n").kind, RawYamlError::Kind::too_large);
}

}  // namespace
}  // namespace vexo::core::subscription
