// The rule input against the real core library: every line the parser
// accepts passes the core's own entry check, so the editors do not let a
// line through that the engine would drop. A saved preset keeps any entry
// (the connect skips what it cannot use); a pasted Happ profile is checked
// entry by entry and names each refused one in its notes, without a
// download.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/routing/rule_input.hpp"
#include "app/routing/rule_input_cases.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"

namespace vexo::app::routing {
namespace {


// The lab is shared by this binary's lab suites (the country database's
// among them) and cannot start again once closed, so it closes once, after
// all of them.
class LabCloser : public ::testing::Environment {
 public:
  void TearDown() override { tunnels::lab::closeLabBase(); }
};
[[maybe_unused]] ::testing::Environment* const kLabCloser = ::testing::AddGlobalTestEnvironment(new LabCloser);

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class RuleInputLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = tunnels::lab::labBase().why; !why.empty()) GTEST_SKIP() << why;
  }

  const bridge::CoreApi& api() const { return tunnels::lab::labBase().core->api(); }

  // The entries the core refused, by the notes of an import that blocks
  // them all.
  std::set<std::string> refusedByCore(const std::string& name, const std::vector<std::string>& entries) {
    std::string json = "{\"Name\":" + jsonString(name) + ",\"Geoipurl\":\"\",\"Geositeurl\":\"\",\"BlockSites\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) json.append(i ? "," : "").append(jsonString(entries[i]));
    json += "]}";
    auto importing = api().importHappPreset(json);
    EXPECT_TRUE(tunnels::lab::settle(importing));
    if (!importing.ready()) return {};
    EXPECT_FALSE(importing.failed()) << shell::errorText(importing.error());
    if (importing.failed()) return {};
    std::set<std::string> refused;
    const std::string key = "BlockSites: ";
    for (const std::string& note : importing.get().notes)
      if (note.starts_with(key)) refused.insert(note.substr(key.size()));
    auto deleting = api().deletePreset(importing.get().preset_id);
    EXPECT_TRUE(tunnels::lab::settle(deleting));
    return refused;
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
  EXPECT_EQ(refusedByCore("rule-input-lab", entries), std::set<std::string>{});
  // The lab tells a refusal from a store.
  EXPECT_EQ(refusedByCore("rule-input-lab-comma", {"process:a,b", "shop.test"}),
            (std::set<std::string>{"process:a,b"}));
}

}  // namespace
}  // namespace vexo::app::routing
