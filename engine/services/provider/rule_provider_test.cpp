/*
 * Pins down how rule lists turn into matching content. The first tests feed literal lines to
 * text_rule_lines and build_rule_content and look sessions up in the result. The later ones drive
 * a RuleSetProvider through initialize, update and search, with inline content, a local file and
 * an nginx server over HTTPS. What sets the behaviours apart is how a bad entry is handled: domain
 * and IP lists skip it, while a classical list fails as a whole and leaves the provider's earlier
 * content in use.
 */
#include "engine/services/provider/rule_provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log/log.hpp"
#include "engine/services/provider/provider_test_support.hpp"
#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/common/ruleset/mrs_reader.hpp"
#include "engine/common/ruleset/mrs_writer_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::provider {
namespace {

namespace fs = std::filesystem;
using test_support::run;

// The host is dereferenced without a check, so callers must pass a name or address that parses.
// The sniffed name is kept apart from the destination, so a session can carry an IP destination
// and a host name at once.
router::Session session_to(std::string_view host, std::optional<std::string> sniffed = {}) {
  router::Session s;
  s.destination = *session::socks_addr_from_host_port(host, 443);
  s.sniffed_host = std::move(sniffed);
  return s;
}

bool contains(const RuleContent& content, std::string_view host, std::optional<std::string> sniffed = {}) {
  auto s = session_to(host, std::move(sniffed));
  return content.matches(s);
}

TEST(TextRuleLines, KeepOnlyTrimmedRuleLines) {
  // Mixes a byte order mark, CRLF and bare LF endings, a blank line, both comment marks, and
  // spaces and tabs around entries. The mark has to go first, or the opening line would not be
  // seen as a comment. The last line has no newline and still counts.
  auto lines = text_rule_lines("t", "\xEF\xBB\xBF# comment\r\n  a.test \r\n\r\n// other\n\t+.b.test\r\n#x\nc.test");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a.test", "+.b.test", "c.test"}));
  // The byte 0xFF cannot occur in UTF-8, and it fails the whole text although the line before it
  // is good.
  auto bad = text_rule_lines("t", "a.test\n\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid utf-8 in text rule provider t: ")) << bad.error();
}

TEST(RuleContentTest, DomainListsDropWhatCannotBeANameAndFoldCase) {
  // Must exist before the list is built, since the drop messages are logged during the build.
  log::CaptureSink logs;
  // The limit applies to the name without its "+." prefix: 250 + 4 = 254 bytes is one too many,
  // while substr(1) leaves 253 and is kept, although that line is 255 bytes long with the prefix.
  const std::string long_name = std::string(250, 'a') + ".bcd";  // 254 bytes
  const std::vector<std::string> lines = {"+.Sub.A.test", "exact.test", "+." + long_name, "b\xC3\xA9.test",
                                          "+." + long_name.substr(1)};
  auto content = build_rule_content("d", RuleSetBehavior::Domain, lines, {});
  ASSERT_TRUE(content);
  EXPECT_TRUE(logs.contains("rule provider d: dropped 1 domain entries that are not ASCII"));
  EXPECT_TRUE(logs.contains("rule provider d: dropped 1 domain entries longer than 253 bytes"));
  // A "+." entry matches the name itself and its subdomains but not the parent, so a.test stays
  // out; a plain entry matches only itself. With an IP destination the sniffed name decides, and
  // without one nothing matches.
  const struct {
    std::string host;
    std::optional<std::string> sniffed;
    bool in;
  } cases[] = {
      {"sub.a.test", {}, true}, {"X.SUB.a.test", {}, true},      {"exact.test", {}, true},
      {"a.test", {}, false},    {"x.exact.test", {}, false},     {"10.0.0.1", "x.sub.a.test", true},
      {"10.0.0.1", {}, false},  {long_name.substr(1), {}, true},  // 253 bytes after the "+." are kept
  };
  for (const auto& c : cases) EXPECT_EQ(contains(**content, c.host, c.sniffed), c.in) << c.host;
}

TEST(RuleContentTest, IpListsSkipBareAddressesAndMatchTheSessionAddress) {
  auto content = build_rule_content("ip", RuleSetBehavior::Ipcidr,
                                    {{"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "junk"}}, {});
  ASSERT_TRUE(content);
  EXPECT_TRUE(contains(**content, "10.9.8.7"));
  EXPECT_TRUE(contains(**content, "2001:db8::1"));
  EXPECT_FALSE(contains(**content, "192.0.2.7"));
  EXPECT_FALSE(contains(**content, "name.test"));
  auto resolved = session_to("name.test");
  resolved.resolved_ip = session::socks_addr_ip(*session::socks_addr_from_host_port("10.1.1.1", 1));
  EXPECT_TRUE((*content)->matches(resolved));
}

TEST(RuleContentTest, IpListsHaveANodeBudget) {
  // Each /128 line is charged 32 nodes, even when it repeats an earlier one. With a budget of
  // 8388608, the first 262144 lines use it up exactly and the one extra line goes over, so the
  // error must point at the end of the list.
  std::vector<std::string> lines(ruleset::kCidrNodeBudget / 32 + 1, "2001:db8::/128");
  auto content = build_rule_content("big", RuleSetBehavior::Ipcidr, lines, {});
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), fmt::format("rule provider big: the prefixes of the list ask for more than 8388608 trie "
                                         "nodes (past entry #{} of {})",
                                         lines.size() - 1, lines.size()));
}

TEST(RuleContentTest, ClassicalListsFailWhole) {
  auto content = build_rule_content("c", RuleSetBehavior::Classical,
                                    {{"DOMAIN-SUFFIX,shop.test", "IP-CIDR,198.51.100.0/24,no-resolve"}}, {});
  ASSERT_TRUE(content);
  EXPECT_TRUE(contains(**content, "a.shop.test"));
  EXPECT_TRUE(contains(**content, "198.51.100.9"));
  EXPECT_FALSE(contains(**content, "other.test"));
  // The first list begins with a valid line, which shows that one bad line after it still loses
  // the whole list. The texts are searched for rather than compared, so wording around them may
  // change.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"DOMAIN,a.test", "DOMAIN"}, "invalid rule line: DOMAIN"},
      {{"RULE-SET,other"}, "you shouldn't nest rule-set within another rule-set"},
  };
  for (const auto& [lines, error] : failures) {
    auto failed = build_rule_content("c", RuleSetBehavior::Classical, lines, {});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(error), std::string::npos) << failed.error();
  }
}

// A composite line keeps the commas of its sub-rules: it is one kind and one
// payload, not a field list.
TEST(RuleContentTest, ClassicalCompositeLinesKeepTheirSubRules) {
  // The second line also checks that a lower-case kind with spaces around its comma is accepted.
  auto content = build_rule_content("c", RuleSetBehavior::Classical,
                                    {{"AND,((DOMAIN-SUFFIX,shop.test),(DST-PORT,443))",
                                      "or , ((IP-CIDR,198.51.100.0/24),(DOMAIN,b.test))", "NOT,((DST-PORT,1-1000))"}},
                                    {});
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ((*content)->rules.size(), 3u);
  EXPECT_EQ((*content)->rules[0]->kind_name(), "AND");
  // The rules are alternatives, so one match is enough. Port 443 lies in 1-1000, which rules out
  // NOT and leaves AND to accept a.shop.test:443. On port 80 only the OR members get in, and
  // c.test:8080 matches through NOT alone, as 8080 is outside the range.
  const struct {
    std::string host;
    std::uint16_t port;
    bool in;
  } cases[] = {
      {"a.shop.test", 443, true}, {"a.shop.test", 80, false}, {"198.51.100.9", 80, true},
      {"b.test", 80, true},       {"c.test", 8080, true},     {"c.test", 80, false},
  };
  for (const auto& c : cases) {
    router::Session s;
    s.destination = *session::socks_addr_from_host_port(c.host, c.port);
    EXPECT_EQ((*content)->matches(s), c.in) << c.host << ":" << c.port;
  }
}

TEST(RuleSetProviderTest, InlineProviders) {
  // Behaviour and format are not set here, so the map checked at the end also fixes their
  // defaults, Domain and yaml.
  RuleProviderParams params;
  params.name = "in";
  params.payload = std::vector<std::string>{"+.inline.test"};
  auto provider = std::make_shared<RuleSetProvider>(params);
  // Before initialize a search finds nothing, even though the payload was already handed over.
  EXPECT_FALSE(provider->search(*std::make_unique<router::Session>(session_to("x.inline.test"))));
  ASSERT_TRUE(run(provider->initialize()));
  auto s = session_to("x.inline.test");
  EXPECT_TRUE(provider->search(s));
  EXPECT_TRUE(run(provider->update()));
  // The whole dump is compared, so key order counts, and an inline provider must not gain an
  // updatedAt key.
  EXPECT_EQ(provider->as_map().dump(),
            R"({"name":"in","type":"Rule","vehicleType":"Inline","behavior":"Domain","format":"yaml"})");
}

TEST(RuleSetProviderTest, FileProvidersReplaceTheirContentOnUpdate) {
  test_support::ScratchDir dir("rule_file");
  const auto file = dir / "list.txt";
  test_support::write_text(file, "DOMAIN,old.test\n");
  RuleProviderParams params;
  params.name = "f";
  params.behavior = RuleSetBehavior::Classical;
  params.format = RuleSetFormat::Text;
  params.interval = std::chrono::seconds(0);
  params.vehicle = std::make_shared<FileVehicle>(file);
  auto provider = std::make_shared<RuleSetProvider>(params);
  ASSERT_TRUE(run(provider->initialize()));
  auto old_name = session_to("old.test");
  auto new_name = session_to("new.test");
  EXPECT_TRUE(provider->search(old_name));
  // Writing the file changes nothing by itself; the provider serves the new list only after the
  // update call that follows.
  test_support::write_text(file, "DOMAIN,new.test\n");
  ASSERT_TRUE(run(provider->update()));
  EXPECT_FALSE(provider->search(old_name));
  EXPECT_TRUE(provider->search(new_name));
  // A list that no longer builds keeps the content.
  test_support::write_text(file, "DOMAIN\n");
  auto failed = run(provider->update());
  ASSERT_FALSE(failed);
  // The parser's message must come through unchanged, with no provider name in front.
  EXPECT_EQ(failed.error().message(), "invalid rule line: DOMAIN");
  EXPECT_TRUE(provider->search(new_name));
  EXPECT_EQ(provider->as_map()["vehicleType"], "File");
}

TEST(Rfc3339, FractionsOnlyWhenNotZero) {
  using namespace std::chrono;
  // The fraction grows in groups of three digits, using the shortest that holds the value: 5 ms
  // gives .005, 5 µs gives .000005 and 5 ns needs nine digits. The last case also needs a
  // SystemTime that counts nanoseconds.
  const SystemTime base{seconds(1'700'000'000)};
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(5)), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005Z");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005Z");
}

// Served lists through the fetcher, in each format.
TEST(RuleSetProviderTest, HttpListsInEachFormat) {
  test_support::ScratchDir dir("rule_provider");
  test::Nginx nginx(dir.path());
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  nginx.serve("d.yaml", "payload:\n  - '+.yaml.test'\n");
  nginx.serve("d.txt", "# list\n+.text.test\n");
  nginx.serve("ip.txt", "203.0.113.0/24\n");
  {
    ruleset::DomainTrie<bool> trie;
    trie.insert("+.mrs.test", std::make_shared<bool>(true));
    const auto file = ruleset::test::mrs_domain_file(ruleset::SuccinctDomainSet::from_trie(trie), 1);
    nginx.serve("d.mrs", std::string(file.begin(), file.end()));
    const std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>> range[] = {
        {ruleset::test::mapped_v4(198, 18, 0, 0), ruleset::test::mapped_v4(198, 19, 255, 255)}};
    const auto ips = ruleset::test::MrsBody().header(1, 1).ranges(range).file();
    nginx.serve("ip.mrs", std::string(ips.begin(), ips.end()));
  }
  http::DownloadClientOptions options;
  // The files are fetched over HTTPS, so the client has to trust the CA of this nginx instance or
  // each case would fail in the handshake.
  options.roots = tls::TrustedRoots::from_pem_file(nginx.ca()).value();
  auto client = http::create_download_client(nullptr, nullptr, options);
  ASSERT_TRUE(client);

  const struct {
    std::string file;
    RuleSetBehavior behavior;
    RuleSetFormat format;
    std::string inside;
    // One flag sets three expectations: initialize succeeds, the search matches, and the cache
    // file exists.
    bool loads;
  } cases[] = {
      {"d.yaml", RuleSetBehavior::Domain, RuleSetFormat::Yaml, "a.yaml.test", true},
      {"d.txt", RuleSetBehavior::Domain, RuleSetFormat::Text, "a.text.test", true},
      {"ip.txt", RuleSetBehavior::Ipcidr, RuleSetFormat::Text, "203.0.113.5", true},
      {"d.mrs", RuleSetBehavior::Domain, RuleSetFormat::Mrs, "x.mrs.test", true},
      {"ip.mrs", RuleSetBehavior::Ipcidr, RuleSetFormat::Mrs, "198.19.0.1", true},
      // The file's behaviour must be the provider's.
      {"d.mrs", RuleSetBehavior::Ipcidr, RuleSetFormat::Mrs, "x.mrs.test", false},
      // nginx's HTML 404 page never becomes a list.
      {"none.txt", RuleSetBehavior::Domain, RuleSetFormat::Text, "a.text.test", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The index gives each case its own cache directory. d.mrs appears twice, and a shared path
    // would let the file cached by the good case show up in the failing one.
    const auto cache = dir / "rules" / std::to_string(index++) / c.file;
    RuleProviderParams params;
    params.name = c.file;
    params.behavior = c.behavior;
    params.format = c.format;
    params.interval = std::chrono::seconds(0);
    params.vehicle = std::make_shared<HttpVehicle>(nginx.https(c.file), cache, *client);
    auto provider = std::make_shared<RuleSetProvider>(params);
    auto loaded = run(provider->initialize());
    EXPECT_EQ(loaded.has_value(), c.loads) << c.file;
    auto s = session_to(c.inside);
    EXPECT_EQ(provider->search(s), c.loads) << c.file;
    // The d.mrs case with the wrong behaviour downloads without trouble, so this shows that
    // content is cached only if it also builds.
    EXPECT_EQ(fs::exists(cache), c.loads) << c.file;
    const auto map = provider->as_map();
    EXPECT_EQ(map["vehicleType"], "HTTP");
    // Expected after a failed load as well.
    EXPECT_TRUE(map.contains("updatedAt"));
  }
}

}  // namespace
}  // namespace vexo::engine::provider
