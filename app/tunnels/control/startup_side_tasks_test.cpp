/*
 * Tests the start-up tasks against a fake core, a manual clock and hooks that record what they
 * were asked. Plain decisions are checked through tables of cases. The watcher tests share a
 * fixture whose status reads stay open until the test settles them, which lets a test call
 * refresh(), move the clock or destroy the watcher while a read is under way.
 */
#include "app/tunnels/control/startup_side_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "app/bridge/core_api.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono_literals;
namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

// Waits until the task is done and then requires that it did not fail. A failed ASSERT leaves this
// helper only, so the calling test goes on.
void settleTask(const bridge::Future<void>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  EXPECT_FALSE(f.failed());
}

TEST(StartupSideTasksTest, ThePresetOfferStaysQuietFor30Days) {
  const common::Clock::TimePoint now{std::chrono::seconds(1767225600)};
  // The cases sit on both sides of each limit: declined this very moment and 2591999 s ago are
  // quiet, 2592000 s ago and one second ahead are not.
  const std::vector<std::pair<std::optional<common::Clock::TimePoint>, bool>> cases = {
      {std::nullopt, false},           {now, true},       {now - 2591999s, true}, {now - 2592000s, false},
      {now - 3600s * 24 * 400, false}, {now + 1s, false},
  };
  for (const auto& [declined, quiet] : cases) EXPECT_EQ(presetOfferDeclinedRecently(declined, now), quiet);
}

TEST(StartupSideTasksTest, TheDeviceCountryIsTwoUpperCaseLetters) {
  // "DEU" falls on its length and "D1" on its digit, while " de " passes once trimmed and raised.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" de ", "DE"},     {"Fr", "FR"},        {"DEU", std::nullopt},        {"D1", std::nullopt},
      {"", std::nullopt}, {"é", std::nullopt}, {std::nullopt, std::nullopt},
  };
  std::vector<std::string> lines;
  const shell::LogSink log = [&](const std::string& line) { lines.push_back(line); };
  for (const auto& [region, country] : cases)
    EXPECT_EQ(readDeviceCountry([region] { return region; }, log), country) << region.value_or("none");
  // A missing or refused region is no error, so nothing has been logged so far; only the throwing
  // reader below adds a line.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(readDeviceCountry([]() -> std::optional<std::string> { throw std::runtime_error("no locale"); }, log),
            std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"deviceCountry: the device signals could not be read (runtime_error)"}));
}

TEST(StartupSideTasksTest, ANewDeviceCountryIsStoredWithTheSameTargets) {
  FakeCoreApi core;
  shell::AppStateModelOptions options;
  std::vector<std::string> lines;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  shell::AppStateModel appState(core.api(), options);
  // The target lists and the flag are filled in so that losing them on the way to the core would
  // show.
  appState.reachProbe = bridge::ReachProbe{{"g1"}, {"d1"}, "DE", true};

  // "de" becomes "DE" before the comparison, equals the stored country and causes no call.
  settleTask(storeDeviceCountry(
      appState, [] { return std::optional<std::string>("de"); }, options.log));
  EXPECT_EQ(core.calls(id::set_reach_probe), 0);  // unchanged

  settleTask(storeDeviceCountry(
      appState, [] { return std::optional<std::string>("fr"); }, options.log));
  ASSERT_EQ(core.calls(id::set_reach_probe), 1);
  const bridge::ReachProbe expected{{"g1"}, {"d1"}, "FR", true};
  // The core must receive the complete settings, not the country alone.
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::ReachProbe>(id::set_reach_probe)), expected);
  EXPECT_EQ(appState.reachProbe, expected);

  // The store now fails, yet settleTask still expects the task itself to succeed.
  core.fail(id::set_reach_probe, bridge::WgError{});
  settleTask(storeDeviceCountry(
      appState, [] { return std::optional<std::string>("IT"); }, options.log));
  // The failed store leaves the model with the country stored before, not "IT".
  EXPECT_EQ(appState.reachProbe.country, "FR");
  ASSERT_FALSE(lines.empty());
  // rfind from position 0 tests for a prefix; the rest of the line names the error's type and is
  // left open.
  EXPECT_EQ(lines.back().rfind("the device country could not be stored (", 0), 0u) << lines.back();
}

TEST(StartupSideTasksTest, CorporateAutoConnectRestoresAndHoldsBackBesideAnotherVpn) {
  struct Case {
    const char* name;
    std::vector<std::string> otherVpns;
    bool resumeCarriesTunnel;
    bool available;
    std::vector<std::string> chosen;
    std::vector<std::string> lines;
    bool notice;
  };
  // r1 and g1 are chosen in every case because they are restored. a1 and a2 drop out only in the
  // second, where the other VPN is both asked for and found.
  const std::vector<Case> cases = {
      {"no other VPN", {}, false, true, {"r1", "g1", "a1", "a2"}, {}, false},
      {"another VPN on",
       {"wg0"},
       false,
       true,
       {"r1", "g1"},
       {"corporate auto-connect: another VPN is on; 2 left off"},
       true},
      {"the resume carries a tunnel", {"wg0"}, true, true, {"r1", "g1", "a1", "a2"}, {}, false},
      {"corporate not available", {"wg0"}, false, false, {"r1", "g1", "a1", "a2"}, {}, false},
  };
  for (const auto& c : cases) {
    CorporateAutoConnectInputs inputs;
    inputs.updateResumeIds = std::vector<std::string>{"r1"};
    inputs.graphicsRelaunchIds = {"g1"};
    // r1 is flagged and restored, so the log says "2 left off" for a1 and a2 alone. g1 is restored
    // without a flag, and "off" is neither, so it must never be chosen.
    inputs.profiles = {{"r1", true}, {"g1", false}, {"a1", true}, {"a2", true}, {"off", false}};
    inputs.corporateAvailable = c.available;
    inputs.resumeCarriesTunnel = c.resumeCarriesTunnel;
    int asked = 0;
    inputs.otherActiveVpns = [&] {
      ++asked;
      return c.otherVpns;
    };
    bool noticed = false;
    inputs.otherVpnNotice = [&](const std::vector<std::string>& vpns, const std::vector<std::string>& leftOff) {
      noticed = true;
      EXPECT_EQ(vpns, c.otherVpns);
      EXPECT_EQ(leftOff, (std::vector<std::string>{"a1", "a2"}));
    };
    std::vector<std::string> chosen;
    inputs.autoConnect = [&](std::function<bool(const std::string&)> filter) {
      // Puts each id to the filter, so chosen shows exactly what the task would let come up.
      for (const auto& p : {"r1", "g1", "a1", "a2", "off"})
        if (filter(p)) chosen.push_back(p);
      bridge::Promise<void> done;
      done.set_value();
      return done.future();
    };
    std::vector<std::string> lines;
    inputs.log = [&](const std::string& line) { lines.push_back(line); };
    // The hooks refer to locals of this loop, so the task has to be settled before the round ends.
    settleTask(corporateAutoConnect(std::move(inputs)));
    EXPECT_EQ(chosen, c.chosen) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(noticed, c.notice) << c.name;
    // Here the list of other VPNs must not even be asked for, which is why "wg0" holds nothing
    // back.
    if (c.resumeCarriesTunnel || !c.available) {
      EXPECT_EQ(asked, 0) << c.name;
    }
  }
}

class DirectDnsStatusWatcherTest : public ::testing::Test {
 protected:
  // The context hook answers at once, with a failure when contextFails is set, while each read
  // stays open until the test settles its promise. A run therefore always pauses at the read.
  DirectDnsStatusWatcher::Calls calls() {
    return {[this] {
              ++contexts;
              if (contextFails) return bridge::Future<void>::failure(std::make_exception_ptr(std::logic_error("x")));
              bridge::Promise<void> done;
              done.set_value();
              return done.future();
            },
            [this] {
              // One promise per read, in order: reads.size() is the number of reads started, and
              // reads.back() belongs to the latest.
              reads.emplace_back();
              return reads.back().future();
            }};
  }
  static bridge::DirectDnsStatus status(const std::string& note) {
    bridge::DirectDnsStatus s;
    s.note = note;
    return s;
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<bridge::Promise<bridge::DirectDnsStatus>> reads;
  int contexts = 0;
  bool contextFails = false;
  std::vector<std::string> lines;
  shell::LogSink log = [this](const std::string& line) { lines.push_back(line); };
};

// Two refreshes during the first read must add one round between them, not two.
TEST_F(DirectDnsStatusWatcherTest, ARefreshDuringARunJoinsItAndRunsItOnceMore) {
  DirectDnsStatusWatcher model(calls(), log, clock);
  int notices = 0;
  QObject::connect(&model, &DirectDnsStatusWatcher::changed, [&] { ++notices; });
  ASSERT_EQ(reads.size(), 1u);  // read at creation
  auto joined = model.refresh();
  auto again = model.refresh();
  EXPECT_EQ(reads.size(), 1u);
  reads[0].set_value(status("first"));
  // Settling the first read carries the run straight into its second round, within the set_value
  // call.
  ASSERT_EQ(reads.size(), 2u);
  // The shared future covers the extra round as well, so it is still open after the first answer.
  EXPECT_FALSE(joined.ready());
  reads[1].set_value(status("second"));
  settleTask(joined);
  settleTask(again);
  EXPECT_EQ(model.status()->note, "second");
  // One notice for each successful read, and below one context report for each round.
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(contexts, 2);
  EXPECT_TRUE(lines.empty());
}

TEST_F(DirectDnsStatusWatcherTest, OnlyTheFirstFailureOfASeriesIsLoggedAndTheLastStatusStays) {
  // Set before the watcher is built, because the constructor already starts the first run.
  contextFails = true;
  DirectDnsStatusWatcher model(calls(), log, clock);
  reads[0].set_value(status("kept"));
  // The context failure is logged, but the read went ahead: "kept" is the status the later checks
  // find.
  EXPECT_EQ(lines, (std::vector<std::string>{"dns context: not handed to the core (logic_error)"}));
  contextFails = false;
  lines.clear();
  // Two failed runs in a row; the second finds failed already set and logs nothing.
  for (int i = 0; i < 2; ++i) {
    auto run = model.refresh();
    reads.back().set_error(std::make_exception_ptr(std::runtime_error("core gone")));
    settleTask(run);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"direct DNS status: not read (runtime_error); the last one stays"}));
  EXPECT_TRUE(model.failed());
  EXPECT_EQ(model.status()->note, "kept");
  // A success ends the series: failed is cleared and the status replaced.
  auto run = model.refresh();
  reads.back().set_value(status("new"));
  settleTask(run);
  EXPECT_FALSE(model.failed());
  EXPECT_EQ(model.status()->note, "new");
}

TEST_F(DirectDnsStatusWatcherTest, AConnectivityChangeReadsAgain500msLaterAndAGoneModelIsLeftAlone) {
  auto model = std::make_unique<DirectDnsStatusWatcher>(calls(), log, clock);
  reads[0].set_value(status("a"));
  model->debounce();
  clock->advance(300ms);
  model->debounce();  // restarts the wait
  // The wait began again at 300 ms, so the read is due at 800 ms; this stops at 799.
  clock->advance(499ms);
  EXPECT_EQ(reads.size(), 1u);
  clock->advance(1ms);
  ASSERT_EQ(reads.size(), 2u);
  // Destroys the watcher while its second read is open. The run holds the state itself, so the
  // late answer still has somewhere to arrive.
  model.reset();
  reads[1].set_value(status("late"));  // answers after the model went: nothing touched
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(DirectDnsStatusWatcherTest, FiveConnectivityChangesIn400msAndAResumeGiveOneRead500msAfterTheLast) {
  std::function<void()> connectivity;
  std::function<void()> resume;
  int stopped = 0;
  // The fixture's hooks have no listeners, so the two added here catch the callbacks for the test
  // to fire.
  auto c = calls();
  c.listenConnectivity = [&](std::function<void()> fn) {
    connectivity = std::move(fn);
    return std::function<void()>([&] { ++stopped; });
  };
  c.listenResume = [&](std::function<void()> fn) {
    resume = std::move(fn);
    return std::function<void()>([&] { ++stopped; });
  };
  auto watcher = std::make_unique<DirectDnsStatusWatcher>(c, log, clock);
  reads[0].set_value(status("a"));
  // The changes come at 0, 100, 200, 300 and 400 ms, each inside the wait of the one before, so no
  // timer fires.
  for (int i = 0; i < 5; ++i) {
    connectivity();
    clock->advance(100ms);
  }
  resume();  // 500 ms after the resume, the last of the burst
  // The resume came at 500 ms, so the read is due at 1000 ms; this stops at 999.
  clock->advance(499ms);
  EXPECT_EQ(reads.size(), 1u);
  clock->advance(1ms);
  EXPECT_EQ(reads.size(), 2u);
  reads[1].set_value(status("b"));
  EXPECT_EQ(watcher->status()->note, "b");

  // Disposed: it stops listening, and a pending wait ends.
  connectivity();
  watcher->dispose();
  // Both listeners were stopped, once each.
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(clock->pendingCount(), 0u);
  // A refresh after disposal returns a settled future and starts no read, so the count stays at 2.
  settleTask(watcher->refresh());
  EXPECT_EQ(reads.size(), 2u);
}

}  // namespace
}  // namespace vexo::app::tunnels
