/*
 * Drives RussianPresetOfferModel from end to end with a scripted core, a clock set by hand and a
 * temporary offer file, and checks which answer is recorded, asked or shown. The fixture's
 * callbacks read its fields when they are called, so a test sets the region, the dialog's answer
 * or the tunnel state and then starts a check or the first-run pick. Results are read back from
 * the offer file, the app state, the notices and the logs. A new model over the same file plays a
 * later program run, so what has to survive between runs must be in that file. The dialog tests at
 * the end use a real router in place of the scripted host.
 */
#include "app/routing/russian_preset_offer.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/routing/routing_offer_dialog.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/preset_offer_file.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/router_screen_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

bridge::PresetSummary starterSummary() {
  bridge::PresetSummary s;
  s.id = shell::kStarterPresetName;
  s.catalog_id = shell::kStarterPackId;
  return s;
}

// The host's texts callback hands out this reference, so the catalogue is a static that outlives
// every model and dialog made in a test.
const texts::AppLocalizations& englishTexts() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// The compact JSON of one value. The value is wrapped because QJsonDocument takes an object or
// array: [1,"two"] becomes {"v":[1,"two"]}, 15 characters, and dropping the 5 in front and the
// closing brace leaves 15 - 6 = 9, the value itself.
std::string presetOfferText(const QJsonValue& v) {
  QJsonObject o{{"v", v}};
  const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  return text.mid(5, text.size() - 6).toStdString();
}

// Holds everything a model under test borrows. The core is declared before the app state and the
// preset list that use its api, so it is destroyed after them; the models themselves are locals of
// a test and go before the fixture does.
class RussianOfferTest : public ::testing::Test {
 protected:
  RussianOfferTest() {
    // The Qt application has to exist before the models below are built.
    testing::ensureQtApp();
    appState = std::make_unique<shell::AppStateModel>(core.api());
    // Marks the core's state as read; without it the first-run pick is postponed, which the last
    // case of the pick test relies on.
    appState->stateRead = true;
    presets = std::make_unique<shell::PresetsListModel>(core.api(),
                                                        [this](const std::string& l) { logs.push_back(l); });
    // The "support" directory does not exist yet, so in tests that start without a file the model
    // has to create it when it stores an answer.
    file = fs::path(dir.path().toStdString()) / "support" / "russian_preset_offer.json";
    // The starter preset is already in the list, so by default an install finds it stored and has
    // only to make it active.
    core.answer(id::list_presets, std::vector{starterSummary()});
    core.answerNothing(id::set_active_preset);
  }

  // Builds a model with a host attached. The models are passed as raw pointers, so a test that
  // replaces `presets` must do so before this call.
  std::unique_ptr<RussianPresetOfferModel> makeController() {
    RussianPresetOfferModel::Deps d;
    d.offerFile = file;
    d.appState = appState.get();
    d.presets = presets.get();
    d.region = [this](bool allow) {
      // Records the permission as well as the call: {true} means one question with the address
      // check allowed, {false} one without it, and an empty vector no question at all.
      regionAsks.push_back(allow);
      bridge::Promise<RegionAnswer> p;
      p.set_value(region);
      return p.future();
    };
    d.tunnelActive = [this] { return tunnelActive; };
    d.otherPromptWaiting = [this] { return otherPrompt; };
    d.clock = clock;
    d.log = [this](const std::string& l) { logs.push_back(l); };
    auto controller = std::make_unique<RussianPresetOfferModel>(std::move(d));
    RussianPresetOfferModel::Host host;
    host.canShowDialog = [this] { return canShow; };
    host.ask = [this] {
      ++asks;
      // The promise is fulfilled before its future is returned, so the dialog counts as answered
      // at once; an empty `answer` plays a host that went away.
      bridge::Promise<std::optional<bool>> p;
      p.set_value(answer);
      return p.future();
    };
    host.showNotice = [this](const QString& text) { notices.push_back(text); };
    host.texts = []() -> const texts::AppLocalizations& { return englishTexts(); };
    controller->attachHost(std::move(host));
    return controller;
  }

  // One whole program run: a fresh model, one check, and the model's end. Only the file and the
  // fixture's own objects carry over to the next call.
  void runOnce() {
    auto controller = makeController();
    auto run = controller->requestCheck();
    // A failed assertion leaves this helper, not the calling test, which goes on with its own
    // expectations.
    ASSERT_TRUE(runUntil([&] { return run.ready(); }));
    EXPECT_FALSE(run.failed());
    // Copied out here because the model is gone when the helper returns.
    runAgain = controller->pendingRequest();
  }

  void writeRaw(const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // model reads it. Earlier content is replaced.
    std::ofstream(file) << text;
  }
  QJsonObject stored() {
    auto read = shell::readPresetOffer(file);
    EXPECT_TRUE(runUntil([&] { return read.ready(); }));
    return read.get();
  }
  // The stored form of a time that many days ago. It comes from the app's own writer, so the tests
  // hold no second copy of the time format.
  std::string isoDaysAgo(int days) {
    return shell::recordNotInRussia({}, clock->now() - std::chrono::hours(24 * days))
        .value("notInRussiaAt")
        .toString()
        .toStdString();
  }

  FakeCoreApi core;
  QTemporaryDir dir;
  fs::path file;
  // Shared with the model, so the ages made by isoDaysAgo are measured against the same "now" the
  // model sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<shell::AppStateModel> appState;
  std::unique_ptr<shell::PresetsListModel> presets;
  RegionAnswer region = RegionAnswer::yes;
  // Three states: true installs, false is "not now", empty is no answer.
  std::optional<bool> answer = false;
  bool canShow = true;
  bool otherPrompt = false;
  bool tunnelActive = false;
  bool runAgain = false;
  std::vector<bool> regionAsks;
  int asks = 0;
  std::vector<QString> notices;
  std::vector<std::string> logs;
};

TEST(OfferAddressCheck, ANotInRussiaAnswerSparesTheAddressCheckFor30Days) {
  // A fixed instant, so the ages are exact and the 30-day edge can be hit precisely: at 30 days
  // the check is allowed again, at 29 it is still spared.
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  struct Case {
    const char* what;
    std::optional<std::chrono::system_clock::duration> age;
    bool allowed;
  };
  const Case cases[] = {
      {"never answered", std::nullopt, true}, {"just now", 0h, false},         {"29 days ago", 24h * 29, false},
      {"30 days ago", 24h * 30, true},        {"31 days ago", 24h * 31, true}, {"in the future", -1h, true},
  };
  for (const Case& c : cases) {
    std::optional<std::chrono::system_clock::time_point> at;
    // No age leaves the time empty, as if never answered. An age of -1h gives now + 1h, a time in
    // the future, which does not hold the check back.
    if (c.age) at = now - *c.age;
    EXPECT_EQ(offerMayCheckAddress(at, now), c.allowed) << c.what;
  }
}

// A missing file and {"shown":false} lead to a question, while an object without the key, an array
// or broken JSON is treated as already offered. For an open offer, the age of the "not in Russia"
// answer changes only the permission passed on, not whether the region is asked.
TEST_F(RussianOfferTest, TheStoredAnswerDecidesWhetherTheRegionIsAskedAndHow) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::vector<bool> asks;           // the address-check permissions asked with
  };
  const Case cases[] = {
      {"no file", std::nullopt, {true}},
      {"not shown", R"({"shown":false})", {true}},
      {"no shown key", "{}", {}},
      {"shown", R"({"shown":true})", {}},
      {"a JSON array", "[1,2]", {}},
      {"broken JSON", R"({"shown":)", {}},
      {"not in Russia 29 days ago", R"({"shown":false,"notInRussiaAt":")" + isoDaysAgo(29) + R"("})", {false}},
      {"not in Russia 31 days ago", R"({"shown":false,"notInRussiaAt":")" + isoDaysAgo(31) + R"("})", {true}},
  };
  // With an unknown region the check ends after the question, so no dialog comes and nothing from
  // one case decides the next.
  region = RegionAnswer::unknown;
  for (const Case& c : cases) {
    // Removed for each case so that "no file" really starts without one; removing a file that is
    // not there is no error.
    fs::remove(file);
    if (c.text) writeRaw(*c.text);
    regionAsks.clear();
    runOnce();
    EXPECT_EQ(regionAsks, c.asks) << c.what;
    EXPECT_EQ(asks, 0) << c.what;
  }
}

// Damage counts as done for both flags, so a file that cannot be read does not bring the dialog or
// the pick back on each run. A missing file means the opposite: nothing has been offered or
// picked.
TEST_F(RussianOfferTest, ADamagedFileCountsAsOfferedAndPicked) {
  // An array and a bare string are well-formed but not objects; the middle text is cut off.
  for (const char* text : {"[true]", "{\"shown\":", "\"text\""}) {
    const shell::PresetOfferView view = shell::presetOfferView(shell::parsePresetOfferText(QString(text), true));
    EXPECT_TRUE(view.shown) << text;
    EXPECT_TRUE(view.firstRunPickDone) << text;
  }
  const shell::PresetOfferView missing = shell::presetOfferView(shell::parsePresetOfferText(std::nullopt, false));
  EXPECT_FALSE(missing.shown);
  EXPECT_FALSE(missing.firstRunPickDone);
}

// Each row is one way a check can end. Only an install or "not now" marks the offer shown, only
// "not in Russia" stores its time, and only an install under an active tunnel gives a notice,
// since the running connection keeps its old preset until the next connect.
TEST_F(RussianOfferTest, WhatEachAnswerRecords) {
  struct Case {
    const char* what;
    RegionAnswer region;
    std::optional<bool> answer;
    bool tunnelActive;
    bool shown;
    bool notInRussiaStored;
    std::optional<std::string> active;
    std::vector<QString> notices;
  };
  const QString appliesNext = "\"Russian Default All\" is active. It applies at the next connect.";
  const Case cases[] = {
      {"not in Russia", RegionAnswer::no, false, false, false, true, std::nullopt, {}},
      {"region unknown", RegionAnswer::unknown, false, false, false, false, std::nullopt, {}},
      {"not now", RegionAnswer::yes, false, false, true, false, std::nullopt, {}},
      {"no answer: the host went away", RegionAnswer::yes, std::nullopt, false, false, false, std::nullopt, {}},
      {"install", RegionAnswer::yes, true, false, true, false, shell::kStarterPresetName, {}},
      {"install while connected", RegionAnswer::yes, true, true, true, false, shell::kStarterPresetName, {appliesNext}},
  };
  for (const Case& c : cases) {
    // "laterKey" stands for a key the model does not know; rewriting the file must keep it
    // unchanged.
    writeRaw(R"({"shown":false,"laterKey":[1,"two"]})");
    // An install in an earlier row would leave a preset active, and with an active preset there is
    // nothing to offer.
    appState->activePresetId.reset();
    notices.clear();
    region = c.region;
    answer = c.answer;
    tunnelActive = c.tunnelActive;
    runOnce();
    const QJsonObject after = stored();
    EXPECT_EQ(shell::presetOfferView(after).shown, c.shown) << c.what;
    EXPECT_EQ(after.contains("notInRussiaAt"), c.notInRussiaStored) << c.what;
    EXPECT_EQ(presetOfferText(after.value("laterKey")), "[1,\"two\"]") << c.what;
    EXPECT_EQ(appState->activePresetId, c.active) << c.what;
    EXPECT_EQ(notices, c.notices) << c.what;
  }
}

TEST_F(RussianOfferTest, AFailedInstallLeavesTheOfferForALaterRun) {
  writeRaw(R"({"shown":false})");
  answer = true;
  // The error text carries a link with a key in its query, so the test can see whether it leaks
  // into the notice or the log.
  core.fail(id::list_presets, bridge::WgError{bridge::WgError::PresetParse{"see https://host.example/t?k=secret"}});
  runOnce();
  EXPECT_FALSE(shell::presetOfferView(stored()).shown);
  // Asserted rather than expected, because the next lines index the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith("Install failed: ")) << notices[0].toStdString();
  EXPECT_FALSE(notices[0].contains("secret"));
  // Each line must be free of the key, while a single line with the install's prefix is enough to
  // show that the failure was logged.
  bool logged = false;
  for (const auto& line : logs) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    logged = logged || line.starts_with("Russian preset offer: the install failed: ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(RussianOfferTest, AHostThatCannotShowItNowDefersTheRunWithoutAskingTheRegion) {
  // First a host that cannot show a dialog, then one that can while another prompt waits. Both
  // must leave the check pending, and before the region is asked, so no address check is spent on
  // an offer that cannot appear.
  for (auto [show, other] : {std::pair{false, false}, std::pair{true, true}}) {
    canShow = show;
    otherPrompt = other;
    regionAsks.clear();
    runOnce();
    EXPECT_TRUE(runAgain);
    EXPECT_TRUE(regionAsks.empty());
  }
  // Nothing to offer with an active preset or before the core's state.
  canShow = true;
  otherPrompt = false;
  // This test writes no offer file, so the offer is still open and the active preset alone keeps
  // the region from being asked.
  appState->activePresetId = "Mine";
  runOnce();
  EXPECT_TRUE(regionAsks.empty());
}

TEST_F(RussianOfferTest, RoutingSwitchedFromOffToOnRequestsOneCheckUntilDisposed) {
  region = RegionAnswer::unknown;  // every check asks and records nothing
  appState->routingEnabled = false;
  auto controller = makeController();
  controller->start();
  controller->start();  // once
  // Lets the work begun by start finish first, so that it is not counted in the steps below.
  testing::runPending();
  regionAsks.clear();
  struct Step {
    bool routing;
    std::size_t checks;
  };
  // From an initial "off": off again gives nothing, on gives one check, on again none, off none,
  // and the next on one more. The change counts, not the value.
  const Step steps[] = {{false, 0}, {true, 1}, {true, 0}, {false, 0}, {true, 1}};
  for (const Step& step : steps) {
    regionAsks.clear();
    appState->routingEnabled = step.routing;
    // The field is set directly, so the signal the model follows has to be sent by hand.
    emit appState->changed();
    testing::runPending();
    EXPECT_EQ(regionAsks.size(), step.checks) << step.routing;
  }
  controller->dispose();
  regionAsks.clear();
  // The same off-to-on change that gave a check above must now give none.
  appState->routingEnabled = false;
  emit appState->changed();
  appState->routingEnabled = true;
  emit appState->changed();
  testing::runPending();
  EXPECT_TRUE(regionAsks.empty());
}

TEST_F(RussianOfferTest, DetachingAHostThatWasReplacedLeavesTheNewerOne) {
  auto controller = makeController();
  // Each attach replaces the host before it, including the one from makeController, so the token
  // of `older` no longer names the current host when it is detached.
  const auto older = controller->attachHost({});
  const auto newer = controller->attachHost({});
  controller->detachHost(older);
  EXPECT_TRUE(controller->hostAttached());
  controller->detachHost(newer);
  EXPECT_FALSE(controller->hostAttached());
}

TEST_F(RussianOfferTest, ARunStartedWhileOneIsPendingIsThatRun) {
  auto controller = makeController();
  // Left unanswered until both requests are made, which keeps the first check under way.
  bridge::Promise<RegionAnswer> slow;
  RussianPresetOfferModel::Deps d;
  int regionCalls = 0;
  d.offerFile = file;
  d.appState = appState.get();
  d.presets = presets.get();
  d.region = [&](bool) {
    ++regionCalls;
    return slow.future();
  };
  d.clock = clock;
  RussianPresetOfferModel pending(std::move(d));
  RussianPresetOfferModel::Host host;
  // No `ask` is set: the region answer below is unknown, so the check ends before a dialog is
  // needed.
  host.canShowDialog = [] { return true; };
  pending.attachHost(host);
  auto first = pending.requestCheck();
  // Waits until the first check has reached the region question, so the second request certainly
  // meets a running one. A separate second check would raise the count to 2.
  ASSERT_TRUE(runUntil([&] { return regionCalls == 1; }));
  auto second = pending.requestCheck();
  slow.set_value(RegionAnswer::unknown);
  ASSERT_TRUE(runUntil([&] { return first.ready() && second.ready(); }));
  EXPECT_EQ(regionCalls, 1);
}

// The first-run pick over a scripted preset list: each list_presets call
// takes the next list, the last one repeating.
TEST_F(RussianOfferTest, TheFirstRunPickDecidesFromTheRegionOnlyOnAnEmptyList) {
  bridge::PresetSummary own;
  own.id = "Mine";
  using Lists = std::vector<std::vector<bridge::PresetSummary>>;
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no offer file yet
    bool stateRead;
    // In the three-step rows the starter turns up in the third list, after the install. If the
    // user's own preset is there too, the starter is not made active and the offer is not marked
    // shown, yet the pick still counts as done.
    Lists lists;
    RegionAnswer region;
    bool regionAsked;
    std::optional<std::string> active;
    bool shown;
    bool notInRussia;
    bool pickDone;
  };
  const std::string starter = shell::kStarterPresetName;
  const Case cases[] = {
      {"fresh, in Russia",
       std::nullopt,
       true,
       {{}, {}, {starterSummary()}},
       RegionAnswer::yes,
       true,
       starter,
       true,
       false,
       true},
      {"fresh, elsewhere", std::nullopt, true, {{}}, RegionAnswer::no, true, std::nullopt, false, true, true},
      {"fresh, region unknown",
       std::nullopt,
       true,
       {{}},
       RegionAnswer::unknown,
       true,
       std::nullopt,
       false,
       false,
       true},
      {"a preset is stored", std::nullopt, true, {{own}}, RegionAnswer::yes, false, std::nullopt, false, false, true},
      {"the user's own preset came during the install",
       std::nullopt,
       true,
       {{}, {}, {starterSummary(), own}},
       RegionAnswer::yes,
       true,
       std::nullopt,
       false,
       false,
       true},
      {"picked before",
       R"({"shown":false,"firstRunPickDone":true})",
       true,
       {{}},
       RegionAnswer::yes,
       false,
       std::nullopt,
       false,
       false,
       true},
      {"the app state was not read",
       std::nullopt,
       false,
       {{}},
       RegionAnswer::yes,
       false,
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(file, ignored);
    if (c.file) writeRaw(*c.file);
    appState->activePresetId.reset();
    appState->stateRead = c.stateRead;
    regionAsks.clear();
    logs.clear();
    region = c.region;
    // A new list model per case, so no presets loaded by the case before remain. It drops its log
    // lines, which keeps `logs` to the offer model's own, and gets the starter's YAML from memory
    // in a future that is already fulfilled.
    presets = std::make_unique<shell::PresetsListModel>(
        core.api(), [](const std::string&) {},
        [](const std::string&) {
          bridge::Promise<std::string> yaml;
          yaml.set_value("proxies: []\n");
          return yaml.future();
        });
    core.answer(id::install_yaml_as_preset, starterSummary());
    auto lists = core.hold(id::list_presets);
    // Counts the list calls served and is capped at the last index: with three lists, the calls
    // take 0, 1, 2, 2 and so on; with one list, each call gets index 0.
    std::size_t next = 0;
    auto controller = makeController();
    auto pick = controller->runFirstRunPick();
    // Must join the first run; a second pick of its own could ask the region again and break the
    // exact match on `regionAsks`.
    auto again = controller->runFirstRunPick();
    ASSERT_TRUE(runUntil([&] {
      while (lists.waiting() > 0) lists.releaseWith(c.lists[std::min(next++, c.lists.size() - 1)]);
      return pick.ready() && again.ready();
    })) << c.what;
    lists.stop();
    EXPECT_FALSE(pick.failed()) << c.what;
    EXPECT_EQ(regionAsks, c.regionAsked ? std::vector<bool>{true} : std::vector<bool>{}) << c.what;
    EXPECT_EQ(appState->activePresetId, c.active) << c.what;
    const QJsonObject after = stored();
    // Reads the raw value because an object without the key counts as offered elsewhere; here only
    // a stored true will do.
    EXPECT_EQ(after.value("shown") == QJsonValue(true), c.shown) << c.what;
    EXPECT_EQ(after.contains("notInRussiaAt"), c.notInRussia) << c.what;
    EXPECT_EQ(shell::presetOfferView(after).firstRunPickDone, c.pickDone) << c.what;
  }
  // The logs are cleared at the start of each case, so this sees the last one alone. The row with
  // the unread app state must therefore stay at the end of the table.
  EXPECT_EQ(logs,
            std::vector<std::string>{"Russian preset offer: the first-run pick postponed: the app state was not read"});
}

TEST_F(RussianOfferTest, AFailedFirstRunPickIsLoggedRedactedAndLeftToTheNextRun) {
  core.fail(id::list_presets, bridge::WgError{bridge::WgError::PresetParse{"see https://host.example/t?k=secret"}});
  auto controller = makeController();
  auto pick = controller->runFirstRunPick();
  ASSERT_TRUE(runUntil([&] { return pick.ready(); }));
  EXPECT_FALSE(pick.failed());
  // No offer file existed before, so a failed pick must not leave a done mark behind; otherwise
  // the next program run would skip it.
  EXPECT_FALSE(shell::presetOfferView(stored()).firstRunPickDone);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Russian preset offer: the first-run pick: ")) << logs[0];
  EXPECT_EQ(logs[0].find("secret"), std::string::npos) << logs[0];
}

using OfferHostScreen = shell::RouterTestScreen;

TEST(RussianOfferDialog, EscapeAnswersNotNowAndTheButtonsCarryTheirKeys) {
  testing::ensureQtApp();
  OfferHostScreen screen;
  screen.resize(640, 720);
  screen.show();
  // No messenger is given, since this test shows no notice.
  auto host = routerRussianOfferHost(
      *screen.router, nullptr, [] { return true; }, []() -> const texts::AppLocalizations& { return englishTexts(); });
  auto asked = host.ask();
  auto* dialog = screen.router->view()->findChild<QWidget*>("russian-offer");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("russian-offer-title")->text(), "Install \"Russian Default All\"?");
  EXPECT_EQ(dialog->findChild<QLabel*>("russian-offer-note")->text(), "You can change the preset later.");
  EXPECT_EQ(dialog->findChild<QPushButton*>("russian-offer-not-now")->text(), "Not now");
  EXPECT_EQ(dialog->findChild<QPushButton*>("russian-offer-install")->text(), "Install");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(runUntil([&] { return asked.ready(); }));
  // Escape gives a real false, not an empty answer: an empty one would leave the offer open for a
  // later run, while "not now" closes it.
  EXPECT_EQ(asked.get(), std::optional<bool>(false));

  auto again = host.ask();
  // Looked up afresh from the view, because `dialog` belongs to the question already answered.
  screen.router->view()->findChild<QPushButton*>("russian-offer-install")->click();
  ASSERT_TRUE(runUntil([&] { return again.ready(); }));
  EXPECT_EQ(again.get(), std::optional<bool>(true));
}

TEST(RussianOfferDialogGrab, TheOfferInBothLooks) {
  testing::ensureQtApp();
  shell::expectDialogGrabs(QStringLiteral("russian-offer"), [] {
    auto* screen = new OfferHostScreen;
    QCoreApplication::processEvents();
    (void)screen->router->showDialog(makeRoutingOfferDialog(russianOfferQuestion(englishTexts()), [](bool) {}),
                                     shell::Router::DialogOptions{.barrierDismissible = false});
    return static_cast<QWidget*>(screen);
  });
}

}  // namespace
}  // namespace vexo::app::routing
