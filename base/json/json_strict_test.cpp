/*
 * Checks the strict JSON layer from the bottom up: parse() first, then the scalar readers and
 * variants, and last Record together with read_list and read_map. Several tests run a table of
 * texts and compare a part of the message as well as the outcome, so the wording of errors is
 * under test too. The reader tests get their values from parse(), so a break in parsing shows up
 * there as well. read_point is the sample record reader, used alone and as the element reader of a
 * list and a map.
 */
#include "base/json/json_strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexo::core::records::json {
namespace {

using namespace std::string_literals;

struct ParseCase {
  // A std::string and not a char pointer, so that the cases with the s suffix keep their NUL byte
  // and whatever follows it.
  std::string text;
  bool ok;
  std::string error_part;  // a part of the message when it fails
};

TEST(JsonStrict, ParseAcceptsOneDocumentAndRefusesEverythingElse) {
  const std::vector<ParseCase> cases = {
      {R"({"a": 1})", true, ""},
      {" \n\t{\"a\": [1, 2]}\r\n ", true, ""},
      {"\"caf\xC3\xA9\"", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a": 1} x)", false, "end of input"},
      {R"({"a": 1}{})", false, "end of input"},
      {"{\"a\": 1}\0"s, false, "NUL"},
      {"{\"a\": 1}\0 trailing"s, false, "NUL"},
      {"\xEF\xBB\xBF{}", false, "byte order mark"},
      {"\"\xC3\"", false, "UTF-8"},
      {"{\"k\": \"secret\xFF\"}", false, "UTF-8"},
      {"\"\xED\xA0\x80\"", false, "UTF-8"},  // an encoded surrogate
      {"\"\xC0\xAF\"", false, "UTF-8"},      // overlong
      {R"("\ud800")", false, "surrogate"},   // lone escaped surrogate
      {"{\"a\xFF\": 1}", false, "UTF-8"},    // in a key
      {R"({"a": 1, "a": 2})", false, "key \"a\" given twice"},
      {R"({"x": {"b": true, "b": true}})", false, "key \"b\" given twice"},
      {R"([{"k": 1}, {"k": 1}])", true, ""},  // the same key in two objects
      {R"({"a": 1 /* note */})", false, ""},
      {R"({"a": NaN})", false, ""},
      {R"({"a": 01})", false, ""},
      {R"({'a': 1})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? r->dump() : r.error());
    // Messages never quote the refused input (it may be a secret, or not UTF-8).
    if (!r) {
      // Only the case with the bad byte after "secret" has that word in its input, so it is the
      // one that gives this check its force.
      EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    }
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(JsonStrict, NestingAndSizeAreBounded) {
  // nested(2) is "[[]]". Depth 64 must pass and 65 must fail, so the limit is inclusive.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting deeper than 64"), std::string::npos);
  // A hostile document: half a million open brackets and objects.
  EXPECT_FALSE(parse(std::string(500000, '[')));
  // Both unclosed texts are 500000 bytes, far below the 4194304-byte limit, so size does not stop
  // them. What matters is that parse() returns an error instead of exhausting the stack.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects));

  // The brackets and quotes add four bytes to the 4194304 of filling, which puts the text just
  // over the default limit.
  std::string big = "[\"" + std::string(kMaxStateFileBytes, 'x') + "\"]";
  auto huge = parse(big);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("larger than the limit"), std::string::npos);
  ParseOptions roomy;
  roomy.max_bytes = big.size();
  EXPECT_TRUE(parse(big, roomy));
}

TEST(JsonStrict, MapObjectsKeepTheLaterValue) {
  ParseOptions options;
  // Matches an element of the "maps" array, such as the path "maps", 0. The length is tested first
  // so that shorter paths are not indexed out of range.
  options.is_map = [](Path path) { return path.size() == 2 && path[0].key == "maps" && path[1].is_index; };
  auto doc = parse(R"({"maps": [{"h": 1, "h": 2}], "other": 0})", options);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["maps"][0]["h"], 2);
  // Only the named objects: the root still refuses a repeated key.
  EXPECT_FALSE(parse(R"({"maps": [], "maps": []})", options));
  // The object under "h" is three steps deep ("maps", 0, "h"), so is_map says no and its repeated
  // "x" fails although its parent is a map.
  EXPECT_FALSE(parse(R"({"maps": [{"h": {"x": 1, "x": 1}}]})", options));
}

TEST(JsonStrict, ScalarsAreReadByFormAndWidth) {
  // Dereferences the result unchecked, so every text passed here has to parse; the refusals
  // expected below come from the readers.
  auto v = [](const char* text) { return *parse(text); };
  EXPECT_EQ(read_bool(v("true")), true);
  for (const char* bad : {"1", "null", "\"true\"", "0"}) EXPECT_FALSE(read_bool(v(bad))) << bad;

  EXPECT_EQ(read_u16(v("65535")), 65535);
  EXPECT_EQ(read_u16(v("0")), 0);
  for (const char* bad : {"70000", "65536", "-1", "1.0", "1e2", "\"80\"", "true", "null"}) {
    EXPECT_FALSE(read_u16(v(bad))) << bad;
  }
  auto wide = read_u16(v("70000"));
  EXPECT_NE(wide.error().find("70000"), std::string::npos) << wide.error();
  EXPECT_NE(read_u16(v("1.0")).error().find("expected an integer"), std::string::npos);

  EXPECT_EQ(read_u32(v("4294967295")), 4294967295u);
  EXPECT_FALSE(read_u32(v("4294967296")));
  EXPECT_EQ(read_u64(v("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(read_u64(v("18446744073709551616")));  // past every integer width
  EXPECT_EQ(read_i64(v("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(read_i64(v("9223372036854775808")));
  EXPECT_EQ(read_integer<std::int8_t>(v("-128")), -128);
  EXPECT_FALSE(read_integer<std::int8_t>(v("128")));

  EXPECT_EQ(read_string(v("\"x\"")), "x");
  EXPECT_FALSE(read_string(v("1")));
  EXPECT_FALSE(read_string(v("null")));

  EXPECT_EQ(read_string_list(v(R"(["a", "b"])")), (std::vector<std::string>{"a", "b"}));
  auto mixed = read_string_list(v(R"(["a", 2])"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "element 1: expected a string, found the integer 2");
}

TEST(JsonStrict, VariantsByExactNameOrUnitObject) {
  // Position matters: read_variant gives the index, so "always" is 1 and "auto" is 2.
  static constexpr std::string_view kNames[] = {"never", "always", "auto"};
  auto v = [](const char* text) { return *parse(text); };
  EXPECT_EQ(read_variant(v("\"auto\""), kNames), 2u);
  EXPECT_EQ(read_variant(v(R"({"always": null})"), kNames), 1u);
  for (const char* bad : {"\"Auto\"", "\"auto \"", "2", "null", R"({"auto": 1})", R"({"auto": null, "never": null})",
                          "{}", R"(["auto"])"}) {
    EXPECT_FALSE(read_variant(v(bad), kNames)) << bad;
  }
  EXPECT_NE(read_variant(v("\"Auto\""), kNames).error().find("unknown variant \"Auto\""), std::string::npos);
}

struct Point {
  std::uint16_t x = 0;
  std::string label = "none";
  std::optional<std::string> note;
  bool operator==(const Point&) const = default;
};

Result<Point> read_point(const Value& v) {
  // This order is the array form: [2, "b", "c"] gives x = 2, label = "b", note = "c". Record keeps
  // a span over the list, so the list has to outlive r.
  static constexpr std::string_view kKeys[] = {"x", "label", "note"};
  Point p;
  Record r(v, "Point", kKeys);
  r.required("x", p.x, read_u16);
  r.defaulted("label", p.label, read_string);
  r.optional("note", p.note, read_string);
  // After a failure the later reads do nothing, so p may be half filled and must not be returned
  // before this check.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return p;
}

TEST(JsonStrict, RecordsReadFromObjectsOrArraysInKeyOrder) {
  // An empty want means the text must be refused with error as a part of the message.
  struct Case {
    const char* text;
    std::optional<Point> want;
    const char* error = "";
  };
  // A short array leaves its trailing keys absent: [2] falls back to the default label and no
  // note, while [] lacks the required x. Four values for three keys are refused rather than cut
  // off.
  const std::vector<Case> cases = {
      {R"({"x": 1})", Point{1, "none", {}}},
      {R"({"x": 1, "label": "a", "note": "n", "unknown": [1, {"y": 2}]})", Point{1, "a", "n"}},
      {R"({"x": 1, "note": null})", Point{1, "none", {}}},
      {R"([2])", Point{2, "none", {}}},
      {R"([2, "b", null])", Point{2, "b", {}}},
      {R"([2, "b", "c"])", Point{2, "b", "c"}},
      {R"({})", std::nullopt, "missing key \"x\""},
      {R"([])", std::nullopt, "missing key \"x\""},
      {R"([1, "b", "c", "d"])", std::nullopt, "array of 4 values"},
      {R"({"x": 1, "label": null})", std::nullopt, "label: expected a string, found null"},
      {R"({"x": null})", std::nullopt, "x: expected an integer, found null"},
      {R"({"x": 70000})", std::nullopt, "x: the integer 70000"},
      {R"("point")", std::nullopt, "expected Point (an object or an array), found a string"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto p = read_point(*doc);
    if (c.want) {
      ASSERT_TRUE(p) << c.text << ": " << p.error();
      EXPECT_EQ(*p, *c.want) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_NE(p.error().find(c.error), std::string::npos) << c.text << ": " << p.error();
    }
  }
  // Nested: the outer key leads the message.
  auto list = read_list(*parse(R"([{"x": 1}, {"label": "q"}])"), read_point);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "element 1: missing key \"x\"");
  auto map = read_map(*parse(R"({"b": [3], "a": [4]})"), read_point);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a").x, 4);
  EXPECT_EQ(map->at("b").x, 3);
}

}  // namespace
}  // namespace vexo::core::records::json
