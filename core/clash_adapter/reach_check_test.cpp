// The reach targets, the nameserver policy for their hosts, and the
// verdict against a real engine's controller.

#include "core/clash_adapter/reach_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clash_adapter/checks_test_support.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::clash_adapter {
namespace {

using engine::test_support::run;
using records::ReachProbe;
using records::ReachVerdictKind;

TEST(SanitizeReachTarget, KeepsUrlsMakesHostNamesUrlsDropsTheRest) {
  struct Case {
    std::string entry;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"  Example.COM ", "https://Example.COM/"},
      {"пример.рф", "https://пример.рф/"},
      {"a-b.example", "https://a-b.example/"},
      {"HTTPS://Example.com/path?q=1", "HTTPS://Example.com/path?q=1"},
      {" http://x.test ", "http://x.test"},
      {".example.com", std::nullopt},
      {"example.com-", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"a_b.example", std::nullopt},
      {"localhost", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"ftp://x.test/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_reach_target(c.entry), c.stored) << c.entry;
}

class ReachTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    CheckEndpoints endpoints = default_check_endpoints();
    endpoints.connectivity_url = "http://one.test/generate_204";
    endpoints.second_connectivity_url = "http://two.test/generate_204";
    set_check_endpoints(endpoints);
  }
  test::EndpointsGuard guard_;
};

TEST_F(ReachTargets, StoredListsElseBuiltInOnes) {
  struct Case {
    ReachProbe probe;
    ReachPlan plan;
  };
  const std::vector<std::string> built_in = {"http://one.test/generate_204", "http://two.test/generate_204"};
  const std::vector<Case> cases = {
      {{}, {built_in, {}}},
      {{.global = {}, .domestic = {}, .country = "XX"}, {built_in, {}}},
      {{.global = {}, .domestic = {}, .country = "ru"}, {built_in, {"https://ya.ru/", "https://vk.com/"}}},
      // A stored list counts as given even when every entry is rejected.
      {{.global = {".bad", "no dots"}, .domestic = {"d.test"}, .country = "RU"}, {{}, {"https://d.test/"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_reach_probe(c.probe), c.plan);
  EXPECT_EQ(reach_targets(std::nullopt), std::nullopt);
}

TEST_F(ReachTargets, HostsAreDistinctGlobalFirst) {
  const ReachPlan plan{{"http://B.test/x", "https://a.test/", "http://b.test:8080/"},
                       {"https://c.test/", "https://a.test/y"}};
  EXPECT_EQ(reach_hosts(plan), (std::vector<std::string>{"b.test", "a.test", "c.test"}));
}

std::string policy_of(const std::string& yaml) {
  auto parsed = engine::schema::parse_yaml(yaml);
  if (!parsed) return "unparsable";
  const auto* dns = parsed->find("dns");
  const auto* policy = dns ? dns->find("nameserver-policy") : nullptr;
  if (policy == nullptr) return "none";
  std::string out;
  for (const auto& entry : policy->entries()) {
    out += entry.key.scalar_text() + "=" + (entry.value.is_scalar() ? entry.value.scalar_text() : "list") + ";";
  }
  return out;
}

TEST_F(ReachTargets, NameserverPolicyAddsEntriesButNeverReplacesThem) {
  const ReachProbe probe{.global = {"https://one.test/", "http://192.0.2.1/", "http://[2001:db8::1]/"},
                         .domestic = {"two.test"},
                         .country = {}};
  const std::string yaml =
      "mixed-port: 7890\ndns:\n  enable: true\n  proxy-server-nameserver: [1.1.1.1, 8.8.8.8]\n"
      "  nameserver-policy:\n    two.test: 9.9.9.9\n";
  const std::string adjusted = add_reach_host_nameserver_policy(yaml, probe);
  EXPECT_EQ(policy_of(adjusted), "two.test=9.9.9.9;one.test=1.1.1.1;");
  EXPECT_NE(adjusted.find("mixed-port"), std::string::npos);

  const std::string without_policy = "dns:\n  proxy-server-nameserver: [1.1.1.1]\n";
  EXPECT_EQ(policy_of(add_reach_host_nameserver_policy(without_policy, probe)), "one.test=1.1.1.1;two.test=1.1.1.1;");

  for (const std::string unchanged :
       {"mixed-port: 7890\n", "dns:\n  enable: true\n", "dns:\n  proxy-server-nameserver: []\n", "dns: [\n"}) {
    EXPECT_EQ(add_reach_host_nameserver_policy(unchanged, probe), unchanged);
  }
  // No host to add: the text as it was.
  EXPECT_EQ(add_reach_host_nameserver_policy(
                without_policy, ReachProbe{.global = {"http://192.0.2.1/"}, .domestic = {}, .country = {}}),
            without_policy);
}

using ReachVerdict = test::EngineChecks;

TEST_F(ReachVerdict, TheFirstListThatAnswersDecides) {
  struct Case {
    ReachProbe probe;
    ReachVerdictKind verdict;
  };
  const std::vector<Case> cases = {
      {{.global = {dead_url(), nginx_.http("gen")}, .domestic = {dead_url()}, .country = {}},
       ReachVerdictKind::Servers},
      {{.global = {dead_url()}, .domestic = {nginx_.http("gen")}, .country = {}}, ReachVerdictKind::Whitelist},
      {{.global = {dead_url()}, .domestic = {dead_url()}, .country = {}}, ReachVerdictKind::NoInternet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(reach_verdict(pipe_, secret_, c.probe)), c.verdict);
  }
}

}  // namespace
}  // namespace vexo::core::clash_adapter
