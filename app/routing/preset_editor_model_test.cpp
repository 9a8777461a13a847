/*
 * Checks the editor model alone: loading, each kind of edit, the read-only refusal, saving and the
 * AI-services option. Store steps are lambdas, often backed by a promise the test fulfils itself,
 * so it can look at the model while a store is pending. A manual clock moves the "saved" timer,
 * and the fixture counts `changed` signals, so many tests prove that a call did nothing by an
 * unchanged count.
 */
#include "app/routing/preset_editor_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

using app::testing::runUntil;

// Fills fields the model has no setter for, such as `geoip_dat_url` and `resolve_unmatched`, so a
// round trip shows that they are carried along. The two option flags stay at their defaults, which
// the setter tests expect to be false.
bridge::Preset presetWith(std::vector<bridge::PresetRule> rules) {
  bridge::Preset p;
  p.id = "Mine";
  p.description = "d";
  p.default_action = "direct";
  p.geoip_url = "https://geo.example/ip.dat";
  p.geoip_dat_url = "https://geo.example/ip2.dat";
  p.resolve_unmatched = true;
  p.rules = std::move(rules);
  p.dns_hosts = {{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}};
  p.dns_remote = {"1.1.1.1"};
  p.dns_direct = {"77.88.8.8"};
  return p;
}

std::vector<std::string> textsOf(const PresetEditorModel& m) {
  std::vector<std::string> out;
  // `rules()` returns a copy, which the range-for keeps alive for the whole loop.
  for (const auto& r : m.rules()) out.push_back(r.text);
  return out;
}

std::vector<int> idsOf(const PresetEditorModel& m) {
  std::vector<int> out;
  for (const auto& r : m.rules()) out.push_back(r.localId);
  return out;
}

// `notified` adds up the signals of every model made by `load` within one test, so a test that
// loads several must reset it or compare differences.
class PresetEditorModelTest : public ::testing::Test {
 protected:
  void SetUp() override { app::testing::ensureQtApp(); }

  std::unique_ptr<PresetEditorModel> load(const bridge::Preset& p) {
    auto made = PresetEditorModel::fromPreset(p, clock);
    EXPECT_TRUE(made.has_value());
    // EXPECT doesn't stop the function, so this return keeps a refused preset from being
    // dereferenced below.
    if (!made) return nullptr;
    auto model = std::move(*made);
    // The lambda captures the fixture. The connection ends with the model, which as a local of the
    // test dies before the fixture does.
    QObject::connect(model.get(), &PresetEditorModel::changed, [this] { ++notified; });
    return model;
  }
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }

  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  int notified = 0;
};

TEST_F(PresetEditorModelTest, APresetWithAnUnknownActionIsRefusedNotGuessed) {
  struct Case {
    const char* name;
    std::string defaultAction;
    std::string ruleAction;
  };
  // Each case has exactly one bad action. Names match case-sensitively, and "block" is known for
  // rules but not as a default action.
  const Case cases[] = {
      {"default action", "reject", "proxy"},  {"default action in capitals", "Direct", "proxy"},
      {"block as default", "block", "proxy"}, {"rule action", "direct", "reject"},
      {"empty rule action", "direct", ""},
  };
  for (const Case& c : cases) {
    // The first rule is valid in each case, so a bad rule action is met only at the second rule,
    // after one has already been accepted.
    bridge::Preset p = presetWith({{"a.example", "block"}, {"b.example", c.ruleAction}});
    p.default_action = c.defaultAction;
    const auto made = PresetEditorModel::fromPreset(p, clock);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_FALSE(made.error().empty()) << c.name;
    // The reason names the field, never the preset's own texts.
    EXPECT_EQ(made.error().find("reject"), std::string::npos) << c.name;
  }
}

TEST_F(PresetEditorModelTest, ALoadedPresetComesBackUnchangedWithLocalIdsInOrder) {
  const bridge::Preset p = presetWith({{"a.example", "block"}, {"b.example", "direct"}, {"c.example", "proxy"}});
  auto model = load(p);
  ASSERT_TRUE(model);
  // Ids are handed out by position at load, so they start equal to the indexes.
  EXPECT_EQ(idsOf(*model), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(model->rules()[1].action, RuleAction::direct);
  EXPECT_EQ(model->defaultAction(), DefaultAction::direct);
  EXPECT_EQ(model->hosts()[1], (HostEntry{"b.example", "10.0.0.2"}));
  // Compares the whole preset, so it would also catch rules or hosts left in the base, which would
  // come out twice.
  EXPECT_EQ(model->toPreset(), p);
  EXPECT_FALSE(model->dirty());
  EXPECT_FALSE(model->readOnly());
}

TEST_F(PresetEditorModelTest, NewRulesGoOnTopAndBulkLinesKeepTheirOrder) {
  auto model = load(presetWith({}));
  model->addRule("a.example", RuleAction::block);
  // `addRule` puts a single rule on top, so the later one comes first: "b.example" before
  // "a.example".
  model->addRule("  b.example ", RuleAction::block);
  EXPECT_EQ(textsOf(*model), (std::vector<std::string>{"b.example", "a.example"}));
  std::vector<std::pair<std::string, RuleInputKind>> added;
  // Of the five lines, the empty one is skipped, "not valid" is refused and three are added.
  // "b.example" is added although the model already has it, since duplicates are not filtered.
  const auto refused = model->addRules(
      {" a.example", "", "not valid", "b.example", "https://lists.example/x.txt"}, RuleAction::direct,
      [&](const std::string& text, RuleInputKind kind) { added.emplace_back(text, kind); });
  // The three added lines stand above the two old rules in their input order, not reversed as
  // three single adds would leave them.
  EXPECT_EQ(textsOf(*model), (std::vector<std::string>{"a.example", "b.example", "https://lists.example/x.txt",
                                                       "b.example", "a.example"}));
  EXPECT_EQ(refused, std::vector<std::string>{"not valid"});
  ASSERT_EQ(added.size(), 3U);
  EXPECT_EQ(added[0].first, "a.example");
  // The kind belongs to the same line as the text: the third added line is a URL, and the parser
  // calls it a list.
  EXPECT_EQ(added[2].second, RuleInputKind::list);
  EXPECT_EQ(model->rules()[0].action, RuleAction::direct);
  // One bulk add is one change.
  EXPECT_EQ(model->changeCount(), 3U);

  const int before = notified;
  model->addRule("   ", RuleAction::proxy);
  // With no valid line the bulk add returns before it touches the rules, so the refused text comes
  // back but no signal is sent.
  EXPECT_EQ(model->addRules({"bad line", " "}, RuleAction::proxy), std::vector<std::string>{"bad line"});
  EXPECT_EQ(notified, before);
  EXPECT_EQ(model->ruleCount(), 5U);
}

TEST_F(PresetEditorModelTest, LocalIdsAreNeverReused) {
  auto model = load(presetWith({{"a.example", "block"}, {"b.example", "direct"}, {"c.example", "proxy"}}));
  // Removes by index: first the rule with id 2, then the one with id 0, which leaves id 1 alone.
  model->removeRuleAt(2);
  model->removeRuleAt(0);
  model->addRule("d.example", RuleAction::proxy);
  // The new rule takes 3 although 0 and 2 are free again, and goes on top of the remaining rule 1.
  EXPECT_EQ(idsOf(*model), (std::vector<int>{3, 1}));
  EXPECT_EQ(model->indexOfRule(1), 1);
  EXPECT_EQ(model->indexOfRule(2), -1);
}

TEST_F(PresetEditorModelTest, RuleEditsKeepTheRuleAndIgnoreWhatChangesNothing) {
  auto model = load(presetWith({{"a.example", "block"}, {"b.example", "direct"}}));
  // Each of the next eight calls is refused for its own reason: text equal after trimming, blank
  // text, an index past the end, the action it already has, a negative index, an index equal to
  // the size, a move onto itself and a move target out of range.
  model->setRuleText(0, "  a.example\t");
  model->setRuleText(0, "   ");
  model->setRuleText(5, "x.example");
  model->setRuleAction(1, RuleAction::direct);
  model->setRuleAction(-1, RuleAction::proxy);
  model->removeRuleAt(2);
  model->moveRule(0, 0);
  model->moveRule(0, 2);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(model->dirty());

  model->setRuleText(0, " z.example ");
  // The id stays 0 through the text and action edits, so a section can still find the rule it was
  // showing.
  EXPECT_EQ(model->rules()[0], (RuleItem{0, "z.example", RuleAction::block}));
  model->setRuleAction(0, RuleAction::proxy);
  EXPECT_EQ(model->rules()[0], (RuleItem{0, "z.example", RuleAction::proxy}));
  model->moveRule(0, 1);
  EXPECT_EQ(idsOf(*model), (std::vector<int>{1, 0}));
  EXPECT_EQ(notified, 3);
  EXPECT_TRUE(model->dirty());
}

TEST_F(PresetEditorModelTest, TheOtherSectionsSettersStoreOnlyAChange) {
  auto model = load(presetWith({}));
  // These values equal what `presetWith` loaded or the defaults it left, so each setter has to
  // return without a signal.
  model->setDescription("d");
  model->setGeoipUrl("https://geo.example/ip.dat");
  model->setDefaultAction(DefaultAction::direct);
  model->setPreferConnectionDns(false);
  model->setAiViaComss(false);
  model->rename("Mine");
  EXPECT_EQ(notified, 0);

  model->setDescription("new");
  model->setGeositeUrl("https://geo.example/site.dat");
  model->setDefaultAction(DefaultAction::proxy);
  model->setPreferConnectionDns(true);
  model->setAiViaComss(true);
  model->rename("Renamed");
  // One signal for each of the six setters that brought a new value.
  EXPECT_EQ(notified, 6);
  const bridge::Preset out = model->toPreset();
  EXPECT_EQ(out.id, "Renamed");
  // The rename shows in the preset to be stored, but the stored name waits for a successful save.
  EXPECT_EQ(model->storedName(), "Mine");
  EXPECT_EQ(out.description, "new");
  EXPECT_EQ(out.geosite_url, "https://geo.example/site.dat");
  EXPECT_EQ(out.default_action, "proxy");
  EXPECT_TRUE(out.prefer_connection_dns);
  EXPECT_TRUE(out.ai_via_comss);
}

TEST_F(PresetEditorModelTest, HostsAndServersAreTrimmedAndEdgesRefused) {
  using List = PresetEditorModel::DnsList;
  auto model = load(presetWith({}));
  model->addHost(" c.example ", "  ");
  model->addHost(" ", "10.0.0.3");
  model->addDnsServer(List::direct, "   ");
  // The preset has two hosts and one server per list, so index 2 here and index 1 below are each
  // one past the end.
  model->replaceHost(2, "x", "y");
  model->removeHost(-1);
  model->replaceDnsServer(List::remote, 1, "9.9.9.9");
  model->removeDnsServer(List::direct, 1);
  EXPECT_EQ(notified, 0);

  model->addHost(" c.example ", " 10.0.0.3 ");
  EXPECT_EQ(model->hosts().back(), (HostEntry{"c.example", "10.0.0.3"}));
  // An empty address is accepted when replacing, although `addHost` refuses it.
  model->replaceHost(0, " a2.example", "");
  EXPECT_EQ(model->hosts()[0], (HostEntry{"a2.example", ""}));
  // Takes out "b.example", leaving the edited first host and the one just added.
  model->removeHost(1);
  EXPECT_EQ(model->hosts().size(), 2U);
  model->addDnsServer(List::remote, " 8.8.8.8 ");
  // The blank text is stored as an empty entry in place of the old server; the entry is not
  // removed, so the list still has two.
  model->replaceDnsServer(List::remote, 0, "   ");
  model->removeDnsServer(List::direct, 0);
  EXPECT_EQ(model->remoteDns(), (std::vector<std::string>{"", "8.8.8.8"}));
  EXPECT_TRUE(model->directDns().empty());
  // Six accepted edits, six signals; the seven refused calls above added none.
  EXPECT_EQ(notified, 6);
}

TEST_F(PresetEditorModelTest, AStarterPackOrASubscriptionPresetRefusesEveryChange) {
  using List = PresetEditorModel::DnsList;
  // Either origin alone has to make the model read-only, so each is tried separately.
  const std::vector<std::function<void(bridge::Preset&)>> origins = {
      [](bridge::Preset& p) {
        p.catalog_id = "russian-default-all";
        p.catalog_version = 3;
      },
      [](bridge::Preset& p) { p.subscription_id = "sub-1"; },
  };
  // On an editable model each of these would be a real change, as the indexes exist and the values
  // differ from the loaded ones. That nothing happens is therefore due to the read-only check
  // alone.
  const std::vector<std::function<void(PresetEditorModel&)>> changes = {
      [](PresetEditorModel& m) { m.addRule("x.example", RuleAction::block); },
      [](PresetEditorModel& m) { m.addRules({"x.example"}, RuleAction::block); },
      [](PresetEditorModel& m) { m.setRuleAction(0, RuleAction::proxy); },
      [](PresetEditorModel& m) { m.setRuleText(0, "y.example"); },
      [](PresetEditorModel& m) { m.removeRuleAt(0); },
      [](PresetEditorModel& m) { m.moveRule(0, 1); },
      [](PresetEditorModel& m) { m.rename("Other"); },
      [](PresetEditorModel& m) { m.setDescription("x"); },
      [](PresetEditorModel& m) { m.setGeoipUrl("x"); },
      [](PresetEditorModel& m) { m.setGeositeUrl("x"); },
      [](PresetEditorModel& m) { m.setDefaultAction(DefaultAction::proxy); },
      [](PresetEditorModel& m) { m.addHost("h", "1.2.3.4"); },
      [](PresetEditorModel& m) { m.replaceHost(0, "h", "1.2.3.4"); },
      [](PresetEditorModel& m) { m.removeHost(0); },
      [](PresetEditorModel& m) { m.addDnsServer(List::remote, "9.9.9.9"); },
      [](PresetEditorModel& m) { m.replaceDnsServer(List::remote, 0, "9.9.9.9"); },
      [](PresetEditorModel& m) { m.removeDnsServer(List::direct, 0); },
      [](PresetEditorModel& m) { m.setPreferConnectionDns(true); },
      [](PresetEditorModel& m) { m.setAiViaComss(true); },
  };
  for (std::size_t o = 0; o < origins.size(); ++o) {
    bridge::Preset p = presetWith({{"a.example", "block"}, {"b.example", "direct"}});
    origins[o](p);
    auto model = load(p);
    ASSERT_TRUE(model->readOnly());
    for (std::size_t c = 0; c < changes.size(); ++c) changes[c](*model);
    EXPECT_EQ(model->toPreset(), p) << o;
    EXPECT_EQ(notified, 0) << o;
    EXPECT_FALSE(model->dirty()) << o;
    // This step would succeed if it were called, so the false answer comes from the refusal and
    // not from a failed store.
    auto saving = model->save([](const PresetEditorModel&) -> bridge::Future<void> { co_return; });
    settle(saving);
    EXPECT_FALSE(saving.get()) << o;
    // Keeps the second origin's count independent of the first.
    notified = 0;
  }
}

TEST_F(PresetEditorModelTest, TheSaveShowsItsStateAndAnEditMeanwhileKeepsItDirty) {
  auto model = load(presetWith({}));
  model->setDescription("first");
  bridge::Promise<void> stored;
  // The promise stays open, which holds the save at its wait until the test fulfils it.
  auto saving = model->save([&](const PresetEditorModel&) { return stored.future(); });
  // True right after the call: `save` runs up to its wait before it returns, so a second click
  // already finds the flag set.
  EXPECT_TRUE(model->saving());
  auto second = model->save([&](const PresetEditorModel&) { return stored.future(); });
  settle(second);
  // The second save is refused at once rather than queued, even though the first is still pending.
  EXPECT_FALSE(second.get());
  stored.set_value();
  settle(saving);
  EXPECT_TRUE(saving.get());
  EXPECT_FALSE(model->saving());
  EXPECT_FALSE(model->dirty());
  EXPECT_TRUE(model->justSaved());
  // The mark lasts 3000 ms: it still stands at 2999 and goes with the one millisecond more.
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(model->justSaved());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(model->justSaved());

  // An edit while the core works: stored, but still dirty and no "saved".
  model->rename("Renamed");
  bridge::Promise<void> later;
  auto again = model->save([&](const PresetEditorModel&) { return later.future(); });
  model->setDescription("typed meanwhile");
  EXPECT_EQ(model->description(), "typed meanwhile");
  later.set_value();
  settle(again);
  // The answer tells whether the store worked, not whether the model is clean, so it is true in
  // spite of the later edit.
  EXPECT_TRUE(again.get());
  EXPECT_TRUE(model->dirty());
  EXPECT_FALSE(model->justSaved());
  // The rename came before the save began, so it was stored; only the description typed during the
  // wait is outstanding.
  EXPECT_EQ(model->storedName(), "Renamed");

  // A change cancels the "saved" mark at once.
  auto third = model->save([](const PresetEditorModel&) -> bridge::Future<void> { co_return; });
  settle(third);
  ASSERT_TRUE(model->justSaved());
  model->setDescription("after");
  EXPECT_FALSE(model->justSaved());
}

TEST_F(PresetEditorModelTest, AFailedSaveKeepsTheErrorUntilTheNextSave) {
  auto model = load(presetWith({}));
  model->setDescription("x");
  auto failing = model->save([](const PresetEditorModel&) -> bridge::Future<void> {
    throw std::runtime_error("disk full");
    // Never reached, but `co_return` is what makes the lambda a coroutine, so the exception
    // travels in the future instead of leaving the call directly.
    co_return;
  });
  settle(failing);
  // A failed store answers false rather than throwing; the exception itself is kept in
  // `lastSaveError`.
  EXPECT_FALSE(failing.get());
  ASSERT_TRUE(model->lastSaveError());
  EXPECT_TRUE(model->dirty());
  EXPECT_FALSE(model->saving());
  EXPECT_FALSE(model->justSaved());
  bridge::Promise<void> stored;
  auto retry = model->save([&](const PresetEditorModel&) { return stored.future(); });
  // The old error goes when the retry starts, not when it succeeds, so the page doesn't show it
  // beside a running save.
  EXPECT_FALSE(model->lastSaveError());
  stored.set_value();
  settle(retry);
}

TEST_F(PresetEditorModelTest, ASaveEndingAfterDisposeNotifiesNothing) {
  auto model = load(presetWith({}));
  model->setDescription("x");
  bridge::Promise<void> stored;
  auto saving = model->save([&](const PresetEditorModel&) { return stored.future(); });
  // Disposed but not deleted: the save finds the model alive when it resumes and has to respect
  // the flag, not just the null pointer check.
  model->dispose();
  const int before = notified;
  stored.set_value();
  settle(saving);
  EXPECT_EQ(notified, before);
  // The store succeeded, yet a disposed model is not marked clean, and no "saved" timer is started
  // that would outlast the page.
  EXPECT_TRUE(model->dirty());
  EXPECT_FALSE(model->justSaved());
}

TEST_F(PresetEditorModelTest, TheAiOptionOfAReadOnlyPresetIsStoredAtOnce) {
  bridge::Preset p = presetWith({});
  p.catalog_id = "pack";
  p.catalog_version = 1;
  auto model = load(p);
  std::vector<std::pair<std::string, bool>> asked;
  bridge::Promise<void> stored;
  auto step = [&](const std::string& name, bool on) {
    asked.emplace_back(name, on);
    return stored.future();
  };
  // The loaded option is already false, so this returns before the step is called.
  auto unchanged = model->storeAiViaComss(false, step);
  settle(unchanged);
  EXPECT_TRUE(asked.empty());

  auto storing = model->storeAiViaComss(true, step);
  EXPECT_TRUE(model->aiViaComssBusy());
  // Asks for true while the model still holds false, since the value changes only after the store.
  // Only the busy flag can refuse it.
  auto whileBusy = model->storeAiViaComss(true, step);
  settle(whileBusy);
  stored.set_value();
  settle(storing);
  // One entry shows that the unchanged and the busy call never reached the step, and that the
  // stored name is what is passed.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"Mine", true}}));
  EXPECT_TRUE(model->aiViaComss());
  EXPECT_FALSE(model->aiViaComssBusy());
  // The option is already stored, so there is nothing left for a save to do.
  EXPECT_FALSE(model->dirty());

  auto failing = model->storeAiViaComss(false, [](const std::string&, bool) -> bridge::Future<void> {
    throw std::runtime_error("refused");
    co_return;
  });
  settle(failing);
  // Unlike `save`, this coroutine lets the error through to its caller, after putting the busy
  // flag down.
  EXPECT_TRUE(failing.failed());
  EXPECT_TRUE(model->aiViaComss());
  EXPECT_FALSE(model->aiViaComssBusy());

  // An editable preset keeps the option for its save instead.
  auto editable = load(presetWith({}));
  auto ignored = editable->storeAiViaComss(true, step);
  settle(ignored);
  // Still only the one request from before: the editable model returned without calling the step
  // or changing its option.
  EXPECT_EQ(asked.size(), 1U);
  EXPECT_FALSE(editable->aiViaComss());
}

TEST_F(PresetEditorModelTest, TheInvalidCountFollowsTheRules) {
  auto model = load(presetWith({{"a.example", "block"}, {"not valid", "direct"}, {"bad, rule", "proxy"}}));
  // The first call counts and caches, so the checks after each edit show whether the cache was
  // dropped when the rules changed.
  EXPECT_EQ(model->invalidRuleCount(), 2);
  model->setRuleText(1, "fixed.example");
  EXPECT_EQ(model->invalidRuleCount(), 1);
  // A change outside the rules keeps the cached count, which is still right.
  model->setDescription("no effect on the rules");
  EXPECT_EQ(model->invalidRuleCount(), 1);
  // `addRule` doesn't validate, unlike `addRules`, so the bad text enters the rules and the count
  // goes from 1 to 2.
  model->addRule("another bad", RuleAction::block);
  EXPECT_EQ(model->invalidRuleCount(), 2);
}

}  // namespace
}  // namespace vexo::app::routing
