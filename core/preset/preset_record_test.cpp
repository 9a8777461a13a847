/*
 * Exercises the reading of preset YAML into a record, the writing of a record as a preset file,
 * and both together as a round trip. Most reader cases join a short YAML body to a fixed valid
 * head and compare the whole rules vector, so order counts as much as content. The writer cases
 * look at both forms a file carries, the rules list and the legacy lists with their route order,
 * and then read the legacy form alone. Cases about the warning create a capturing sink before the
 * read and look at the events it holds afterwards.
 */
#include "core/preset/preset_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "core/preset/preset_test_state.hpp"

namespace vexo::core::preset {
namespace {

using records::FileRule;
using records::RuleAction;
using testing::minimal_preset;

// event_count compares whole messages, so this text must equal the reader's message to the letter.
// After a change on one side only, the cases that expect a warning would count 0.
constexpr std::string_view kUnknownActionWarning =
    "a preset's rules name an action unknown in this version, so its legacy copy routes it";

// The head ends with a line break, so a body starts at column zero and its keys are top-level ones
// beside name, default and the two URLs.
std::string document(std::string_view body) {
  return "name: P\ndefault: proxy\ngeoip_url: https://g.example/c.mmdb\ngeosite_url: https://g.example/s.dat\n" +
         std::string(body);
}

std::vector<PresetRule> rules(std::initializer_list<std::pair<std::string_view, RuleAction>> list) {
  std::vector<PresetRule> out;
  for (const auto& [entry, action] : list) out.push_back(PresetRule{std::string(entry), action});
  return out;
}

TEST(ReadPresetFile, TakesTheRulesListAndThePlainFields) {
  auto record = parse_preset_yaml(document(R"(description: d
source_url: "  "
last_updated: 17
catalog: {id: ad-block, version: 3}
geoip_dat_url: https://g.example/geoip.dat
resolve_unmatched: true
rules:
  - {entry: example.org, action: block}
  - {entry: port:443, action: direct}
block: [ignored.example]
dns: {remote: [1.1.1.1], hosts: {a.example: 10.0.0.1}}
)"));
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->name, "P");
  EXPECT_EQ(record->description, "d");
  EXPECT_EQ(record->last_updated, 17u);
  EXPECT_EQ(record->source_url, std::nullopt);  // blank after trimming
  EXPECT_EQ(record->catalog, (CatalogOrigin{"ad-block", 3}));
  EXPECT_EQ(record->geoip_dat_url, "https://g.example/geoip.dat");
  EXPECT_TRUE(record->resolve_unmatched);
  // The readable rules list wins: the legacy block list in the same document adds nothing, and
  // ignored.example does not appear.
  EXPECT_EQ(record->rules, rules({{"example.org", RuleAction::Block}, {"port:443", RuleAction::Direct}}));
  EXPECT_EQ(record->dns.remote, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(record->dns.hosts.at("a.example"), "10.0.0.1");
}

TEST(ReadPresetFile, UnknownActionInTheRules) {
  // A rules list with an unknown action is replaced by the legacy copy only if the document has a
  // route_order key, even an empty one, and the legacy lists yield at least one rule. Otherwise
  // the read fails and names the rule.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<PresetRule>> want;  // none: the read fails
    std::string error;
    bool warns;
  };
  const std::string unknown_first = "rules:\n  - {entry: a.example, action: tunnel}\n";
  // "Block" with a capital is unknown, so action names are case-sensitive. The bad rule is the
  // second one and the error says #2: positions count from 1.
  const std::string unknown_second =
      "rules:\n  - {entry: a.example, action: proxy}\n  - {entry: b.example, action: Block}\n";
  // In the second case route_order names only direct, so direct's c.example comes first and block
  // follows as an action left unnamed. In the last case the order is complete but there are no
  // lists, so there is nothing to fall back to.
  const std::vector<Case> cases = {
      {"legacy lists but no route order", unknown_second + "block: [b.example]\n", std::nullopt,
       "rules #2: unknown action", false},
      {"route order and legacy lists",
       unknown_first + "route_order: [direct]\nblock: [b.example]\ndirect: [c.example]\n",
       rules({{"c.example", RuleAction::Direct}, {"b.example", RuleAction::Block}}), "", true},
      {"route order and only a ports text", unknown_first + "route_order: []\nproxy_ports: ['8080']\n",
       rules({{"port:8080", RuleAction::Proxy}}), "", true},
      {"route order and an empty legacy copy", unknown_first + "route_order: [block, direct, proxy]\n", std::nullopt,
       "rules #1: unknown action", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, made before the read, keeps the count to the events of this one
    // read.
    log::CaptureSink sink;
    auto record = parse_preset_yaml(document(c.body));
    if (c.want) {
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ(record->rules, *c.want);
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.error);
    }
    // The warning belongs to a successful fallback. A failed read reports the unknown action
    // through its error and logs no such event.
    EXPECT_EQ(testing::event_count(sink, kUnknownActionWarning), c.warns ? 1u : 0u);
  }
}

TEST(ReadPresetFile, TheWarningTargetIsThePresetFile) {
  log::CaptureSink sink;
  ASSERT_TRUE(
      parse_preset_yaml(document("rules: [{entry: a.example, action: x}]\nroute_order: []\nblock: [b.example]\n")));
  ASSERT_TRUE(
      parse_preset_yaml(document("rules: [{entry: a.example, action: x}]\nroute_order: []\nblock: [b.example]\n")));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);  // once for every read
  EXPECT_EQ(events[0].target, "vexo_wg_core::preset::file");
  EXPECT_EQ(events[0].level, log::Level::Warn);
}

TEST(ReadPresetFile, LegacyCopy) {
  // The route order names proxy twice and a word of no action.
  auto ordered = parse_preset_yaml(document(R"(route_order: [proxy, bogus, proxy]
exceptions: [{entry: x.example, action: direct}]
block: [b.example]
direct: [d.example]
proxy: [p.example]
)"));
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  // Exceptions come before all lists. The second "proxy" and "bogus" are dropped, and the actions
  // the order leaves out follow as block, then direct.
  EXPECT_EQ(ordered->rules, rules({{"x.example", RuleAction::Direct},
                                   {"p.example", RuleAction::Proxy},
                                   {"b.example", RuleAction::Block},
                                   {"d.example", RuleAction::Direct}}));

  // Several ports in one text, blank pieces and blank texts.
  auto ports = parse_preset_yaml(document("block_ports: ['80, 443,', ' ']\n"));
  ASSERT_TRUE(ports.has_value()) << ports.error();
  // "80, 443," splits at the commas into 80, 443 and an empty piece. The empty piece and the blank
  // second text give no rule, and each port becomes a rule of its own.
  EXPECT_EQ(ports->rules, rules({{"port:80", RuleAction::Block}, {"port:443", RuleAction::Block}}));

  // An exception is part of the legacy copy itself, so an unknown action here has no other form to
  // fall back to and fails the read.
  auto exception = parse_preset_yaml(document("exceptions: [{entry: x.example, action: reject}]\n"));
  ASSERT_FALSE(exception.has_value());
  EXPECT_EQ(exception.error(), "exceptions #1: unknown action");

  // Without any route order and with null rules: block, direct, proxy.
  auto plain = parse_preset_yaml(
      document("rules: null\nproxy: [p.example]\ndirect_ports: ['53']\nblock: [b.example]\n"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(
      plain->rules,
      rules({{"b.example", RuleAction::Block}, {"port:53", RuleAction::Direct}, {"p.example", RuleAction::Proxy}}));
}

TEST(PresetFileFromRecord, WritesRulesAndTheLegacyCopy) {
  PresetRecord record = minimal_preset("P");
  record.source_url = "https://s.example/p.yaml";
  record.subscription = SubscriptionOrigin{"sub", 5, "fp"};
  record.dns.direct = {"77.88.8.8"};
  record.rules = rules({{"Example.ORG", RuleAction::Proxy},
                        {"PORT:0443", RuleAction::Direct},
                        {"port:80-90", RuleAction::Proxy},
                        {"a.example, b.example", RuleAction::Block},  // refused: a comma
                        {"localhost", RuleAction::Direct},            // refused: no dot
                        {"geoip:cn", RuleAction::Direct}});
  const records::PresetFile file = preset_file_from_record(record);
  EXPECT_EQ(file.name, "P");
  EXPECT_EQ(file.source_url, record.source_url);
  EXPECT_EQ(file.subscription, record.subscription);
  EXPECT_EQ(file.dns, record.dns);
  ASSERT_TRUE(file.rules.has_value());
  // The rules list keeps all six entries in order and as written, the two refused ones included.
  // Only the legacy lists leave refused entries out.
  ASSERT_EQ(file.rules->size(), 6u);
  EXPECT_EQ((*file.rules)[0], (FileRule{"Example.ORG", "proxy"}));
  EXPECT_EQ((*file.rules)[3], (FileRule{"a.example, b.example", "block"}));
  EXPECT_TRUE(file.exceptions.empty());
  EXPECT_TRUE(file.block.empty());
  EXPECT_EQ(file.direct, std::vector<std::string>{"geoip:cn"});
  EXPECT_EQ(file.proxy, std::vector<std::string>{"Example.ORG"});
  EXPECT_TRUE(file.block_ports.empty());
  // Ports go into their own lists without the "port:" prefix and in normalised form, so
  // "PORT:0443" is written as 443, while Example.ORG above keeps its spelling.
  EXPECT_EQ(file.direct_ports, std::vector<std::string>{"443"});
  EXPECT_EQ(file.proxy_ports, std::vector<std::string>{"80-90"});
  // Of the pairs of valid rules three have proxy before direct and one
  // direct before proxy: block, proxy, direct is the first order that
  // reverses only one.
  EXPECT_EQ(file.route_order, (std::vector<std::string>{"block", "proxy", "direct"}));

  // What an older version reads: the legacy copy alone routes every valid
  // rule by its action group, in the chosen order.
  records::PresetFile legacy = file;
  // Without the rules list the reader has only the legacy lists and route_order to go by.
  legacy.rules.reset();
  auto old_reader = read_preset_file(legacy);
  ASSERT_TRUE(old_reader.has_value()) << old_reader.error();
  // Within one action the plain entries come before the ports, so geoip:cn now precedes port:443
  // although the record has them the other way round.
  EXPECT_EQ(old_reader->rules, rules({{"Example.ORG", RuleAction::Proxy},
                                      {"port:80-90", RuleAction::Proxy},
                                      {"geoip:cn", RuleAction::Direct},
                                      {"port:443", RuleAction::Direct}}));
}

// An order's cost is the number of pairs of valid rules with different actions that it reverses.
// The cheapest order wins, and a tie goes to the earliest one when orders are compared word by
// word with block before direct before proxy.
TEST(PresetFileFromRecord, RouteOrderChoice) {
  using enum RuleAction;
  struct Case {
    const char* name;
    std::vector<PresetRule> rules;
    std::vector<std::string> want;
  };
  // In the "costs the same" case block precedes proxy in two pairs (a-b, a-c) and follows it in
  // two (b-d, c-d). Each order therefore reverses two pairs and the first order is taken. "bad
  // entry" is refused for its space, which leaves one rule and no pair to weigh.
  const std::vector<Case> cases = {
      {"no rules: all tie, the first order", {}, {"block", "direct", "proxy"}},
      {"one pair, proxy first: the earlier of two orders at zero",
       rules({{"a.example", Proxy}, {"b.example", Block}}),
       {"direct", "proxy", "block"}},
      {"one pair, direct first", rules({{"a.example", Direct}, {"b.example", Block}}), {"direct", "block", "proxy"}},
      {"every order costs the same",
       rules({{"a.example", Block}, {"b.example", Proxy}, {"c.example", Proxy}, {"d.example", Block}}),
       {"block", "direct", "proxy"}},
      {"the order that keeps every pair",
       rules({{"a.example", Proxy}, {"b.example", Proxy}, {"c.example", Block}, {"d.example", Direct}}),
       {"proxy", "block", "direct"}},
      {"refused entries are not counted",
       rules({{"bad entry", Proxy}, {"b.example", Block}}),
       {"block", "direct", "proxy"}},
      {"port rules are counted", rules({{"port:443", Proxy}, {"b.example", Block}}), {"direct", "proxy", "block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresetRecord record = minimal_preset("P");
    record.rules = c.rules;
    EXPECT_EQ(preset_file_from_record(record).route_order, c.want);
  }
}

TEST(PresetYaml, RoundTrip) {
  // The colon, quotes, line break, "#" and non-ASCII letters would each change the meaning or
  // shape of an unquoted YAML value, so the writer has to quote or escape them.
  PresetRecord record = minimal_preset("Мой пресет: \"x\"\n#1");
  // As plain YAML this word means no value. It must come back as a text of four letters.
  record.description = "null";
  record.last_updated = 1700000000;
  record.catalog = CatalogOrigin{"roscomvpn", 7};
  record.geoip_dat_url = "https://g.example/geoip.dat";
  record.default_action = PresetDefault::Direct;
  record.dns.hosts = {{"a.example", "10.0.0.1"}};
  record.dns.ai_via_comss = true;
  // "bad," is no valid entry, yet it has to survive the trip, because the rules list carries
  // entries unchecked.
  record.rules = rules(
      {{"geosite:ads", RuleAction::Block}, {"port:53", RuleAction::Direct}, {"bad,", RuleAction::Proxy}});
  auto text = preset_yaml_text(record);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto back = parse_preset_yaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, record);

  // The writer's failure: text that is not UTF-8.
  record.description = "\xff";
  EXPECT_FALSE(preset_yaml_text(record).has_value());
}

}  // namespace
}  // namespace vexo::core::preset
