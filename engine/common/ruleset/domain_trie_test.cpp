/*
 * Checks DomainTrie through its public calls, with strings as the data so that a test can tell
 * which stored pattern answered. Tests fill a fresh trie, then compare what lookup or members
 * gives. Together they pin down which patterns are refused, what the wildcards match, which
 * pattern wins when several fit, and how "+." is stored.
 */
#include "engine/common/ruleset/domain_trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexo::engine::ruleset {
namespace {

using Trie = DomainTrie<std::string>;

std::shared_ptr<std::string> tag(std::string s) { return std::make_shared<std::string>(std::move(s)); }

// Gives "-" when nothing matches, so hits and misses compare as plain strings; "-" must not be
// used as a tag.
std::string found(const Trie& trie, std::string_view name) {
  auto data = trie.lookup(name);
  return data ? *data : "-";
}

TEST(DomainTrie, RefusesInvalidPatterns) {
  Trie trie;
  for (std::string_view bad : {"example.com.", "a..example.com", "", "."}) {
    EXPECT_FALSE(trie.insert(bad, tag("x"))) << bad;
  }
  // A refused pattern must not leave nodes behind, not even for its valid labels.
  EXPECT_TRUE(trie.empty());
}

// Pattern → names that match it and names that do not.
TEST(DomainTrie, PatternTable) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> match;
    std::vector<std::string_view> miss;
  };
  const std::vector<Case> cases = {
      {"example.com", {"example.com"}, {"www.example.com", "com", "Example.com"}},
      {"*.example.com", {"www.example.com"}, {"example.com", "a.www.example.com"}},
      {"+.example.com", {"example.com", "www.example.com", "a.www.example.com"}, {"wwwexample.com", "com"}},
      {".example.com", {"www.example.com", "a.www.example.com"}, {"example.com"}},
      {"+", {"example.com", "com", "a.b.c"}, {".com"}},
  };
  for (const Case& c : cases) {
    Trie trie;
    ASSERT_TRUE(trie.insert(c.pattern, tag("hit"))) << c.pattern;
    for (auto name : c.match) EXPECT_EQ(found(trie, name), "hit") << c.pattern << " / " << name;
    for (auto name : c.miss) EXPECT_EQ(found(trie, name), "-") << c.pattern << " / " << name;
  }
}

TEST(DomainTrie, NameWithLeadingDotFindsNothing) {
  Trie trie;
  trie.insert(".example.com", tag("x"));
  // search refuses a name with an empty first label before walking, although the same text is a
  // valid pattern.
  EXPECT_EQ(found(trie, ".example.com"), "-");
  EXPECT_EQ(found(trie, ".www.example.com"), "-");
}

TEST(DomainTrie, ExactBeatsStarBeatsEmptyLabel) {
  Trie trie;
  trie.insert("*.example.com", tag("star"));
  trie.insert("+.example.com", tag("plus"));
  trie.insert("mail.example.com", tag("exact"));
  EXPECT_EQ(found(trie, "www.example.com"), "star");
  // The walk tries "*" for "www", finds no child for "a" under it, and falls back to the empty
  // label beside "*".
  EXPECT_EQ(found(trie, "a.www.example.com"), "plus");
  EXPECT_EQ(found(trie, "example.com"), "plus");
  EXPECT_EQ(found(trie, "mail.example.com"), "exact");
}

TEST(DomainTrie, SecondInsertReplacesData) {
  Trie trie;
  trie.insert("example.com", tag("first"));
  trie.insert("example.com", tag("second"));
  EXPECT_EQ(found(trie, "example.com"), "second");
}

TEST(DomainTrie, PlusSharesOneDataHandle) {
  Trie trie;
  auto data = tag("x");
  trie.insert("+.example.com", data);
  EXPECT_EQ(trie.lookup("example.com").get(), data.get());
  EXPECT_EQ(trie.lookup("a.example.com").get(), data.get());
}

TEST(DomainTrie, MembersGiveStoredPatterns) {
  Trie trie;
  for (auto p : {"example.com", "*.example.org", "+.example.net", ".example.io"}) trie.insert(p, tag("x"));
  std::vector<std::string> members;
  trie.members([&](std::string m) { members.push_back(std::move(m)); });
  std::sort(members.begin(), members.end());
  // "+.example.net" fills two nodes and so comes out twice, as the name and as the subdomain form;
  // ".example.io" is written back with "+.".
  EXPECT_EQ(members,
            (std::vector<std::string>{"*.example.org", "+.example.io", "+.example.net", "example.com", "example.net"}));
}

}  // namespace
}  // namespace vexo::engine::ruleset
