/*
 * Supplies the fixture and builders the group model tests share. The builders make entries, group
 * texts and snapshots that agree with each other: names are passed bare, and the texts and
 * snapshots add "PROXY-" themselves. The fixture feeds them to a real model and store over fake
 * services. Futures settle and queued work runs when a test drives the loop through settled(),
 * settledVoid() or drain().
 */
#pragma once
// A group model on the scriptable core, a store over a temporary folder and
// a fake secure store, a hand-moved clock and a list of saved entries the
// test edits; log lines and notifications are recorded.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::auto_group_testing {

// A fixed instant keeps entries comparable between runs; as milliseconds it is 1767225600000.
inline EntryTime createdTime() { return EntryTime{std::chrono::seconds{1767225600}}; }

// A server of subscription "s1" whose item key is "item-" + id.
inline ZaviraEntry server(const std::string& id, const std::string& name = {}) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = name.empty() ? "Server " + id : name;
  e.createdAt = createdTime();
  e.subscriptionId = "s1";
  e.subscriptionItemKey = "item-" + id;
  return e;
}

inline ZaviraEntry automatic(const std::string& id, std::vector<std::string> members,
                             AutoGroupKind kind = AutoGroupKind::all) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Auto";
  e.createdAt = createdTime();
  e.subscriptionId = "s1";
  e.subscriptionItemKey = "vexo-auto";
  e.autoGroup = AutoGroupInfo{kind, std::nullopt, 0, std::move(members)};
  return e;
}

// The group text as the core writes it (block style, sequences at the
// key's column).
inline std::string groupYaml(const std::string& key, const std::vector<std::string>& members) {
  std::string y = "proxies:\n";
  for (const auto& m : members) y += "- name: PROXY-" + m + "\n  type: trojan\n  server: 127.0.0.1\n  port: 443\n";
  y += "proxy-groups:\n- name: PROXY\n  type: vexo-auto\n  key: " + key + "\n  proxies:";
  // An empty list has to be written as "[]", because a bare "proxies:" would be a null value and
  // not a sequence.
  if (members.empty()) {
    y += " []\n";
  } else {
    y += "\n";
    for (const auto& m : members) y += "  - PROXY-" + m + "\n";
  }
  y += "rules:\n- MATCH,PROXY\n";
  return y;
}

// A snapshot whose group "PROXY" runs the key with these members
// (names without "PROXY-"), the first one current.
inline bridge::ProxiesSnapshot runningSnapshot(const std::string& key, const std::vector<std::string>& members) {
  bridge::ProxyGroupInfo group;
  group.name = "PROXY";
  group.kind.value = bridge::ProxyGroupKind::Other{"vexo-auto"};
  bridge::AutoGroupState block;
  block.key = key;
  for (std::size_t i = 0; i < members.size(); ++i) {
    group.members.push_back("PROXY-" + members[i]);
    bridge::AutoMemberState m;
    m.name = "PROXY-" + members[i];
    // The first member is current and the others are ready: {"a", "c"} gives PROXY-a current and
    // PROXY-c ready. No ping or speed is set, so a test that needs one fills it in afterwards.
    m.state = i == 0 ? bridge::AutoMemberStatus::current : bridge::AutoMemberStatus::ready;
    block.members.push_back(m);
  }
  if (!members.empty()) {
    group.current = "PROXY-" + members[0];
    block.current = group.current;
  }
  // The block is copied here, so it must be complete by this point.
  group.auto_ = block;
  bridge::ProxiesSnapshot snapshot;
  snapshot.groups.push_back(group);
  return snapshot;
}

template <class T>
const T& settled(const bridge::Future<T>& f) {
  // EXPECT is used because ASSERT cannot return from a function with a result. The returned
  // reference belongs to the future, so copy the value if the future is a temporary.
  EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
  return f.get();
}

inline void settledVoid(const bridge::Future<void>& f) {
  // ASSERT leaves the function on a timeout, so get() is not reached for a future that is not
  // ready.
  ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  f.get();
}

class AutoGroupFixture : public ::testing::Test {
 protected:
  AutoGroupFixture() {
    // Connected without a receiver object, the lambdas run directly inside the emitting call, so
    // the counter is up to date as soon as the model returns.
    QObject::connect(&model, &AutoGroupModel::changed, [this] { ++notified; });
    QObject::connect(&model, &AutoGroupModel::switched, [this](const MemberSwitchEvent& e) { switches.push_back(e); });
  }

  // Writes straight into the fake storage, past the store, so the model hears nothing of the
  // change.
  void setContent(const std::string& id, const std::string& text) { secrets->entries[zaviraContentKey(id)] = text; }
  void answerMemory(bool onlyMarked, std::vector<std::string> marked,
                    std::vector<bridge::MemberMeasurement> measured = {}) {
    core.answer(bridge::id::auto_memory_load, bridge::KeyMemory{onlyMarked, std::move(marked), std::move(measured)});
    // A memory load asks for the last good member too, so both answers are scripted together; here
    // there is none.
    core.answer(bridge::id::auto_last_good, std::optional<std::string>{});
  }
  bool loadMemory(const std::string& key) { return settled(model.loadMemory(key)); }
  bool loadShape(const ZaviraEntry& entry) { return settled(model.loadShape(entry)); }
  // Lets every queued continuation run.
  void drain() { testing::runPending(); }
  bool logged(const std::string& part) const {
    for (const auto& line : logLines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // The order of these members matters: the store needs the folder and the secrets, and the model
  // needs the store, core, clock, entries and log. They are built before the model and destroyed
  // after it.
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store{[this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets};
  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<ZaviraEntry> entries;
  std::vector<std::string> logLines;
  // Entries are fetched through the callback as a fresh copy, so edits a test makes to the list
  // are seen at the next fetch.
  AutoGroupModel model{core.api(), store, [this] { return entries; }, clock,
                       [this](const std::string& line) { logLines.push_back(line); }};
  int notified = 0;
  std::vector<MemberSwitchEvent> switches;
};

}  // namespace vexo::app::tunnels::auto_group_testing
