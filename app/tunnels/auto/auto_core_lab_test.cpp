// The automatic group end to end with the built core library: a
// subscription's two trojan servers saved in the store, its automatic entry
// written by AutoEntries from the core's own group YAML, that YAML started
// as an engine YAML of its own, the tunnel's events routed into the
// AutoGroupModel as start-up routes them, and the marks reaching the
// running group through the model.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <thread>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_tunnel.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace {

using lab::AutoCoreLab;
using lab::settle;
using namespace std::chrono_literals;

// Runs the loop until `done` holds or two seconds have passed: the core's
// events arrive a moment after the connection that caused them.
void waitBriefly(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  testing::runUntil([&] { return done() || waited.elapsed() > 2000; });
}

class AutoCoreLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { lab::closeLabBase(); }

  void SetUp() override {
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    const bridge::CoreApi& api = lab_.api();
    ASSERT_EQ(lab::quietEngine(api), "");

    store_ = std::make_unique<ZaviraStore>([dir = dir_.path()] { return dir / "tunnels.json"; },
                                           std::make_shared<uikit::FakeSecureStorage>());
    const auto log = [this](const std::string& line) { logLines_.push_back(line); };
    autoEntries_ = std::make_unique<AutoEntries>(*store_, api, AutoEntriesHost{},
                                                 AutoEntriesOptions{common::systemClock(), log});
    model_ = std::make_unique<AutoGroupModel>(
        api, *store_, [this] { return saved_; }, common::systemClock(), log);
    QObject::connect(model_.get(), &AutoGroupModel::switched,
                     [this](const MemberSwitchEvent& e) { streamed_.push_back(e); });
  }
  void TearDown() override {
    listening_.cancel();
    if (handle_) {
      auto done = handle_->disconnect();
      settle(done);
      handle_.reset();
    }
    // Nothing went further than this host: the group's checks and curl's
    // page are all the servers were asked for.
    for (std::size_t i = 0; i < 2; ++i) {
      for (const auto& destination : lab_.destinations(i)) {
        EXPECT_TRUE(destination.starts_with("127.0.0.1:")) << destination;
      }
    }
    if (HasFailure()) {
      for (const auto& line : logLines_) std::cerr << "log: " << line << "\n";
      for (std::size_t i = 0; i < 2; ++i) std::cerr << "trojan " << i << ":\n" << lab_.log(i) << "\n";
    }
  }

  // The subscription's two servers as the store holds them: entry ids "a"
  // and "b", item keys "item-a" and "item-b".
  void saveServers() {
    const EntryTime created = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
    for (std::size_t i = 0; i < 2; ++i) {
      ClashZaviraEntry server;
      server.id = member(i);
      server.displayName = title(i);
      server.createdAt = created + std::chrono::seconds(i);
      server.previewProxyNames = std::vector<std::string>{member(i)};
      server.subscriptionId = subscriptionId_;
      server.subscriptionItemKey = itemKey(i);
      auto saving = store_->save(server, lab_.memberYaml(i, member(i)));
      ASSERT_TRUE(settle(saving));
      ASSERT_FALSE(saving.failed()) << shell::errorText(saving.error());
    }
  }

  // The subscription synced with automatic choice on; the automatic entry
  // it wrote and the saved list are kept.
  void syncAutoEntry() {
    saveServers();
    ASSERT_FALSE(HasFatalFailure());
    auto reading = store_->readAll();
    ASSERT_TRUE(settle(reading));
    auto syncing = autoEntries_->syncOne(subscriptionId_, reading.get(), std::nullopt, true);
    ASSERT_TRUE(settle(syncing));
    ASSERT_FALSE(syncing.failed()) << shell::errorText(syncing.error());
    EXPECT_TRUE(syncing.get().changed);
    auto rereading = store_->readAll();
    ASSERT_TRUE(settle(rereading));
    saved_ = rereading.get();
    const auto entry = model_->entryById(key());
    ASSERT_TRUE(entry) << "no automatic entry " << key();
    entry_ = *entry;
    const auto* clash = std::get_if<ClashZaviraEntry>(&entry_);
    ASSERT_NE(clash, nullptr);
    ASSERT_TRUE(clash->autoGroup);
    EXPECT_EQ(clash->autoGroup->members, (std::vector<std::string>{"a", "b"}));
  }

  // The automatic entry of `subscription` and its stored YAML, started; its
  // events go where start-up sends them: the groups snapshot and the group
  // events to the model.
  void connect(const std::string& subscription) {
    subscriptionId_ = subscription;
    syncAutoEntry();
    ASSERT_FALSE(HasFatalFailure());
    auto content = store_->readContent(key());
    ASSERT_TRUE(settle(content));
    ASSERT_TRUE(content.get()) << "no text stored for " << key();
    const std::string yaml = lab_.runnable(*content.get());
    ASSERT_FALSE(HasFatalFailure());
    auto connected = lab_.api().connectViaClash(bridge::ClashConnectInput{yaml});
    ASSERT_TRUE(settle(connected));
    ASSERT_FALSE(connected.failed()) << shell::errorText(connected.error());
    handle_.emplace(connected.get());
    listening_ = handle_->events().listen(
        [this](const bridge::ZaviraEvent& e) {
          if (const auto* p = std::get_if<bridge::ZaviraEvent::ProxiesUpdated>(&e.value)) {
            model_->setRunningSnapshot(p->field0);
          } else if (const auto* g = std::get_if<bridge::ZaviraEvent::AutoGroup>(&e.value)) {
            model_->routeEvent(g->field0);
          }
        },
        [](std::exception_ptr) {});
  }

  // The lab page, fetched once the engine's port answers and its group has
  // a member: tries for up to 15 s, since a loaded machine starts slowly.
  lab::Fetched fetchSoon() {
    lab::Fetched fetched;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fetched.ok() && std::chrono::steady_clock::now() < until) {
      fetched = lab_.fetch();
      if (fetched.ok()) break;
      testing::runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fetched;
  }

  // The server (0 or 1) that carried the first fetch.
  std::optional<std::size_t> currentServer() {
    const auto fetched = fetchSoon();
    EXPECT_TRUE(fetched.ok()) << fetched.exitCode << " " << fetched.error;
    if (!fetched.ok()) return std::nullopt;
    if (lab_.carried(0) > 0 && lab_.carried(1) == 0) return 0;
    if (lab_.carried(1) > 0 && lab_.carried(0) == 0) return 1;
    ADD_FAILURE() << "carried by both or neither: " << lab_.carried(0) << " " << lab_.carried(1);
    return std::nullopt;
  }

  std::vector<MemberSwitchEvent> loggedSwitches() const {
    std::vector<MemberSwitchEvent> out;
    for (const auto& item : model_->dayLog(key())) {
      if (const auto* s = std::get_if<MemberSwitchEvent>(&item)) out.push_back(*s);
    }
    return out;
  }

  static std::string member(std::size_t server) { return server == 0 ? "a" : "b"; }
  static std::string title(std::size_t server) { return server == 0 ? "Lab A" : "Lab B"; }
  static std::string itemKey(std::size_t server) { return "item-" + member(server); }
  std::string key() const { return autoEntryId(subscriptionId_); }

  // Each test its own subscription, so the core remembers nothing of
  // another test's group.
  std::string subscriptionId_;
  AutoCoreLab lab_;
  lab::ts::ScratchDir dir_{"auto-core-lab-store"};
  std::unique_ptr<ZaviraStore> store_;
  std::unique_ptr<AutoEntries> autoEntries_;
  std::unique_ptr<AutoGroupModel> model_;
  std::vector<ZaviraEntry> saved_;
  ZaviraEntry entry_;
  std::vector<std::string> logLines_;
  std::vector<MemberSwitchEvent> streamed_;
  std::optional<bridge::ZaviraHandle> handle_;
  bridge::Subscription listening_;
};

TEST_F(AutoCoreLabTest, StoppingTheCurrentServerGivesASwitchInTheDayLogAndTheStream) {
  connect("lab-switch");
  ASSERT_FALSE(HasFatalFailure());
  const auto current = currentServer();
  ASSERT_TRUE(current);
  const std::size_t other = 1 - *current;

  lab_.stopServer(*current);
  // The next connections fail on the stopped server (each is carried on by
  // the other one) until the group pauses it, after its second failure.
  auto switchedAway = [&] {
    for (const auto& s : loggedSwitches()) {
      if (s.fromTitle == title(*current) && s.to == member(other)) return true;
    }
    return false;
  };
  for (int i = 0; i < 10 && !switchedAway(); ++i) {
    (void)lab_.fetch();
    waitBriefly(switchedAway);
  }
  ASSERT_TRUE(switchedAway()) << "day log items: " << model_->dayLog(key()).size();
  std::optional<MemberSwitchEvent> away;
  for (const auto& s : loggedSwitches()) {
    if (s.fromTitle == title(*current)) away = s;
  }
  ASSERT_TRUE(away);
  EXPECT_EQ(away->toTitle, title(other));
  EXPECT_EQ(away->reason, bridge::AutoSwitchReason::paused);
  EXPECT_EQ(away->key, key());
  // A switch away from a member is worth telling: it is on the stream; the
  // first choice (no member left) is not.
  ASSERT_EQ(streamed_.size(), 1u);
  EXPECT_EQ(streamed_[0], *away);
  EXPECT_EQ(model_->lastSwitch(key()), away);

  const std::size_t before = lab_.carried(other);
  const auto fetched = lab_.fetch();
  EXPECT_TRUE(fetched.ok()) << fetched.error;
  EXPECT_EQ(lab_.carried(other), before + 1);
}

TEST_F(AutoCoreLabTest, OneMarkWithOnlyMarkedSendsTheTrafficThroughThatServerAlone) {
  connect("lab-marks");
  ASSERT_FALSE(HasFatalFailure());
  const auto current = currentServer();
  ASSERT_TRUE(current);
  // The first snapshot of the running group loads the entry's memory.
  testing::runUntil([&] { return model_->runningGroupOf(key()) && model_->memory(key()); });
  ASSERT_TRUE(model_->runningGroupOf(key()));
  ASSERT_NE(model_->memory(key()), nullptr);

  // The mark goes on the server the group is not using.
  const std::size_t marked = 1 - *current;
  auto marking = model_->toggleMark(entry_, itemKey(marked));
  ASSERT_TRUE(settle(marking));
  ASSERT_FALSE(marking.failed()) << shell::errorText(marking.error());
  auto only = model_->setOnlyMarked(entry_, true);
  ASSERT_TRUE(settle(only));
  ASSERT_FALSE(only.failed()) << shell::errorText(only.error());

  // Stored in the core's memory, and handed to the running group.
  auto memory = lab_.api().autoMemoryLoad(key());
  ASSERT_TRUE(settle(memory));
  ASSERT_FALSE(memory.failed()) << shell::errorText(memory.error());
  EXPECT_TRUE(memory.get().only_marked);
  EXPECT_EQ(memory.get().marked, std::vector<std::string>{itemKey(marked)});
  EXPECT_EQ(model_->handedFilter(key()),
            std::optional<std::optional<std::vector<std::string>>>(std::vector<std::string>{member(marked)}));

  const std::size_t unmarkedBefore = lab_.carried(*current);
  const std::size_t markedBefore = lab_.carried(marked);
  for (int i = 0; i < 3; ++i) {
    const auto fetched = lab_.fetch();
    EXPECT_TRUE(fetched.ok()) << fetched.error;
  }
  EXPECT_EQ(lab_.carried(*current), unmarkedBefore);
  EXPECT_EQ(lab_.carried(marked), markedBefore + 3);

  // The group left the member the marks no longer allow: in the day log,
  // not on the stream.
  auto movedToMarked = [&] {
    for (const auto& s : loggedSwitches()) {
      if (s.to == member(marked) && s.reason == bridge::AutoSwitchReason::marked) return true;
    }
    return false;
  };
  waitBriefly(movedToMarked);
  EXPECT_TRUE(movedToMarked());
  EXPECT_TRUE(streamed_.empty());
}

}  // namespace
}  // namespace vexo::app::tunnels
