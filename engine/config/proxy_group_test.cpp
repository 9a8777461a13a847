#include "engine/config/proxy_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Names = std::vector<std::string>;

OutboundGroupProtocol read_ok(std::string_view text) {
  auto group = read_outbound_group_protocol(document(text));
  EXPECT_TRUE(group.has_value()) << text << "\n -> " << (group ? "" : format_read_error(group.error()));
  return group ? std::move(*group) : OutboundGroupProtocol{};
}

std::string read_fails(std::string_view text) {
  auto group = read_outbound_group_protocol(document(text));
  EXPECT_FALSE(group.has_value()) << text;
  return group ? std::string() : group.error().message;
}

TEST(ProxyGroup, EachTypeReadsItsKeysWithUnlistedOnesUnset) {
  struct Case {
    std::string_view text;
    OutboundGroupProtocol want;
  };
  OutboundGroupRelay relay;
  relay.name = "R";
  relay.proxies = Names{"A", "B"};
  OutboundGroupUrlTest url_test;
  url_test.name = "U";
  url_test.proxies = Names{"A"};
  url_test.use = Names{"p1"};
  url_test.url = "http://t.example/204";
  url_test.interval = 300;
  url_test.lazy = true;
  url_test.tolerance = 50;
  url_test.icon = "i";
  OutboundGroupFallback fallback;
  fallback.name = "F";
  fallback.proxies = Names{"A"};
  fallback.url = "http://t";
  fallback.interval = 60;
  OutboundGroupLoadBalance balance;
  balance.name = "L";
  balance.proxies = Names{"A"};
  balance.url = "http://t";
  balance.interval = 60;
  balance.strategy = LoadBalanceStrategy::StickySession;
  OutboundGroupSmart smart;
  smart.name = "S";
  smart.proxies = Names{"A"};
  smart.udp = true;
  smart.max_retries = 3;
  smart.site_stickiness = 1.0;
  smart.bandwidth_weight = 0.5;
  OutboundGroupSelect select;
  select.name = "G";
  select.proxies = Names{"A", "B"};
  OutboundGroupVexoAuto vexo;
  vexo.name = "G";
  vexo.proxies = Names{"A", "B"};
  vexo.key = "k1";
  vexo.only = Names{"A"};
  const Case cases[] = {
      // "interval" is not a relay key and is dropped like any unknown key.
      {"{name: R, type: relay, proxies: [A, B], interval: 300, hidden: true}", relay},
      {"{name: U, type: url-test, proxies: [A], use: [p1], url: 'http://t.example/204', interval: 300,"
       " lazy: true, tolerance: 50, icon: i, hidden: true}",
       url_test},
      {"{type: fallback, name: F, proxies: [A], url: 'http://t', interval: '60', timeout: 5}", fallback},
      {"{name: L, type: load-balance, proxies: [A], url: 'http://t', interval: 60, strategy: sticky-session}", balance},
      {"{name: S, type: smart, proxies: [A], udp: true, max-retries: 3, site-stickiness: 1,"
       " bandwidth-weight: 0.5, filter: x}",
       smart},
      {"{name: G, type: select, proxies: [A, B], hidden: true}", select},
      {"{name: G, type: vexo-auto, proxies: [A, B], key: k1, only: [A], exclude-filter: y}", vexo},
      // An explicit null is the same as leaving a "not set" key out.
      {"{name: G, type: select, proxies: [A, B], url: ~, udp: null, icon: ~}", select},
  };
  for (const auto& c : cases) {
    auto got = read_ok(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(group_type(got), group_type(c.want));
    EXPECT_EQ(group_name(got), group_name(c.want));
  }
}

TEST(ProxyGroup, VexoAutoTakesEveryKey) {
  auto got = read_ok(
      "{name: Auto, type: vexo-auto, use: [sub], key: auto-1, prefer: B, only: [A, B],"
      " url: 'http://t/gen_204', icon: ic, udp: false}");
  auto& vexo = std::get<OutboundGroupVexoAuto>(got);
  EXPECT_EQ(vexo.use, Names{"sub"});
  EXPECT_EQ(vexo.key, "auto-1");
  EXPECT_EQ(vexo.prefer, "B");
  EXPECT_EQ(vexo.only, (Names{"A", "B"}));
  EXPECT_EQ(vexo.url, "http://t/gen_204");
  EXPECT_EQ(vexo.icon, "ic");
  EXPECT_EQ(vexo.udp, false);
  EXPECT_FALSE(vexo.proxies.has_value());
  EXPECT_EQ(group_type(got), "vexo-auto");
  // vexo-auto has no interval: like every unlisted key it is dropped.
  OutboundGroupVexoAuto bare;
  bare.name = "A";
  EXPECT_EQ(read_ok("{name: A, type: vexo-auto, interval: abc}"), OutboundGroupProtocol(bare));
}

TEST(ProxyGroup, IntervalTakesTextOrNumber) {
  struct Case {
    std::string_view interval;
    std::optional<std::uint64_t> want;  // none: refused
  };
  const Case cases[] = {
      {"300", 300},
      {"'300'", 300},
      {"0", 0},
      {"'+300'", 300},
      {"18446744073709551615", 18446744073709551615ULL},
      {"'18446744073709551616'", std::nullopt},
      {"' 300'", std::nullopt},  // no trimming
      {"'5m'", std::nullopt},
      {"''", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"[300]", std::nullopt},
  };
  for (std::string_view type : {"url-test", "fallback", "load-balance"}) {
    for (const auto& c : cases) {
      std::string text = fmt::format("{{name: G, type: {}, url: u, interval: {}}}", type, c.interval);
      auto got = read_outbound_group_protocol(document(text));
      if (!c.want) {
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_THAT(got.error().message, HasSubstr("interval")) << text;
        EXPECT_TRUE(got.error().mark.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
      std::visit(
          [&](const auto& g) {
            if constexpr (requires { g.interval; }) {
              EXPECT_EQ(g.interval, *c.want) << text;
            }
          },
          *got);
    }
  }
  EXPECT_THAT(read_fails("{name: G, type: url-test, url: u, interval: '5m'}"),
              HasSubstr("invalid digit found in string"));
  EXPECT_THAT(read_fails("{name: G, type: url-test, url: u, interval: '99999999999999999999'}"),
              HasSubstr("number too large"));
}

TEST(ProxyGroup, RefusedEntriesNameTheKey) {
  struct Case {
    std::string_view text;
    std::string_view says;
  };
  const Case cases[] = {
      // Required keys of the tested kinds.
      {"{name: G, type: url-test, proxies: [A], url: u}", "missing field `interval`"},
      {"{name: G, type: fallback, interval: 60}", "missing field `url`"},
      {"{name: G, type: load-balance, url: u}", "missing field `interval`"},
      {"{name: G, type: url-test, url: ~, interval: 5}", "missing field `url`"},
      // A value of the wrong form is reported before a missing key.
      {"{name: G, type: url-test, interval: x}", "interval: invalid digit"},
      // "type".
      {"{name: G, proxies: [A]}", "missing field `type`"},
      {"{name: G, type: 5}", "type: invalid type: an integer, expected a text"},
      {"{name: G, type: URL-Test}",
       "unknown variant `URL-Test`, expected one of `relay`, `url-test`, `fallback`, "
       "`load-balance`, `smart`, `select`, `vexo-auto`"},
      {"{name: G, type: urltest}", "unknown variant `urltest`"},
      {"{name: G, type: Select}", "unknown variant `Select`"},
      // Strategies.
      {"{name: G, type: load-balance, url: u, interval: 1, strategy: sticky-sessions}",
       "strategy: unknown variant `sticky-sessions`, expected one of `consistent-hashing`, `round-robin`, "
       "`sticky-session`"},
      {"{name: G, type: load-balance, url: u, interval: 1, strategy: Round-Robin}", "unknown variant `Round-Robin`"},
      // Widths and forms.
      {"{name: G, type: url-test, url: u, interval: 1, tolerance: 70000}", "tolerance: invalid value"},
      {"{name: G, type: url-test, url: u, interval: 1, tolerance: '50'}", "tolerance: invalid type: a text"},
      {"{name: G, type: url-test, url: u, interval: 1, tolerance: -1}", "tolerance"},
      {"{name: G, type: smart, max-retries: -1}", "max-retries: invalid value"},
      {"{name: G, type: smart, max-retries: 4294967296}", "max-retries: invalid value"},
      {"{name: G, type: smart, site-stickiness: '1'}", "site-stickiness: invalid type: a text, expected a number"},
      {"{name: G, type: smart, bandwidth-weight: true}", "bandwidth-weight"},
      {"{name: G, type: select, proxies: A}", "proxies: invalid type: a text, expected a sequence"},
      {"{name: G, type: select, proxies: [A, 5]}", "proxies[1]: invalid type: an integer"},
      {"{name: G, type: vexo-auto, only: A}", "only: invalid type: a text"},
      {"{name: G, type: vexo-auto, key: 5}", "key: invalid type: an integer"},
      {"{name: G, type: vexo-auto, prefer: [A]}", "prefer: invalid type: a sequence"},
      {"{name: G, type: select, url: 5}", "url: invalid type: an integer"},
      {"{name: G, type: select, icon: 1.5}", "icon"},
      {"{name: G, type: select, udp: 'true'}", "udp: invalid type: a text, expected a flag"},
      {"{name: G, type: url-test, url: u, interval: 1, lazy: 1}", "lazy"},
      {"{name: 5, type: select}", "name: invalid type: an integer"},
      {"[G, select]", "expected a proxy group as a mapping"},
  };
  for (const auto& c : cases) EXPECT_THAT(read_fails(c.text), HasSubstr(c.says)) << c.text;
}

TEST(ProxyGroup, GroupReaderChecksNameFirstAndNamesTheEntry) {
  const std::string_view missing_name = "missing field `name` in outbound proxy grouop";
  for (std::string_view text : {"{type: select, proxies: [A]}", "{name: 5, type: select}", "{name: ~, type: select}",
                                "{name: [G], type: select}", "[G, select]", "~",
                                // The name is checked before the type.
                                "{type: nonsense}"}) {
    auto got = parse_proxy_group(document(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), EngineError::InvalidConfig(std::string(missing_name))) << text;
  }

  auto ok = parse_proxy_group(document("{name: G, type: select, proxies: [A, B]}"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(group_name(*ok), "G");

  auto bad = parse_proxy_group(document("name: G\ntype: select\nproxies: A\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::InvalidConfig);
  EXPECT_EQ(
      bad.error().text(),
      "invalid config for G at line 3, column 10 while parsing G: proxies: invalid type: a text, expected a sequence");
}

TEST(HealthCheck, MappingAndListForms) {
  HealthCheck want;
  want.enable = true;
  want.url = "http://t/204";
  want.interval = 600;
  EXPECT_EQ(read_health_check(document("{enable: true, url: 'http://t/204', interval: 600}")).value(), want);
  EXPECT_EQ(read_health_check(document("[true, 'http://t/204', 600, ~]")).value(), want);
  HealthCheck lazy = want;
  lazy.lazy = false;
  EXPECT_EQ(
      read_health_check(document("{enable: true, url: 'http://t/204', interval: 600, lazy: false, x: 1}")).value(),
      lazy);
  EXPECT_EQ(read_health_check(document("[true, 'http://t/204', 600, false]")).value(), lazy);

  struct Case {
    std::string_view text;
    std::string_view says;
  };
  const Case refused[] = {
      {"{enable: true, url: u}", "missing field `interval`"},
      {"{url: u, interval: 600}", "missing field `enable`"},
      {"{enable: true, interval: 600}", "missing field `url`"},
      {"{enable: true, url: u, interval: '600'}", "interval: invalid type: a text"},
      {"{enable: true, url: u, interval: -1}", "interval"},
      {"{enable: 'yes', url: u, interval: 1}", "enable: invalid type: a text, expected a flag"},
      {"{enable: true, url: 5, interval: 1}", "url: invalid type: an integer"},
      // The list form needs all four values, and no more.
      {"[true, u, 600]", "expected a value for `lazy`"},
      {"[true, u, 600, ~, extra]", "expected at most 4 values"},
      {"[true, u, ~, ~]", "missing field `interval`"},
      {"just-text", "invalid type: a text"},
  };
  for (const auto& c : refused) {
    auto got = read_health_check(document(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message, HasSubstr(c.says)) << c.text;
  }
}

TEST(ConvertProxyGroup, StoresInOrderAndLaterGroupOfSameNameWins) {
  auto doc = document(R"(
- {name: G, type: select, proxies: [A]}
- {name: H, type: relay, proxies: [G]}
- {name: G, type: url-test, proxies: [B], url: u, interval: 5}
)");
  std::vector<std::string> names{"DIRECT", "REJECT"};
  std::map<std::string, OutboundGroupProtocol> groups;
  auto done = convert_proxy_group(doc.items(), names, groups);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(names, (Names{"DIRECT", "REJECT", "G", "H", "G"}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(group_type(groups.at("G")), "url-test");
  EXPECT_EQ(group_type(groups.at("H")), "relay");

  std::vector<std::string> none;
  std::map<std::string, OutboundGroupProtocol> empty;
  EXPECT_TRUE(convert_proxy_group({}, none, empty).has_value());
  EXPECT_TRUE(none.empty());
}

TEST(ConvertProxyGroup, FailureTexts) {
  struct Case {
    std::string_view entries;
    std::string want;
  };
  const Case cases[] = {
      {"- {type: select, proxies: [A]}", "proxy group name missing"},
      {"- {name: 5, type: select}",
       "proxy group: Number(5): invalid config: missing field `name` in outbound proxy grouop"},
      {"- {name: ~, type: select}", "proxy group: Null: invalid config: missing field `name` in outbound proxy grouop"},
      {"- {name: true, type: select}",
       "proxy group: Bool(true): invalid config: missing field `name` in outbound proxy grouop"},
      {"- {name: [a, b], type: select}",
       "proxy group: Sequence(2 items): invalid config: missing field `name` in outbound proxy grouop"},
      {"- name: G\n  type: Select\n",
       "proxy group: String(\"G\"): invalid config: invalid config for G at line 2, column 9 while parsing G: type: unknown variant `Select`, expected one of `relay`, `url-test`, `fallback`, `load-balance`, `smart`, `select`, `vexo-auto`"},
      {"- {name: 'a\"b', type: x}",
       "proxy group: String(\"a\\\"b\"): invalid config: invalid config for a\"b at line 1, column 23 while parsing a\"b: type: unknown variant `x`, expected one of `relay`, `url-test`, `fallback`, `load-balance`, `smart`, `select`, `vexo-auto`"},
      // Stops at the first failing entry.
      {"- {name: A, type: select}\n- {type: select}\n- {name: 5}", "proxy group name missing"},
  };
  for (const auto& c : cases) {
    auto doc = document(c.entries);
    std::vector<std::string> names;
    std::map<std::string, OutboundGroupProtocol> groups;
    auto done = convert_proxy_group(doc.items(), names, groups);
    ASSERT_FALSE(done.has_value()) << c.entries;
    EXPECT_EQ(done.error(), EngineError::InvalidConfig(c.want)) << c.entries;
  }
}

TEST(ConvertProxyGroup, DebugFormOfANestedNameShowsOnlyItsSize) {
  auto doc = document("- {name: {password: hunter2}, type: select}");
  std::vector<std::string> names;
  std::map<std::string, OutboundGroupProtocol> groups;
  auto done = convert_proxy_group(doc.items(), names, groups);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().text(), HasSubstr("Mapping(1 entries)"));
  EXPECT_THAT(done.error().text(), Not(HasSubstr("hunter2")));

  EXPECT_EQ(yaml_debug_form(document("'tab\there'")), "String(\"tab\\there\")");
  EXPECT_EQ(yaml_debug_form(document("0.5")), "Number(0.5)");
  EXPECT_EQ(yaml_debug_form(document("'5'")), "String(\"5\")");
  // The same escapes as every other debug form: NUL as \0, C1 controls too.
  EXPECT_EQ(yaml_debug_form(document("\"a\\0b\\x85\\e\"")), "String(\"a\\0b\\u{85}\\u{1b}\")");
}

TEST(LoadBalanceStrategy, Texts) {
  for (auto s :
       {LoadBalanceStrategy::ConsistentHashing, LoadBalanceStrategy::RoundRobin, LoadBalanceStrategy::StickySession}) {
    auto back = read_load_balance_strategy(YamlValue::text(std::string(load_balance_strategy_text(s))));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(load_balance_strategy_text(LoadBalanceStrategy::RoundRobin), "round-robin");
}

}  // namespace
}  // namespace vexo::engine::config
