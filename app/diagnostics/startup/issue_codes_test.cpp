// Which issue codes are counted and which are also sampled as errors.

#include "app/diagnostics/startup/issue_codes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/routing/routing_issues_model.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

using Lines = std::vector<std::string>;

bridge::Future<void> issueCodesDone() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

struct IssueCodesRig {
  Lines counted;
  Lines errors;
  bool countFails = false;

  IssueCodeRecorders recorders() {
    IssueCodeRecorders r;
    r.countRuleListError = [this](std::string code) {
      counted.push_back(code);
      if (countFails) return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("disk full")));
      return issueCodesDone();
    };
    r.recordError = [this](std::string errorClass, std::string message, std::string source) {
      errors.push_back(errorClass + "|" + message + "|" + source);
      return issueCodesDone();
    };
    return r;
  }
};

TEST(RoutingIssueCodes, OnlyTheFourRuleListCodesAreSampled) {
  const struct {
    const char* code;
    bool sampled;
  } cases[] = {
      {"rule_list_download_failed", true}, {"rule_list_missing_at_connect", true},
      {"rule_list_empty_in_core", true},   {"preset_entry_skipped", true},
      {"geo_check_failed", false},         {"", false},
  };
  for (const auto& c : cases) {
    IssueCodesRig rig;
    auto done = onRoutingIssueCode(c.code, rig.recorders());
    ASSERT_TRUE(done.ready()) << c.code;
    EXPECT_FALSE(done.failed()) << c.code;
    // The recorder itself ignores codes outside its list; it is always asked.
    EXPECT_EQ(rig.counted, Lines{c.code}) << c.code;
    EXPECT_EQ(rig.errors, c.sampled ? Lines{std::string(c.code) + "|" + c.code + "|rule_set"} : Lines{}) << c.code;
  }
}

TEST(RoutingIssueCodes, AFailedCountStillSamplesAndReachesTheCaller) {
  IssueCodesRig rig;
  rig.countFails = true;
  auto done = onRoutingIssueCode("preset_entry_skipped", rig.recorders());
  ASSERT_TRUE(done.ready());
  EXPECT_TRUE(done.failed());
  EXPECT_EQ(rig.errors.size(), 1u);
}

TEST(RoutingIssueCodes, TheModelHandsOverTheCodesItKeptThenEachNewOne) {
  testing::ensureQtApp();
  routing::RoutingIssuesModel issues([](const std::string&) {});
  issues.add({tunnels::RoutingIssueKind::downloadFailed, "https://lists.example/a", "lists.example", std::nullopt, {}});
  IssueCodesRig rig;
  attachRoutingIssueCodes(issues, rig.recorders());
  EXPECT_EQ(rig.counted, Lines{"rule_list_download_failed"});
  issues.add({tunnels::RoutingIssueKind::entrySkipped, "entry", "entry", std::nullopt, {}});
  EXPECT_EQ(rig.counted, (Lines{"rule_list_download_failed", "preset_entry_skipped"}));
  EXPECT_EQ(rig.errors.size(), 2u);
}

}  // namespace
}  // namespace vexo::app::diagnostics
