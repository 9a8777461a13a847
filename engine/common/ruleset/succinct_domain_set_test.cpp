/*
 * Checks lookups against fixed answers, and a set reloaded from its own arrays against the one it
 * came from. Sets come from patterns put through a DomainTrie, which also exercises the reversing
 * and sorting, or straight from keys for the empty and one-key cases.
 */
#include "engine/common/ruleset/succinct_domain_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/ruleset/domain_trie.hpp"

namespace vexo::engine::ruleset {
namespace {

// The patterns share one flag, since only their names reach the set; a refused pattern is reported
// by name.
SuccinctDomainSet from_patterns(const std::vector<std::string_view>& patterns) {
  DomainTrie<bool> trie;
  auto flag = std::make_shared<bool>(true);
  for (auto p : patterns) EXPECT_TRUE(trie.insert(p, flag)) << p;
  return SuccinctDomainSet::from_trie(trie);
}

// Members → names in and out; the set answers as its trie does, and folds
// case.
TEST(SuccinctDomainSet, PatternTable) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::string_view> in;
    std::vector<std::string_view> out;
  };
  const std::vector<Case> cases = {
      {{"example.com"}, {"example.com", "EXAMPLE.com"}, {"www.example.com", "wwwexample.com", "com", ""}},
      {{"+.example.com"},
       {"example.com", "www.example.com", "a.b.example.com", "Www.Example.COM"},
       {"wwwexample.com", "example.org", "xample.com"}},
      {{"*.example.com"}, {"www.example.com"}, {"example.com", "a.www.example.com", "wwwexample.com"}},
      {{".example.com"}, {"www.example.com", "a.b.example.com"}, {"example.com"}},
      {{"*.example.com", "+.example.org", "exact.example.net"},
       {"x.example.com", "example.org", "y.example.org", "exact.example.net"},
       {"example.com", "a.b.example.com", "example.net", "other.example.net"}},
      {{"*.*.example.com"}, {"a.b.example.com"}, {"b.example.com", "example.com"}},
      {{"+"}, {"com", "example.com"}, {""}},
  };
  for (const Case& c : cases) {
    SuccinctDomainSet set = from_patterns(c.patterns);
    for (auto name : c.in) EXPECT_TRUE(set.has(name)) << c.patterns.front() << " / " << name;
    for (auto name : c.out) EXPECT_FALSE(set.has(name)) << c.patterns.front() << " / " << name;
  }
}

// No bitmap exists here, so has must return before it reads any table.
TEST(SuccinctDomainSet, EmptySetMatchesNothing) {
  SuccinctDomainSet set = SuccinctDomainSet::from_keys({});
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.has(""));
  EXPECT_FALSE(set.has("example.com"));
}

// The root has a '+' label but is not a leaf, so the empty name finds nothing.
TEST(SuccinctDomainSet, PlusKeyMatchesEveryNonEmptyName) {
  std::vector<std::string> keys{"+"};
  SuccinctDomainSet set = SuccinctDomainSet::from_keys(keys);
  EXPECT_TRUE(set.has("a"));
  EXPECT_TRUE(set.has("example.com"));
  EXPECT_FALSE(set.has(""));
}

TEST(SuccinctDomainSet, BacktrackBudgetEndsTheLookup) {
  // 70 one-label wildcards: a name of 70 labels needs more than 64
  // wildcard cursors taken off the stack, so the lookup gives up.
  std::string pattern;
  for (int i = 0; i < 70; ++i) pattern += "*.";
  pattern += "com";
  std::string name;
  for (int i = 0; i < 70; ++i) name += "a.";
  name += "com";
  std::string shorter = "a.a.com";
  DomainTrie<bool> trie;
  ASSERT_TRUE(trie.insert(pattern, std::make_shared<bool>(true)));
  ASSERT_TRUE(trie.insert("*.*.com", std::make_shared<bool>(true)));
  SuccinctDomainSet set = SuccinctDomainSet::from_trie(trie);
  // The trie finds the name, so the false below comes from the set's limit of 64 cursors, not from
  // a missing member. The shorter name needs two.
  EXPECT_TRUE(trie.search(name) != nullptr);
  EXPECT_FALSE(set.has(name));
  EXPECT_TRUE(set.has(shorter));
}

TEST(SuccinctDomainSet, CheckedArraysAnswerLikeTheBuiltSet) {
  SuccinctDomainSet built = from_patterns({"+.example.com", "*.example.org", "example.net"});
  auto loaded = SuccinctDomainSet::from_arrays(built.leaves(), built.label_bitmap(), built.labels());
  // Stops here on failure, as the loop reads through `loaded`.
  ASSERT_TRUE(loaded) << loaded.error();
  // Names the patterns do not cover are compared too: example.org and a.example.net.
  for (auto name : {"example.com", "a.example.com", "x.example.org", "example.org", "example.net", "a.example.net"}) {
    EXPECT_EQ(loaded->has(name), built.has(name)) << name;
  }
}

}  // namespace
}  // namespace vexo::engine::ruleset
