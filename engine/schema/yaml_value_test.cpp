/*
 * Checks the YAML layer from source text to typed values: scalar resolution, typed readers,
 * parsing and its limits, merge keys, records and error wording. Many tests pass a small text
 * through parse_ok or value_of, which parse it and then expand its merge keys, and hand the tree
 * to a reader. A failure carries a message and an optional line and column, both counted from 1,
 * and many expectations pin these exactly, so editing a sample text can move an expected position.
 * Records refer into the parsed tree, so doc keeps such trees alive.
 */
#include "engine/schema/yaml_value.hpp"

#include "engine/schema/entry_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/session/engine_error.hpp"

namespace vexo::engine::schema {
namespace {

using ::testing::HasSubstr;

// Returns a tree whose merge keys are already expanded: expand_merge_keys changes *v in place, and
// its result is only checked for an error. The checks use EXPECT because ASSERT needs a function
// that returns void. After a parse failure the caller gets a default value and the test runs on,
// already marked as failed.
YamlValue parse_ok(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : format_read_error(v.error()));
  if (!v) return {};
  auto merged = expand_merge_keys(*v);
  EXPECT_TRUE(merged.has_value()) << (merged ? "" : format_read_error(merged.error()));
  return std::move(*v);
}

// The value of "v" in a one-key document.
YamlValue value_of(std::string_view yaml_value) {
  YamlValue doc = parse_ok("v: " + std::string(yaml_value) + "\n");
  const YamlValue* v = doc.find("v");
  return v != nullptr ? *v : YamlValue();
}

TEST(CoreSchema, ResolvesPlainScalarsByTheCoreSchemaOnly) {
  struct Case {
    const char* text;
    ScalarType type;
  };
  // Accepted spellings stand beside near misses: null, Null and NULL are null but nULL is text,
  // and 0x1fA is an integer while 0x, having no digits, is text. The words off, on, yes and no
  // stay text, so they do not become flags. A sign may precede a decimal number or .inf, but not
  // 0x10 or .nan.
  const Case cases[] = {{"", ScalarType::Null},      {"~", ScalarType::Null},       {"null", ScalarType::Null},
                        {"Null", ScalarType::Null},  {"NULL", ScalarType::Null},    {"nULL", ScalarType::Text},
                        {"true", ScalarType::Bool},  {"True", ScalarType::Bool},    {"TRUE", ScalarType::Bool},
                        {"false", ScalarType::Bool}, {"FALSE", ScalarType::Bool},   {"tRUE", ScalarType::Text},
                        {"off", ScalarType::Text},   {"on", ScalarType::Text},      {"yes", ScalarType::Text},
                        {"no", ScalarType::Text},    {"y", ScalarType::Text},       {"0", ScalarType::Int},
                        {"-5", ScalarType::Int},     {"+5", ScalarType::Int},       {"007", ScalarType::Int},
                        {"0o17", ScalarType::Int},   {"0x1fA", ScalarType::Int},    {"0x", ScalarType::Text},
                        {"0o8", ScalarType::Text},   {"0b101", ScalarType::Text},   {"1_000", ScalarType::Text},
                        {"-0x10", ScalarType::Text}, {"1.5", ScalarType::Float},    {"-.5", ScalarType::Float},
                        {"1.", ScalarType::Float},   {"1e3", ScalarType::Float},    {"2.5E-3", ScalarType::Float},
                        {".inf", ScalarType::Float}, {"-.Inf", ScalarType::Float},  {"+.INF", ScalarType::Float},
                        {".nan", ScalarType::Float}, {".NaN", ScalarType::Float},   {"-.nan", ScalarType::Text},
                        {".", ScalarType::Text},     {"1e", ScalarType::Text},      {"1.2.3", ScalarType::Text},
                        {"12:30", ScalarType::Text}, {"8080/tcp", ScalarType::Text}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_plain(c.text), c.type) << "'" << c.text << "'";
  }
}

TEST(CoreSchema, QuotedAndBlockScalarsAreAlwaysText) {
  // Quotes, the block form and the !!str tag outrank what the characters look like. So '' is an
  // empty text, while the bare empty value checked below is null.
  for (const char* v : {"\"8080\"", "'true'", "\"null\"", "''", "!!str 12", "|\n  12"}) {
    YamlValue value = value_of(v);
    EXPECT_TRUE(value.is_text()) << v;
  }
  EXPECT_TRUE(value_of("").is_null());
  EXPECT_TRUE(value_of("~").is_null());
  EXPECT_EQ(value_of("!!int 12").scalar_type(), ScalarType::Int);
}

TEST(TypedReaders, IntegersAreStrictByFormAndWidth) {
  // The reader is given by name because the readers return different types and cannot share one
  // table column. The value counts only where ok is true.
  struct Case {
    const char* yaml;
    const char* reader;
    bool ok;
    std::int64_t value;
  };
  // Widths are tried at an edge and one past it, such as 255 and 256 for u8 or -128 and -129 for
  // i8. Form counts as well as size: 1e3 would fit an i64, but it resolves to a float and is
  // refused, as is the quoted "80".
  const Case cases[] = {
      {"255", "u8", true, 255},
      {"256", "u8", false, 0},
      {"65535", "u16", true, 65535},
      {"65536", "u16", false, 0},
      {"-1", "u16", false, 0},
      {"0x10", "u16", true, 16},
      {"0o17", "u16", true, 15},
      {"+7", "u16", true, 7},
      {"80.5", "u16", false, 0},
      {"\"80\"", "u16", false, 0},
      {"true", "u16", false, 0},
      {"[1]", "u16", false, 0},
      {"4294967295", "u32", true, 4294967295},
      {"4294967296", "u32", false, 0},
      {"-128", "i8", true, -128},
      {"-129", "i8", false, 0},
      {"127", "i8", true, 127},
      {"-2147483648", "i32", true, -2147483648LL},
      {"2147483648", "i32", false, 0},
      {"-9223372036854775808", "i64", true, INT64_MIN},
      {"9223372036854775808", "i64", false, 0},
      {"18446744073709551616", "u64", false, 0},
      {"1e3", "i64", false, 0},
  };
  for (const auto& c : cases) {
    YamlValue v = value_of(c.yaml);
    std::string r = c.reader;
    std::optional<std::int64_t> got;
    std::optional<ReadError> error;
    // Generic, because the results hold different integer types. It fills exactly one of got and
    // error. The cast to int64_t loses nothing here, since the only u64 row is one that must fail.
    auto take = [&](auto result) {
      if (result) {
        got = static_cast<std::int64_t>(*result);
      } else {
        error = result.error();
      }
    };
    if (r == "u8") take(read_u8(v));
    if (r == "u16") take(read_u16(v));
    if (r == "u32") take(read_u32(v));
    if (r == "u64") take(read_u64(v));
    if (r == "i8") take(read_i8(v));
    if (r == "i32") take(read_i32(v));
    if (r == "i64") take(read_i64(v));
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error is read just when
      // got is empty, and the other way round below. That relies on one branch above having run: a
      // new reader name in the table needs its own branch.
      ASSERT_TRUE(got.has_value()) << c.yaml << " " << r << ": " << error->message;
      EXPECT_EQ(*got, c.value) << c.yaml;
    } else {
      ASSERT_TRUE(error.has_value()) << c.yaml << " " << r << " gave " << *got;
      EXPECT_THAT(error->message, HasSubstr("integer")) << c.yaml;
      EXPECT_EQ(error->mark, (Mark{1, 4})) << c.yaml;
    }
  }
}

TEST(TypedReaders, TextFlagAndListsNameTheForm) {
  EXPECT_EQ(read_text(value_of("hello")).value(), "hello");
  EXPECT_EQ(read_text(value_of("\"123\"")).value(), "123");
  // A plain 123 is an integer and is not turned into text, though the quoted one above is text.
  // The word off passes as text for the same reason that read_flag refuses it: the core schema
  // does not see it as a flag.
  EXPECT_THAT(read_text(value_of("123")).error().message, HasSubstr("expected a text"));
  EXPECT_THAT(read_text(value_of("off")).value(), "off");
  EXPECT_EQ(read_flag(value_of("True")).value(), true);
  EXPECT_THAT(read_flag(value_of("off")).error().message, HasSubstr("expected a flag"));
  EXPECT_THAT(read_flag(value_of("\"true\"")).error().message, HasSubstr("expected a flag"));
  EXPECT_EQ(read_f64(value_of("1.5")).value(), 1.5);
  // An integer is accepted where a float is wanted.
  EXPECT_EQ(read_f64(value_of("2")).value(), 2.0);

  EXPECT_EQ(read_text_list(value_of("[a, b]")).value(), (std::vector<std::string>{"a", "b"}));
  // 70000 is above 65535, so the third item fails. The error gives its index, counted from 0, and
  // the position of the item instead of the list: in "v: [1, 2, 70000]" the 7 stands in column 11.
  auto bad = read_u16_list(value_of("[1, 2, 70000]"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("[2]:"));
  EXPECT_EQ(bad.error().mark, (Mark{1, 11}));
  EXPECT_THAT(read_text_list(value_of("a")).error().message, HasSubstr("expected a sequence"));

  auto map = read_text_map(value_of("{a: x, \"b\": 'y'}"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), "x");
  EXPECT_EQ(map->at("b"), "y");
  EXPECT_THAT(read_text_map(value_of("{a: 1}")).error().message, HasSubstr("a: invalid type"));
}

TEST(TypedReaders, TextOrNumberForms) {
  // Reading keeps the form, and turning it into a number is a separate step: the text "30" stays a
  // text until string_or_num_value yields 30. That is why " 30" reads without error and fails only
  // at the conversion, where the leading space is not a digit.
  auto s = read_string_or_num(value_of("\"30\""));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_text());
  EXPECT_EQ(string_or_num_value(*s).value(), 30u);
  EXPECT_EQ(string_or_num_value(read_string_or_num(value_of("300")).value()).value(), 300u);
  EXPECT_EQ(string_or_num_value(read_string_or_num(value_of("\" 30\"")).value()).error().message,
            "invalid digit found in string");
  EXPECT_THAT(read_string_or_num(value_of("-1")).error().message, HasSubstr("StringOrNum"));
  EXPECT_THAT(read_raw(value_of("1.5")).error().message, HasSubstr("Raw"));
  EXPECT_EQ(read_raw(value_of("0x10")).value().number, 16u);
  EXPECT_EQ(read_str_or_int(value_of("10-20")).value().text, "10-20");
  EXPECT_THAT(read_str_or_int(value_of("true")).error().message, HasSubstr("StrOrInt"));

  // This reader sorts a flag, a negative number or a sequence into an "other" case instead of
  // failing, unlike read_str_or_int just above, which refuses true.
  EXPECT_TRUE(read_str_or_num(value_of("true")).value().is_other());
  EXPECT_TRUE(read_str_or_num(value_of("-1")).value().is_other());
  EXPECT_TRUE(read_str_or_num(value_of("[1]")).value().is_other());
  EXPECT_TRUE(read_str_or_num(value_of("8")).value().is_number());

  EXPECT_EQ(read_string_or_int(value_of("443")).value().number, 443u);
  EXPECT_TRUE(read_string_or_int(value_of("\"443\"")).value().is_text());
  // 4294967296 is one more than the largest unsigned 32-bit number.
  EXPECT_THAT(read_string_or_int(value_of("4294967296")).error().message, HasSubstr("StringOrInt"));
}

TEST(TypedReaders, DecimalTextToNumber) {
  // An empty value marks a row that must fail, and only then is the error text compared.
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // The maximum is inclusive: 65535 passes and 65536 does not. 18446744073709551616 is one above
  // UINT64_MAX, so overflow has to be caught while the digits are added up, because the wrapped
  // sum would be 0 and look valid. An empty text has its own message, but a lone + counts as an
  // invalid digit.
  const Case cases[] = {
      {"8080", 65535, 8080, ""},
      {"+8080", 65535, 8080, ""},
      {"0", 65535, 0, ""},
      {"65535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"", 65535, std::nullopt, "cannot parse integer from empty string"},
      {"+", 65535, std::nullopt, "invalid digit found in string"},
      {"-1", 65535, std::nullopt, "invalid digit found in string"},
      {" 80", 65535, std::nullopt, "invalid digit found in string"},
      {"0x10", 65535, std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_decimal_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(Parse, EmptyCommentsAndBareMarkersAreNull) {
  for (const char* text : {"", "   \n", "# only a comment\n# another\n", "---\n", "--- ~\n...\n"}) {
    auto v = parse_yaml(text);
    ASSERT_TRUE(v) << text;
    // A text without content is a success holding null, so callers tell it from a failure by
    // is_null and not by an error.
    EXPECT_TRUE(v->is_null()) << text;
  }
}

TEST(Parse, RefusesSeveralDocuments) {
  auto v = parse_yaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "multi-document YAML is not supported");
  // The position is that of the second document's --- marker, not of its content.
  EXPECT_EQ(v.error().mark, (Mark{2, 1}));
}

TEST(Parse, KeepsPositionsStylesTagsAndOrder) {
  YamlValue doc = parse_ok("z: 1\na:\n  - x\n  - 'y'\n  - !!str 3\nm: {k: v}\n");
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.entries().size(), 3u);
  EXPECT_EQ(doc.entries()[0].key.scalar_text(), "z");
  EXPECT_EQ(doc.entries()[1].key.scalar_text(), "a");
  const YamlValue& list = *doc.find("a");
  ASSERT_EQ(list.items().size(), 3u);
  // A block sequence is placed at its first dash, in column 3, and an item at its own first
  // character after the dash and space, in column 5.
  EXPECT_EQ(list.mark(), (Mark{3, 3}));
  EXPECT_EQ(list.items()[1].mark(), (Mark{4, 5}));
  EXPECT_TRUE(list.items()[0].is_plain());
  EXPECT_FALSE(list.items()[1].is_plain());
  // The short !!str is stored in its full form, and it makes the plain 3 a text.
  EXPECT_EQ(list.items()[2].tag(), "tag:yaml.org,2002:str");
  EXPECT_TRUE(list.items()[2].is_text());
  EXPECT_EQ(doc.find("m")->find("k")->scalar_text(), "v");
}

TEST(Parse, SyntaxErrorsCarryThePositionAndNoContent) {
  auto v = parse_yaml("a: 1\nsecret: \"hunter2\n");
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().mark.has_value());
  EXPECT_EQ(v.error().mark->line, 3u);
  // Not has no using declaration. It is found by argument-dependent lookup, because HasSubstr
  // returns a type from the testing namespace.
  EXPECT_THAT(v.error().message, Not(HasSubstr("hunter2")));

  auto bad = parse_yaml("a: b: c\n");
  ASSERT_FALSE(bad);
  // Column 5 is the second colon, which would make b a key on the same line as the key a.
  EXPECT_EQ(bad.error().mark, (Mark{1, 5}));
}

TEST(Parse, RefusesRepeatedKeysAndUnknownAnchors) {
  auto dup = parse_yaml("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate key `a`");
  EXPECT_EQ(dup.error().mark, (Mark{3, 1}));
  // Many keys take the hashed path.
  std::string many;
  // Builds k0 to k39, so the k7 added below repeats a key from the middle of the mapping, not its
  // neighbour.
  for (int i = 0; i < 40; ++i) many.append("k").append(std::to_string(i)).append(": 1\n");
  EXPECT_EQ(parse_yaml(many + "k7: 2\n").error().message, "duplicate key `k7`");
  // A quoted "1" and a plain 1 are different keys.
  EXPECT_TRUE(parse_yaml("1: a\n\"1\": b\n"));

  auto unknown = parse_yaml("a: *nope\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown anchor `nope`");
  // An anchor is usable only once its node is complete.
  EXPECT_FALSE(parse_yaml("a: &x [*x]\n"));
}

TEST(Parse, AliasesExpandToCopies) {
  YamlValue doc = parse_ok("base: &b {host: h, port: 1}\nuse: *b\nlist: [&s one, *s]\n");
  EXPECT_EQ(doc.find("use")->find("host")->scalar_text(), "h");
  EXPECT_EQ(doc.find("use")->mark(), (Mark{2, 6}));
  EXPECT_EQ(doc.find("list")->items()[1].scalar_text(), "one");
}

TEST(Parse, MergeKeys) {
  // After expansion, one holds port, type and udp. The mapping two holds its name, then port, tfo
  // and udp from extra, and only type from defaults, which makes five. The mapping nested merges a
  // source with a merge key of its own, so type reaches it in two steps.
  YamlValue doc = parse_ok(
      "defaults: &d {type: ss, port: 1, udp: true}\n"
      "extra: &e {port: 2, tfo: true, udp: false}\n"
      "one:\n  <<: *d\n  port: 3\n"
      "two:\n  <<: [*e, *d]\n  name: n\n"
      "nested:\n  <<: {<<: *d, cipher: c}\n");
  const YamlValue& one = *doc.find("one");
  EXPECT_EQ(one.find("port")->scalar_text(), "3");  // own key wins
  EXPECT_EQ(one.find("type")->scalar_text(), "ss");
  EXPECT_EQ(one.find("<<"), nullptr);
  EXPECT_EQ(one.entries().size(), 3u);
  const YamlValue& two = *doc.find("two");
  EXPECT_EQ(two.find("port")->scalar_text(), "2");  // earlier source wins
  EXPECT_EQ(two.find("udp")->scalar_text(), "false");
  EXPECT_EQ(two.find("type")->scalar_text(), "ss");
  EXPECT_EQ(two.entries().size(), 5u);
  const YamlValue& nested = *doc.find("nested");
  EXPECT_EQ(nested.find("cipher")->scalar_text(), "c");
  EXPECT_EQ(nested.find("type")->scalar_text(), "ss");
  // A quoted "<<" is an ordinary key.
  EXPECT_NE(parse_ok("a: {\"<<\": 1}\n").find("a")->find("<<"), nullptr);

  // These texts parse without error, since the kind of a merge source is checked only by
  // expand_merge_keys. One wrong element spoils a whole list, and null is not taken as an empty
  // mapping.
  for (const char* bad : {"a:\n  <<: 1\n", "a:\n  <<: [{x: 1}, 2]\n", "a:\n  <<: ~\n"}) {
    auto v = parse_yaml(bad);
    ASSERT_TRUE(v);
    auto merged = expand_merge_keys(*v);
    ASSERT_FALSE(merged) << bad;
    EXPECT_EQ(merged.error().message, "a merge key takes a mapping or a list of mappings");
  }
}

TEST(Parse, AliasBombFailsFast) {
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each key from b to j holds nine aliases of the key before it, so j alone would expand to 9^10,
  // about 3.5 billion texts, from less than a kilobyte of input. The limit has to act while copies
  // are being made, because a count taken afterwards would come too late.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto v = parse_yaml(bomb);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message, HasSubstr("aliases expand the document beyond 1000000 nodes"));

  // Merge keys share the budget.
  ParseLimits small;
  small.max_alias_nodes = 50;
  // The parse succeeds with a budget of 50, as merging is a later step. There x and y copy three
  // pairs each, twelve scalars together, against a limit of 8.
  auto doc = parse_yaml("d: &d {a: 1, b: 2, c: 3}\nx: {<<: *d}\ny: {<<: *d}\n", small);
  ASSERT_TRUE(doc);
  ParseLimits tiny;
  tiny.max_alias_nodes = 8;
  EXPECT_FALSE(expand_merge_keys(*doc, tiny));
}

TEST(Parse, DeepNestingFailsCleanly) {
  for (std::string open : {"[", "{a: ", "- "}) {
    std::string text;
    // The brackets are left unclosed, yet the expected error is about depth: the limit has to trip
    // long before the parser reaches the end of the text and finds the closers missing.
    for (int i = 0; i < 100000; ++i) text += open;
    auto v = parse_yaml(text);
    ASSERT_FALSE(v) << open;
    EXPECT_THAT(v.error().message, HasSubstr("nests deeper than 128 levels")) << open;
  }
  std::string ok;
  // Exactly 128 levels still pass, so the limit is inclusive.
  for (int i = 0; i < 128; ++i) ok += "[";
  for (int i = 0; i < 128; ++i) ok += "]";
  EXPECT_TRUE(parse_yaml(ok));
  // Aliases count towards the depth where they land.
  std::string deep = "a: &a ";
  // The 100 levels under a are within the limit by themselves. Only their copy inside the brackets
  // of b goes past 128, so expansion has to take the height of the copied tree into account.
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  auto aliased = parse_yaml(deep);
  ASSERT_FALSE(aliased);
  EXPECT_THAT(aliased.error().message, HasSubstr("nests deeper"));
}

TEST(YamlValueTree, DeepTreesCopyAndDestroyWithoutRecursion) {
  // Each round adds a mapping and a sequence, which gives about 200,000 levels. The tree is built
  // by hand because the parser refuses such depth. Recursive copying or destruction could exhaust
  // the stack here.
  YamlValue root = YamlValue::sequence();
  YamlValue* tip = &root;
  for (int i = 0; i < 100000; ++i) {
    tip->items().push_back(YamlValue::mapping());
    // Each vector in this tree receives a single push, so m and tip stay valid. A second push into
    // the same vector could move its elements and leave them dangling.
    YamlValue& m = tip->items().back();
    m.entries().push_back(YamlEntry{YamlValue::text("k"), YamlValue::sequence()});
    tip = &m.entries().back().value;
  }
  YamlValue copy = root;
  YamlValue assigned;
  assigned = copy;
  const YamlValue* walk = &assigned;
  int depth = 0;
  // The depth counts rounds of the loop above, not single levels. The innermost sequence is empty,
  // which ends the walk.
  while (!walk->items().empty()) {
    walk = &walk->items()[0].entries()[0].value;
    ++depth;
  }
  EXPECT_EQ(depth, 100000);
  // The source lies inside the tree being replaced, so the assignment has to take it out before
  // the old nodes are destroyed.
  assigned = std::move(assigned.items()[0].entries()[0].value);  // a child replaces its parent
  EXPECT_TRUE(assigned.is_sequence());
}

// Parsed documents kept alive for the records that point into them.
const YamlValue& doc(std::string_view text) {
  // Holds pointers so that growth of the vector moves only those and not the values, which keeps
  // references returned earlier valid. The trees stay until the program ends.
  static std::vector<std::unique_ptr<YamlValue>> kept;
  kept.push_back(std::make_unique<YamlValue>(parse_ok(text)));
  return *kept.back();
}

// The order matters: in the sequence form, values are matched to these keys by position. The
// second member lists other accepted names for a key. As the SequenceForm test shows, the keys
// marked true may be left off the end of a list, while name and server may not.
constexpr RecordKey kKeys[] = {
    {"name"},
    {"server", {"host", "address"}},
    {"port", {}, true},
    {"udp", {}, true},
};

TEST(Records, KeysAliasesAndNulls) {
  const YamlValue& v = doc("{name: a, address: h, udp: ~, other: 1}");
  auto rec = Record::read(v, "Test", kKeys);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->required("name", read_text).value(), "a");
  // The text gives address, but the lookup uses the main name, server.
  EXPECT_EQ(rec->required("server", read_text).value(), "h");
  EXPECT_FALSE(rec->has("udp"));  // explicit null is absent
  EXPECT_EQ(rec->value_or("port", read_u16, 443).value(), 443);
  EXPECT_EQ(rec->optional("udp", read_flag).value(), std::nullopt);
  // A mapping that lacks name is still read successfully. The gap shows only when required asks
  // for the field.
  auto missing = Record::read(doc("{server: h}"), "Test", kKeys)->required("name", read_text);
  EXPECT_EQ(missing.error().message, "missing field `name`");
  auto wrong = rec->required("name", read_u16);
  EXPECT_THAT(wrong.error().message, HasSubstr("name: invalid type: a text, expected an unsigned 16-bit integer"));
  // Column 8 is the value a, not its key.
  EXPECT_EQ(wrong.error().mark, (Mark{1, 8}));
  // Keys are case-sensitive.
  EXPECT_FALSE(Record::read(doc("{Name: a}"), "Test", kKeys)->has("name"));
}

TEST(Records, RepeatedAndUnknownKeys) {
  // Both names fill one slot. The error shows them as written and points at the later one, host,
  // in column 13.
  auto both = Record::read(doc("{server: a, host: b}"), "Test", kKeys);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `server` (given as `server` and `host`)");
  EXPECT_EQ(both.error().mark, (Mark{1, 13}));
  auto aliases = Record::read(doc("{host: a, address: b}"), "Test", kKeys);
  EXPECT_THAT(aliases.error().message, HasSubstr("duplicate field `server`"));
  // Even a null value counts as given.
  EXPECT_FALSE(Record::read(doc("{server: ~, host: b}"), "Test", kKeys));

  // Unknown keys are ignored unless this option is set, as the last check shows by reading the
  // same text with the default options.
  RecordOptions strict;
  strict.refuse_unknown = true;
  auto unknown = Record::read(doc("{name: a, extra: 1}"), "Strict", kKeys, strict);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("unknown field `extra` in Strict"));
  EXPECT_TRUE(Record::read(doc("{name: a, extra: 1}"), "Test", kKeys));
}

TEST(Records, SequenceForm) {
  RecordOptions seq;
  seq.sequence_form = true;
  // Values follow the order of kKeys: a is name, h is server, 80 is port and true is udp.
  auto full = Record::read(doc("[a, h, 80, true]"), "Test", kKeys, seq);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->from_sequence());
  EXPECT_EQ(full->required("port", read_u16).value(), 80);
  EXPECT_EQ(full->required("udp", read_flag).value(), true);
  auto short_ok = Record::read(doc("[a, h]"), "Test", kKeys, seq);
  ASSERT_TRUE(short_ok);
  EXPECT_FALSE(short_ok->has("port"));
  // The list ends before server, which may not be omitted, so the read itself fails. In a mapping
  // the same gap would wait until the field is requested.
  auto too_short = Record::read(doc("[a]"), "Test", kKeys, seq);
  ASSERT_FALSE(too_short);
  EXPECT_THAT(too_short.error().message, HasSubstr("expected a value for `server` in Test"));
  auto too_long = Record::read(doc("[a, h, 1, true, x]"), "Test", kKeys, seq);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message, HasSubstr("expected at most 4 values for Test"));
  auto not_allowed = Record::read(doc("[a, h]"), "Test", kKeys);
  ASSERT_FALSE(not_allowed);
  EXPECT_EQ(not_allowed.error().message, "invalid type: a sequence, expected Test as a mapping");
  // By default null reads as a record without fields. Clearing null_is_empty turns it into an
  // error.
  const YamlValue null_value;
  EXPECT_TRUE(Record::read(null_value, "Test", kKeys));
  RecordOptions no_null;
  no_null.null_is_empty = false;
  EXPECT_FALSE(Record::read(null_value, "Test", kKeys, no_null));
}

TEST(Messages, NeverQuoteScalarText) {
  // Messages may name the kind of a value but not its text, since a config value can be a secret.
  // A new sample must be neither a flag nor a sequence, because error() may be called only on a
  // failed result.
  for (const char* v : {"hunter2", "\"hunter2\"", "123456"}) {
    YamlValue value = value_of(v);
    for (auto error : {read_flag(value).error(), read_sequence(value).error(), read_raw(value_of("[x]")).error()}) {
      EXPECT_THAT(error.message, Not(HasSubstr("hunter2")));
      EXPECT_THAT(error.message, Not(HasSubstr("123456")));
    }
  }
  EXPECT_THAT(read_text(value_of("123456")).error().message, Not(HasSubstr("123456")));
}

TEST(EngineErrors, DisplayAndEntryErrors) {
  // The first five kinds put a prefix before their text, while Io, IpNet and DNSServerError show
  // it unchanged.
  EXPECT_EQ(EngineError::InvalidConfig("x").display(), "invalid config: x");
  EXPECT_EQ(EngineError::ProfileError("x").display(), "profile error: x");
  EXPECT_EQ(EngineError::DNSError("x").display(), "dns error: x");
  EXPECT_EQ(EngineError::Crypto("x").display(), "crypto error: x");
  EXPECT_EQ(EngineError::Operation("x").display(), "operation error: x");
  EXPECT_EQ(EngineError::Io("No such file or directory").display(), "No such file or directory");
  EXPECT_EQ(EngineError::IpNet("bad").display(), "bad");
  EXPECT_EQ(EngineError::DNSServerError("srv").display(), "srv");
  EXPECT_EQ(EngineError::Other("o").kind(), EngineErrorKind::Other);

  // With a position, the message names the entry twice and gives line and column. Without one, as
  // in the next case, it falls back to a shorter form.
  EngineError located = entry_parse_error("proxy-a", ReadError{"port: bad", Mark{4, 9}});
  EXPECT_EQ(located.kind(), EngineErrorKind::InvalidConfig);
  EXPECT_EQ(located.text(), "invalid config for proxy-a at line 4, column 9 while parsing proxy-a: port: bad");
  EXPECT_EQ(entry_parse_error("g", ReadError{"missing field `type`", std::nullopt}).text(),
            "error while parsing g: missing field `type`");
  EXPECT_EQ(format_read_error(ReadError{"m", Mark{1, 2}}), "m at line 1, column 2");
}

}  // namespace
}  // namespace vexo::engine::schema
