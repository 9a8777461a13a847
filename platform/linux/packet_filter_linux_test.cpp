// The nftables form of the kill switch's filters: the rule text for each
// kind of condition and direction, the cgroup v2 path of a process, and
// the own-application refusals that need no root. The rules at work in a
// network namespace are tested with the kill switch (core/kill_switch).

#include "platform/linux/packet_filter_linux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::platform::linux_nft {
namespace {

using L = PacketFilterLayer;

std::array<std::uint8_t, 16> v6_bytes(std::initializer_list<std::uint8_t> head, std::uint8_t last = 0) {
  std::array<std::uint8_t, 16> out{};
  std::copy(head.begin(), head.end(), out.begin());
  out[15] = last;
  return out;
}

TEST(NftRuleBody, ConditionsByDirection) {
  struct Case {
    PacketFilterSpec spec;
    std::string body;
  };
  const auto lo6 = v6_bytes({}, 1);
  const std::vector<Case> cases{
      {{{}, "block-all-out-v4", 0, true, L::ConnectV4},
       R"(meta nfproto ipv4 jump block_out comment "block-all-out-v4")"},
      {{{}, "block-all-in-v6", 0, true, L::RecvAcceptV6}, R"(meta nfproto ipv6 drop comment "block-all-in-v6")"},
      {{{PfIpv4Network{false, 0x7F000000u, 0xFF000000u}, PfIpv4Network{true, 0x7F000000u, 0xFF000000u}},
        "loopback-out-v4",
        16,
        false,
        L::ConnectV4},
       R"(meta nfproto ipv4 ip saddr 127.0.0.0/8 ip daddr 127.0.0.0/8 accept comment "loopback-out-v4")"},
      {{{PfIpv6Network{false, lo6, 128}, PfIpv6Network{true, lo6, 128}}, "loopback-in-v6", 16, false, L::RecvAcceptV6},
       R"(meta nfproto ipv6 ip6 daddr ::1/128 ip6 saddr ::1/128 accept comment "loopback-in-v6")"},
      {{{PfProtocol{17}, PfPort{false, 68}, PfPort{true, 67}}, "dhcp-out-v4", 32, false, L::ConnectV4},
       R"(meta nfproto ipv4 meta l4proto 17 th sport 68 th dport 67 accept comment "dhcp-out-v4")"},
      {{{PfProtocol{17}, PfPort{false, 68}}, "dhcp-in-v4", 32, false, L::RecvAcceptV4},
       R"(meta nfproto ipv4 meta l4proto 17 th dport 68 accept comment "dhcp-in-v4")"},
      // In an ICMP rule the local port is the message type, the remote one its code.
      {{{PfProtocol{58}, PfPort{false, 133}, PfPort{false, 136}}, "ndp-in-v6", 32, false, L::RecvAcceptV6},
       R"(meta nfproto ipv6 meta l4proto 58 icmpv6 type { 133, 136 } accept comment "ndp-in-v6")"},
      {{{PfProtocol{1}, PfPort{false, 3}, PfPort{true, 4}}, "icmp", 32, false, L::ConnectV4},
       R"(meta nfproto ipv4 meta l4proto 1 icmp type 3 icmp code 4 accept comment "icmp")"},
      {{{PfProtocol{6}, PfPort{false, 7890}, PfIpv4Network{true, 0x0A000000u, 0xFF000000u}},
        "proxy-lan-in-10",
        128,
        false,
        L::RecvAcceptV4},
       R"(meta nfproto ipv4 meta l4proto 6 th dport 7890 ip saddr 10.0.0.0/8 accept comment "proxy-lan-in-10")"},
      {{{PfIpv6Network{true, v6_bytes({0xfe, 0x80}), 10}}, "lan-fe80-out-v6", 128, false, L::ConnectV6},
       R"(meta nfproto ipv6 ip6 daddr fe80::/10 accept comment "lan-fe80-out-v6")"},
      // Host bits are cleared; a zero prefix matches every address.
      {{{PfIpv4Network{true, 0x0A010203u, 0xFF000000u}}, "net", 1, false, L::ConnectV4},
       R"(meta nfproto ipv4 ip daddr 10.0.0.0/8 accept comment "net")"},
      {{{PfIpv4Network{true, 0x0A010203u, 0}}, "any", 1, false, L::ConnectV4},
       R"(meta nfproto ipv4 ip daddr 0.0.0.0/0 accept comment "any")"},
      // Two conditions on one field are alternatives.
      {{{PfIpv4Network{true, 0x0A000000u, 0xFF000000u}, PfIpv4Network{true, 0xC0A80000u, 0xFFFF0000u}},
        "two",
        1,
        false,
        L::ConnectV4},
       R"(meta nfproto ipv4 ip daddr { 10.0.0.0/8, 192.168.0.0/16 } accept comment "two")"},
      {{{PfLocalInterface{7}}, "tun-out-v6", 256, false, L::ConnectV6},
       R"(meta nfproto ipv6 oif 7 accept comment "tun-out-v6")"},
      {{{PfLocalInterface{7}}, "tun-in-v4", 256, false, L::RecvAcceptV4},
       R"(meta nfproto ipv4 iif 7 accept comment "tun-in-v4")"},
  };
  for (const Case& c : cases) {
    auto body = nft_rule_body(c.spec, std::nullopt);
    ASSERT_TRUE(body) << c.spec.name << ": " << body.error();
    EXPECT_EQ(*body, c.body);
  }
  const PacketFilterSpec own{{PfOwnApplication{}}, "own-app-out-v4", 64, false, L::ConnectV4};
  EXPECT_EQ(nft_rule_body(own, "/vexo/engine.scope").value_or(""),
            R"(meta nfproto ipv4 socket cgroupv2 level 2 "/vexo/engine.scope" accept comment "own-app-out-v4")");
}

TEST(NftRuleBody, Refusals) {
  struct Case {
    PacketFilterSpec spec;
    std::optional<std::string_view> cgroup;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{PfIpv4Network{true, 0x0A000000u, 0xFF000000u}}, "x", 1, false, L::ConnectV6},
       std::nullopt,
       "an IPv4 network on an IPv6 layer"},
      {{{PfIpv6Network{true, {}, 8}}, "x", 1, false, L::RecvAcceptV4},
       std::nullopt,
       "an IPv6 network on an IPv4 layer"},
      {{{PfIpv4Network{true, 0x0A000000u, 0xFF00FF00u}}, "x", 1, false, L::ConnectV4},
       std::nullopt,
       "IPv4 mask 0xff00ff00 is not a prefix"},
      {{{PfOwnApplication{}}, "x", 1, false, L::ConnectV4}, std::nullopt, "own application: no cgroup of this process"},
      {{{PfOwnApplication{}}, "x", 1, false, L::ConnectV4},
       "/a\" accept",
       "own application: cgroup path: nft string "
       "holds a quote, a backslash or a control "
       "character"},
      {{{PfProtocol{58}, PfPort{false, 300}}, "x", 1, false, L::ConnectV6},
       std::nullopt,
       "ICMP type or code 300 above 255"},
      {{{}, "bad\"name", 1, false, L::ConnectV4},
       std::nullopt,
       "name: nft string holds a quote, a backslash or a control character"},
  };
  for (const Case& c : cases) {
    auto body = nft_rule_body(c.spec, c.cgroup);
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error(), c.error);
  }
}

TEST(NftCgroupPath, FromProcText) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  for (const Case& c : {Case{"0::/user.slice/app.scope\n", "/user.slice/app.scope"}, Case{"4:memory:/x\n0::/\n", "/"},
                        Case{"12:pids:/\n1:name=systemd:/\n", std::nullopt}, Case{"", std::nullopt}}) {
    auto path = cgroup2_path_of(c.text);
    EXPECT_EQ(path ? std::optional<std::string>(*path) : std::nullopt, c.path) << c.text;
  }
}

// A process that cannot be told apart by its cgroup gets no own-application
// permit: the add fails before nft is asked.
TEST(NftPacketFilters, OwnApplicationNeedsAToldApartCgroup) {
  struct Case {
    PacketFilterOptions options;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"/", "/sys/fs/cgroup"},
       "nft add rule (own-app-out-v4) failed: own application: this process is in the root cgroup, so its traffic "
       "cannot be told apart"},
      {{"/vexo/engine", "/proc"},
       "nft add rule (own-app-out-v4) failed: own application: /proc is not a cgroup2 mount, so nft cannot resolve "
       "this process's cgroup"},
  };
  for (const Case& c : cases) {
    auto backend = make_nft_packet_filters(c.options)->make_backend();
    const PacketFilterSpec own{{PfOwnApplication{}}, "own-app-out-v4", 64, false, L::ConnectV4};
    auto closed = backend->add_filter(own);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "engine not open");
    ASSERT_TRUE(backend->open_engine());
    auto added = backend->add_filter(own);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
    EXPECT_TRUE(backend->list_installed_filters().empty());
    backend->close_engine();
    backend->close_engine();
  }
}

}  // namespace
}  // namespace vexo::platform::linux_nft
