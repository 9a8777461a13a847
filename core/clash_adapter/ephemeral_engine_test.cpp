// Delay tests of subscription entries: the pre-check, the probe
// configuration's outbound, the request bodies, and the throw-away engine
// over real proxies on loopback (dante, trojan) against a local server
// answering 204.

#include "core/clash_adapter/ephemeral_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/checks_test_support.hpp"
#include "core/clash_adapter/delay_target_test_support.hpp"
#include "core/clash_adapter/supervisor_test_support.hpp"
#include "core/records/app_state.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "platform/testing/env_var.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/fake/fake_route_table.hpp"

namespace vexo::core::clash_adapter {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

using platform::testing::EnvVar;

TEST(DelayTestUrl, TheEnvironmentOptionWhenItSaysSomething) {
  const std::string fallback = check_endpoints().connectivity_url;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, fallback},
      {"   ", fallback},
      {std::string("\xff\xfe"), fallback},
      {" http://127.0.0.1:9/gen_204 ", " http://127.0.0.1:9/gen_204 "},
  };
  for (const auto& [value, url] : cases) {
    EnvVar env("VEXO_TEST_DELAY_URL", value ? value->c_str() : nullptr);
    EXPECT_EQ(delay_test_url(), url) << value.value_or("<unset>");
  }
}

TEST(ProbeConfigOutbound, TheMatchRulesTarget) {
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases{
      {"rules:\n  - DOMAIN,a.test,DIRECT\n  - MATCH, url-test \n", "url-test"},
      {"rules:\n  - DOMAIN,a.test,DIRECT\n",
       std::unexpected("probe config has no MATCH rule to verify the outbound of")},
      {"rules:\n  - 'MATCH, '\n", std::unexpected("probe config has no MATCH rule to verify the outbound of")},
  };
  for (const auto& [yaml, outbound] : cases) EXPECT_EQ(probe_config_outbound(yaml), outbound) << yaml;
  EXPECT_TRUE(probe_config_outbound("rules: [\n").error().starts_with("probe config yaml: "));
}

std::string socks_entry(std::uint16_t port) {
  return fmt::format("proxies:\n  - {{name: x, type: socks5, server: 127.0.0.1, port: {}}}\n", port);
}

TEST(EphemeralPreCheck, UnloadableEntriesFailAlone) {
  const std::vector<TestEntry> entries{
      {"good", socks_entry(1080)},
      {"empty", "proxies: []\n"},
      {"no port", "proxies:\n  - {name: y, type: socks5, server: 127.0.0.1}\n"},
      {"not yaml", "proxies: [\n"},
  };
  const PreCheck check = ephemeral_delay_test(entries);
  ASSERT_EQ(check.loadable.size(), 1u);
  EXPECT_EQ(check.loadable[0].name, "good");
  ASSERT_EQ(check.failed.size(), 3u);
  // Every reason an entry is not measured reads the same way.
  EXPECT_EQ(
      check.failed[0],
      (EntryResult{"empty", std::unexpected("the core cannot load this server: target empty: no proxy in yaml")}));
  EXPECT_EQ(check.failed[1].name, "no port");
  EXPECT_TRUE(check.failed[1].outcome.error().starts_with("the core cannot load this server: "))
      << check.failed[1].outcome.error();
  EXPECT_EQ(check.failed[2].name, "not yaml");
  EXPECT_TRUE(check.failed[2].outcome.error().starts_with("the core cannot load this server: target not yaml: yaml "))
      << check.failed[2].outcome.error();
}

TEST(DetachedDelay, BodyAndAnswer) {
  EnvVar env("VEXO_TEST_DELAY_URL", "http://127.0.0.1:9/gen_204");
  const std::vector<TestEntry> entries{{"a", socks_entry(1080)}};
  auto body = detached_delay_body(entries);
  ASSERT_TRUE(body.has_value()) << body.error();
  const auto json = nlohmann::json::parse(*body);
  EXPECT_EQ(json["url"], "http://127.0.0.1:9/gen_204");
  EXPECT_EQ(json["timeout"], 5000);
  EXPECT_EQ(json["samples"], 2);
  ASSERT_EQ(json["proxies"].size(), 1u);
  EXPECT_EQ(json["proxies"][0]["name"], "a");
  EXPECT_EQ(json["proxies"][0]["port"], 1080);

  auto answers = parse_detached_delay_answer(R"([{"name":"a","delay":12},{"name":"b","error":"timeout"}])");
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_EQ(answers->size(), 2u);
  EXPECT_TRUE(parse_detached_delay_answer("{").error().starts_with("parse /vexo/delay answer: "));
}

// The running engine's answers, from a scripted controller: the refusal
// with its body made valid UTF-8 and trimmed, a delay beyond 32 bits, an
// item without a delay, an unreadable answer; the pre-check's failure stays
// in its place.
// GCC 12 at -O3 reads the table's destruction as a read of an unset
// text; every entry's answer is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(DetachedDelay, AnswersOfTheRunningEngine) {
  using Scripted = test::FakeController::Scripted;
  const std::vector<TestEntry> entries{{"a", socks_entry(1080)}, {"empty", "proxies: []\n"}, {"b", socks_entry(1081)}};
  const std::string no_proxy = "the core cannot load this server: target empty: no proxy in yaml";
  struct Case {
    Scripted answer;
    std::expected<std::vector<EntryResult>, std::string> expected;
  };
  const Case cases[] = {
      {{200, R"([{"name":"b","delay":5000000000},{"name":"a"}])"},
       std::vector<EntryResult>{
           {"a", std::unexpected("no delay in the answer")}, {"empty", std::unexpected(no_proxy)}, {"b", 4294967295u}}},
      {{503, " busy \xff\n"}, std::unexpected("the running core refused the delay test (503): busy \xef\xbf\xbd")},
  };
  for (const auto& c : cases) {
    test::FakeController controller({c.answer});
    ASSERT_TRUE(controller.ready());
    TestRuntime rt;
    auto results = rt.run(test_delays_on_running_tunnel(controller.pipe(), "s", entries));
    EXPECT_EQ(results, c.expected) << c.answer.body;
    EXPECT_EQ(controller.targets(), (std::vector<std::string>{"/vexo/delay"}));
  }
  test::FakeController unreadable({{200, "{"}});
  TestRuntime rt;
  auto results = rt.run(test_delays_on_running_tunnel(unreadable.pipe(), "s", entries));
  ASSERT_FALSE(results.has_value());
  EXPECT_TRUE(results.error().starts_with("parse /vexo/delay answer: ")) << results.error();
  // Nothing loadable: the engine is not asked.
  test::FakeController untouched({});
  auto alone = rt.run(test_delays_on_running_tunnel(untouched.pipe(), "s", {{"empty", "proxies: []\n"}}));
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(untouched.targets().empty());
}
#pragma GCC diagnostic pop

// One request of the throw-away engine: one sample, and each failure as
// the display text of an engine error.
// GCC 12 at -O3 reads the table's destruction as a read of an unset
// text; every entry's answer is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ThrowAwayEngine, DelayRequestAnswers) {
  using Scripted = test::FakeController::Scripted;
  EnvVar env("VEXO_TEST_DELAY_URL", "http://127.0.0.1:9/generate_204");
  struct Case {
    Scripted answer;
    records::DelayOutcome expected;
  };
  const Case cases[] = {
      {{200, R"({"delay":12})"}, 12u},
      {{504, R"({"message":"Timeout"})"}, std::unexpected("clash runtime error: delay endpoint returned 504")},
  };
  for (const auto& c : cases) {
    test::FakeController controller({c.answer});
    ASSERT_TRUE(controller.ready());
    EphemeralRun run;
    run.endpoint = ControllerEndpoint{controller.pipe(), "s"};
    TestRuntime rt;
    EXPECT_EQ(rt.run(ephemeral_delay_request(run, "a b")), c.expected);
    EXPECT_EQ(
        controller.targets(),
        (std::vector<std::string>{"/proxies/a%20b/delay?url=http%3A%2F%2F127.0.0.1%3A9%2Fgenerate_204&timeout=5000"}));
  }
  test::FakeController unreadable({{200, "[]"}});
  EphemeralRun run;
  run.endpoint = ControllerEndpoint{unreadable.pipe(), "s"};
  TestRuntime rt;
  auto outcome = rt.run(ephemeral_delay_request(run, "a"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("clash runtime error: parse delay: ")) << outcome.error();
}
#pragma GCC diagnostic pop

// One loadable entry of each kind, one unloadable and one to a closed port;
// the results come back in the entries' order, and while the throw-away
// engine runs no tunnel can start.
TEST(ThrowAwayEngine, MeasuresEachEntryInOrderAndHoldsTheSlot) {
  engine::proxy::socks::dante_test::DanteServer dante;
  if (auto why = dante.start(engine::proxy::socks::dante_test::DanteServer::Auth::None); !why.empty()) {
    GTEST_SKIP() << why;
  }
  engine::proxy::trojan::trojan_test::TrojanServer trojan;
  if (auto why = trojan.start(engine::test_support::free_loopback_port()); !why.empty()) GTEST_SKIP() << why;
  test_state_base();
  // No default route: the outbound pin leaves the engine's sockets unbound,
  // so they reach the loopback peers.
  platform::set_route_table(std::make_shared<platform::FakeRouteTable>());
  struct RouteTableBack {
    ~RouteTableBack() { platform::set_route_table(nullptr); }
  } route_table_back;
  // Slow answers keep the engine running long enough to try a connect.
  NoContentServer target(milliseconds(300));
  const std::string url = target.url();
  EnvVar env("VEXO_TEST_DELAY_URL", url.c_str());

  const std::vector<TestEntry> entries{
      {"dante", socks_entry(dante.port())},
      {"broken", "proxies:\n  - {name: y, type: socks5, server: 127.0.0.1}\n"},
      {"trojan", fmt::format("proxies:\n  - {{name: t, type: trojan, server: 127.0.0.1, port: {}, password: {}, "
                             "sni: localhost, skip-cert-verify: true}}\n",
                             trojan.port(), engine::proxy::trojan::trojan_test::kPassword)},
      {"closed", socks_entry(engine::test_support::free_loopback_port())},
  };
  TestRuntime rt;
  auto testing = std::async(std::launch::async,
                            [&] { return rt.run(test_subscription_delays(entries, rt.runtime())); });
  for (int i = 0; i < 2000 && !zavira_slot_taken(); ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(zavira_slot_taken());
  ClashStartRequest request;
  request.config_yaml = "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,PROXY\n";
  request.endpoint = new_controller_endpoint();
  auto refused = rt.run(start_clash_zavira(std::move(request), rt.runtime()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), records::WgError::Clash("another clash tunnel is already running").display());

  auto results = testing.get();
  ASSERT_TRUE(results.has_value()) << results.error();
  ASSERT_EQ(results->size(), 4u);
  const std::vector<std::string> names{"dante", "broken", "trojan", "closed"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*results)[i].name, names[i]);
  EXPECT_TRUE((*results)[0].outcome.has_value()) << (*results)[0].outcome.error();
  EXPECT_TRUE((*results)[1].outcome.error().starts_with("the core cannot load this server: "));
  EXPECT_TRUE((*results)[2].outcome.has_value()) << (*results)[2].outcome.error() << "\n" << trojan.log();
  EXPECT_FALSE((*results)[3].outcome.has_value());
  EXPECT_FALSE(zavira_slot_taken());
}

// With nothing loadable no engine starts and no slot is taken, so the test
// runs even beside a tunnel; a throw-away engine is refused then.
TEST(ThrowAwayEngine, NothingLoadableNeedsNoSlot) {
  TestRuntime rt;
  auto tunnel = take_zavira_slot();
  ASSERT_TRUE(tunnel.has_value());
  const std::vector<TestEntry> entries{{"empty", "proxies: []\n"}};
  auto results = rt.run(test_subscription_delays(entries, rt.runtime()));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(*results,
            (std::vector<EntryResult>{
                {"empty", std::unexpected("the core cannot load this server: target empty: no proxy in yaml")}}));
  auto refused = rt.run(test_subscription_delays({{"a", socks_entry(1080)}}, rt.runtime()));
  EXPECT_EQ(refused, std::unexpected(std::string("a tunnel is active — disconnect to test")));
}

}  // namespace
}  // namespace vexo::core::clash_adapter
