#include "engine/schema/field_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexo::engine::schema {
namespace {

using ::testing::HasSubstr;

YamlValue doc(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : YamlValue();
}

struct Sample {
  std::string name;
  std::optional<std::uint16_t> port;
  bool udp = true;
  std::uint16_t weight = 7;
  std::string server;
  bool operator==(const Sample&) const = default;
};

constexpr auto kSampleFields = fields(
    required("name", &Sample::name, read_text).alias("title"), optional("port", &Sample::port, read_u16),
    defaulted("udp", &Sample::udp, read_flag), strict("weight", &Sample::weight, read_u16),
    required_last("server", &Sample::server, read_text).alias("host").alias("address"));

ReadResult<Sample> read_sample(std::string_view text) { return read_record(doc(text), "sample", kSampleFields); }

Sample sample(std::string name, std::optional<std::uint16_t> port, bool udp, std::uint16_t weight, std::string server) {
  return Sample{std::move(name), port, udp, weight, std::move(server)};
}

TEST(FieldTable, EachPresenceTakesAnAbsentOrNullKeyItsOwnWay) {
  struct Case {
    std::string_view text;
    Sample want;
  };
  const Case cases[] = {
      {"{name: a, server: s}", sample("a", std::nullopt, true, 7, "s")},
      {"{name: a, server: s, port: 80, udp: false, weight: 3}", sample("a", 80, false, 3, "s")},
      // A null is absent, except for a strict field (below).
      {"{name: a, server: s, port: ~, udp: ~}", sample("a", std::nullopt, true, 7, "s")},
      // Keys the table does not list are ignored.
      {"{name: a, server: s, other: [1]}", sample("a", std::nullopt, true, 7, "s")},
  };
  for (const auto& c : cases) {
    auto got = read_sample(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }

  auto missing = read_sample("{server: s, port: 1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `name`");
  EXPECT_EQ(missing.error().mark, (Mark{1, 1}));
  EXPECT_EQ(read_sample("{name: ~, server: s}").error().message, "missing field `name`");

  // A strict field reads an explicit null, which its reader refuses.
  auto null_weight = read_sample("{name: a, server: s, weight: ~}");
  ASSERT_FALSE(null_weight);
  EXPECT_THAT(null_weight.error().message, HasSubstr("weight: invalid type: null"));
  EXPECT_EQ(null_weight.error().mark, (Mark{1, 30}));

  // Defaulted and strict fields absent keep what the given record holds.
  Sample start;
  start.udp = false;
  start.weight = 9;
  auto kept = read_record(doc("{name: a, server: s}"), "sample", kSampleFields, {}, start);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, sample("a", std::nullopt, false, 9, "s"));
}

TEST(FieldTable, AliasesFillTheSameMember) {
  for (std::string_view text : {"{title: a, host: s}", "{name: a, address: s}", "{title: a, server: s}"}) {
    auto got = read_sample(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
    EXPECT_EQ(got->name, "a") << text;
    EXPECT_EQ(got->server, "s") << text;
  }
  auto both = read_sample("{name: a, title: b, server: s}");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `name` (given as `name` and `title`)");
  EXPECT_THAT(read_sample("{name: a, host: s, address: t}").error().message, HasSubstr("duplicate field `server`"));
  // The table gives Record its keys in table order, with the aliases.
  EXPECT_EQ(kSampleFields.keys[4].key, "server");
  EXPECT_EQ(kSampleFields.keys[4].aliases[0], "host");
  EXPECT_EQ(kSampleFields.keys[4].aliases[1], "address");
}

struct Listed {
  std::string name;
  std::uint16_t port = 0;
  bool udp = true;
  std::optional<std::string> note;
  bool operator==(const Listed&) const = default;
};

constexpr auto kListedFields = fields(required("name", &Listed::name, read_text),
                                      required("port", &Listed::port, read_u16),
                                      defaulted("udp", &Listed::udp, read_flag).list_defaulted(),
                                      optional("note", &Listed::note, read_text).list_defaulted());

TEST(FieldTable, ListFormTakesThePositionsInTableOrder) {
  constexpr RecordOptions kList{.sequence_form = true};
  struct Case {
    std::string_view text;
    Listed want;
  };
  const Case cases[] = {
      {"[a, 80]", {"a", 80, true, std::nullopt}},
      {"[a, 80, false]", {"a", 80, false, std::nullopt}},
      {"[a, 80, ~, n]", {"a", 80, true, "n"}},
      {"{note: n, port: 80, name: a}", {"a", 80, true, "n"}},
  };
  for (const auto& c : cases) {
    auto got = read_record(doc(c.text), "listed", kListedFields, kList);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_FALSE(kListedFields.keys[1].has_default);
  EXPECT_TRUE(kListedFields.keys[2].has_default);

  // Only list-defaulted positions may be left out.
  auto short_list = read_record(doc("[a]"), "listed", kListedFields, kList);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().message, "invalid length 1, expected a value for `port` in listed");
  auto wrong = read_record(doc("[a, 80, 1]"), "listed", kListedFields, kList);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message, HasSubstr("udp: invalid type: an integer, expected a flag"));
  EXPECT_FALSE(read_record(doc("[a, 80]"), "listed", kListedFields));
}

TEST(FieldTable, FirstFailureWinsAndLaterFieldsAreLeftAlone) {
  auto two_wrong = read_sample("{name: a, port: x, udp: 1, server: s}");
  ASSERT_FALSE(two_wrong);
  EXPECT_THAT(two_wrong.error().message, HasSubstr("port: invalid type: a text"));
  // A missing required key fails where the table reaches it, before a wrong value after it.
  EXPECT_THAT(read_sample("{port: x, server: s}").error().message, HasSubstr("missing field `name`"));

  const YamlValue v = doc("{name: a, port: x, udp: false, weight: 1, server: s}");
  auto rec = Record::read(v, "sample", kSampleFields.keys);
  ASSERT_TRUE(rec);
  Sample out;
  auto error = read_fields(*rec, kSampleFields, out);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->message, HasSubstr("port"));
  EXPECT_EQ(out, sample("a", std::nullopt, true, 7, ""));
}

struct Group {
  std::string name;
  std::optional<std::string> url;
  std::uint64_t interval = 0;
  bool operator==(const Group&) const = default;
};

constexpr auto kGroupFields = fields(required_last("name", &Group::name, read_text),
                                     optional("url", &Group::url, read_text),
                                     required_last("interval", &Group::interval, read_u64));

TEST(FieldTable, RequiredLastReportsAWrongValueBeforeAMissingKey) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{url: 5}", "url: invalid type: an integer, expected a text"},
      {"{url: u, interval: x}", "interval: invalid type: a text, expected an unsigned 64-bit integer"},
      // With every value right, the first missing key in table order.
      {"{url: u}", "missing field `name`"},
      {"{url: u, interval: ~}", "missing field `name`"},
      {"{name: g}", "missing field `interval`"},
  };
  for (const auto& c : cases) {
    auto got = read_record(doc(c.text), "group", kGroupFields);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
  auto ok = read_record(doc("{interval: 5, name: g}"), "group", kGroupFields);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (Group{"g", std::nullopt, 5}));
}

}  // namespace
}  // namespace vexo::engine::schema
