#include "app/routing/subscription_routing_hooks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/routing/subscription_routing_offer.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using Strings = std::vector<std::string>;
using testing::runUntil;
using test_support::settledVoid;
using test_support::settledWith;

bridge::PresetSummary summary(std::string presetId, std::optional<std::string> subscription = std::nullopt) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  s.description = "d";
  s.subscription_id = std::move(subscription);
  return s;
}

RoutingProfileOffer offer(std::string name, std::optional<std::int64_t> stamp, std::string fingerprint) {
  RoutingProfileOffer o;
  o.name = std::move(name);
  o.body = "rules: []";
  o.lastUpdated = stamp;
  o.fingerprint = std::move(fingerprint);
  o.droppedFields = 2;
  return o;
}

struct AnswerCall {
  std::string id;
  std::optional<SeenRoutingProfile> answered;
  std::optional<std::string> previous;
  bool clearPrevious;
  bool seen;
};

class SubscriptionRoutingHooksTest : public ::testing::Test {
 protected:
  SubscriptionRoutingHooksTest() {
    testing::ensureQtApp();
    Subscription s;
    s.id = "sub1";
    s.displayName = "Provider";
    records.push_back(s);
    SubscriptionRoutingHooks::Subscriptions subs;
    subs.list = [this] { return records; };
    subs.setRoutingAnswer = [this](std::string sid, std::optional<SeenRoutingProfile> answered,
                                   std::optional<std::string> previous, bool clearPrevious, bool seen) {
      answers.push_back({sid, answered, previous, clearPrevious, seen});
      for (Subscription& r : records) {
        if (r.id != sid) continue;
        r.routingAnswered = answered;
        r.routingPreviousPreset = clearPrevious ? std::nullopt : previous;
        r.routingProfileSeen = seen;
      }
      return settledVoid();
    };
    subs.refetchForRouting = [this](std::string sid) -> bridge::Future<std::optional<RoutingProfileOffer>> {
      refetched.push_back(sid);
      bridge::Promise<std::optional<RoutingProfileOffer>> answer;
      if (refetchFailure) answer.set_error(refetchFailure);
      else answer.set_value(refetchAnswer);
      return answer.future();
    };
    hooks.emplace(
        appState, presets, subs, core.api(), [this] { return tunnelUp; },
        [this](const std::string& line) { logs.push_back(line); });
    QObject::connect(&*hooks, &SubscriptionRoutingHooks::changed, [this] { ++changes; });
  }
  void listPresets(std::vector<bridge::PresetSummary> list) {
    core.answer(id::list_presets, list);
    auto f = presets.reload();
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  template <class T>
  T settle(bridge::Future<T> f) {
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    return f.get();
  }
  std::string installedName() const {
    return std::get<1>(core.lastArgs<std::string, std::string, std::string, std::optional<std::uint64_t>, std::string>(
        id::install_subscription_preset));
  }

  testing::FakeCoreApi core;
  shell::AppStateModel appState{core.api()};
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  std::vector<Subscription> records;
  std::vector<AnswerCall> answers;
  // What fetching a subscription again for its profile gives.
  std::optional<RoutingProfileOffer> refetchAnswer;
  std::exception_ptr refetchFailure;
  Strings refetched;
  std::optional<SubscriptionRoutingHooks> hooks;
  bool tunnelUp = false;
  Strings logs;
  int changes = 0;
};

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// text; every entry's profile is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(SubscriptionRoutingVersions, NewerFollowsStampsThenFingerprints) {
  struct Case {
    SeenRoutingProfile profile;
    std::optional<SeenRoutingProfile> seen;
    bool newer;
  };
  const std::vector<Case> cases = {
      {{5, "a"}, std::nullopt, true},
      {{6, "a"}, SeenRoutingProfile{5, "a"}, true},
      {{5, "b"}, SeenRoutingProfile{5, "a"}, false},  // both stamped: same stamp is not newer
      {{4, "b"}, SeenRoutingProfile{5, "a"}, false},
      {{std::nullopt, "b"}, SeenRoutingProfile{5, "a"}, true},  // one stamp missing: fingerprints decide
      {{5, "b"}, SeenRoutingProfile{std::nullopt, "a"}, true},
      {{std::nullopt, "a"}, SeenRoutingProfile{std::nullopt, "a"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNewerStamp(c.profile, c.seen), c.newer) << c.profile.fingerprint;
}
#pragma GCC diagnostic pop

TEST_F(SubscriptionRoutingHooksTest, TheSameOfferObjectIsNoChangeAnEqualCopyIsAndTheOrderIsFirstComeFirst) {
  const auto first = std::make_shared<const RoutingProfileOffer>(offer("R", 1, "f"));
  struct Step {
    const char* what;
    std::string id;
    PendingOffer offer;
    int changes;
  };
  const Step steps[] = {
      {"a new id", "sub2", first, 1},
      {"the same object again", "sub2", first, 0},
      {"an equal copy", "sub2", std::make_shared<const RoutingProfileOffer>(*first), 1},
      {"a second id", "sub1", first, 1},
      {"a drop", "sub2", nullptr, 1},
      {"a drop of nothing", "sub2", nullptr, 0},
      {"back again", "sub2", first, 1},
  };
  for (const Step& step : steps) {
    changes = 0;
    hooks->setPendingOffer(step.id, step.offer);
    EXPECT_EQ(changes, step.changes) << step.what;
  }
  ASSERT_EQ(hooks->pendingOffers().size(), 2u);
  EXPECT_EQ(hooks->pendingOffers()[0].subscriptionId, "sub1");
  EXPECT_EQ(hooks->pendingOffers()[1].subscriptionId, "sub2");
  EXPECT_EQ(hooks->pendingOffers()[1].offer, first);
  hooks->dispose();
  changes = 0;
  hooks->setPendingOffer("sub1", nullptr);
  EXPECT_EQ(changes, 0);
}

TEST_F(SubscriptionRoutingHooksTest, AFailedApplyAnswersFailedNotifiesAndTheNextQueuedActionRuns) {
  listPresets({summary("Home")});
  core.fail(id::install_subscription_preset, bridge::WgError{bridge::WgError::Clash{"disk full"}});
  hooks->setPendingOffer("sub1", offer("R", 1, "f"));
  changes = 0;
  auto applying = hooks->applyOffer("sub1");
  bool nextRan = false;
  auto next = hooks->enqueue([&]() -> bridge::Future<void> {
    nextRan = true;
    return settledVoid();
  });
  EXPECT_EQ(settle(applying), RoutingApplyResult::failed);
  settle(next);
  EXPECT_TRUE(nextRan);
  EXPECT_GE(changes, 2);  // after each action

  // An action that throws reaches its caller; the listeners still hear and
  // the chain goes on.
  changes = 0;
  auto throwing = hooks->enqueue<int>([]() -> bridge::Future<int> { throw std::runtime_error("boom"); });
  auto after = hooks->enqueue<int>([]() -> bridge::Future<int> { return settledWith(7); });
  ASSERT_TRUE(runUntil([&] { return throwing.ready() && after.ready(); }));
  EXPECT_TRUE(throwing.failed());
  EXPECT_EQ(after.get(), 7);
  EXPECT_EQ(changes, 2);
}

TEST_F(SubscriptionRoutingHooksTest, AnUnreadPresetListIsLoggedAndTheActionStillRuns) {
  core.fail(id::list_presets, bridge::WgError{bridge::WgError::Clash{"core busy"}});
  bool ran = false;
  settle(hooks->enqueue([&]() -> bridge::Future<void> {
    ran = true;
    return settledVoid();
  }));
  EXPECT_TRUE(ran);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("subscription routing: the presets were not read: ")) << logs[0];
}

TEST_F(SubscriptionRoutingHooksTest, TheStoredStampIsThisRunsRecordThenTheAnsweredOneThenThePresetsNumber) {
  shell::PresetListEntry preset;
  preset.id = "R";
  preset.subscriptionId = "sub1";
  preset.lastUpdated = 4;
  Subscription answeredAt4 = records[0];
  answeredAt4.routingAnswered = SeenRoutingProfile{4, "answered"};
  Subscription answeredAt3 = records[0];
  answeredAt3.routingAnswered = SeenRoutingProfile{3, "answered"};
  struct Case {
    const char* what;
    std::optional<Subscription> subscription;
    std::optional<std::uint64_t> presetNumber;
    std::optional<SeenRoutingProfile> stamp;
  };
  const Case cases[] = {
      {"the answered stamp has the preset's number", answeredAt4, 4, SeenRoutingProfile{4, "answered"}},
      {"another number: the preset's own", answeredAt3, 4, SeenRoutingProfile{4, ""}},
      {"no subscription", std::nullopt, 4, SeenRoutingProfile{4, ""}},
      {"nothing numbered", answeredAt3, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    preset.lastUpdated = c.presetNumber;
    EXPECT_EQ(hooks->storedStampOf(c.subscription, preset), c.stamp) << c.what;
  }
  // Stored in this run: that record wins while it names the preset.
  listPresets({summary("Home")});
  hooks->setPendingOffer("sub1", offer("R", 9, "nine"));
  core.answer(id::install_subscription_preset, summary("R", "sub1"));
  EXPECT_EQ(settle(hooks->applyOffer("sub1")), RoutingApplyResult::applied);
  preset.lastUpdated = 4;
  EXPECT_EQ(hooks->storedStampOf(answeredAt4, preset), (SeenRoutingProfile{9, "nine"}));
  EXPECT_FALSE(hooks->offerIsNewer(answeredAt4, preset, offer("R", 9, "other")));
  EXPECT_TRUE(hooks->offerIsNewer(answeredAt4, preset, offer("R", 10, "nine")));
  preset.id = "Other";
  EXPECT_EQ(hooks->storedStampOf(answeredAt4, preset), (SeenRoutingProfile{4, "answered"}));
}

TEST_F(SubscriptionRoutingHooksTest, DeletingAPresetNoSubscriptionRoutesThroughQueuesNothing) {
  listPresets({summary("Home")});
  changes = 0;
  hooks->presetDeletedHook("Home");
  settle(hooks->idle());
  testing::runPending();
  EXPECT_EQ(changes, 0);  // every queued action would have told the listeners
}

TEST_F(SubscriptionRoutingHooksTest, ApplyTakesTheThirdNameMakesItActiveAndSwitchesRoutingOn) {
  listPresets({summary("Work"), summary("Work 2"), summary("Home")});
  appState.activePresetId = "Home";
  appState.routingEnabled = false;
  core.answer(id::install_subscription_preset, summary("Work 3", "sub1"));
  hooks->setPendingOffer("sub1", offer("Work", 7, "f7"));
  EXPECT_EQ(settle(hooks->applyOffer("sub1")), RoutingApplyResult::applied);
  EXPECT_EQ(installedName(), "Work 3");
  EXPECT_EQ(appState.activePresetId, "Work 3");
  EXPECT_TRUE(appState.routingEnabled);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answered, (SeenRoutingProfile{7, "f7"}));
  EXPECT_EQ(answers[0].previous, "Home");
  EXPECT_TRUE(answers[0].seen);
  EXPECT_TRUE(hooks->pendingOffers().empty());
  EXPECT_GE(changes, 1);
  EXPECT_EQ(logs, Strings{"subscription routing: stored \"Work 3\" (2 profile fields dropped)"});
}

TEST_F(SubscriptionRoutingHooksTest, TwentyNameConflictsEndTheApplyWithFailed) {
  listPresets({summary("Work")});
  core.fail(id::install_subscription_preset, bridge::WgError{bridge::WgError::PresetNameConflict{"Work"}});
  hooks->setPendingOffer("sub1", offer("Work", 7, "f7"));
  EXPECT_EQ(settle(hooks->applyOffer("sub1")), RoutingApplyResult::failed);
  EXPECT_EQ(core.calls(id::install_subscription_preset), 20);
  EXPECT_EQ(installedName(), "Work 21");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("subscription routing: \"Work\" was not stored: ")) << logs[0];
  EXPECT_EQ(core.calls(id::set_active_preset), 0);
  EXPECT_TRUE(answers.empty());
}

TEST_F(SubscriptionRoutingHooksTest, ApplyWhileATunnelIsUpAppliesAtTheNextConnect) {
  listPresets({summary("Home")});
  tunnelUp = true;
  core.answer(id::install_subscription_preset, summary("Provider", "sub1"));
  hooks->setPendingOffer("sub1", offer("", std::nullopt, "f"));
  EXPECT_EQ(settle(hooks->applyOffer("sub1")), RoutingApplyResult::appliedNextConnect);
  EXPECT_EQ(installedName(), "Provider");  // no profile name: the subscription's
}

TEST_F(SubscriptionRoutingHooksTest, NotNowStoresWithoutActivatingAndRecordsTheAnswer) {
  listPresets({summary("Home")});
  appState.activePresetId = "Home";
  core.answer(id::install_subscription_preset, summary("Routing", "sub1"));
  hooks->setPendingOffer("sub1", offer("Routing", 3, "f3"));
  settle(hooks->declineOffer("sub1"));
  EXPECT_EQ(core.calls(id::install_subscription_preset), 1);
  EXPECT_EQ(core.calls(id::set_active_preset), 0);
  EXPECT_EQ(appState.activePresetId, "Home");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answered, (SeenRoutingProfile{3, "f3"}));
  EXPECT_TRUE(answers[0].seen);
  EXPECT_TRUE(hooks->pendingOffers().empty());
}

TEST_F(SubscriptionRoutingHooksTest, ARefreshOffersOnlyAVersionNotAnsweredYet) {
  listPresets({summary("Home")});
  records[0].routingAnswered = SeenRoutingProfile{5, "a"};
  imports::SubscriptionFetchResult fetched;
  fetched.routingProfile = offer("P", 5, "b");
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  EXPECT_TRUE(hooks->pendingOffers().empty());
  ASSERT_EQ(answers.size(), 1u);  // the profile is marked seen
  EXPECT_TRUE(answers[0].seen);
  fetched.routingProfile = offer("P", 6, "c");
  changes = 0;
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  EXPECT_EQ(hooks->pendingOffers().size(), 1u);
  EXPECT_GT(changes, 0);
  fetched.routingProfile.reset();
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  EXPECT_TRUE(hooks->pendingOffers().empty());
  EXPECT_FALSE(records[0].routingProfileSeen);
}

TEST_F(SubscriptionRoutingHooksTest, AnAddWithTheUsersAnswerAppliesOrSetsAside) {
  listPresets({summary("Home")});
  core.answer(id::install_subscription_preset, summary("R", "sub1"));
  imports::SubscriptionFetchResult fetched;
  fetched.routingProfile = offer("R", 1, "f");
  settle(hooks->onFetched(records[0], fetched, false));
  EXPECT_EQ(core.calls(id::install_subscription_preset), 1);
  EXPECT_EQ(core.calls(id::set_active_preset), 0);
  // The list now holds the subscription's preset at that version.
  listPresets({summary("Home"), summary("R", "sub1")});
  fetched.routingProfile = offer("R", 2, "g");
  settle(hooks->onFetched(records[0], fetched, true));
  EXPECT_EQ(core.calls(id::install_subscription_preset), 2);
  EXPECT_EQ(appState.activePresetId, "R");
  EXPECT_EQ(installedName(), "R");  // its own stored id is not taken
}

TEST_F(SubscriptionRoutingHooksTest, TheActionsRunOneAfterAnother) {
  listPresets({summary("Home")});
  auto installs = core.hold(id::install_subscription_preset);
  hooks->setPendingOffer("sub1", offer("R", 1, "f"));
  auto applying = hooks->applyOffer("sub1");
  auto declining = hooks->declineOffer("sub1");
  ASSERT_TRUE(runUntil([&] { return installs.waiting() == 1; }));
  EXPECT_FALSE(declining.ready());
  installs.releaseWith(summary("R", "sub1"));
  EXPECT_EQ(settle(applying), RoutingApplyResult::applied);
  settle(declining);
  EXPECT_EQ(core.calls(id::install_subscription_preset), 1);  // nothing pending for the second
}

// The routing switch of the subscription's menu.
TEST_F(SubscriptionRoutingHooksTest, TheMenuSwitchAppliesTurnsOffOrFetchesTheProfile) {
  struct Case {
    const char* what;
    bool stored;  // the subscription's preset "R" is in the list
    std::optional<std::string> active;
    bool gone = false;  // the subscription is no longer listed
    bool up = false;    // a tunnel is connecting or connected
    std::optional<RoutingProfileOffer> fetched = std::nullopt;
    bool fetchFails = false;
    RoutingApplyResult outcome = RoutingApplyResult::applied;
    std::optional<std::string> activeAfter = std::nullopt;
    bool fetchedAgain = false;
    bool answerRecorded = false;
  };
  const Case cases[] = {
      {.what = "stored, another preset active: applied again",
       .stored = true,
       .active = "Home",
       .outcome = RoutingApplyResult::applied,
       .activeAfter = "R",
       .answerRecorded = true},
      {.what = "stored and active: the previous preset comes back",
       .stored = true,
       .active = "R",
       .outcome = RoutingApplyResult::applied,
       .activeAfter = "Home",
       .answerRecorded = true},
      {.what = "stored and active while a tunnel is up",
       .stored = true,
       .active = "R",
       .up = true,
       .outcome = RoutingApplyResult::appliedNextConnect,
       .activeAfter = "Home",
       .answerRecorded = true},
      {.what = "nothing stored, the answer has no profile",
       .stored = false,
       .active = "Home",
       .outcome = RoutingApplyResult::noProfile,
       .activeAfter = "Home",
       .fetchedAgain = true},
      {.what = "nothing stored, the answer brings one",
       .stored = false,
       .active = "Home",
       .fetched = offer("Fresh", 9, "f9"),
       .outcome = RoutingApplyResult::applied,
       .activeAfter = "R",
       .fetchedAgain = true,
       .answerRecorded = true},
      {.what = "nothing stored, the fetch fails",
       .stored = false,
       .active = "Home",
       .fetchFails = true,
       .outcome = RoutingApplyResult::failed,
       .activeAfter = "Home",
       .fetchedAgain = true},
      {.what = "the subscription is gone",
       .stored = true,
       .active = "R",
       .gone = true,
       .outcome = RoutingApplyResult::noProfile,
       .activeAfter = "R"},
  };
  const Subscription listed = records[0];
  for (const Case& c : cases) {
    answers.clear();
    refetched.clear();
    records = {listed};
    records[0].routingPreviousPreset = "Home";
    records[0].routingProfileSeen = true;
    bridge::PresetSummary routing = summary("R", "sub1");
    routing.last_updated = 4;
    std::vector<bridge::PresetSummary> list = {summary("Home")};
    if (c.stored) list.push_back(routing);
    listPresets(list);
    core.answer(id::install_subscription_preset, routing);
    appState.activePresetId = c.active;
    tunnelUp = c.up;
    refetchAnswer = c.fetched;
    refetchFailure = c.fetchFails ? std::make_exception_ptr(std::runtime_error("offline")) : nullptr;
    const Subscription asked = records[0];
    if (c.gone) records.clear();
    const RoutingToggleResult result = settle(hooks->toggleSubscriptionRouting(asked));
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_EQ(result.failure != nullptr, c.fetchFails) << c.what;
    EXPECT_EQ(appState.activePresetId, c.activeAfter) << c.what;
    EXPECT_EQ(refetched.size(), c.fetchedAgain ? 1u : 0u) << c.what;
    EXPECT_EQ(answers.size(), c.answerRecorded ? 1u : 0u) << c.what;
  }
}

TEST_F(SubscriptionRoutingHooksTest, TheDeletedSubscriptionsActivePresetGivesWayToThePreviousOneAndGoes) {
  listPresets({summary("Home"), summary("R", "sub1")});
  appState.activePresetId = "R";
  records[0].routingPreviousPreset = "Home";
  Strings deletedHooks;
  presets.onPresetDeleted = [&](const std::string& presetId) {
    deletedHooks.push_back(presetId);
    hooks->presetDeletedHook(presetId);
  };
  settle(hooks->onSubscriptionDeleted(records[0]));
  EXPECT_EQ(appState.activePresetId, "Home");
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::delete_preset)), "R");
  // Its own delete hook ran and passed the preset by: nothing recorded.
  EXPECT_EQ(deletedHooks, Strings{"R"});
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(hooks->deleting().empty());
}

// A subscription's routing preset deleted from the preset list.
TEST_F(SubscriptionRoutingHooksTest, ADeletedRoutingPresetRecordsItsVersionAndFallsBack) {
  struct Case {
    const char* what;
    std::optional<std::string> active;
    std::optional<std::string> previous;
    std::optional<SeenRoutingProfile> answered;
    std::optional<std::string> activeAfter;
    bool answerStored;
  };
  const Case cases[] = {
      {"active, the previous preset is there", "R", "Home", std::nullopt, "Home", true},
      {"active, no previous preset", "R", std::nullopt, std::nullopt, std::nullopt, true},
      {"active, the previous preset was deleted too", "R", "Gone", std::nullopt, std::nullopt, true},
      {"not active", "Home", "Home", std::nullopt, "Home", true},
      {"the profile was answered already", "R", "Home", SeenRoutingProfile{7, "f"}, "Home", false},
  };
  for (const Case& c : cases) {
    answers.clear();
    records[0].routingPreviousPreset = c.previous;
    records[0].routingAnswered = c.answered;
    bridge::PresetSummary routing = summary("R", "sub1");
    routing.last_updated = 7;
    listPresets({summary("Home"), routing});
    appState.activePresetId = c.active;
    // The hook runs while the list still holds the deleted preset.
    hooks->presetDeletedHook("R");
    listPresets({summary("Home")});
    settle(hooks->idle());
    EXPECT_EQ(appState.activePresetId, c.activeAfter) << c.what;
    ASSERT_EQ(answers.size(), c.answerStored ? 1u : 0u) << c.what;
    if (c.answerStored) {
      EXPECT_EQ(answers[0].answered, (SeenRoutingProfile{7, ""})) << c.what;
    }
  }
}

TEST_F(SubscriptionRoutingHooksTest, TheActiveInstalledPresetFollowsANewerOfferAfterItsGeoFiles) {
  std::vector<std::pair<std::string, bridge::SourceRole>> fetches;
  bool geoStored = true;
  hooks->fetchGeo = [&](const std::string& url, bridge::SourceRole role) {
    fetches.emplace_back(url, role);
    bridge::Promise<bool> p;
    p.set_value(geoStored);
    return p.future();
  };
  bridge::PresetSummary routing = summary("R", "sub1");
  routing.last_updated = 5;
  listPresets({summary("Home"), routing});
  appState.activePresetId = "R";
  records[0].routingAnswered = SeenRoutingProfile{5, "a"};
  core.answer(id::install_subscription_preset, summary("R", "sub1"));
  imports::SubscriptionFetchResult fetched;
  fetched.routingProfile = offer("P", 6, "b");
  fetched.routingProfile->geositeUrl = "https://geo.example/site.dat";
  fetched.routingProfile->geoipDatUrl = " ";

  // The geo file did not download: the preset stays.
  geoStored = false;
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  ASSERT_TRUE(runUntil([&] { return hooks->runningUpdates() == 0; }));
  EXPECT_EQ(core.calls(id::install_subscription_preset), 0);
  EXPECT_TRUE(hooks->pendingOffers().empty());  // no question for the active preset
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "subscription routing: \"P\" stays at its stored version until its geo files download");

  geoStored = true;
  fetches.clear();
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  ASSERT_TRUE(runUntil([&] { return hooks->runningUpdates() == 0; }));
  settle(hooks->idle());
  EXPECT_EQ(fetches, (std::vector<std::pair<std::string, bridge::SourceRole>>{
                         {"https://geo.example/site.dat", bridge::SourceRole::geosite}}));
  EXPECT_EQ(core.calls(id::install_subscription_preset), 1);
  EXPECT_EQ(records[0].routingAnswered, (SeenRoutingProfile{6, "b"}));
}

TEST_F(SubscriptionRoutingHooksTest, ANewerOfferForAnInactiveInstalledPresetWaitsAsAnOffer) {
  bridge::PresetSummary routing = summary("R", "sub1");
  routing.last_updated = 5;
  listPresets({summary("Home"), routing});
  appState.activePresetId = "Home";
  records[0].routingAnswered = SeenRoutingProfile{5, "a"};
  imports::SubscriptionFetchResult fetched;
  fetched.routingProfile = offer("P", 6, "b");
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  EXPECT_EQ(hooks->pendingOffers().size(), 1u);
  // The same version again, now answered: no offer.
  records[0].routingAnswered = SeenRoutingProfile{6, "b"};
  settle(hooks->onFetched(records[0], fetched, std::nullopt));
  EXPECT_TRUE(hooks->pendingOffers().empty());
}

class OfferPresenterTest : public SubscriptionRoutingHooksTest {
 protected:
  OfferPresenterTest() {
    SubscriptionRoutingOfferPresenter::Host host;
    host.canShow = [this] { return !onSplash; };
    host.ask = [this](const RoutingOfferQuestion& q) {
      questions.push_back(q);
      return reply.future();
    };
    host.showMessage = [this](const QString& text) { messages.push_back(text); };
    host.noOfferPending = [this] { ++noneLeft; };
    host.activePresetId = [this] { return appState.activePresetId; };
    presenter.emplace(*texts, host);
    presenter->setHooks(&*hooks);
  }
  std::unique_ptr<texts::AppLocalizations> texts = ::vexo::app::testing::testCatalogue();
  std::optional<SubscriptionRoutingOfferPresenter> presenter;
  std::vector<RoutingOfferQuestion> questions;
  std::vector<QString> messages;
  bridge::Promise<std::optional<bool>> reply;
  bool onSplash = false;
  int noneLeft = 0;
};

TEST_F(OfferPresenterTest, AskedOnceWithTheCleanedNamesAndTheNextConnectNotice) {
  listPresets({summary("Home")});
  tunnelUp = true;
  core.answer(id::install_subscription_preset, summary("Shop", "sub1"));
  onSplash = true;
  hooks->setPendingOffer("sub1", offer("Sh\u200Fop\n\x01", 1, "f"));
  presenter->showNextOffer();
  EXPECT_TRUE(questions.empty());  // not over the splash page
  onSplash = false;
  presenter->showNextOffer();
  presenter->showNextOffer();  // one dialog at a time
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "This subscription includes a traffic routing profile. Apply it?");
  EXPECT_EQ(questions[0].text,
            QString::fromUtf8("Profile “Shop” from subscription “Provider”. It decides which sites and apps go "
                              "through the VPN and which go direct."));
  reply.set_value(true);
  ASSERT_TRUE(runUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0], "\"Shop\" is active. It applies at the next connect.");
  ASSERT_TRUE(runUntil([&] { return noneLeft > 0; }));
  EXPECT_FALSE(presenter->showing());
}

TEST_F(OfferPresenterTest, ACancelledDialogLeavesTheOfferPending) {
  listPresets({summary("Home")});
  hooks->setPendingOffer("sub1", offer("R", 1, "f"));
  presenter->showNextOffer();
  ASSERT_EQ(questions.size(), 1u);
  presenter->cancel();
  ASSERT_TRUE(runUntil([&] { return !presenter->showing(); }));
  EXPECT_EQ(hooks->pendingOffers().size(), 1u);
  EXPECT_EQ(core.calls(id::install_subscription_preset), 0);
}

TEST_F(OfferPresenterTest, ChangesWithinOneFrameScheduleOneStepAndTheSplashShowsNothing) {
  presenter.reset();  // the fixture's runs on the loop; this one on frames it is handed
  std::vector<std::function<void()>> frames;
  SubscriptionRoutingOfferPresenter::Host host;
  host.canShow = [this] { return !onSplash; };
  host.ask = [this](const RoutingOfferQuestion& q) {
    questions.push_back(q);
    return reply.future();
  };
  host.afterFrame = [&](std::function<void()> step) { frames.push_back(std::move(step)); };
  SubscriptionRoutingOfferPresenter framed(*texts, host);
  listPresets({summary("Home")});
  hooks->setPendingOffer("sub1", offer("R", 1, "f"));
  framed.setHooks(&*hooks);
  framed.scheduleShow();
  framed.scheduleShow();
  ASSERT_EQ(frames.size(), 1u);
  onSplash = true;
  frames[0]();
  EXPECT_TRUE(questions.empty());
  onSplash = false;  // the first navigation away schedules again
  framed.scheduleShow();
  ASSERT_EQ(frames.size(), 2u);
  frames[1]();
  EXPECT_EQ(questions.size(), 1u);
}

TEST_F(OfferPresenterTest, AnOfferOfAGoneSubscriptionIsDroppedAndTheNextIsAsked) {
  listPresets({summary("Home")});
  Subscription second;
  second.id = "sub2";
  second.displayName = "Second";
  records.push_back(second);
  hooks->setPendingOffer("gone", offer("Old", 1, "f"));
  hooks->setPendingOffer("sub2", offer("Next", 1, "g"));
  presenter->showNextOffer();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].text.contains(QStringLiteral("“Next”"))) << questions[0].text.toStdString();
  ASSERT_EQ(hooks->pendingOffers().size(), 1u);
  EXPECT_EQ(hooks->pendingOffers()[0].subscriptionId, "sub2");
}

}  // namespace
}  // namespace vexo::app::routing
