/*
 * Checks how the LAN proxy settings are derived from the stored state, written into configuration
 * text, validated and saved, along with the mixed port, the default DNS settings and the panic log
 * path. The first tests work on values and YAML text alone; the last one goes through the stored
 * state and runs in a scratch folder.
 */
#include "core/wrapper/run_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/wrapper_test_support.hpp"
#include "engine/lib/load.hpp"
#include "core/preset/preset_test_state.hpp"

namespace vexo::core::wrapper {
namespace {

using records::LanProxyAuth;
using records::LanProxyMode;
using ::testing::ElementsAre;
using namespace testing;

TEST(LanProxySettings, ModeAndNetworkAnswer) {
  struct Case {
    LanProxyMode mode;
    std::optional<bool> is_public;
    bool on;
  };
  // Never is paired with a private network and Always with a public one, the answers that would
  // give the opposite result under Auto, so the mode itself has to decide.
  const Case cases[] = {
      {LanProxyMode::Never, false, false}, {LanProxyMode::Always, true, true},        {LanProxyMode::Auto, false, true},
      {LanProxyMode::Auto, true, false},   {LanProxyMode::Auto, std::nullopt, false},
  };
  for (const Case& c : cases) {
    records::AppState state;
    state.lan_proxy_mode = c.mode;
    EXPECT_EQ(lan_proxy_settings(state, c.is_public).enabled_now, c.on) << static_cast<int>(c.mode);
  }
  records::AppState state;
  // The credentials are expected to come through with no network answer and the mode left at its
  // default.
  state.lan_proxy_auth = LanProxyAuth{"u", "p"};
  EXPECT_EQ(lan_proxy_settings(state, std::nullopt).credentials, state.lan_proxy_auth);
}

TEST(LanSettingsInConfig, WritesTheListenerKeys) {
  const std::string base = "mixed-port: 7890\nrules: [MATCH,DIRECT]\n";
  // Auto that is off at the moment still writes the open bind address and the credentials;
  // "allow-lan" alone says that it is off.
  const YamlValue on = read_back(
      apply_lan_settings_to_config(base, LanSettings{LanProxyMode::Auto, false, LanProxyAuth{"user", "secret"}}));
  EXPECT_EQ(on.find("allow-lan")->scalar_text(), "false");
  EXPECT_EQ(on.find("bind-address")->scalar_text(), "*");
  EXPECT_THAT(texts_of(on.find("authentication")), ElementsAre("user:secret"));
  EXPECT_THAT(texts_of(on.find("skip-auth-prefixes")), ElementsAre("127.0.0.0/8", "::1/128"));

  struct Case {
    std::string text;
    std::optional<std::string> bind;  // what "bind-address" ends as
  };
  // These run with a default LanSettings, whose mode is Never. A loopback bind address is kept as
  // written, while a missing or any other one becomes 127.0.0.1. A text that sets "allow-lan"
  // itself gets no bind address.
  const Case never[] = {
      {base, "127.0.0.1"},
      {base + "bind-address: 192.168.1.5\n", "127.0.0.1"},
      {base + "bind-address: 127.0.0.5\n", "127.0.0.5"},
      {base + "bind-address: '::1'\n", "::1"},
      {base + "bind-address: '*'\n", "127.0.0.1"},  // never leaves the listener open
      {base + "allow-lan: true\n", std::nullopt},
  };
  for (const Case& c : never) {
    const YamlValue doc = read_back(apply_lan_settings_to_config(c.text, LanSettings{}));
    // A missing key is a null pointer here and is turned into nullopt, so that the last case can
    // expect its absence.
    const YamlValue* bind = doc.find("bind-address");
    EXPECT_EQ(bind ? std::optional(bind->scalar_text()) : std::nullopt, c.bind) << c.text;
  }
  // "[a" opens a sequence that never closes; text that cannot be read as YAML must come back
  // unchanged.
  EXPECT_EQ(apply_lan_settings_to_config("[a", LanSettings{}), "[a");
}

TEST(AdoptedMixedPort, FirstMixedListener) {
  auto with = engine::lib::load_config(engine::config::ConfigText{"mixed-port: 7891\nport: 8080\n"});
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ(adopted_mixed_port(*with), 7891);
  // The plain port 8080 must not be taken in place of a missing mixed one.
  auto without = engine::lib::load_config(engine::config::ConfigText{"port: 8080\n"});
  ASSERT_TRUE(without);
  EXPECT_EQ(adopted_mixed_port(*without), std::nullopt);
}

TEST(LanProxyAuthCheck, Table) {
  // Sits exactly on the limit: 255 bytes pass for the name and the password, and one byte more is
  // refused for each.
  const std::string long_name(255, 'u');
  const std::pair<LanProxyAuth, std::optional<std::string>> cases[] = {
      {{"user", "pw"}, std::nullopt},
      {{long_name, std::string(255, 'p')}, std::nullopt},
      {{"  ", "pw"}, "user name is empty"},
      {{" user", "pw"}, "user name has leading or trailing spaces"},
      {{"us:er", "pw"}, "user name cannot contain ':'"},
      {{long_name + "u", "pw"}, "user name is longer than 255 bytes"},
      {{"user", ""}, "password is empty"},
      {{"user", std::string(256, 'p')}, "password is longer than 255 bytes"},
  };
  for (const auto& [auth, problem] : cases) EXPECT_EQ(check_lan_proxy_auth(auth), problem) << auth.user;
}

// A fresh state folder per test.
using StoredSettings = preset::testing::ScratchStateTest;

TEST_F(StoredSettings, LanProxyAndDefaultDnsAreSaved) {
  // The refusal must come before the save: Always was asked for, yet the stored mode is still
  // Never afterwards.
  auto refused = store_lan_proxy_settings(LanProxyMode::Always, LanProxyAuth{" u", "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "user name has leading or trailing spaces");
  EXPECT_EQ(records::get_app_state().lan_proxy_mode, LanProxyMode::Never);

  ASSERT_TRUE(store_lan_proxy_settings(LanProxyMode::Always, LanProxyAuth{"u", "p"}));
  records::DefaultDns dns;
  dns.direct_mode = records::DirectMode::Custom;
  dns.direct = {"192.0.2.53"};
  ASSERT_TRUE(set_default_dns_settings(dns));
  // Read back after both writers have run, so a DNS save that dropped the LAN proxy fields would
  // show up here.
  const records::AppState state = records::get_app_state();
  EXPECT_EQ(state.lan_proxy_mode, LanProxyMode::Always);
  EXPECT_EQ(state.lan_proxy_auth, (LanProxyAuth{"u", "p"}));
  EXPECT_EQ(state.default_dns, dns);

  auto panic = panic_log_file();
  ASSERT_TRUE(panic);
  EXPECT_EQ(*panic, state_ / "last-panic.log");
}

}  // namespace
}  // namespace vexo::core::wrapper
