/*
 * Drives LinkSchemeModel against a temporary folder, with a callback that records claims and a log
 * kept in memory. Each test builds a rig, makes a model from it, waits for the returned future and
 * then compares the recorded calls, the log and the file.
 */
#include "app/shell/link_scheme_model.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;

// The model's callbacks write into the rig through a captured this, so the rig is declared before
// the model and outlives it.
struct SchemeRig {
  SchemeRig() {
    testing::ensureQtApp();
    file = fs::path(dir.path().toStdString()) / "link_scheme.json";
  }
  std::unique_ptr<LinkSchemeModel> model(bool failClaim = false) {
    return std::make_unique<LinkSchemeModel>(
        file,
        [this, failClaim](bool flag) {
          // Recorded before the outcome is chosen, so a refused claim counts as a call too.
          claims.push_back(flag);
          if (failClaim) return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("denied")));
          return settledFuture();
        },
        [this](const std::string& line) { log.push_back(line); });
  }
  void write(const std::string& text) { std::ofstream(file) << text; }
  template <class F>
  void settle(const F& f) {
    // ASSERT_TRUE returns from this helper only: after a failed wait the calling test carries on
    // with the failure recorded.
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }
  QTemporaryDir dir;
  fs::path file;
  std::vector<bool> claims;
  std::vector<std::string> log;
};

TEST(LinkSchemeModelLoad, StoredChoiceIsAppliedAtEveryStart) {
  struct Case {
    std::optional<std::string> file;
    bool claim;
  };
  // Only an object holding a real boolean can change the default; the string, null, the bare array
  // and the text that is no JSON all end as true.
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"claimClashLinks": false})", false},
      {R"({"claimClashLinks": true})", true},
      {R"({"claimClashLinks": "no"})", true},
      {R"({"claimClashLinks": null})", true},
      {R"([false])", true},
      {"not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    SchemeRig rig;
    if (c.file) rig.write(*c.file);
    auto m = rig.model();
    int notified = 0;
    // Connected before load(), which emits the signal itself.
    QObject::connect(m.get(), &LinkSchemeModel::changed, [&] { ++notified; });
    auto done = m->load();
    rig.settle(done);
    EXPECT_EQ(m->claimClashLinks(), c.claim);
    EXPECT_EQ(rig.claims, std::vector<bool>{c.claim});
    EXPECT_EQ(notified, 1);
    // A fresh install writes nothing until the user changes the switch.
    if (!c.file) {
      EXPECT_FALSE(fs::exists(rig.file));
    }
  }
}

TEST(LinkSchemeModelChange, SameValueDoesNothingNewValueIsSavedThenApplied) {
  SchemeRig rig;
  auto m = rig.model();
  // True is already the initial value, so neither the callback nor the file may be touched.
  auto same = m->setClaimClashLinks(true);
  rig.settle(same);
  EXPECT_TRUE(rig.claims.empty());
  EXPECT_FALSE(fs::exists(rig.file));
  auto off = m->setClaimClashLinks(false);
  rig.settle(off);
  EXPECT_EQ(rig.claims, std::vector<bool>{false});
  std::ifstream in(rig.file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"claimClashLinks":false})");
}

TEST(LinkSchemeModelChange, WriteAndClaimFailuresAreLoggedAndTheChoiceHolds) {
  SchemeRig rig;
  // The folder is a file: the save cannot happen.
  rig.file = rig.file.parent_path() / "blocked" / "link_scheme.json";
  // A plain file takes the name "blocked", so no folder of that name, and no file below it, can be
  // created.
  std::ofstream(rig.file.parent_path()) << "x";
  auto m = rig.model(/*failClaim=*/true);
  auto off = m->setClaimClashLinks(false);
  rig.settle(off);
  EXPECT_FALSE(m->claimClashLinks());
  EXPECT_EQ(rig.claims, std::vector<bool>{false});
  // Two lines in this order show that the claim is still tried after the failed save.
  ASSERT_EQ(rig.log.size(), 2u) << (rig.log.empty() ? "" : rig.log[0]);
  // rfind with position 0 tests the prefix only, as the rest of the message depends on the system.
  EXPECT_EQ(rig.log[0].rfind("link_scheme.json write failed: ", 0), 0u);
  EXPECT_EQ(rig.log[1], "clash:// link handler release failed: denied");
}

}  // namespace
}  // namespace vexo::app::shell
