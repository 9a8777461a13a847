#include "core/lan_proxy/firewall.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_lan_firewall.hpp"

namespace vexo::core::lan_proxy {
namespace {

using platform::FakeLanFirewall;
using platform::ScannedFirewallRule;
using records::LanProxyMode;

constexpr const char* kProgram = "/opt/vexo/vexo_wg_client";

class LanFirewallRule : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_lan_firewall_state_for_tests();
    fake_ = std::make_shared<FakeLanFirewall>();
    fake_->set_program(kProgram);
    platform::set_lan_firewall(fake_);
  }
  void TearDown() override {
    platform::set_lan_firewall(nullptr);
    reset_lan_firewall_state_for_tests();
  }
  // An enabled inbound block rule of our program for `ports`.
  static ScannedFirewallRule blocking(std::string ports, std::string program = kProgram) {
    return {"blocker",
            std::move(program),
            std::move(ports),
            platform::kFirewallAllProfiles,
            platform::kFirewallProtocolTcp,
            true,
            true,
            true};
  }
  std::shared_ptr<FakeLanFirewall> fake_;
};

TEST_F(LanFirewallRule, InstallingTwiceReplacesTheRuleAndGivesGenerationTwo) {
  ASSERT_EQ(install_lan_firewall_rule(7890, kDomainPrivateProfiles), 1u);
  ASSERT_EQ(install_lan_firewall_rule(7891, platform::kFirewallAllProfiles), 2u);
  const auto rules = fake_->rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Vexo LAN proxy [/opt/vexo/vexo_wg_client]");
  EXPECT_EQ(rules[0].program, kProgram);
  EXPECT_EQ(rules[0].port, 7891);
  EXPECT_EQ(rules[0].profiles, platform::kFirewallAllProfiles);
  EXPECT_EQ(rules[0].description,
            "Lets devices on the local network use the Vexo Zavira proxy port. Removed on disconnect.");
  EXPECT_EQ(installed_rule_port(), 7891);
}

TEST_F(LanFirewallRule, OnlyTheCurrentGenerationRemovesTheRule) {
  ASSERT_EQ(install_lan_firewall_rule(7890, 3), 1u);
  ASSERT_EQ(install_lan_firewall_rule(7890, 3), 2u);
  EXPECT_TRUE(remove_lan_firewall_rule(1).has_value());  // an older run's teardown
  EXPECT_EQ(fake_->rules().size(), 1u);
  EXPECT_EQ(installed_rule_port(), 7890);
  EXPECT_TRUE(remove_lan_firewall_rule(2).has_value());
  EXPECT_TRUE(fake_->rules().empty());
  EXPECT_EQ(installed_rule_port(), std::nullopt);
}

TEST_F(LanFirewallRule, StartupCleanupRemovesALeftoverRuleBeforeTheFirstInstall) {
  ASSERT_TRUE(fake_->add_rule({lan_firewall_rule_name(kProgram), "", kProgram, 7890, 3}).has_value());
  ASSERT_TRUE(fake_->add_rule({lan_firewall_rule_name(kProgram), "", kProgram, 7891, 3}).has_value());
  ASSERT_TRUE(fake_->add_rule({lan_firewall_rule_name("/other/copy"), "", "/other/copy", 7890, 3}).has_value());
  EXPECT_TRUE(remove_lan_firewall_rule(0).has_value());
  const auto left = fake_->rules();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].program, "/other/copy");  // another installed copy keeps its own rule
}

TEST_F(LanFirewallRule, FailuresAreKeptAsTheLastInstallErrorUntilARemovalSucceeds) {
  fake_->fail_add("add refused");
  auto gen = install_lan_firewall_rule(7890, 3);
  ASSERT_FALSE(gen.has_value());
  EXPECT_EQ(gen.error(), "add refused");
  EXPECT_EQ(installed_rule_port(), std::nullopt);
  EXPECT_EQ(lan_firewall_status(LanProxyMode::Auto, 7890).error, "add refused");

  fake_->fail_add(std::nullopt);
  ASSERT_EQ(install_lan_firewall_rule(7890, 3), 2u);
  ASSERT_TRUE(fake_->add_rule({lan_firewall_rule_name(kProgram), "", kProgram, 1, 3}).has_value());
  fake_->fail_remove("remove refused");
  EXPECT_EQ(remove_lan_firewall_rule(2).error(), "remove refused");
  EXPECT_EQ(installed_rule_port(), 7890);  // a failed removal changes nothing
  fake_->fail_remove(std::nullopt);
  EXPECT_TRUE(remove_lan_firewall_rule(2).has_value());
  EXPECT_EQ(lan_firewall_status(LanProxyMode::Auto, 7890).error, std::nullopt);
}

TEST_F(LanFirewallRule, ARuleThatWillNotGoStopsTheInstallAfterSixteenRemovals) {
  fake_->set_undeletable(lan_firewall_rule_name(kProgram));
  auto gen = install_lan_firewall_rule(7890, 3);
  ASSERT_FALSE(gen.has_value());
  EXPECT_EQ(gen.error(), "more than 16 firewall rules named Vexo LAN proxy [/opt/vexo/vexo_wg_client]");
  EXPECT_EQ(fake_->removals(), 16);
  EXPECT_TRUE(fake_->rules().empty());
}

TEST_F(LanFirewallRule, AnUnreadableProgramPathFailsTheInstall) {
  fake_->set_program_error("no such file");
  EXPECT_EQ(install_lan_firewall_rule(7890, 3).error(), "current_exe: no such file");
  EXPECT_EQ(lan_firewall_status(LanProxyMode::Always, 7890), (FirewallRuleStatus{false, "current_exe: no such file"}));
}

TEST_F(LanFirewallRule, StatusByModeAndRule) {
  struct Case {
    const char* what;
    LanProxyMode mode;
    ScannedFirewallRule rule;
    bool blocked;
  };
  ScannedFirewallRule disabled = blocking("7890");
  disabled.enabled = false;
  ScannedFirewallRule outbound = blocking("7890");
  outbound.inbound = false;
  ScannedFirewallRule allow = blocking("7890");
  allow.block = false;
  ScannedFirewallRule public_only = blocking("7890");
  public_only.profiles = 4;
  ScannedFirewallRule udp = blocking("7890");
  udp.protocol = 17;
  ScannedFirewallRule any = blocking("");
  any.protocol = platform::kFirewallProtocolAny;
  const Case cases[] = {
      {"mode never does not scan", LanProxyMode::Never, blocking("7890"), false},
      {"auto, our program, the port", LanProxyMode::Auto, blocking("7890"), true},
      {"always, any protocol, every port", LanProxyMode::Always, any, true},
      {"another port", LanProxyMode::Always, blocking("7891"), false},
      {"a range", LanProxyMode::Always, blocking("7000-8000"), true},
      {"another program", LanProxyMode::Always, blocking("7890", "/usr/bin/other"), false},
      {"disabled", LanProxyMode::Always, disabled, false},
      {"outbound", LanProxyMode::Always, outbound, false},
      {"allow", LanProxyMode::Always, allow, false},
      {"public only, auto", LanProxyMode::Auto, public_only, false},
      {"public only, always", LanProxyMode::Always, public_only, true},
      {"udp", LanProxyMode::Always, udp, false},
  };
  for (const Case& c : cases) {
    fake_->set_other_rules({c.rule});
    EXPECT_EQ(lan_firewall_status(c.mode, 7890).blocked, c.blocked) << c.what;
  }
}

TEST_F(LanFirewallRule, AFailedScanCountsAsNotBlocked) {
  fake_->set_other_rules({blocking("7890")});
  fake_->fail_list("listing refused");
  EXPECT_EQ(lan_firewall_status(LanProxyMode::Always, 7890), FirewallRuleStatus{});
}

TEST_F(LanFirewallRule, TheStatusLooksAtTheInstalledPortElseTheStoredOne) {
  fake_->set_other_rules({blocking("7890")});
  EXPECT_FALSE(lan_firewall_status_for(LanProxyMode::Always, 7891).blocked);  // nothing installed: 7891
  ASSERT_EQ(install_lan_firewall_rule(7890, platform::kFirewallAllProfiles), 1u);
  EXPECT_TRUE(lan_firewall_status_for(LanProxyMode::Always, 7891).blocked);  // the installed 7890

  // While a second install holds the state, the stored port is used.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  fake_->set_add_hook([&entered, release_future] {
    entered.set_value();
    release_future.wait();
  });
  std::thread installer([] { (void)install_lan_firewall_rule(7890, platform::kFirewallAllProfiles); });
  entered.get_future().wait();
  EXPECT_EQ(installed_rule_port(), std::nullopt);
  EXPECT_FALSE(lan_firewall_status_for(LanProxyMode::Always, 7891).blocked);
  release.set_value();
  installer.join();
  fake_->set_add_hook(nullptr);
  EXPECT_EQ(installed_rule_port(), 7890);
}

TEST(LanFirewallPorts, PortsCover) {
  struct Case {
    const char* ports;
    std::uint16_t port;
    bool covers;
  };
  const Case cases[] = {
      {"", 1, true},
      {"", 65535, true},
      {"*", 7890, true},
      {"80,443", 443, true},
      {"80,443", 444, false},
      {"80,443", 80, true},
      {" 1000 - 2000 ", 1500, true},
      {" 1000 - 2000 ", 2000, true},
      {" 1000 - 2000 ", 2001, false},
      {"abc", 80, false},
      {"abc,80", 80, true},
      {"2000-1000", 1500, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ports_cover(c.ports, c.port), c.covers) << '"' << c.ports << "\" " << c.port;
}

TEST(LanFirewallPrograms, ProgramsCompareByFullUnicodeLowerCase) {
  struct Case {
    const char* rule_program;
    const char* program;
    bool blocks;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Vexo\\vexo.exe", "c:\\program files\\vexo\\VEXO.EXE", true},
      {"C:\\Программы\\Vexo\\vexo.exe", "c:\\программы\\vexo\\vexo.exe", true},
      {"C:\\ПРОГРАММЫ\\Vexo\\vexo.exe", "C:\\Программы\\Vexo\\vexo.exe", true},
      {"C:\\ПРОГРАММЫ\\Vexo\\vexo.exe", "C:\\Программа\\Vexo\\vexo.exe", false},
      {"C:\\Vexo\\vexo.exe", "C:\\Vexo2\\vexo.exe", false},
  };
  for (const Case& c : cases) {
    const ScannedFirewallRule rule{"r", c.rule_program, "7890", 3, 6, true, true, true};
    EXPECT_EQ(rule_blocks_port(rule, c.program, 3, 7890), c.blocks) << c.rule_program << " / " << c.program;
  }
}

}  // namespace
}  // namespace vexo::core::lan_proxy
