/*
 * Runs the nftables firewall against a real kernel, inside a network namespace made for each test.
 * The fixture creates the namespace, enters it and opens an nft session of its own, through which
 * the tests add foreign rules and list what the firewall wrote. The tests cover adding and
 * removing a rule, refusing a name that cannot be quoted, and scanning for blocking rules. Where
 * namespaces or nftables cannot be used the tests are skipped.
 */
#include "platform/lan_firewall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/nftables_session.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

using testing::EnterNamespace;
using testing::NetNamespace;

// The pointer goes into `rows` and is valid only as long as that vector is unchanged; nullptr when
// no row has the name.
const ScannedFirewallRule* lan_row_named(const std::vector<ScannedFirewallRule>& rows, std::string_view name) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ScannedFirewallRule& r) { return r.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

// The nftables firewall in a namespace of the test's own: a veth adapter
// gives the local subnet, another table holds the blocking rules the scan
// must find.
class LinuxLanFirewall : public ::testing::Test {
 protected:
  // The order matters: the adapters are made first, then the thread enters the namespace, and only
  // then is the session opened, because a netlink socket belongs to the namespace it was created
  // in. A skip or a failed ASSERT here leaves out the test body but still runs TearDown.
  void SetUp() override {
    if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto ns = NetNamespace::create("lanfw");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // Both ends are brought up because a veth has a carrier only then. "nodad" makes the IPv6
    // address usable at once, without the wait for duplicate address detection.
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {"link", "set", "lan1", "up"},
             {"addr", "add", "10.203.7.1/24", "dev", "lan0"},
             {"-6", "addr", "add", "fd00:203:7::1/64", "dev", "lan0", "nodad"},
             {"link", "set", "lan0", "up"},
         }) {
      auto done = ns_->ip(step);
      ASSERT_TRUE(done) << done.error();
    }
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok()) << inside_->error();
    set_network_interfaces(nullptr);
    auto session = linux_nft::NftSession::open();
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
    // Opening a session does not prove that the kernel accepts nft commands, so a harmless one is
    // tried first.
    if (auto probe = session_->run("list tables"); !probe) GTEST_SKIP() << "nftables unusable here: " << probe.error();
  }
  // Undoes SetUp in reverse, so that the namespace is left before it is let go. Members that a
  // skipped SetUp never filled are empty, and resetting them does nothing.
  void TearDown() override {
    session_.reset();
    inside_.reset();
    ns_.reset();
  }
  std::string listing(std::string_view what) {
    auto out = session_->run(std::string("list ") + std::string(what));
    return out ? *out : "error: " + out.error();
  }
  std::optional<NetNamespace> ns_;
  std::optional<EnterNamespace> inside_;
  std::unique_ptr<linux_nft::NftSession> session_;
};

TEST_F(LinuxLanFirewall, TheRuleAdmitsTheLocalSubnetAndGoesWithItsLastRemoval) {
  auto firewall = make_platform_lan_firewall();
  const LanFirewallRule rule{"Vexo LAN proxy [/opt/vexo/vexo_wg_client]", "d", "/opt/vexo/vexo_wg_client", 7890,
                             kFirewallAllProfiles};
  // Comparing the whole expected with a bool also fails when the call returned an error.
  ASSERT_EQ(firewall->rule_exists(rule.name), false);
  for (int copy = 0; copy < 2; ++copy) {  // two rules of one name, as Windows allows
    auto added = firewall->add_rule(rule);
    ASSERT_TRUE(added) << added.error();
  }
  EXPECT_EQ(firewall->rule_exists(rule.name), true);
  const std::string table = listing("table inet vexo_lan");
  EXPECT_NE(table.find("10.203.7.0/24"), std::string::npos) << table;
  EXPECT_NE(table.find("fd00:203:7::/64"), std::string::npos) << table;
  EXPECT_NE(table.find("tcp dport 7890 accept"), std::string::npos) << table;
  // Loopback must not be counted as a local subnet.
  EXPECT_EQ(table.find("127.0.0."), std::string::npos) << table;

  ASSERT_TRUE(firewall->remove_rule(rule.name));
  // One removal takes one of the two copies, so the name is still found until the second.
  EXPECT_EQ(firewall->rule_exists(rule.name), true);
  ASSERT_TRUE(firewall->remove_rule(rule.name));
  EXPECT_EQ(firewall->rule_exists(rule.name), false);
  // With the last rule the table itself goes as well.
  EXPECT_EQ(listing("tables").find("vexo_lan"), std::string::npos);
}

TEST_F(LinuxLanFirewall, NamesNftCannotQuoteAreRefused) {
  auto firewall = make_platform_lan_firewall();
  // The quote inside the name would end the nft comment string early, and the rest would be read
  // as nft statements.
  auto added = firewall->add_rule({"Vexo LAN proxy [/opt/x\" accept; drop]", "", "/opt/x", 7890, 3});
  ASSERT_FALSE(added);
  // The refusal must come before anything is written, so not even an empty table is left.
  EXPECT_EQ(listing("tables").find("vexo_lan"), std::string::npos);
}

TEST_F(LinuxLanFirewall, TheScanFindsOtherTablesBlockingInputRulesButNotOurs) {
  ASSERT_TRUE(
      session_->run("add table inet guard\n"
                    "add chain inet guard input { type filter hook input priority 10; policy accept; }\n"
                    "add rule inet guard input tcp dport 7890 drop comment \"no proxy\"\n"
                    "add rule inet guard input tcp dport { 80, 1000-2000 } reject\n"
                    "add rule inet guard input udp dport 53 drop\n"
                    "add rule inet guard input tcp dport 22 accept\n"
                    "add chain inet guard later\n"
                    "add table ip strict\n"
                    "add chain ip strict input { type filter hook input priority 20; policy drop; }\n"
                    "add chain ip strict output { type filter hook output priority 20; policy drop; }\n"));
  auto firewall = make_platform_lan_firewall();
  ASSERT_TRUE(firewall->add_rule({"Vexo LAN proxy [/x]", "", "/x", 7890, 3}));
  auto program = firewall->program_path();
  ASSERT_TRUE(program) << program.error();

  auto rows = firewall->list_rules();
  ASSERT_TRUE(rows) << rows.error();
  // The four rows are the drop on 7890, the reject on the port set, the UDP drop and the drop
  // policy of "ip strict input". The accept rule, the empty chain, the output chain and the
  // firewall's own table give none.
  ASSERT_EQ(rows->size(), 4u);
  const ScannedFirewallRule* named = lan_row_named(*rows, "no proxy");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(*named, (ScannedFirewallRule{"no proxy", *program, "7890", kFirewallAllProfiles, kFirewallProtocolTcp, true,
                                         true, true}));
  auto set_row = std::find_if(rows->begin(), rows->end(),
                              [](const auto& r) { return r.local_ports == "80,1000-2000"; });
  ASSERT_NE(set_row, rows->end());
  EXPECT_EQ(set_row->protocol, kFirewallProtocolTcp);
  auto udp_row = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.protocol == 17; });
  ASSERT_NE(udp_row, rows->end());
  EXPECT_EQ(udp_row->local_ports, "53");
  // A chain that drops by policy has no rule to name, so its row is named after the family, table
  // and chain, and covers any protocol and all ports.
  const ScannedFirewallRule* policy = lan_row_named(*rows, "ip strict input policy drop");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->protocol, kFirewallProtocolAny);
  EXPECT_EQ(policy->local_ports, "");
  for (const auto& row : *rows) EXPECT_EQ(row.name.find("vexo_lan"), std::string::npos) << row.name;
}

}  // namespace
}  // namespace vexo::platform
