#include "core/stub_check/stub_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>

#include "core/doh/dns_rules.hpp"
#include "core/geo_country/country_db.hpp"
#include "base/log/log.hpp"
#include "core/plain_dns/plain_dns.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/mmdb_writer.hpp"
#include "platform/fake/fake_network_dns.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::core::stub_check {
namespace {

namespace asio = boost::asio;
using network_dns::NetworkKind;
using network_dns::NetworkReading;
using records::DefaultDns;
using records::DirectMode;
using Kind = DirectSource::Kind;

std::vector<Address> sc_ips(std::initializer_list<const char*> texts) {
  std::vector<Address> out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

DefaultDns sc_settings(DirectMode mode, std::vector<std::string> direct = {}) {
  DefaultDns s;
  s.direct_mode = mode;
  s.direct = std::move(direct);
  return s;
}

// ---- The decision and its line ----

TEST(DirectDecision, DecisionsAndTheirLines) {
  const NetworkReading wifi{sc_ips({"192.168.1.1", "77.88.8.8"}), NetworkKind::WiFi};
  const NetworkReading private_dns{{}, NetworkKind::Cellular, true};
  struct Case {
    const char* label;
    DefaultDns settings;
    std::optional<NetworkReading> reading;
    std::optional<StubVerdict> verdict;
    const char* region;
    DirectDecision decision;
    const char* line;  // with the verdict text "V"
  };
  const Case cases[] = {
      {"custom list",
       sc_settings(DirectMode::Custom, {"9.9.9.9"}),
       wifi,
       StubVerdict::Stubbing,
       "RU",
       {{"9.9.9.9"}, {Kind::Custom}},
       "direct DNS: your list 1"},
      {"custom, empty list",
       sc_settings(DirectMode::Custom),
       wifi,
       std::nullopt,
       "RU",
       {{"77.88.8.8", "77.88.8.1"}, {Kind::Fallback}},
       "direct DNS: fallback 2 (region RU), your list is empty; stub check V"},
      {"network, region resolvers not already there",
       sc_settings(DirectMode::Network),
       wifi,
       StubVerdict::Clean,
       "RU",
       {{"192.168.1.1", "77.88.8.8", "77.88.8.1"}, {Kind::Network, NetworkKind::WiFi}, 2},
       "direct DNS: network (Wi-Fi) 2 + fallback 1 (region RU); stub check V"},
      {"network, no canaries region",
       sc_settings(DirectMode::Network),
       wifi,
       std::nullopt,
       "DE",
       {{"192.168.1.1", "77.88.8.8", "1.1.1.1", "8.8.8.8"}, {Kind::Network, NetworkKind::WiFi}, 2},
       "direct DNS: network (Wi-Fi) 2 + fallback 2 (region DE); stub check V"},
      {"network stubs",
       sc_settings(DirectMode::Network),
       wifi,
       StubVerdict::Stubbing,
       "RU",
       {{"77.88.8.8", "77.88.8.1"}, {Kind::Fallback, NetworkKind::Other, FallbackReason::Stubs}},
       "direct DNS: fallback 2 (region RU), the network DNS stubs; stub check V"},
      {"inconclusive keeps the network",
       sc_settings(DirectMode::Network),
       wifi,
       StubVerdict::Inconclusive,
       "CN",
       {{"192.168.1.1", "77.88.8.8", "223.5.5.5", "119.29.29.29"}, {Kind::Network, NetworkKind::WiFi}, 2},
       "direct DNS: network (Wi-Fi) 2 + fallback 2 (region CN); stub check V"},
      {"not read",
       sc_settings(DirectMode::Network),
       std::nullopt,
       std::nullopt,
       "",
       {{"1.1.1.1", "8.8.8.8"}, {Kind::Fallback, NetworkKind::Other, FallbackReason::NotRead}},
       "direct DNS: fallback 2 (region ), the network DNS was not read; stub check V"},
      {"private DNS",
       sc_settings(DirectMode::Network),
       private_dns,
       std::nullopt,
       "KZ",
       {{"77.88.8.8", "77.88.8.1"}, {Kind::Fallback, NetworkKind::Other, FallbackReason::PrivateDns}},
       "direct DNS: fallback 2 (region KZ), Private DNS is on; stub check V"},
  };
  for (const auto& c : cases) {
    const auto decision = decide_direct_servers(c.settings, c.reading, c.verdict, c.region);
    EXPECT_EQ(decision, c.decision) << c.label;
    EXPECT_EQ(direct_decision_line(decision, c.settings.direct_mode, c.region, "V"), c.line) << c.label;
  }
  EXPECT_EQ(effective_settings(sc_settings(DirectMode::Network), {{"1.1.1.1"}, {Kind::Fallback}}).direct,
            std::vector<std::string>{"1.1.1.1"});
}

TEST(DirectDecision, Texts) {
  EXPECT_EQ(stub_verdict_text(std::nullopt), "not run");
  EXPECT_EQ(stub_verdict_text(StubVerdict::Clean), "clean");
  EXPECT_EQ(stub_verdict_text(StubVerdict::Stubbing), "stubbing");
  EXPECT_EQ(stub_verdict_text(StubVerdict::Inconclusive), "inconclusive");
  EXPECT_EQ(stub_check_canaries(" ru ").size(), 2u);
  EXPECT_TRUE(stub_check_canaries("DE").empty());
}

// ---- The check ----

// 10.0.0.0/8 and 95.0.0.0/8 in RU, 93.0.0.0/8 in NL; 203.0.113.0/24 nowhere.
std::string sc_country_db() {
  return engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}, {"95.0.0.0/8", "RU"}, {"93.0.0.0/8", "NL"}});
}

TEST(StubCheckClassify, CanaryStates) {
  ASSERT_TRUE(geo_country::geo_load_db(sc_country_db()));
  using S = CanaryState;
  struct Case {
    const char* label;
    CanaryAnswers answers;
    std::optional<S> state;
  };
  const std::optional<std::vector<Address>> no_secure;
  const Case cases[] = {
      {"local network answer, secure abroad", {sc_ips({"93.1.1.1"}), sc_ips({"10.1.1.1"}), 1}, S::Stubbing},
      {"in-region network answer, secure abroad",
       {sc_ips({"203.0.113.1", "93.1.1.1"}), sc_ips({"95.1.1.1"}), 1},
       S::Stubbing},
      {"suspicious, secure not yet", {no_secure, sc_ips({"10.1.1.1"}), 1}, std::nullopt},
      {"suspicious, one server still out", {sc_ips({"95.2.2.2"}), sc_ips({"10.1.1.1"}), 1}, std::nullopt},
      {"suspicious, secure empty", {std::vector<Address>{}, sc_ips({"10.1.1.1"}), 1}, S::NoDohAnswer},
      {"both in the region", {sc_ips({"95.2.2.2"}), sc_ips({"95.1.1.1"}), 1}, S::Clean},
      {"suspicious, secure not placed", {sc_ips({"203.0.113.5"}), sc_ips({"95.1.1.1"}), 1}, S::AnswersNotPlaced},
      {"abroad network answers", {no_secure, sc_ips({"93.1.1.1"}), 1}, S::Clean},
      {"no network addresses", {no_secure, {}, 1}, S::Clean},
      {"network answer not placed", {no_secure, sc_ips({"203.0.113.7"}), 1}, S::AnswersNotPlaced},
      {"not suspicious, waiting for a server", {sc_ips({"93.1.1.1"}), sc_ips({"93.1.1.2"}), 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t servers = std::string_view(c.label).find("one server still out") != std::string_view::npos ? 2
                                                                                                                 : 1;
    EXPECT_EQ(classify_canary(c.answers, servers, "RU"), c.state) << c.label;
  }
  geo_country::unload_country_db();
  EXPECT_EQ(classify_canary({no_secure, sc_ips({"203.0.113.7"}), 1}, 1, "RU"), S::NoGeoData);
}

// Scripted secure answers per name; plain lookups go to a real server
// (dnsmasq) unless told to stay silent. Counts every lookup.
class ScriptedProber final : public secure_lookup::Prober {
 public:
  std::map<std::string, doh::LookupResult> secure;
  bool plain_silent = false;
  std::atomic<int> lookups{0};

  asio::awaitable<doh::LookupResult> doh(std::string name, doh::Family) override {
    ++lookups;
    auto it = secure.find(name);
    if (it == secure.end()) co_return std::unexpected(doh::LookupError{doh::LookupErrorKind::Transport, "no", 0});
    co_return it->second;
  }
  asio::awaitable<doh::LookupResult> plain(asio::ip::udp::endpoint server, std::string name,
                                           doh::Family family) override {
    ++lookups;
    if (plain_silent) {
      // Never answers: only the check's end cancels the wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return doh::LookupResult{std::vector<Address>{}};
    }
    auto asked = co_await plain_dns::plain_dns_lookup(server, name, family, std::chrono::seconds(5));
    co_return asked;
  }
};

class StubCheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stub_verdict_record();
    ASSERT_TRUE(geo_country::geo_load_db(sc_country_db()));
    set_stub_check_canaries({{"RU", {"blocked-one.test", "blocked-two.test"}}});
    const auto probe = doh::make_query("blocked-one.test", doh::Family::V4, 7);
    ASSERT_TRUE(probe);
    // The network's server: stub addresses for the blocked names.
    dnsmasq_ = std::make_unique<engine::test_support::DnsmasqPeer>(
        std::vector<std::string>{"--address=/blocked-one.test/10.10.10.10", "--address=/blocked-two.test/10.10.10.10"},
        probe->wire);
    if (dnsmasq_->port() == 0) GTEST_SKIP() << dnsmasq_->why();
    fake_dns_ = std::make_shared<platform::FakeNetworkDns>();
    fake_dns_->set_adapters({{"wlan0",
                              true,
                              platform::kIfTypeWireless,
                              600,
                              0,
                              {platform::testing::ip_bytes("192.168.1.1")},
                              {platform::testing::ip_bytes("127.0.0.1")}}});
    platform::set_network_dns(fake_dns_);
    prober_ = std::make_shared<ScriptedProber>();
    env_.prober = prober_;
    env_.plain_port = dnsmasq_->port();
    env_.now = [this] { return now_; };
    env_.budget = std::chrono::seconds(10);
  }
  void TearDown() override {
    platform::set_network_dns(nullptr);
    set_stub_check_canaries(default_stub_check_canaries());
    geo_country::unload_country_db();
    reset_stub_verdict_record();
  }
  StubCheckOutcome connect(DefaultDns settings = sc_settings(DirectMode::Network)) {
    return engine::test_support::run(run_stub_check(settings, {"ru", std::nullopt}, false, env_));
  }
  static std::string decision_line(const log::CaptureSink& logs) {
    for (const auto& e : logs.events()) {
      if (e.message.starts_with("direct DNS: ")) return e.message;
    }
    return "";
  }

  std::unique_ptr<engine::test_support::DnsmasqPeer> dnsmasq_;
  std::shared_ptr<platform::FakeNetworkDns> fake_dns_;
  std::shared_ptr<ScriptedProber> prober_;
  StubCheckEnv env_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(StubCheckRun, StubAnswersWithSecureAnswersAbroadAreStubbing) {
  prober_->secure = {{"blocked-one.test", sc_ips({"93.184.216.34"})}, {"blocked-two.test", sc_ips({"93.1.2.3"})}};
  log::CaptureSink logs;
  const auto outcome = connect();
  EXPECT_TRUE(logs.contains("stub check: stubbing (a blocked name got a stub address)"));
  EXPECT_EQ(outcome.effective.direct, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(outcome.decision.source, (DirectSource{Kind::Fallback, NetworkKind::Other, FallbackReason::Stubs}));
  EXPECT_EQ(decision_line(logs), "direct DNS: fallback 2 (region RU), the network DNS stubs; stub check stubbing");

  // A minute later on the same servers: checked again.
  now_ += std::chrono::seconds(60);
  logs.clear();
  const int before = prober_->lookups;
  connect();
  EXPECT_GT(prober_->lookups, before);
  EXPECT_EQ(decision_line(logs), "direct DNS: fallback 2 (region RU), the network DNS stubs; stub check stubbing");
}

TEST_F(StubCheckRun, RepeatWithinAMinuteReusesTheVerdict) {
  // The secure answers lie in the region as well, and so do... nothing
  // local: a network that answers truthfully.
  prober_->secure = {{"blocked-one.test", sc_ips({"95.5.5.5"})}, {"blocked-two.test", sc_ips({"95.6.6.6"})}};
  dnsmasq_ = std::make_unique<engine::test_support::DnsmasqPeer>(
      std::vector<std::string>{"--address=/blocked-one.test/95.5.5.5", "--address=/blocked-two.test/93.6.6.6"},
      doh::make_query("blocked-one.test", doh::Family::V4, 7)->wire);
  ASSERT_NE(dnsmasq_->port(), 0) << dnsmasq_->why();
  env_.plain_port = dnsmasq_->port();
  log::CaptureSink logs;
  const auto first = connect();
  EXPECT_TRUE(logs.contains("stub check: clean"));
  EXPECT_EQ(first.effective.direct, (std::vector<std::string>{"127.0.0.1", "77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(decision_line(logs), "direct DNS: network (Wi-Fi) 1 + fallback 2 (region RU); stub check clean");

  struct Step {
    int seconds_later;
    bool asks;
    const char* line_end;
  };
  const Step steps[] = {{59, false, "stub check clean (a check under a minute ago)"}, {60, true, "stub check clean"}};
  for (const auto& step : steps) {
    now_ = now_ + std::chrono::seconds(step.seconds_later);
    logs.clear();
    const int before = prober_->lookups;
    connect();
    EXPECT_EQ(prober_->lookups > before, step.asks) << step.seconds_later;
    EXPECT_TRUE(decision_line(logs).ends_with(step.line_end)) << decision_line(logs);
    now_ -= std::chrono::seconds(step.seconds_later);  // each step from the first check
  }
}

TEST_F(StubCheckRun, BudgetSpentKeepsAnEarlierStubbingVerdict) {
  prober_->secure = {{"blocked-one.test", sc_ips({"93.184.216.34"})}, {"blocked-two.test", sc_ips({"93.1.2.3"})}};
  connect();
  // Later than a minute, nothing answers within the budget.
  now_ += std::chrono::seconds(120);
  prober_->plain_silent = true;
  env_.budget = std::chrono::milliseconds(50);
  log::CaptureSink logs;
  const auto outcome = connect();
  EXPECT_TRUE(logs.contains("stub check: inconclusive (budget spent)"));
  EXPECT_EQ(decision_line(logs),
            "direct DNS: fallback 2 (region RU), the network DNS stubs; stub check inconclusive, the earlier stubbing "
            "verdict on these servers kept");
  EXPECT_EQ(outcome.effective.direct, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));

  // The status reads the kept verdict without a check.
  const int before = prober_->lookups;
  const auto status = engine::test_support::run(direct_dns_status(sc_settings(DirectMode::Network), {"RU", {}}, env_));
  EXPECT_EQ(prober_->lookups, before);
  EXPECT_EQ(status.source.reason, FallbackReason::Stubs);
  EXPECT_EQ(status.fallback, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(status.shown_reason, "the network DNS stubs");
}

TEST_F(StubCheckRun, NoCheckWhereItDoesNotApply) {
  log::CaptureSink logs;
  // A region without canaries: the network's servers, no lookups.
  auto de = engine::test_support::run(run_stub_check(sc_settings(DirectMode::Network), {"de", {}}, false, env_));
  EXPECT_EQ(de.effective.direct, (std::vector<std::string>{"127.0.0.1", "1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(decision_line(logs), "direct DNS: network (Wi-Fi) 1 + fallback 2 (region DE); stub check not run");
  // Custom mode with an empty list: no reading at all.
  logs.clear();
  const int listings = fake_dns_->listings();
  auto custom = connect(sc_settings(DirectMode::Custom));
  EXPECT_EQ(fake_dns_->listings(), listings);
  EXPECT_EQ(decision_line(logs), "direct DNS: fallback 2 (region RU), your list is empty; stub check not run");
  // The configuration's own DNS: neither read nor checked.
  logs.clear();
  auto own = engine::test_support::run(run_stub_check(sc_settings(DirectMode::Network), {"RU", {}}, true, env_));
  EXPECT_EQ(fake_dns_->listings(), listings);
  EXPECT_TRUE(logs.contains(
      "direct DNS: the config's own list (the settings' is not used); network not read, stub check not run"));
  EXPECT_EQ(own.effective.direct, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(prober_->lookups, 0);

  // The status runs no check: without a record on these servers the
  // verdict is inconclusive and the network's servers stay.
  struct Case {
    DefaultDns settings;
    const char* region;
    std::vector<std::string> servers;
    const char* shown_reason;
  };
  const Case cases[] = {
      {sc_settings(DirectMode::Network), "ru", {"127.0.0.1", "77.88.8.8", "77.88.8.1"}, ""},
      {sc_settings(DirectMode::Custom), "RU", {"77.88.8.8", "77.88.8.1"}, "your list is empty"},
      {sc_settings(DirectMode::Custom, {"192.0.2.53"}), "DE", {"192.0.2.53"}, ""},
  };
  for (const auto& c : cases) {
    const auto status = engine::test_support::run(direct_dns_status(c.settings, {c.region, {}}, env_));
    EXPECT_EQ(status.servers, c.servers) << c.region;
    EXPECT_EQ(status.shown_reason, c.shown_reason) << c.region;
    EXPECT_EQ(status.region, dns_context::normalise_region(c.region));
    EXPECT_EQ(status.direct_mode, c.settings.direct_mode);
  }
  EXPECT_EQ(prober_->lookups, 0);
}

}  // namespace
}  // namespace vexo::core::stub_check
