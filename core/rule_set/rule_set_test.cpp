/*
 * Checks the header readers, the rule reader and the slot names against fixed inputs and exact
 * results. Header cases run in memory, through byte spans or a string stream, while the
 * StoredFiles fixture writes real files to cover opening, missing paths and line ends. MRS inputs
 * are built by the support header's mrs, so a case names just the header fields it varies. Tables
 * carry the wanted value or error beside the input; a new rule for the format needs a row for what
 * it accepts and one for what it refuses.
 */
#include "core/rule_set/rule_set.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/rule_set/rule_set_test_support.hpp"

namespace vexo::rule_set {
namespace {

using namespace test;

// Each refused case breaks one part of the header, so the exact error text shows which check
// caught it. The last one is not zstd at all, and its text is the library's own, so it depends on
// the wording of the linked zstd.
TEST(MrsHeader, Checks) {
  struct Case {
    std::string name;
    std::string stream;
    std::expected<MrsHeader, std::string> want;
  };
  const std::vector<Case> cases = {
      {"ipcidr 5", mrs(1, 5), MrsHeader{RuleSetBehavior::Ipcidr, 5}},
      {"domain 0", mrs(0, 0), MrsHeader{RuleSetBehavior::Domain, 0}},
      {"behaviour 2", mrs(2, 5), std::unexpected("unknown MRS behaviour 2")},
      {"negative count", mrs(0, -1), std::unexpected("bad MRS header (count -1, extra 0)")},
      {"extra 1", mrs(0, 3, 1), std::unexpected("bad MRS header (count 3, extra 1)")},
      {"version 2", mrs(0, 3, 0, "MRS\x02"), std::unexpected("not an MRS v1 stream")},
      {"other magic", mrs(0, 3, 0, "MRT\x01"), std::unexpected("not an MRS v1 stream")},
      {"short", zstd("MRS\x01\x01"), std::unexpected("the stream ends inside the MRS header")},
      {"cut frame", mrs(1, 5).substr(0, 12), std::unexpected("the stream ends inside the MRS header")},
      {"zip", "PK\x03\x04 and more", std::unexpected("Unknown frame descriptor")},
  };
  for (const Case& c : cases) {
    auto got = check_mrs_header(bytes_of(c.stream));
    // ASSERT leaves the test here, because the lines below read the value or the error that both
    // sides must then hold.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << ": " << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(got->behavior, c.want->behavior) << c.name;
      EXPECT_EQ(got->count, c.want->count) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
}

// Reads from memory, through the same stream function that the path version calls.
std::optional<RuleSetHeader> header_of(const std::string& content) {
  std::istringstream in(content);
  return read_rule_set_header(in);
}

// The accepted text rows show free field order, an unknown field, mixed blanks and the largest
// 64-bit count; the refused ones each spoil one thing. The MRS rows differ from the MrsHeader test
// on a count of 0, which is a valid stream header but not a valid stored list.
TEST(StoredHeader, TextAndMrs) {
  using H = RuleSetHeader;
  const auto text = [](std::uint64_t rules, std::uint64_t dropped, RuleSetBehavior b) {
    return H{rules, dropped, b, RuleSetFormat::Text};
  };
  struct Case {
    std::string content;
    std::optional<H> want;
  };
  const std::vector<Case> cases = {
      {"# vexo-rule-set v1 behavior=classical rules=2 dropped=1\nDOMAIN,a.b\nDOMAIN,c.d\n",
       text(2, 1, RuleSetBehavior::Classical)},
      {"# vexo-rule-set v1 rules=7 dropped=0 later=field behavior=ipcidr\n", text(7, 0, RuleSetBehavior::Ipcidr)},
      {"# vexo-rule-set v1 \t behavior=domain  rules=18446744073709551615 dropped=3 \n",
       text(18446744073709551615ull, 3, RuleSetBehavior::Domain)},
      {"# vexo-rule-set v1 behavior=domain rules=0 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=01 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1 dropped=-1\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1 dropped=+1\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=18446744073709551616 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain behavior=domain rules=1 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1 dropped=0 stray\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=Domain rules=1 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1\n", std::nullopt},
      {"# vexo-rule-set v2 behavior=domain rules=1 dropped=0\n", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1 dropped=0", std::nullopt},
      {"# vexo-rule-set v1 behavior=domain rules=1 dropped=0 x=\xff\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {mrs(1, 5), H{5, 0, RuleSetBehavior::Ipcidr, RuleSetFormat::Mrs}},
      {mrs(0, 0), std::nullopt},
      {mrs(2, 5), std::nullopt},
      {mrs(1, 5).substr(0, 10), std::nullopt},
  };
  // Comparing optionals covers both outcomes: two empty ones are equal, and an empty one differs
  // from any header.
  for (const Case& c : cases) EXPECT_EQ(header_of(c.content), c.want) << c.content;

  // The line may be 255 bytes before its LF, not one more.
  std::string line = "# vexo-rule-set v1 behavior=domain rules=1 dropped=0 pad=";
  // pad is an unknown key, so it lengthens the line without changing its facts: 57 bytes so far
  // and 198 more make 255.
  line.append(255 - line.size(), 'x');
  EXPECT_TRUE(header_of(line + "\n"));
  EXPECT_FALSE(header_of(line + "x\n"));
}

// Gives each test an empty directory of its own, named after the test, so that files of one cannot
// be read by another.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEXO_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("rule_set_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run left behind; nothing is removed after the test, so its files can
    // be looked at.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(StoredFiles, RulesReadBackExactly) {
  const std::string head = "# vexo-rule-set v1 behavior=domain rules=3 dropped=0\n";
  // Blank lines and both comment styles are not counted, and the blanks around *.b.example are
  // trimmed, which leaves the three announced rules.
  auto good = read_rule_set_rules(write("good", head + "+.a.example\n\n# note\n// note\n  *.b.example \nc.example\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->rules, (std::vector<std::string>{"+.a.example", "*.b.example", "c.example"}));
  EXPECT_EQ(good->format, RuleSetFormat::Text);
  EXPECT_EQ(good->behavior, RuleSetBehavior::Domain);

  // Announced 3, holds 2 and a comment: no rules, though the header reads.
  const auto short_file = write("short", head + "a.example\n# c\nb.example\n");
  EXPECT_FALSE(read_rule_set_rules(short_file));
  // The header reader does not look past its line, so the wrong count goes unnoticed here.
  EXPECT_EQ(read_rule_set_header_at(short_file), (RuleSetHeader{3, 0, RuleSetBehavior::Domain, RuleSetFormat::Text}));
  // The fourth rule exceeds the announced 3.
  EXPECT_FALSE(read_rule_set_rules(write("long", head + "a\nb\nc\nd\n")));
  // The count is right, but the last line has no LF, as in a file cut short.
  EXPECT_FALSE(read_rule_set_rules(write("no_lf", head + "a\nb\nc")));
  EXPECT_FALSE(read_rule_set_rules(dir_ / "missing"));
  EXPECT_FALSE(read_rule_set_header_at(dir_ / "missing"));
  EXPECT_FALSE(read_rule_set_header_at(dir_));

  // An MRS stream gives its format and behaviour but an empty rule list, though its header counts
  // 9.
  auto stream = read_rule_set_rules(write("mrs", mrs(0, 9)));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->rules.empty());
  EXPECT_EQ(stream->format, RuleSetFormat::Mrs);
  EXPECT_EQ(stream->behavior, RuleSetBehavior::Domain);
}

TEST(CacheSlotName, DigestOfTheAddress) {
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(cache_slot_name("abc"), "rs-ba7816bf8f01cfea");
  // The two addresses differ in the case of one letter, which must be enough to give separate
  // slots.
  const std::string a = cache_slot_name("https://example.com/List.txt");
  EXPECT_EQ(a.size(), 19u);
  EXPECT_NE(a, cache_slot_name("https://example.com/list.txt"));
}

}  // namespace
}  // namespace vexo::rule_set
