/*
 * Runs the geoip and geosite readers over files assembled field by field with the protobuf writer
 * of the geosite tests. Most cases stay in memory; a few go through a test directory to reach the
 * file source, its buffer and its open errors. The tables carry a label that is printed when a
 * case fails. Several faults are set beside a good entry, so that the result shows whether the
 * walk got past them.
 */
#include "core/geoip_dat/geoip_dat.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/geoip_dat/geoip_dat_test_support.hpp"
#include "core/rule_set/rule_set.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geoip_dat {
namespace {

using namespace testing;
namespace pb = engine::geosite::test;

std::optional<TagRanges> extract(const std::string& file, std::string_view tag) {
  return extract_geoip_tag(pb::bytes_of(file), tag);
}

// Turns hex digits into raw bytes, two digits to a byte, so 32 digits give the 16 bytes of an IPv6
// address. An odd last digit is ignored.
std::string v6(std::string_view hex16) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex16.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex16.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ExtractGeoipTag, RangesOfTheTag) {
  struct Case {
    const char* what;
    std::vector<std::string> ranges;
    TagRanges expected;
  };
  // The last bit is set, so /32 has to clear it while /128 has to keep it; /129 is over the
  // family's limit and is dropped.
  const std::string db8 = v6("20010db8000000000000000000000001");
  const std::vector<Case> cases = {
      {"same network twice", {dat_range(v4(10, 0, 0, 1), 8), dat_range(v4(10, 0, 0, 0), 8)}, {{"10.0.0.0/8"}, 0}},
      {"5-byte address and prefix 33",
       {dat_range(v4(1, 2, 3, 4) + "x", 8), dat_range(v4(1, 2, 3, 4), 33), dat_range(v4(1, 2, 3, 4), 24)},
       {{"1.2.3.0/24"}, 2}},
      {"host bits inside a byte", {dat_range(v4(192, 168, 255, 255), 17)}, {{"192.168.128.0/17"}, 0}},
      {"everything", {dat_range(v4(9, 9, 9, 9), 0)}, {{"0.0.0.0/0"}, 0}},
      {"IPv6",
       {dat_range(db8, 32), dat_range(db8, 128), dat_range(db8, 129)},
       {{"2001:db8::/32", "2001:db8::1/128"}, 1}},
      {"prefix above 255", {dat_range(db8, 256)}, {{}, 1}},
  };
  for (const Case& c : cases) {
    auto file = dat_entry("US", {dat_range(v4(8, 8, 8, 0), 24)}) + dat_entry("RU", c.ranges);
    EXPECT_EQ(extract(file, "ru"), c.expected) << c.what;
  }
}

// The two codes differ only in case and hold different networks, so the result tells which entry
// was taken. It is the first for both spellings, even where the second one matches exactly.
TEST(ExtractGeoipTag, TagCaseAndFirstEntry) {
  const auto file = dat_entry("ru", {dat_range(v4(5, 0, 0, 0), 8)}) + dat_entry("RU", {dat_range(v4(6, 0, 0, 0), 8)});
  const TagRanges first{{"5.0.0.0/8"}, 0};
  EXPECT_EQ(extract(file, "RU"), first);
  EXPECT_EQ(extract(file, "ru"), first);
}

TEST(ExtractGeoipTag, NoneCases) {
  const std::string ru = dat_entry("RU", {dat_range(v4(5, 0, 0, 0), 8)});
  // With one byte gone, the entry's length is larger than what is left of the file, so the walk
  // fails before it looks at the code.
  std::string truncated = ru;
  truncated.pop_back();
  struct Case {
    const char* what;
    std::string file;
  };
  // Where a fault stands in front, the good RU entry follows it, so none means the walk ended
  // there instead of going on to the match. The code of 1027 bytes is one over kMaxCountryCode.
  const std::vector<Case> cases = {
      {"no such tag", dat_entry("US", {dat_range(v4(8, 0, 0, 0), 8)})},
      {"reverse match", dat_entry("RU", {dat_range(v4(5, 0, 0, 0), 8)}, true)},
      {"entry not length-delimited", pb::varint_field(1, 5) + ru},
      {"field 0 before it", pb::varint_field(0, 1) + ru},
      {"framing fault in the entry", truncated},
      {"an earlier entry's code too long", dat_entry(std::string(1027, 'a'), {}) + ru},
      {"empty file", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.file, "RU"), std::nullopt) << c.what;
  // A code of 1026 bytes still reads; other top-level fields are skipped.
  EXPECT_TRUE(extract(dat_entry(std::string(1026, 'a'), {}) + pb::varint_field(7, 3) + ru, "RU"));
}

TEST(ExtractGeoipTag, FromAFileWithItsOwnText) {
  const auto dir = platform::testing::fresh_test_dir("geoip_dat", "from_file");
  // 70,000 bytes exceed the 65,536-byte buffer, so DE starts outside the window filled while
  // reading CN, and the next get() has to read the file again at the new position.
  std::string file = dat_entry("CN", {dat_range(std::string(70000, 'x'), 8)});  // skipped past the buffer
  // "abc" is 3 bytes long, neither an IPv4 nor an IPv6 address, and makes up the one dropped range
  // expected below.
  file += dat_entry("DE", {dat_range(v4(2, 0, 0, 0), 8), dat_range(v4(3, 1, 0, 0), 16), dat_range("abc", 4)});
  platform::testing::write_test_file(dir / "geoip.dat", file);
  auto ranges = extract_geoip_tag(dir / "geoip.dat", "de");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, (TagRanges{{"2.0.0.0/8", "3.1.0.0/16"}, 1}));
  EXPECT_EQ(extract_geoip_tag(dir / "missing.dat", "de"), std::nullopt);

  // The header is read back with the rule-set reader, so writer and reader are checked against
  // each other: 2 ranges kept, 1 dropped.
  const std::string text = tag_list_text(*ranges);
  std::istringstream in(text);
  auto header = rule_set::read_rule_set_header(in);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (rule_set::RuleSetHeader{2, 1, rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Text}));
  EXPECT_TRUE(text.ends_with("\n2.0.0.0/8\n3.1.0.0/16\n")) << text;
}

// ---- geosite

std::string domain(std::uint64_t type, std::string_view value, const std::vector<std::string>& keys = {}) {
  // An attribute is a message of its own, with the key in field 1 and a value in field 2. The
  // value is written so that the reader has something to skip, as it keeps only keys.
  std::string out = pb::varint_field(1, type) + pb::len_field(2, value);
  for (const std::string& k : keys) out += pb::len_field(3, pb::len_field(1, k) + pb::varint_field(2, 1));
  return out;
}

TEST(LoadGeositeCategory, ReadsTheCategoryAsked) {
  // "Google" and "google" are the same name to the lookup. The later one holds a different domain,
  // "never", which would show up if the first entry did not win.
  const std::string file = pb::file_with_domains("cn", {domain(2, "example.cn", {"ads", "x"})}) +
                           pb::file_with_domains("Google", {domain(0, "goo"), domain(3, "www.google.com")}) +
                           pb::file_with_domains("google", {domain(1, "never")});
  auto got = load_geosite_category(pb::bytes_of(file), "GOOGLE");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->name, "Google");
  EXPECT_EQ((*got)->domains, (std::vector<GeositeDomain>{{0, "goo", {}}, {3, "www.google.com", {}}}));
  auto cn = load_geosite_category(pb::bytes_of(file), "cn");
  ASSERT_TRUE(cn && *cn);
  EXPECT_EQ((*cn)->domains, (std::vector<GeositeDomain>{{2, "example.cn", {"ads", "x"}}}));

  // An entry naming itself twice is the category of its first name.
  const std::string twice = pb::len_field(1, pb::len_field(1, "cn") + pb::len_field(1, "") +
                                                 pb::len_field(2, domain(2, "b.cn")));
  // The second name is empty and must not overwrite "cn", although the reader still has to consume
  // it to reach the domain.
  auto first_name = load_geosite_category(pb::bytes_of(twice), "CN");
  ASSERT_TRUE(first_name && *first_name);
  EXPECT_EQ((*first_name)->name, "cn");

  // A name absent from a well-formed file is a success that holds nothing: the outer expected has
  // a value, the inner optional has none.
  auto missing = load_geosite_category(pb::bytes_of(file), "ru");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

// The field 0 case puts its fault behind the matching entry; it still fails because the load walks
// to the end. The overlong name stands in front and belongs to a category nobody asked for, yet it
// fails the load too.
TEST(LoadGeositeCategory, MalformedFilesDoNotParse) {
  const std::string good = pb::file_with_domains("cn", {domain(2, "example.cn")});
  std::string truncated = good;
  truncated.pop_back();
  std::string many_attrs;
  // One more than kMaxDomainAttributes, all on a single domain.
  for (int i = 0; i < 257; ++i) many_attrs += pb::len_field(3, pb::len_field(1, "k"));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"domain of type 4 in the asked category", pb::file_with_domains("cn", {domain(4, "example.cn")})},
      {"truncated", truncated},
      {"field 0", good + pb::varint_field(0, 1)},
      {"type not a varint", pb::file_with_domains("cn", {pb::len_field(1, "x")})},
      {"257 attributes", pb::file_with_domains("cn", {domain(2, "a.cn") + many_attrs})},
      {"value not UTF-8", pb::file_with_domains("cn", {domain(2, "\xff")})},
      {"name over 1024 bytes", pb::file_with_domains(std::string(1025, 'n'), {}) + good},
  };
  for (const auto& [what, file] : cases) {
    auto got = load_geosite_category(pb::bytes_of(file), "cn");
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind, records::IoErrorKind::InvalidData) << what;
    EXPECT_EQ(got.error().text, "the geosite does not parse") << what;
  }
  // Another category is walked for its framing only, not decoded.
  EXPECT_TRUE(load_geosite_category(pb::bytes_of(good + pb::file_with_domains("ru", {domain(4, "x")})), "cn"));
}

TEST(LoadGeositeCategory, FileErrorsAndNames) {
  const auto dir = platform::testing::fresh_test_dir("geoip_dat", "geosite_file");
  auto missing = load_geosite_category(dir / "none.dat", "cn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, records::IoErrorKind::NotFound);

  // "Ads" has no domains and still counts as a category name. The names come back in lower case,
  // whatever the file's spelling.
  const std::string file = pb::file_with_domains("CN", {domain(2, "a.cn")}) + pb::file_with_domains("Ads", {});
  platform::testing::write_test_file(dir / "geosite.dat", file);
  auto cn = load_geosite_category(dir / "geosite.dat", "cn");
  ASSERT_TRUE(cn && *cn);
  EXPECT_EQ((*cn)->domains.size(), 1u);
  EXPECT_EQ(geosite_category_names(dir / "geosite.dat"), (std::set<std::string>{"ads", "cn"}));
  EXPECT_EQ(geosite_category_names(dir / "none.dat"), std::nullopt);
  // Losing the last byte cuts the final entry short; the scan then gives none, not the names it
  // had read up to there.
  platform::testing::write_test_file(dir / "bad.dat", file.substr(0, file.size() - 1));
  EXPECT_EQ(geosite_category_names(dir / "bad.dat"), std::nullopt);
}

}  // namespace
}  // namespace vexo::core::geoip_dat
