/*
 * Tests the trie alone, then geosite matchers built directly and through whole rule lines, then
 * the errors of a failed build. The lists come from a fake lookup filled by sample_data, where the
 * "cn" list holds all four entry kinds and two further lists each hold one entry that cannot be
 * built.
 */
#include "engine/app/router/geosite.hpp"

#include <gtest/gtest.h>

#include "engine/app/router/domain_trie.hpp"
#include "engine/app/router/test_support.hpp"

namespace vexo::engine::router {
namespace {

using namespace testing;

// The numbers are entry kinds: 0 keyword, 1 regular expression, 2 name with its subtree, 3 exact
// name. The two bad lists have codes of their own, so they fail only the cases that ask for them.
std::shared_ptr<FakeGeoData> sample_data() {
  auto data = std::make_shared<FakeGeoData>();
  data->lists["cn"] = {
      {"root.test", 2, {}},     {"full.test", 3, {}},       {"shop", 0, {}},
      {"^img[0-9]+\\.", 1, {}}, {"ads.test", 2, {{"ads"}}}, {"tracker.test", 3, {{"ads"}, {"tracker"}}},
  };
  data->lists["bad-kind"] = {{"x.test", 7, {}}};
  data->lists["bad-regex"] = {{"(unclosed", 1, {}}};
  return data;
}

MatcherContext context_with(std::shared_ptr<FakeGeoData> data) {
  MatcherContext context;
  context.geosite = std::move(data);
  return context;
}

TEST(DomainTrie, PatternsAndBadHosts) {
  DomainTrie trie;
  EXPECT_TRUE(trie.empty());
  trie.domain_trie_insert("+.a.test");
  trie.domain_trie_insert("b.test");
  EXPECT_FALSE(trie.empty());
  struct Case {
    const char* host;
    bool expected;
  };
  // "xa.test" shows that "+.a.test" matches on label boundaries and not as a string suffix.
  // "A.test" misses because the trie itself folds no case; GeoSiteMatcher does that before it
  // searches.
  const Case cases[] = {
      {"a.test", true},     {"x.a.test", true}, {"y.x.a.test", true}, {"b.test", true},
      {"x.b.test", false},  {"test", false},    {"xa.test", false},   {"a.test.", false},
      {"x..a.test", false}, {".a.test", false}, {"", false},          {"A.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trie.domain_trie_search(c.host), c.expected) << c.host;
}

TEST(GeoSite, EntryKindsAndAttributes) {
  struct Case {
    const char* text;
    const char* host;
    bool expected;
  };
  // The regex is anchored at the start, so "img42.cdn.example" matches and "cdn.img42.example"
  // does not. "tracker.test" has both attributes and passes "@ads,tracker", while "ads.test" has
  // one of the two and is dropped.
  const Case cases[] = {
      {"cn", "root.test", true},
      {"cn", "x.root.test", true},
      {"cn", "full.test", true},
      {"cn", "x.full.test", false},
      {"cn", "myshop.example", true},
      {"cn", "img42.cdn.example", true},
      {"cn", "cdn.img42.example", false},
      {"cn", "other.example", false},
      // Letter case is ignored in the list code and in the host.
      {"CN", "X.Root.TEST", true},
      {"cn", "MyShop.example", true},
      {"cn", "IMG7.example", true},
      {"cn@ads", "ads.test", true},
      {"cn@ads", "root.test", false},
      {"cn@ads", "tracker.test", true},
      {"cn@ads,tracker", "tracker.test", true},
      {"cn@ads,tracker", "ads.test", false},
      {"cn@ads@ignored", "ads.test", true},
      {"!Cn", "other.example", true},
      {"!Cn", "root.test", false},
      {"cn", "root.test.", false},
  };
  auto data = sample_data();
  for (const auto& c : cases) {
    // Straight to the matcher: a rule line would split "cn@ads,tracker" at its comma.
    auto matcher = build_geosite_matcher(c.text, data.get());
    ASSERT_TRUE(matcher.has_value()) << c.text << ": " << matcher.error().display();
    EXPECT_EQ((*matcher)->matches(c.host), c.expected) << c.text << " / " << c.host;
  }
  auto context = context_with(data);
  Session listed = to_name("x.root.test");
  Session ads = to_name("ads.test");
  // From here the text goes through the rule parser, so these cases use at most one attribute.
  EXPECT_TRUE(build("GEOSITE,cn,P", context)->matches(listed));
  EXPECT_TRUE(build("GEOSITE,cn@ads,P", context)->matches(ads));
  EXPECT_FALSE(build("GEOSITE,cn@ads,P", context)->matches(listed));
  auto negated = build("GEOSITE,!Cn,P", context);
  EXPECT_EQ(negated->display(), "GeoSite(!Cn)");
  EXPECT_EQ(negated->payload(), "!Cn");
  EXPECT_EQ(negated->kind_name(), "GeoSite");
  // Without a host even a negated list says no.
  Session no_host = to_ip("203.0.113.5");
  EXPECT_FALSE(negated->matches(no_host));
  // A sniffed host name is enough for the rule to apply, and the negated list then accepts a name
  // it does not hold.
  no_host.sniffed_host = "other.example";
  EXPECT_TRUE(negated->matches(no_host));
}

TEST(GeoSite, RefusedAtConstruction) {
  struct Case {
    const char* text;
    bool with_data;
    const char* error;
  };
  // The second row fixes the order of the checks: empty text is reported before missing data.
  // "!NoPe@x" shows that the error names the bare lower-cased code, without the "!" or the
  // attributes.
  const Case cases[] = {
      {"", true, "invalid geosite matcher, country code is empty"},
      {"", false, "invalid geosite matcher, country code is empty"},
      {"cn", false, "GeoDataLookup is not available. Maybe config.geosite is not set?"},
      {"nope", true, "geosite matcher, country code nope not found"},
      {"!NoPe@x", true, "geosite matcher, country code nope not found"},
      {"bad-kind", true, "invalid domain type: 7"},
  };
  for (const auto& c : cases) {
    // The temporary data lives until the end of this full expression, which covers the build that
    // reads it through the raw pointer.
    auto built = build_geosite_matcher(c.text, c.with_data ? sample_data().get() : nullptr);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error().display(), std::string("invalid config: ") + c.error) << c.text;
  }
  auto bad_regex = build_geosite_matcher("bad-regex", sample_data().get());
  ASSERT_FALSE(bad_regex.has_value());
  // Only the start is compared, as the rest of the message is RE2's own wording.
  EXPECT_TRUE(bad_regex.error().text().starts_with("invalid regex: ")) << bad_regex.error().text();
  // The rule is refused the same way, never built half-way.
  EXPECT_FALSE(make_rule_matcher(line("GEOSITE,nope,P"), context_with(sample_data())).has_value());
}

}  // namespace
}  // namespace vexo::engine::router
