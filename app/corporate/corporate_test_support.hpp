/*
 * Wires real corporate and tunnel models to fakes, so a test scripts the outside world and then
 * checks what the models did. CorporateRig builds its members in declaration order, later ones
 * referring to earlier ones, and its constructor body then prepares a core reply and turns
 * corporate connections on. A test starts an operation and passes its future to settle, which runs
 * the event loop and hands back the value or rethrows. ScriptedPresenter and CountingRecorder
 * answer at once and record the calls they get, except that held forms wait for a promise the test
 * fulfils.
 */
#pragma once
// The models a corporate test stands on: a fake core, the tunnel models and
// a CorporateController whose "corporate.json" lies in a temporary folder,
// whose passwords live in a fake secure store and whose time limits run on
// a hand-moved clock; and a presenter that answers from a script.

#include <QTemporaryDir>

#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate::corporate_testing {

namespace id = bridge::id;

// The core's reply carrying a ZaviraHandle at `address`.
inline app::testing::FakeCoreApi::Bytes handleReply(std::uint64_t address) {
  // Thirteen bytes: a zero, the address with its lowest byte first, then a fixed tail of four.
  // Address 9 gives 0, 9, seven zeros, then the tail.
  app::testing::FakeCoreApi::Bytes out{0};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  for (const std::uint8_t b : {0x70, 0x00, 0x00, 0x00}) out.push_back(b);
  return out;
}

inline CorporateConnection officeRecord(const std::string& pid, std::optional<std::string> pin = std::nullopt) {
  CorporateConnection c;
  c.id = pid;
  c.name = "Office " + pid;
  c.serverUrl = "https://vpn.example.test";
  c.username = "alice";
  c.serverPin = std::move(pin);
  return c;
}

template <class T>
bridge::Future<T> answeredWith(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

// Answers like a user: forms from a queue (the last one repeats; none
// cancels), a fixed banner and key answer; every question is noted.
class ScriptedPresenter final : public CorpSignInPresenter {
 public:
  struct FormAsked {
    std::string title;
    bool offerRemember;
    bool answerRefused;
  };
  // Notes the question first, then takes the next reply; an empty queue gives nullopt, which
  // counts as cancelling. A held form still uses up a scripted reply, though its answer comes from
  // heldForm.
  bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection, bridge::CorpLoginForm form,
                                                            bool offerRemember, bool answerRefused) override {
    forms.push_back({form.title.value_or(""), offerRemember, answerRefused});
    asked.push_back("form");
    std::optional<CorpSignInAnswers> reply;
    if (!formReplies.empty()) {
      reply = formReplies.front();
      // Popped only while another is left: a queue of A, B answers three forms with A, B, B.
      if (formReplies.size() > 1) formReplies.pop_front();
    }
    if (held) return heldForm->future();
    return answeredWith(reply);
  }
  bridge::Future<bool> acceptBanner(std::string text) override {
    asked.push_back("banner " + text);
    return answeredWith(bannerAnswer);
  }
  bridge::Future<bool> trustServerKey(CorporateConnection, std::string pin) override {
    asked.push_back("key " + pin);
    return answeredWith(trustAnswer);
  }
  // From now on forms wait for heldForm.
  void holdForms() {
    held = true;
    heldForm = std::make_shared<bridge::Promise<std::optional<CorpSignInAnswers>>>();
  }

  std::deque<std::optional<CorpSignInAnswers>> formReplies{CorpSignInAnswers{{{"password", "typed-pw"}}, std::nullopt}};
  bool bannerAnswer = true;
  bool trustAnswer = true;
  bool held = false;
  std::shared_ptr<bridge::Promise<std::optional<CorpSignInAnswers>>> heldForm;
  std::vector<FormAsked> forms;
  std::vector<std::string> asked;
};

// Counts in memory, as the statistics recorder would for the day.
class CountingRecorder final : public CorporateStatisticsRecorder {
 public:
  bridge::Future<void> count(std::string counter) override {
    ++counts[counter];
    return shell::settledFuture();
  }
  bridge::Future<void> countKeyed(std::string counter, std::string key) override {
    // Counter x with key y is kept as x.y, apart from plain x.
    ++counts[counter + "." + key];
    return shell::settledFuture();
  }
  // Looks up with find, so asking for a counter that was never counted gives 0 and adds no entry.
  int of(const std::string& name) const {
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts;
};

struct CorporateRig {
  // The flag must be set before onSettingsChanged, the call that lets the controller see it.
  CorporateRig() {
    core.setReply(id::connect_corporate_only, handleReply(9));
    appState.experimentCorporateConnections = true;
    corporate.onSettingsChanged();
  }
  // The path lambda captures this and runs later, so the rig must stay where it is while the file
  // object lives. Called while corporate is being initialised, it needs folder and secrets
  // declared earlier.
  std::unique_ptr<CorporateConnectionsFile> connectionsFile() {
    return std::make_unique<CorporateConnectionsFile>([this] { return folder / "corporate.json"; }, secrets);
  }
  // The next runtime start reports connected.
  void runtimeComesUp() {
    core.streamItem(id::ZaviraHandle_events,
                    bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  }
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
  // returning T. A void future skips get; a failed one is thrown again, failing a test that did
  // not expect it.
  template <class T>
  T settle(const bridge::Future<T>& f) {
    EXPECT_TRUE(app::testing::runUntil([&] { return f.ready(); }));
    app::testing::runPending();
    if (f.failed()) std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>) return f.get();
  }
  void save(const CorporateConnection& c) { settle(corporate.replaceConnection(c)); }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  bool loggedStart(const std::string& start) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  // Order matters from here on: folder is built from dir, the store's path lambda reads folder,
  // and corporate comes last because it refers to the rest and, being destroyed first, still finds
  // log alive.
  QTemporaryDir dir;
  std::filesystem::path folder{dir.path().toStdString()};
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::vector<std::string> log;
  tunnels::ZaviraStore store{[this] { return folder / "tunnels.json"; }, secrets};
  tunnels::ZaviraListModel list{store, clock};
  tunnels::ZaviraStarter starter{core.api(), tunnels::makeDnsContextHooks(core.api())};
  tunnels::ActiveZaviraController controller{starter, list, store, clock};
  shell::AppStateModel appState{core.api()};
  CorporateController corporate{controller, appState, connectionsFile(),
                                nullptr,    clock,    [this](const std::string& l) { log.push_back(l); }};
};

}  // namespace vexo::app::corporate::corporate_testing
