/*
 * Runs the subscriptions model on a real subscriptions file and tunnel store in a temporary
 * directory, with the core faked, the clock moved by hand and the fetch scripted, and then runs
 * the refresh scheduler alone. A typical test writes records through the file, prepares an answer
 * or a failure by subscription id, refreshes, and reads the result back from disk as well as from
 * the model. Work finishes on the Qt event loop, so the helpers turn the loop until a future is
 * ready. The host callbacks write into the fixture's members, and a test that replaces a callback
 * calls makeModel again before it goes on.
 */
#include "app/import/subscriptions_model.hpp"

#include "app/import/subscription_choices.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_settings.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::imports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;
using tunnels::ClashZaviraEntry;
using tunnels::ZaviraEntry;

// Turns the event loop until the future is ready, then returns its value. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
template <class T>
T settledValue(bridge::Future<T> f) {
  EXPECT_TRUE(runUntil([&] { return f.ready(); }));
  return f.get();
}
void settledVoid(bridge::Future<void> f) {
  EXPECT_TRUE(runUntil([&] { return f.ready(); }));
  f.get();
}

// Builds a server whose content is a one-proxy document: the name "A" gives "proxies:", then "  -
// name: A". The endpoint is not derived from the link, so a caller has to keep the two in step.
FetchedServer fetchedServer(const std::string& link, const std::string& name, const std::string& endpoint) {
  return FetchedServer{link, name, "proxies:\n  - name: " + name + "\n", endpoint};
}

SubscriptionFetchResult withServers(std::vector<FetchedServer> servers) {
  SubscriptionFetchResult r;
  r.servers = std::move(servers);
  return r;
}

// Wraps the status in the core's typed error, so the model can tell a 404 from a 503 by value and
// not by message text.
std::exception_ptr httpStatus(std::uint16_t status) {
  return std::make_exception_ptr(
      bridge::WgErrorException(bridge::WgError{bridge::WgError::SubscriptionHttpStatus{status}}));
}

// The fetch the model is given: answers from a table by subscription id, or
// holds the call until the test releases it.
struct ScriptedFetch {
  struct Call {
    std::string id;
    std::string url;
    bool pastZavira = false;
    // Kept with the call so that a test which holds the fetch can answer it later through
    // calls[i].reply.
    bridge::Promise<SubscriptionFetchResult> reply;
  };
  std::map<std::string, SubscriptionFetchResult> answers;
  // Looked up before the answers: an id that stands in both maps fails.
  std::map<std::string, std::exception_ptr> failures;
  // While set, calls are recorded but left unanswered. It is read at each call, so a test may
  // switch it after the model was built.
  bool hold = false;
  std::vector<Call> calls;

  // The returned function keeps a pointer to this object, which must therefore stay in place for
  // as long as a model may fetch.
  SubscriptionFetcher fetcher() {
    return [this](const Subscription& record, const std::string& url, bool past) {
      Call call{record.id, url, past, {}};
      // Taken before the call is moved into the list below; afterwards the local call no longer
      // owns the promise.
      auto future = call.reply.future();
      if (!hold) {
        if (const auto f = failures.find(record.id); f != failures.end()) {
          call.reply.set_error(f->second);
        } else {
          const auto a = answers.find(record.id);
          // An id without a prepared answer succeeds with an empty result. The model stores that
          // as "subwarn:noServersUriList", not as a failed fetch.
          call.reply.set_value(a == answers.end() ? SubscriptionFetchResult{} : a->second);
        }
      }
      // Each call is recorded, answered or not, so the size of the list is the number of fetches.
      // Growing the vector can move its elements, so tests reach a call by index and keep no
      // reference to one.
      calls.push_back(std::move(call));
      return future;
    };
  }
  int callsOf(const std::string& id) const {
    int n = 0;
    for (const auto& c : calls) n += c.id == id ? 1 : 0;
    return n;
  }
};

class SubscriptionsModelTest : public ::testing::Test {
 protected:
  // The Qt application comes first because futures and signals need its event loop. The callbacks
  // are filled in before makeModel hands the host to the model.
  SubscriptionsModelTest() {
    testing::ensureQtApp();
    file = std::make_shared<SubscriptionsFile>([this] { return root() / "subscriptions.json"; }, secrets);
    // Reads the member at the time of the call, so a test changes the active tunnel by assigning
    // it, without building a new model.
    host.activeZaviraId = [this] { return active; };
    host.autoEntriesOn = [] { return false; };
    host.zavirasChanged = [this] {
      ++reloads;
      return shell::settledFuture();
    };
    // Keeps only the id: the tests check for which subscription a sync was reported, not what it
    // contained.
    host.autoSynced = [this](const std::string& id, const AutoEntriesSyncResult&) { synced.push_back(id); };
    host.moveMarks = [this](const std::string& autoId, const tunnels::MovedItemKeys& moved) {
      markMoves.emplace_back(autoId, moved);
      return shell::settledFuture();
    };
    makeModel();
  }

  // Builds a model from the host and fetch as they stand now and drops the previous one. File,
  // store and secrets are shared, so what an earlier model saved is still there for the new one.
  void makeModel() {
    SubscriptionsModelOptions options;
    options.clock = clock;
    options.log = [this](const std::string& line) { logLines.push_back(line); };
    options.fetch = fetch.fetcher();
    // Gives "new-1", "new-2" and so on. The counter belongs to the fixture, so ids stay unique
    // within a test even after makeModel ran again.
    options.newEntryId = [this] { return "new-" + std::to_string(++newIds); };
    model = std::make_unique<SubscriptionsModel>(file, secrets, store, autoEntries, core.api(), host, options);
  }

  fs::path root() const { return fs::path(dir.path().toStdString()); }

  Subscription record(const std::string& id) {
    Subscription s;
    s.id = id;
    s.displayName = "Provider " + id;
    return s;
  }
  // Records added without an address share the default one. The scripted fetch answers by id, so
  // this does not mix them up.
  void add(Subscription s, const std::string& url = "https://sub.example/token") {
    settledVoid(file->add(std::move(s), url));
  }
  // A missing record is reported, and an empty one is returned so that the caller's checks fail
  // instead of reading an empty optional.
  Subscription stored(const std::string& id) {
    auto found = settledValue(file->readById(id));
    EXPECT_TRUE(found.has_value());
    return found.value_or(Subscription{});
  }
  std::vector<ZaviraEntry> entries() { return settledValue(store.readAll()); }
  // The saved tunnels of one subscription in store order. Entries of another type and automatic
  // entries are left out, so the size can be compared with the number of servers in an answer.
  std::vector<ClashZaviraEntry> entriesOf(const std::string& subId) {
    std::vector<ClashZaviraEntry> out;
    for (const auto& e : entries())
      if (const auto* c = std::get_if<ClashZaviraEntry>(&e);
          c && c->subscriptionId == subId && !tunnels::isAutoEntry(e))
        out.push_back(*c);
    return out;
  }
  // Cut to whole microseconds, the precision of SubscriptionTime, so that a test can compare it
  // with a stored fetch time by ==.
  SubscriptionTime subNow() const { return std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()); }

  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeCoreApi core;
  // Members are initialised in the order they are declared: secrets must stand above the store,
  // and the store, the core and the clock above the automatic entries that receive them.
  tunnels::ZaviraStore store{[this] { return root() / "tunnels.json"; }, secrets};
  tunnels::AutoEntries autoEntries{store, core.api(), tunnels::AutoEntriesHost{},
                                   tunnels::AutoEntriesOptions{.clock = clock, .log = [](const std::string&) {}}};
  std::shared_ptr<SubscriptionsFile> file;
  ScriptedFetch fetch;
  SubscriptionsModelHost host;
  // Declared after the store, the automatic entries, the core and the scripted fetch it works
  // with, so it is destroyed before them.
  std::unique_ptr<SubscriptionsModel> model;
  std::optional<std::string> active;
  int reloads = 0;
  int newIds = 0;
  std::vector<std::string> synced;
  std::vector<std::pair<std::string, tunnels::MovedItemKeys>> markMoves;
  std::vector<std::string> logLines;
};

TEST_F(SubscriptionsModelTest, AnAutoRefreshChoiceIsStoredAndNoneClearsTheStoredHours) {
  Subscription s = record("s1");
  s.autoRefreshHours = 24;
  add(s);
  settledVoid(model->load());
  // Zero is a stored choice and differs from none. As the due rules below show, 0 turns
  // refresh-all off for the record, while none leaves the interval to the provider.
  EXPECT_TRUE(settledValue(storeAutoRefresh(*model, "s1", AutoRefreshChoice{0})));
  EXPECT_EQ(stored("s1").autoRefreshHours, std::optional<std::int64_t>(0));
  EXPECT_TRUE(settledValue(storeAutoRefresh(*model, "s1", AutoRefreshChoice{std::nullopt})));
  EXPECT_EQ(stored("s1").autoRefreshHours, std::nullopt);
  // An unknown id gives false instead of creating a record.
  EXPECT_FALSE(settledValue(storeAutoRefresh(*model, "gone", AutoRefreshChoice{6})));
}

// ---- refresh queue and counts ----

TEST_F(SubscriptionsModelTest, TwoRefreshesOfOneIdRunInTurnAndTheCountGoesUpAndDownWithTwoNotifications) {
  add(record("s1"));
  fetch.hold = true;
  std::vector<int> countAtNotice;
  // Stores the count as it is at the moment of each signal, so a notice that came too early or too
  // late shows up as a wrong number.
  QObject::connect(model.get(), &SubscriptionsModel::changed,
                   [&] { countAtNotice.push_back(model->refreshCount("s1")); });
  EXPECT_EQ(model->refreshCount("s1"), 0);
  auto first = model->refresh("s1");
  // The count rises inside the call to refresh, before the event loop has turned and before any
  // fetch was made.
  EXPECT_EQ(model->refreshCount("s1"), 1);
  auto second = model->refresh("s1");
  EXPECT_EQ(model->refreshCount("s1"), 2);
  ASSERT_TRUE(runUntil([&] { return fetch.calls.size() == 1; }));
  // Gives a second fetch the chance to start. Without this turn of the loop the next check would
  // pass even if the two refreshes ran side by side.
  testing::runPending();
  // The second waits for the first.
  EXPECT_EQ(fetch.calls.size(), 1u);
  fetch.calls[0].reply.set_value(withServers({fetchedServer("vless://a@h1:443", "A", "h1:443")}));
  ASSERT_TRUE(runUntil([&] { return first.ready(); }));
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(runUntil([&] { return fetch.calls.size() == 2; }));
  // The first refresh has left the count; the second still counts while its fetch is held.
  EXPECT_EQ(model->refreshCount("s1"), 1);
  fetch.calls[1].reply.set_value(withServers({fetchedServer("vless://a@h1:443", "A", "h1:443")}));
  EXPECT_TRUE(settledValue(second));
  EXPECT_EQ(model->refreshCount("s1"), 0);
  EXPECT_FALSE(model->refreshing("s1"));
  // The count's own notices: at 0 -> 1 and at 1 -> 0 (the others are the
  // list's reloads, seen while a refresh still counts).
  ASSERT_FALSE(countAtNotice.empty());
  EXPECT_EQ(countAtNotice.front(), 1);
  EXPECT_EQ(countAtNotice.back(), 0);
  // The last notice is the only one that saw 0, so no reload of the list is announced after the
  // count has dropped.
  EXPECT_EQ(std::count(countAtNotice.begin(), countAtNotice.end(), 0), 1);
  const auto outcome = model->lastOutcome("s1");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->succeeded);
  // The sequence goes up with each finished refresh, so two successes in a row can still be told
  // apart.
  EXPECT_EQ(outcome->sequence, 2);
}

TEST_F(SubscriptionsModelTest, APendingIdIsRefusedAtOnceAndHiddenFromTheList) {
  add(record("s1"));
  add(record("s2"));
  settledVoid(model->load());
  model->addPending("s1");
  // Created after addPending, so a notice sent by hiding the id is not counted; the spy sees only
  // what the refused refresh would send.
  QSignalSpy spy(model.get(), &SubscriptionsModel::changed);
  auto refused = model->refresh("s1");
  // No event loop is turned before this check: the refusal has to be ready when refresh returns.
  ASSERT_TRUE(refused.ready());
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(model->refreshCount("s1"), 0);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(fetch.calls.empty());
  const auto shown = model->visible();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "s2");
}

// ---- warning codes ----

TEST_F(SubscriptionsModelTest, EveryFailureAndEmptyAnswerStoresItsWarningCode) {
  // One row per stored code. A row has either an answer, which edits an empty result, or a failure
  // that the fetch ends with.
  struct Case {
    const char* name;
    std::function<void(SubscriptionFetchResult&)> answer;  // none: failure
    std::exception_ptr failure;
    const char* code;
  };
  // The inner lambda copies the value, because it is called long after this helper has returned.
  const auto note = [](SubBodyNote n) { return [n](SubscriptionFetchResult& r) { r.bodyProblem = n; }; };
  const auto kind = [](SubBodyKind k) { return [k](SubscriptionFetchResult& r) { r.bodyKind = k; }; };
  const std::vector<Case> cases = {
      {"notFound", nullptr, httpStatus(404), "subwarn:notFound"},
      {"http503", nullptr, httpStatus(503), "subwarn:refreshFailed"},
      {"other", nullptr, std::make_exception_ptr(std::runtime_error("boom https://sub.example/t0ken")),
       "subwarn:refreshFailed"},
      {"idRequired", [](SubscriptionFetchResult& r) { r.deviceNote = SubDeviceLimit::idRequired; }, nullptr,
       "subwarn:deviceIdRequired"},
      {"limit", [](SubscriptionFetchResult& r) { r.deviceNote = SubDeviceLimit::limitReached; }, nullptr,
       "subwarn:deviceLimitReached"},
      {"message",
       [](SubscriptionFetchResult& r) {
         // Message and body problem are set together on purpose: the provider's message wins over
         // "unreadable".
         r.providerMessage = "Pay";
         r.bodyProblem = SubBodyNote::unreadable;
       },
       nullptr, "subwarn:providerMessage"},
      {"unreadable", note(SubBodyNote::unreadable), nullptr, "subwarn:unreadable"},
      {"tooComplex", note(SubBodyNote::tooComplex), nullptr, "subwarn:tooComplex"},
      {"providersOnly", note(SubBodyNote::proxyProvidersOnly), nullptr, "subwarn:proxyProvidersOnly"},
      {"unknown", kind(SubBodyKind::unknown), nullptr, "subwarn:noServersUnknown"},
      {"xray", kind(SubBodyKind::xrayJson), nullptr, "subwarn:noServersXray"},
      {"singBox", kind(SubBodyKind::singBoxJson), nullptr, "subwarn:noServersSingBox"},
      {"clash", kind(SubBodyKind::clashYaml), nullptr, "subwarn:noServersClash"},
      {"uriList", kind(SubBodyKind::uriList), nullptr, "subwarn:noServersUriList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its name as its own id, so no answer, failure or stored code of one row
    // reaches another.
    add(record(c.name));
    if (c.answer) {
      SubscriptionFetchResult r;
      c.answer(r);
      fetch.answers[c.name] = r;
    } else {
      fetch.failures[c.name] = c.failure;
    }
    // An answer is applied (true) even without servers; only its outcome
    // tells it did not succeed.
    EXPECT_EQ(settledValue(model->refresh(c.name)), c.answer != nullptr);
    EXPECT_EQ(stored(c.name).lastError, std::optional<std::string>(c.code));
    const auto outcome = model->lastOutcome(c.name);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->succeeded);
  }
  // No log line quotes the address or its token.
  for (const auto& line : logLines) EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  // The model's list holds the stored warnings.
  EXPECT_EQ(model->subscriptions().size(), cases.size());
}

TEST_F(SubscriptionsModelTest, AMissingAddressIsUrlMissingWithoutAFetch) {
  add(record("s1"));
  // The address lives in the secret storage, apart from the record. Erasing the key leaves a
  // record whose address cannot be read.
  secrets->entries.erase(subscriptionUrlKey("s1"));
  EXPECT_FALSE(settledValue(model->refresh("s1")));
  EXPECT_EQ(stored("s1").lastError, std::optional<std::string>("subwarn:urlMissing"));
  EXPECT_TRUE(fetch.calls.empty());
}

// ---- due rules of refresh-all ----

TEST_F(SubscriptionsModelTest, RefreshAllFetchesOnlyTheDueSubscriptions) {
  // The record's own hours come first, and 0 means never. Without them the provider's hours count,
  // and a provider's 0 acts as 12 hours: not due after 660 minutes, due after 720. The limit
  // itself is due already: 6 hours are 360 minutes, and the row with 360 is fetched. A record that
  // was never fetched is due.
  struct Case {
    const char* id;
    std::optional<std::int64_t> autoRefreshHours;
    std::optional<std::int64_t> serverHours;
    std::optional<std::chrono::minutes> fetchedAgo;  // negative: in the future
    bool due;
  };
  const std::vector<Case> cases = {
      {"never-fetched", std::nullopt, std::nullopt, std::nullopt, true},
      {"off", 0, std::nullopt, std::nullopt, false},
      {"own-2h-fresh", 2, std::nullopt, 60min, false},
      {"own-2h-old", 2, std::nullopt, 121min, true},
      {"provider-6h-fresh", std::nullopt, 6, 300min, false},
      {"provider-6h-old", std::nullopt, 6, 360min, true},
      {"provider-0-11h", std::nullopt, 0, 660min, false},
      {"provider-0-12h", std::nullopt, 0, 720min, true},
      {"clock-set-back", 24, std::nullopt, -30min, true},
  };
  for (const auto& c : cases) {
    Subscription s = record(c.id);
    s.autoRefreshHours = c.autoRefreshHours;
    s.serverUpdateIntervalHours = c.serverHours;
    // A negative age lands ahead of the clock: now minus -30 minutes is half an hour from now.
    // Such a record is due, as otherwise a clock set back could hold refreshes off for long.
    if (c.fetchedAgo) s.lastFetchedAt = subNow() - *c.fetchedAgo;
    add(s);
  }
  settledVoid(model->refreshAll(std::nullopt));
  for (const auto& c : cases) EXPECT_EQ(fetch.callsOf(c.id), c.due ? 1 : 0) << c.id;
}

TEST_F(SubscriptionsModelTest, AFailedSubscriptionIsRetriedByRefreshAllOnlyAfterFifteenMinutes) {
  add(record("s1"));
  fetch.failures["s1"] = httpStatus(503);
  settledVoid(model->refreshAll(std::nullopt));
  EXPECT_EQ(fetch.callsOf("s1"), 1);
  clock->advance(10min);
  settledVoid(model->refreshAll(std::nullopt));
  // Only ten minutes have passed since the failure, so this pass skips the record although it was
  // never fetched with success.
  EXPECT_EQ(fetch.callsOf("s1"), 1);
  // A manual refresh is not held back.
  settledValue(model->refresh("s1"));
  EXPECT_EQ(fetch.callsOf("s1"), 2);
  // Now 15 minutes after the failed pass but only 5 after the failed manual refresh. The third
  // fetch shows that the manual attempt did not start the wait again.
  clock->advance(5min);
  settledVoid(model->refreshAll(std::nullopt));
  EXPECT_EQ(fetch.callsOf("s1"), 3);
}

TEST_F(SubscriptionsModelTest, ASecondRefreshAllWhileOneRunsJoinsIt) {
  add(record("s1"));
  fetch.hold = true;
  auto first = model->refreshAll(std::nullopt);
  auto second = model->refreshAll(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return fetch.calls.size() == 1; }));
  // Lets a second pass reach its fetch if there were one, so that the count below means something.
  testing::runPending();
  EXPECT_EQ(fetch.calls.size(), 1u);
  // One answer is enough to finish both futures, since they wait for the same pass. That it names
  // no servers does not matter here.
  fetch.calls[0].reply.set_value(SubscriptionFetchResult{});
  settledVoid(first);
  settledVoid(second);
  EXPECT_EQ(fetch.calls.size(), 1u);
}

// ---- applying an answer ----

TEST_F(SubscriptionsModelTest, AnswerWithServersStoresOneTunnelEachAndTheRecordFields) {
  Subscription s = record("s1");
  // Left over from an earlier fetch, like the message and the warning below: the answer has to
  // keep the first and clear the other two.
  s.quota = SubscriptionQuota{1, 2, 3, std::nullopt};
  s.providerMessage = "old message";
  s.lastError = "subwarn:refreshFailed";
  add(s);
  SubscriptionFetchResult r = withServers(
      {fetchedServer("vless://a@h1:443", "A", "h1:443"), fetchedServer("vless://b@h2:443", "B", "h2:443")});
  r.serverTitle = "Title";
  // More than the record keeps: of 250 skipped servers, 200 are stored.
  r.skipped.assign(250, SkippedServer{"x", "code", "detail"});
  fetch.answers["s1"] = r;
  EXPECT_TRUE(settledValue(model->refresh("s1")));
  const auto saved = entriesOf("s1");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].displayName, "A");
  EXPECT_EQ(saved[0].subscriptionEndpointKey, std::optional<std::string>("h1:443"));
  // The content is kept apart from the entry and has to be, byte for byte, what the fetch
  // delivered.
  EXPECT_EQ(settledValue(store.readContent(saved[0].id)), std::optional<std::string>(r.servers[0].content));
  const Subscription after = stored("s1");
  EXPECT_EQ(after.lastError, std::nullopt);
  // The clock has not been moved in this test, so the fetch time equals the present time exactly.
  EXPECT_EQ(after.lastFetchedAt, std::optional<SubscriptionTime>(subNow()));
  // No quota in the answer keeps the stored one; no message clears it.
  EXPECT_EQ(after.quota, s.quota);
  EXPECT_EQ(after.providerMessage, std::nullopt);
  EXPECT_EQ(after.serverTitle, std::optional<std::string>("Title"));
  EXPECT_EQ(after.skipped.size(), 200u);
  EXPECT_EQ(synced, std::vector<std::string>{"s1"});
  // A lower limit only: the test needs the host to hear of the change, not a fixed number of
  // notices.
  EXPECT_GE(reloads, 1);
}

TEST_F(SubscriptionsModelTest, AnAnswerWithoutServersDeletesNothingAndKeepsTheFetchTimeUnlessTelegramProxiesCame) {
  Subscription s = record("s1");
  // The first refresh below brings a server and replaces this time; from then on the stored time
  // is that of the first fetch.
  const SubscriptionTime earlier = subNow() - std::chrono::hours(30);
  s.lastFetchedAt = earlier;
  add(s);
  fetch.answers["s1"] = withServers({fetchedServer("vless://a@h1:443", "A", "h1:443")});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  clock->advance(1h);
  fetch.answers["s1"] = SubscriptionFetchResult{};
  settledValue(model->refresh("s1"));
  EXPECT_FALSE(model->lastOutcome("s1")->succeeded);
  EXPECT_EQ(entriesOf("s1").size(), 1u);
  // The clock moved one hour between the two refreshes, so an hour before now is the first fetch.
  // The empty answer must not have moved it.
  const SubscriptionTime firstFetch = subNow() - std::chrono::hours(1);
  EXPECT_EQ(stored("s1").lastFetchedAt, std::optional<SubscriptionTime>(firstFetch));
  EXPECT_EQ(stored("s1").lastError, std::optional<std::string>("subwarn:noServersUriList"));

  SubscriptionFetchResult tg;
  // An answer with no servers but one Telegram proxy.
  tg.telegramProxies.push_back(
      FetchedTelegramProxy{TelegramProxy{TelegramProxyKind::mtproto, "tg.example", 443, "TG"}, "tg://proxy?x=1"});
  fetch.answers["s1"] = tg;
  settledValue(model->refresh("s1"));
  // The proxy makes the answer count as a fetch, so the time moves on although no server came.
  EXPECT_EQ(stored("s1").lastFetchedAt, std::optional<SubscriptionTime>(subNow()));
  ASSERT_EQ(stored("s1").telegramProxies.size(), 1u);
  // The full link is read through a call of its own; the record holds only the proxy's parts.
  EXPECT_EQ(settledValue(file->readTelegramLinks("s1")), std::vector<std::string>{"tg://proxy?x=1"});
  EXPECT_EQ(entriesOf("s1").size(), 1u);
}

TEST_F(SubscriptionsModelTest, ADeviceNoteChangesOnlyTheCommonFieldsTheWarningAndTheNotice) {
  add(record("s1"));
  fetch.answers["s1"] = withServers({fetchedServer("vless://a@h1:443", "A", "h1:443")});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  const Subscription before = stored("s1");
  clock->advance(1h);
  // Carries a server on purpose. With a device note the server list is not applied, so "Z" must
  // not show up among the tunnels and "A" must stay.
  SubscriptionFetchResult limit = withServers({fetchedServer("vless://z@h9:443", "Z", "h9:443")});
  limit.deviceNote = SubDeviceLimit::limitReached;
  limit.deviceLimitAnnounce = "Too many devices";
  limit.serverTitle = "New title";
  fetch.answers["s1"] = limit;
  settledValue(model->refresh("s1"));
  EXPECT_FALSE(model->lastOutcome("s1")->succeeded);
  Subscription after = stored("s1");
  EXPECT_EQ(after.deviceLimitAnnounce, std::optional<std::string>("Too many devices"));
  EXPECT_EQ(after.lastError, std::optional<std::string>("subwarn:deviceLimitReached"));
  EXPECT_EQ(after.serverTitle, std::optional<std::string>("New title"));
  // The clock is an hour further on, so an unchanged time proves that this answer was not counted
  // as a fetch.
  EXPECT_EQ(after.lastFetchedAt, before.lastFetchedAt);
  const auto saved = entriesOf("s1");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].displayName, "A");

  SubscriptionFetchResult required;
  required.deviceNote = SubDeviceLimit::idRequired;
  fetch.answers["s1"] = required;
  settledValue(model->refresh("s1"));
  after = stored("s1");
  // The second note brings no announcement, and the one from the earlier answer is cleared, not
  // kept.
  EXPECT_EQ(after.deviceLimitAnnounce, std::nullopt);
  EXPECT_EQ(after.lastError, std::optional<std::string>("subwarn:deviceIdRequired"));
  EXPECT_EQ(entriesOf("s1").size(), 1u);
}

TEST_F(SubscriptionsModelTest, TheActiveServerThatLeftIsMarkedThenDeletedOnceIdleOrUnmarkedWhenBack) {
  add(record("s1"));
  const auto a = fetchedServer("vless://a@h1:443", "A", "h1:443");
  const auto b = fetchedServer("vless://b@h2:443", "B", "h2:443");
  fetch.answers["s1"] = withServers({a, b});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  // Entry ids are generated when a server is first stored, so the one of B has to be looked up by
  // name.
  std::string idOfB;
  for (const auto& e : entriesOf("s1"))
    if (e.displayName == "B") idOfB = e.id;
  ASSERT_FALSE(idOfB.empty());

  // B leaves while it runs: kept, marked.
  active = idOfB;
  fetch.answers["s1"] = withServers({a});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  auto saved = entriesOf("s1");
  ASSERT_EQ(saved.size(), 2u);
  // Checks both directions: B carries the mark, and A, which is still in the answer, does not.
  for (const auto& e : saved) EXPECT_EQ(e.removedFromSubAt.has_value(), e.id == idOfB) << e.displayName;

  // Comes back: the mark is cleared, same entry.
  fetch.answers["s1"] = withServers({a, b});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  saved = entriesOf("s1");
  ASSERT_EQ(saved.size(), 2u);
  for (const auto& e : saved) EXPECT_FALSE(e.removedFromSubAt.has_value()) << e.displayName;

  // Leaves again; once no longer active, refresh-all removes it.
  fetch.answers["s1"] = withServers({a});
  // B is still the active tunnel here, so it is marked a second time and not deleted.
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  EXPECT_EQ(entriesOf("s1").size(), 2u);
  active.reset();
  // True means that something was removed. No id is passed to be kept and none is active any more,
  // so the marked entry goes.
  EXPECT_TRUE(settledValue(model->removeGoneServers(std::nullopt)));
  saved = entriesOf("s1");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].displayName, "A");
  // The content goes together with the entry; nothing is left under its id.
  EXPECT_EQ(settledValue(store.readContent(idOfB)), std::nullopt);
  // With no marked entry left, a second run has nothing to do and says so.
  EXPECT_FALSE(settledValue(model->removeGoneServers(std::nullopt)));
}

TEST_F(SubscriptionsModelTest, AServerOnANewLinkKeepsItsEntryAndItsMarksMove) {
  // The first automatic entry refuses the move: logged, and the next follows.
  host.moveMarks = [this](const std::string& autoId, const tunnels::MovedItemKeys& moved) {
    // Recorded before the outcome is decided, so the refused call appears in the list as well.
    markMoves.emplace_back(autoId, moved);
    bridge::Promise<void> p;
    if (autoId == "auto-s1") {
      p.set_error(std::make_exception_ptr(std::runtime_error("no memory for https://sub.example/t0ken")));
    } else {
      p.set_value();
    }
    return p.future();
  };
  makeModel();
  add(record("s1"));
  // The provider declares the group with every answer.
  const auto withGroup = [](SubscriptionFetchResult r) {
    r.groups = {ServerGroup{"g1", "Group", {}}};
    return r;
  };
  fetch.answers["s1"] = withGroup(withServers({fetchedServer("vless://old@h1:443", "A", "h1:443")}));
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  const auto before = entriesOf("s1");
  ASSERT_EQ(before.size(), 1u);
  const std::string oldKey = before[0].subscriptionItemKey.value_or("");
  // Drops whatever the first refresh reported, so the checks below see only the moves of the
  // second.
  markMoves.clear();
  // Only the link changes; name and endpoint stay as they were. That is enough to recognise the
  // server and keep its entry id instead of deleting one entry and adding another.
  fetch.answers["s1"] = withGroup(withServers({fetchedServer("vless://new@h1:443", "A", "h1:443")}));
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  const auto after = entriesOf("s1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  const std::string newKey = tunnels::itemKeyForLink(std::string_view("vless://new@h1:443"));
  EXPECT_EQ(after[0].subscriptionItemKey, std::optional<std::string>(newKey));
  ASSERT_FALSE(markMoves.empty());
  // One pair from the old key to the new. Each automatic entry is handed the same pair.
  const tunnels::MovedItemKeys expected{{oldKey, newKey}};
  std::vector<std::string> movedIds;
  for (const auto& [autoId, moved] : markMoves) {
    EXPECT_EQ(moved, expected);
    movedIds.push_back(autoId);
  }
  // The subscription's own automatic id, then the group's.
  EXPECT_EQ(movedIds, (std::vector<std::string>{"auto-s1", "auto-s1~g1"}));
  // The reason in the log keeps its words, but the address in it is replaced by <url>.
  EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                      "SubscriptionsModel: the marks of auto-s1 could not follow servers that moved to a new link: "
                      "no memory for <url>"),
            logLines.end());
}

TEST_F(SubscriptionsModelTest, ARoutingHookFailureIsLoggedByTypeAndTheRefreshStillSucceeds) {
  add(record("s1"));
  std::vector<std::string> hooked;
  host.routingHook = [&](const Subscription& rec, const SubscriptionFetchResult&, std::optional<bool> answer) {
    hooked.push_back(rec.id);
    // This plain refresh passes no answer on to the hook, so the optional arrives empty.
    EXPECT_FALSE(answer.has_value());
    bridge::Promise<void> p;
    p.set_error(std::make_exception_ptr(std::logic_error("no")));
    return p.future();
  };
  makeModel();
  fetch.answers["s1"] = withServers({fetchedServer("vless://a@h1:443", "A", "h1:443")});
  EXPECT_TRUE(settledValue(model->refresh("s1")));
  EXPECT_EQ(hooked, std::vector<std::string>{"s1"});
  // The line ends with the type of the exception. Its text, "no", is left out, unlike the reason
  // logged for marks that could not move.
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "subscription routing hook failed: logic_error"),
            logLines.end());
}

TEST_F(SubscriptionsModelTest, DeleteRunsTheStepFirstRemovesItsTunnelsAndRecordAndOutlivesAFailingHook) {
  add(record("s1"));
  add(record("s2"), "https://other.example/token");
  fetch.answers["s1"] = withServers(
      {fetchedServer("vless://a@h1:443", "A", "h1:443"), fetchedServer("vless://b@h2:443", "B", "h2:443")});
  fetch.answers["s2"] = withServers({fetchedServer("vless://c@h3:443", "C", "h3:443")});
  ASSERT_TRUE(settledValue(model->refresh("s1")));
  ASSERT_TRUE(settledValue(model->refresh("s2")));
  ASSERT_EQ(entriesOf("s1").size(), 2u);

  std::vector<std::string> order;
  host.deletionHook = [&](const Subscription& rec) {
    order.push_back("hook " + rec.id);
    bridge::Promise<void> p;
    p.set_error(std::make_exception_ptr(std::logic_error("no")));
    return p.future();
  };
  makeModel();
  // Fills the list of the model just built, which visible() reads at the end.
  settledVoid(model->load());
  auto deleting = model->remove("s1", [&] {
    // The subscription is hidden and its tunnels still there while the step runs.
    order.push_back("step " + std::to_string(entriesOf("s1").size()) + (model->isPending("s1") ? " pending" : ""));
    return shell::settledFuture();
  });
  // A second delete while the first runs does nothing.
  settledVoid(model->remove("s1", [&] {
    order.push_back("second step");
    return shell::settledFuture();
  }));
  settledVoid(std::move(deleting));

  // The step still finds both tunnels and the pending mark, and the hook comes after it. The
  // failure of the hook does not stop the removal checked next.
  EXPECT_EQ(order, (std::vector<std::string>{"step 2 pending", "hook s1"}));
  EXPECT_TRUE(entriesOf("s1").empty());
  EXPECT_EQ(entriesOf("s2").size(), 1u);
  EXPECT_FALSE(settledValue(file->readById("s1")).has_value());
  // The address has to go along with the record, or a secret would remain for an id that no longer
  // exists.
  EXPECT_FALSE(settledValue(file->readUrl("s1")).has_value());
  ASSERT_EQ(model->visible().size(), 1u);
  EXPECT_EQ(model->visible()[0].id, "s2");
  // The mark is taken back once the record is gone; it hides the id only while the deletion runs.
  EXPECT_FALSE(model->isPending("s1"));
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "subscription delete hook failed: logic_error"),
            logLines.end());
}

// ---- scheduler ----

TEST(SubscriptionRefreshSchedulerTest, StartsOnceRunsEveryHourAndOnEveryResumeAndNothingBeforeStart) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  std::vector<std::optional<std::string>> passes;
  int afterResume = 0;
  SubscriptionRefreshScheduler scheduler(
      [&](std::optional<std::string> keep) {
        passes.push_back(keep);
        return shell::settledFuture();
      },
      [] { return std::optional<std::string>("active-1"); }, {},
      [&] {
        ++afterResume;
        return shell::settledFuture();
      },
      [](const std::string&) {}, clock);
  // Neither a direct pass, nor a resume, nor two hours of clock time may start anything before
  // start() was called.
  scheduler.runPass("resume");
  scheduler.onLifecycle(Qt::ApplicationActive);
  clock->advance(2h);
  EXPECT_TRUE(passes.empty());
  // Called twice to show that the second call adds neither another startup pass nor a second
  // hourly timer.
  scheduler.start();
  scheduler.start();
  ASSERT_TRUE(runUntil([&] { return passes.size() == 1; }));
  // The value of the second callback, asked for the pass, is handed on as the tunnel to keep.
  EXPECT_EQ(passes[0], std::optional<std::string>("active-1"));
  // Two resumes a minute apart both run a pass, each with the after-resume step.
  for (int resume = 1; resume <= 2; ++resume) {
    // Leaving the active state and coming back makes one resume. The state is also set active once
    // before start(), and that call must not be counted.
    scheduler.onLifecycle(Qt::ApplicationInactive);
    scheduler.onLifecycle(Qt::ApplicationActive);
    // One pass from the start plus one per resume: 2 after the first, 3 after the second.
    ASSERT_TRUE(runUntil([&] { return passes.size() == 1u + resume && afterResume == resume; })) << resume;
    clock->advance(1min);
  }
  // The two resumes moved the clock by one minute each, and 2 + 58 = 60. The fourth pass shows
  // that a resume does not restart the hour.
  clock->advance(58min);  // one hour after start
  ASSERT_TRUE(runUntil([&] { return passes.size() == 4; }));
  clock->advance(1h);
  ASSERT_TRUE(runUntil([&] { return passes.size() == 5; }));
  // Still 2: the startup pass and the hourly passes do not run the after-resume step.
  EXPECT_EQ(afterResume, 2);
}

TEST(SubscriptionRefreshSchedulerTest, AFailingPassIsLoggedWithItsReasonAndTheAddressMasked) {
  testing::ensureQtApp();
  std::vector<std::string> logs;
  SubscriptionRefreshScheduler scheduler(
      [](std::optional<std::string>) {
        bridge::Promise<void> p;
        p.set_error(std::make_exception_ptr(std::runtime_error("down https://sub.example/secret")));
        return p.future();
      },
      [] { return std::nullopt; },
      [] {
        // The step that runs before the pass fails too, to show that its failure does not keep the
        // pass from running.
        bridge::Promise<void> p;
        p.set_error(std::make_exception_ptr(std::runtime_error("before failed")));
        return p.future();
      },
      {}, [&](const std::string& line) { logs.push_back(line); });
  scheduler.start();
  ASSERT_TRUE(runUntil([&] { return logs.size() == 2; }));
  // Both failures are logged, in the order in which they happened. The word "before" tells the
  // earlier step from the pass itself, and "startup" names what set it off.
  EXPECT_EQ(logs[0], "subscription refresh (startup): before: before failed");
  EXPECT_EQ(logs[1], "subscription refresh (startup): down <url>");
}

}  // namespace
}  // namespace vexo::app::imports
