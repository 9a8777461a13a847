// The rule input against the real core library: every line the parser
// accepts passes the core's own entry check (a preset fetched from the
// lab's nginx, which the core checks entry by entry; a saved preset keeps
// any entry and the connect skips what it cannot use), so the editors do
// not let a line through that the engine would drop.

#include <gtest/gtest.h>

#include <charconv>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/routing/rule_input.hpp"
#include "app/routing/rule_input_cases.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"

namespace vexo::app::routing {
namespace {

// Lines the parser takes and the core refuses: a known disagreement, kept
// visible here so a change on either side shows.
const std::set<std::string> kCoreRefuses = {"10.0.0.0/+8"};

class RuleInputLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { tunnels::lab::closeLabBase(); }

  void SetUp() override {
    if (const auto& why = tunnels::lab::labBase().why; !why.empty()) GTEST_SKIP() << why;
  }

  const bridge::CoreApi& api() const { return tunnels::lab::labBase().core->api(); }

  // A preset document with the rules, as a provider would serve it.
  static std::string presetYaml(const std::vector<std::string>& entries) {
    const auto& nginx = *tunnels::lab::labBase().nginx;
    std::string yaml = "name: rule-input-lab\ndefault: proxy\ngeoip_url: \"" + nginx.https("country.mmdb") +
                       "\"\ngeosite_url: \"" + nginx.https("geosite.dat") + "\"\nrules:\n";
    for (const std::string& entry : entries) {
      yaml += "  - entry: \"";
      for (char c : entry) {
        if (c == '"' || c == '\\') yaml += '\\';
        yaml += c;
      }
      yaml += "\"\n    action: block\n";
    }
    return yaml;
  }

  struct Fetch {
    bool stored = false;
    std::optional<std::size_t> refused;  // the index of the entry the core refused
    std::string error;
  };

  // The fetch, tried again when the core's download gets no answer in time
  // (it sometimes does not on loopback).
  Fetch fetch(const std::vector<std::string>& entries) {
    const auto& nginx = *tunnels::lab::labBase().nginx;
    nginx.serve("rule-input-lab.yaml", presetYaml(entries));
    Fetch result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto adding = api().addPresetFromUrl(nginx.https("rule-input-lab.yaml"));
      if (!tunnels::lab::settle(adding)) {
        result.error = "no answer";
        continue;
      }
      if (!adding.failed()) return {true, std::nullopt, {}};
      result.error = shell::errorText(adding.error());
      try {
        std::rethrow_exception(adding.error());
      } catch (const bridge::WgErrorException& e) {
        if (const auto* invalid = std::get_if<bridge::WgError::PresetEntryInvalid>(&e.error().value)) {
          // "rules #N: <entry> (<why>)"
          const std::string& text = invalid->field0;
          std::size_t number = 0;
          const auto at = text.find('#');
          if (at != std::string::npos) std::from_chars(text.data() + at + 1, text.data() + text.size(), number);
          if (number >= 1 && number <= entries.size()) result.refused = number - 1;
          return result;
        }
      } catch (...) {
      }
    }
    return result;
  }
};

TEST_F(RuleInputLabTest, TheCoreTakesEveryLineTheParserAccepts) {
  std::vector<std::string> entries;
  for (const auto& c : rule_input_cases::cases()) {
    const QString line = QString::fromStdString(c.line);
    // The editors keep the line as typed, less the white space around it.
    if (parseRuleInput(line).valid) entries.push_back(trimRuleText(line).toStdString());
  }
  ASSERT_GT(entries.size(), 40u);

  // Each refusal names the first refused entry; without it the rest goes
  // again, until the core takes them all.
  std::set<std::string> refused;
  while (true) {
    const Fetch result = fetch(entries);
    if (result.stored) break;
    ASSERT_TRUE(result.refused) << result.error;
    refused.insert(entries[*result.refused]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*result.refused));
  }
  EXPECT_EQ(refused, kCoreRefuses);

  // The lab tells a refusal from a store.
  const Fetch comma = fetch({"process:a,b"});
  EXPECT_EQ(comma.refused, std::optional<std::size_t>(0)) << comma.error;

  auto deleting = api().deletePreset("rule-input-lab");
  EXPECT_TRUE(tunnels::lab::settle(deleting));
}

}  // namespace
}  // namespace vexo::app::routing
