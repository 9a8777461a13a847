/*
 * Checks membership through the public interface, with addresses just inside and just outside the
 * stored ranges. net() and has() turn text into the types the trie takes, so cases read as plain
 * notation. The remaining tests cover a trie without entries, a refused prefix and the node
 * estimate.
 */
#include "engine/common/ruleset/cidr_trie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::engine::ruleset {
namespace {

// A text that doesn't parse is recorded as a failure, and a default network is returned so the
// test can go on to report the rest.
session::IpNetwork net(std::string_view text) {
  auto n = session::parse_ip_network(text);
  EXPECT_TRUE(n) << text;
  return n.value_or(session::IpNetwork{});
}

bool has(const CidrTrie& trie, std::string_view address) {
  return trie.contains(boost::asio::ip::make_address(std::string(address)));
}

// Networks → addresses inside and outside; prefix lengths on and off the
// 4-bit levels, host bits left in the text, and families kept apart.
TEST(CidrTrie, LookupTable) {
  struct Case {
    std::vector<std::string_view> networks;
    std::vector<std::string_view> in;
    std::vector<std::string_view> out;
  };
  // The odd lengths test the slots of the last level. For 2001:db8:0:1::/63 the last nibble is 1
  // with 3 bits kept, so slots 0 and 1 are marked: 0:0 and 0:1 are inside, 0:2 is outside.
  const std::vector<Case> cases = {
      {{"10.0.0.0/8"}, {"10.0.0.1", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255", "::ffff:10.0.0.1"}},
      {{"192.168.1.77/24"}, {"192.168.1.0", "192.168.1.255"}, {"192.168.0.255", "192.168.2.0"}},
      {{"172.16.0.0/12"}, {"172.16.0.0", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      {{"1.2.3.4/32"}, {"1.2.3.4"}, {"1.2.3.5", "1.2.3.3"}},
      {{"128.0.0.0/1"}, {"128.0.0.0", "255.255.255.255"}, {"127.255.255.255"}},
      {{"100.64.0.0/10", "8.8.8.8/31"}, {"100.127.255.255", "8.8.8.9"}, {"100.128.0.0", "8.8.8.10"}},
      {{"0.0.0.0/0"}, {"1.1.1.1", "255.255.255.255"}, {"::1"}},
      {{"2001:db8::/32"}, {"2001:db8::1", "2001:db8:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {{"2001:db8:0:1::/63"}, {"2001:db8:0:1::5", "2001:db8:0:0::"}, {"2001:db8:0:2::"}},
      {{"::1/128"}, {"::1"}, {"::2", "::"}},
      {{"::/0"}, {"::", "ffff::1"}, {"0.0.0.0"}},
  };
  for (const Case& c : cases) {
    // A new trie per case, so networks of one row can't answer for another.
    CidrTrie trie;
    for (auto n : c.networks) ASSERT_TRUE(trie.insert(net(n))) << n;
    for (auto a : c.in) EXPECT_TRUE(has(trie, a)) << c.networks.front() << " / " << a;
    for (auto a : c.out) EXPECT_FALSE(has(trie, a)) << c.networks.front() << " / " << a;
  }
}

TEST(CidrTrie, EmptyHoldsNothing) {
  CidrTrie trie;
  EXPECT_FALSE(has(trie, "0.0.0.0"));
  EXPECT_FALSE(has(trie, "::"));
}

TEST(CidrTrie, RefusesPrefixLongerThanTheFamily) {
  CidrTrie trie;
  session::IpNetwork bad = net("10.0.0.0/8");
  // Set by hand after parsing: 33 is one more than an IPv4 address has bits.
  bad.prefix = 33;
  EXPECT_FALSE(trie.insert(bad));
}

TEST(CidrTrie, NodeNeedCountsLevels) {
  // Length 0 costs nothing because it is stored as a flag. From 24 to 25 the estimate moves from 6
  // to 7, as one extra bit opens a new level.
  EXPECT_EQ(cidr_node_need(0), 0u);
  EXPECT_EQ(cidr_node_need(1), 1u);
  EXPECT_EQ(cidr_node_need(24), 6u);
  EXPECT_EQ(cidr_node_need(25), 7u);
  EXPECT_EQ(cidr_node_need(128), 32u);
}

}  // namespace
}  // namespace vexo::engine::ruleset
