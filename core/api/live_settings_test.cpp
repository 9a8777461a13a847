// The live network settings through their API functions: the system proxy
// over the fake Internet settings, the kill switch's stored switch and the
// connect rule, the LAN proxy's credentials and firewall rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_internet_settings.hpp"
#include "platform/fake/fake_loopback_exemptions.hpp"
#include "platform/fake/fake_security_ids.hpp"
#include "platform/fake/fake_packet_filter.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::bridge {
namespace {

namespace records = core::records;
namespace adapter = core::clash_adapter;
using platform::InternetSettingsValues;

// The user's own proxy before the product changes anything.
const InternetSettingsValues kUsers{1, "corp.example:3128", "intranet"};

auto apply(SystemProxyMode mode) { return api::Impl<api::id::apply_system_proxy_live>::call(mode); }
auto apply_bypass() { return api::Impl<api::id::apply_system_proxy_bypass_live>::call(); }
auto set_kill_switch(bool on) { return api::Impl<api::id::set_kill_switch_enabled>::call(on); }
auto kill_switch_state() { return api::Impl<api::id::get_kill_switch_state>::call(); }
auto set_lan(LanProxyMode mode, std::optional<TextPair> auth) {
  return api::Impl<api::id::set_lan_proxy>::call(mode, std::move(auth));
}

SystemProxySnapshot snapshot_of(const InternetSettingsValues& v) {
  return {v.proxy_enable, v.proxy_server, v.proxy_override};
}

// The presetParse text of a failed call.
template <class R>
std::string refusal(const R& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return {};
  EXPECT_EQ(result.error().kind(), records::WgErrorKind::PresetParse);
  return result.error().text();
}

// Neighbours whose network category, LAN proxy, firewall scan and sweep a
// test sets.
class FakeNeighbours final : public adapter::Neighbours {
 public:
  std::function<NetworkProfile()> profile = [] { return NetworkProfile::Unknown; };
  std::optional<std::uint16_t> lan_port;
  adapter::LanFirewallStatus scan_answer;
  std::vector<std::pair<LanProxyMode, std::uint16_t>> scans;
  std::optional<WgError> sweep_error;

  NetworkProfile query_network_profile() override { return profile(); }
  std::optional<std::uint16_t> lan_proxy_port() override { return lan_port; }
  adapter::LanFirewallStatus scan_lan_firewall_rules(LanProxyMode mode, std::uint16_t port) override {
    scans.emplace_back(mode, port);
    return scan_answer;
  }
  std::expected<void, WgError> sweep_kill_switch() override {
    if (sweep_error) return std::unexpected(*sweep_error);
    return {};
  }
};

class LiveSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = core::api::testing::fresh_api_state_base();
    proxy_->set_values(kUsers);
    platform::set_internet_settings(proxy_);
    platform::set_data_protection(protection_);
  }
  void TearDown() override {
    platform::set_internet_settings(nullptr);
    platform::set_data_protection(nullptr);
    adapter::set_neighbours(nullptr);
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }

  void store(const std::function<void(AppState&)>& change) { ASSERT_TRUE(records::update_app_state(change)); }
  static AppState stored() { return records::get_app_state(); }
  static std::string file_text() { return platform::testing::read_test_file(*records::app_state_path()); }
  // Every later save fails: the state folder is a file.
  void break_saves() {
    const auto folder = base_ / records::kStateSubdir;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(base_);
    std::ofstream(folder) << "not a folder";
  }
  std::shared_ptr<FakeNeighbours> fake_neighbours() {
    auto fake = std::make_shared<FakeNeighbours>();
    adapter::set_neighbours(fake);
    return fake;
  }

  std::filesystem::path base_;
  std::shared_ptr<platform::FakeInternetSettings> proxy_ = std::make_shared<platform::FakeInternetSettings>();
  std::shared_ptr<platform::FakeDataProtection> protection_ = std::make_shared<platform::FakeDataProtection>();
};

// ---- System proxy ----

TEST_F(LiveSettings, SetKeepsTheFirstSnapshotAndDoNotChangeRestoresIt) {
  store([](AppState& s) {
    s.mixed_port = 7891;
    s.system_proxy_bypass = "localhost;10.*";
  });
  ASSERT_TRUE(apply(SystemProxyMode::Set));
  EXPECT_EQ(proxy_->values(), (InternetSettingsValues{1, "127.0.0.1:7891", "localhost;10.*;<local>"}));
  EXPECT_EQ(stored().system_proxy_mode, SystemProxyMode::Set);
  EXPECT_EQ(stored().system_proxy_snapshot, snapshot_of(kUsers));

  // The second set keeps the values from before the product changed anything.
  ASSERT_TRUE(apply(SystemProxyMode::Set));
  EXPECT_EQ(stored().system_proxy_snapshot, snapshot_of(kUsers));

  ASSERT_TRUE(apply(SystemProxyMode::DoNotChange));
  EXPECT_EQ(proxy_->values(), kUsers);
  EXPECT_EQ(stored().system_proxy_mode, SystemProxyMode::DoNotChange);
  EXPECT_EQ(stored().system_proxy_snapshot, std::nullopt);

  // Without a snapshot it only stores the mode.
  const InternetSettingsValues changed_since{1, "other.example:8080", std::nullopt};
  proxy_->set_values(changed_since);
  store([](AppState& s) { s.system_proxy_mode = SystemProxyMode::Set; });
  ASSERT_TRUE(apply(SystemProxyMode::DoNotChange));
  EXPECT_EQ(proxy_->values(), changed_since);
  EXPECT_EQ(stored().system_proxy_mode, SystemProxyMode::DoNotChange);
}

TEST_F(LiveSettings, ClearTurnsTheProxyOffAndKeepsTheUsersValues) {
  ASSERT_TRUE(apply(SystemProxyMode::Clear));
  EXPECT_EQ(proxy_->values(), (InternetSettingsValues{0, kUsers.proxy_server, kUsers.proxy_override}));
  EXPECT_EQ(stored().system_proxy_mode, SystemProxyMode::Clear);
  EXPECT_EQ(stored().system_proxy_snapshot, snapshot_of(kUsers));
  ASSERT_TRUE(apply(SystemProxyMode::DoNotChange));
  EXPECT_EQ(proxy_->values(), kUsers);
}

// Set exempts the Store apps, the other modes take back ours; every change
// tells programs to re-read the settings.
TEST_F(LiveSettings, StoreAppExemptionsAndTheBroadcastFollowTheMode) {
  auto ids = std::make_shared<platform::FakeSecurityIds>();
  auto list = std::make_shared<platform::FakeLoopbackExemptions>();
  platform::set_security_ids(ids);
  platform::set_loopback_exemptions(list);
  struct Step {
    SystemProxyMode mode;
    std::size_t exempt_after;
  };
  for (const auto& step : {Step{SystemProxyMode::Set, 7}, Step{SystemProxyMode::Clear, 0},
                           Step{SystemProxyMode::Set, 7}, Step{SystemProxyMode::DoNotChange, 0}}) {
    SCOPED_TRACE(static_cast<int>(step.mode));
    const auto sent = proxy_->options().size();
    ASSERT_TRUE(apply(step.mode));
    EXPECT_EQ(list->texts().size(), step.exempt_after);
    EXPECT_EQ(proxy_->options().size(), sent + 2);
  }
  platform::set_loopback_exemptions(nullptr);
  platform::set_security_ids(nullptr);
}

// A proxy of ours left on by an earlier run is never turned back on.
TEST_F(LiveSettings, OurLeftoverProxyIsSnapshottedOff) {
  proxy_->set_values({1, "127.0.0.1:7890", "<local>"});
  ASSERT_TRUE(apply(SystemProxyMode::Set));
  EXPECT_EQ(stored().system_proxy_snapshot, (SystemProxySnapshot{0, "127.0.0.1:7890", "<local>"}));
}

TEST_F(LiveSettings, BypassListAsWritten) {
  struct Case {
    std::string bypass;
    bool local;
    std::string written;
  };
  const std::vector<Case> cases{
      {"localhost;10.*", true, "localhost;10.*;<local>"},
      {"  ;a.example;b.example;; ", true, "a.example;b.example;<local>"},
      {"", true, "<local>"},
      {" ; ", true, "<local>"},
      {";a.example;", false, "a.example"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bypass);
    store([&](AppState& s) {
      s.system_proxy_bypass = c.bypass;
      s.system_proxy_bypass_local = c.local;
    });
    ASSERT_TRUE(apply(SystemProxyMode::Set));
    EXPECT_EQ(proxy_->values().proxy_override, c.written);
    ASSERT_TRUE(apply(SystemProxyMode::DoNotChange));
  }
}

TEST_F(LiveSettings, FailedApplySavesNothing) {
  ASSERT_TRUE(apply(SystemProxyMode::Set));
  const std::string before = file_text();
  proxy_->fail_writes(true);
  for (auto mode : {SystemProxyMode::Set, SystemProxyMode::Clear, SystemProxyMode::DoNotChange}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_TRUE(refusal(apply(mode)).starts_with("system_proxy live apply: "));
    EXPECT_EQ(file_text(), before);  // the stored snapshot stays
  }
}

// Only the settings file knows the snapshot a set or clear took: when it
// cannot be saved, the user's own proxy is put back.
TEST_F(LiveSettings, FailedSaveUndoesTheApply) {
  for (auto mode : {SystemProxyMode::Set, SystemProxyMode::Clear}) {
    SCOPED_TRACE(static_cast<int>(mode));
    break_saves();
    EXPECT_TRUE(refusal(apply(mode)).starts_with("app_state write: "));
    EXPECT_EQ(proxy_->values(), kUsers);
  }
}

TEST_F(LiveSettings, BypassLiveRewritesOnlyAProxyOfOurs) {
  // Mode doNotChange: nothing happens.
  ASSERT_TRUE(apply_bypass());
  EXPECT_EQ(proxy_->values(), kUsers);

  ASSERT_TRUE(apply(SystemProxyMode::Set));
  store([](AppState& s) { s.system_proxy_bypass = "new.example"; });
  const std::string before = file_text();
  ASSERT_TRUE(apply_bypass());
  EXPECT_EQ(proxy_->values(), (InternetSettingsValues{1, "127.0.0.1:7890", "new.example;<local>"}));
  EXPECT_EQ(file_text(), before);

  proxy_->fail_writes(true);
  EXPECT_TRUE(refusal(apply_bypass()).starts_with("system_proxy bypass live apply: "));
  proxy_->fail_writes(false);

  // Mode set but no snapshot: the proxy is not ours.
  store([](AppState& s) { s.system_proxy_snapshot.reset(); });
  proxy_->set_values(kUsers);
  ASSERT_TRUE(apply_bypass());
  EXPECT_EQ(proxy_->values(), kUsers);
}

// ---- Kill switch ----

TEST_F(LiveSettings, KillSwitchIsStoredAndTheConnectThenNeedsTun) {
  store([](AppState& s) { s.allow_lan_mode = AllowLanMode::Always; });
  EXPECT_FALSE(api::Impl<api::id::kill_switch_tripped>::call());
  auto on = set_kill_switch(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (KillSwitchState{true, AllowLanMode::Always, NetworkProfile::Unknown}));
  EXPECT_TRUE(stored().kill_switch_enabled);
  EXPECT_EQ(kill_switch_state(), *on);
  EXPECT_FALSE(api::Impl<api::id::kill_switch_tripped>::call());
  api::Impl<api::id::release_kill_switch>::call();

  // A connect without TUN is refused by the connect core.
  adapter::ClashStartRequest request;
  request.config_yaml =
      "mixed-port: 17890\nmode: rule\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\n"
      "rules:\n  - MATCH,PROXY\n";
  request.endpoint = adapter::new_controller_endpoint();
  boost::asio::thread_pool blocking(1);
  boost::asio::io_context runtime;
  auto refused = engine::test_support::run(adapter::start_clash_zavira(
      std::move(request), adapter::AdapterRuntime{runtime.get_executor(), blocking.get_executor()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), records::WgErrorKind::KillSwitchRequiresTun);
  EXPECT_FALSE(adapter::zavira_slot_taken());

  ASSERT_TRUE(set_kill_switch(false));
  EXPECT_FALSE(kill_switch_state().enabled);

  break_saves();
  const std::string text = refusal(set_kill_switch(true));
  EXPECT_TRUE(text.starts_with("app_state: ")) << text;
  EXPECT_FALSE(text.starts_with("app_state write: "));
}

TEST_F(LiveSettings, NetworkProfileOfTheKillSwitchState) {
  auto fake = fake_neighbours();
  for (auto profile : {NetworkProfile::Public, NetworkProfile::Private, NetworkProfile::Domain}) {
    fake->profile = [=] { return profile; };
    EXPECT_EQ(kill_switch_state().network_profile, profile);
  }
  fake->profile = []() -> NetworkProfile { throw std::runtime_error("no network list"); };
  EXPECT_EQ(kill_switch_state().network_profile, NetworkProfile::Unknown);
}

TEST_F(LiveSettings, RecoverySweepFailureIsLoggedAndReturned) {
  // The real neighbours sweep the fake packet filters, never the machine's.
  platform::set_packet_filters(std::make_shared<platform::FakePacketFilters>());
  EXPECT_TRUE(api::Impl<api::id::init_kill_switch_recovery>::call());
  platform::set_packet_filters(nullptr);
  auto fake = fake_neighbours();
  fake->sweep_error = WgError::KillSwitchInternal("filters still there");
  log::CaptureSink sink;
  auto swept = api::Impl<api::id::init_kill_switch_recovery>::call();
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), *fake->sweep_error);
  EXPECT_TRUE(sink.contains("kill switch startup sweep failed"));
}

// ---- LAN proxy ----

TEST_F(LiveSettings, LanCredentialsAreCheckedInOrder) {
  const std::string long_text(256, 'x');
  struct Case {
    TextPair auth;
    std::string text;
  };
  const std::vector<Case> cases{
      {{" \t", "pw"}, "user name is empty"},
      {{" ann", "pw"}, "user name has leading or trailing spaces"},
      {{"a:nn", ""}, "user name cannot contain ':'"},
      {{long_text, "pw"}, "user name is longer than 255 bytes"},
      {{"ann", ""}, "password is empty"},
      {{"ann", long_text}, "password is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(set_lan(LanProxyMode::Always, c.auth)), c.text);
    EXPECT_EQ(stored().lan_proxy_mode, LanProxyMode::Never);  // nothing stored
  }
}

TEST_F(LiveSettings, LanProxyStoredWithItsPasswordProtected) {
  const std::string password(255, ' ');  // not trimmed: any 1 to 255 bytes
  ASSERT_TRUE(set_lan(LanProxyMode::Always, TextPair{"ann", password}));
  EXPECT_EQ(stored().lan_proxy_auth, (LanProxyAuth{"ann", password}));
  ASSERT_TRUE(set_lan(LanProxyMode::Always, TextPair{"ann", " pass word "}));
  EXPECT_EQ(stored().lan_proxy_mode, LanProxyMode::Always);
  EXPECT_EQ(stored().lan_proxy_auth, (LanProxyAuth{"ann", " pass word "}));
  EXPECT_EQ(file_text().find("pass word"), std::string::npos);
  EXPECT_GT(protection_->protect_calls, 0);

  ASSERT_TRUE(set_lan(LanProxyMode::Auto, std::nullopt));
  EXPECT_EQ(stored().lan_proxy_mode, LanProxyMode::Auto);
  EXPECT_EQ(stored().lan_proxy_auth, std::nullopt);

  break_saves();
  EXPECT_TRUE(refusal(set_lan(LanProxyMode::Never, std::nullopt)).starts_with("app_state write: "));
}

TEST_F(LiveSettings, FirewallStatusOfTheLanProxyPort) {
  EXPECT_EQ(api::Impl<api::id::lan_proxy_firewall_status>::call(), (FirewallRuleStatus{false, std::nullopt}));

  store([](AppState& s) {
    s.lan_proxy_mode = LanProxyMode::Auto;
    s.mixed_port = 7999;
  });
  auto fake = fake_neighbours();
  fake->scan_answer = {true, "the rule was changed by hand"};
  EXPECT_EQ(api::Impl<api::id::lan_proxy_firewall_status>::call(),
            (FirewallRuleStatus{true, "the rule was changed by hand"}));
  fake->lan_port = 4242;  // a LAN proxy runs
  api::Impl<api::id::lan_proxy_firewall_status>::call();
  EXPECT_EQ(fake->scans, (std::vector<std::pair<LanProxyMode, std::uint16_t>>{{LanProxyMode::Auto, 7999},
                                                                              {LanProxyMode::Auto, 4242}}));
}

}  // namespace
}  // namespace vexo::bridge
