#include "platform/network_kinds.hpp"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/testing/test_files.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

using testing::EnterNamespace;
using testing::NetNamespace;

TEST(NetworkKinds, LinksAreClassifiedByWirelessTunWwanThenHardwareType) {
  struct Case {
    LinkFacts facts;
    LinkKind kind;
  };
  const std::vector<Case> cases = {
      {{"wlan0", ARPHRD_ETHER, "", true, false, false}, LinkKind::wifi},
      {{"eth0", ARPHRD_ETHER, "", false, false, false}, LinkKind::ethernet},
      {{"br0", ARPHRD_ETHER, "bridge", false, false, false}, LinkKind::ethernet},
      {{"tap0", ARPHRD_ETHER, "", false, true, false}, LinkKind::vpn},
      {{"tun0", ARPHRD_NONE, "tun", false, false, false}, LinkKind::vpn},
      {{"wg0", ARPHRD_NONE, "wireguard", false, false, false}, LinkKind::vpn},
      {{"wwan0", ARPHRD_NONE, "", false, false, false}, LinkKind::mobile},
      {{"mdm", 519 /* ARPHRD_RAWIP */, "", false, false, false}, LinkKind::mobile},
      {{"usb0", ARPHRD_ETHER, "", false, false, true}, LinkKind::mobile},
      {{"ppp0", ARPHRD_PPP, "", false, false, false}, LinkKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_kind_name(classify_link(c.facts)), link_kind_name(c.kind)) << c.facts.name;
  }
}

// Real links in a namespace the test makes. The host's /sys/class/net shows
// the host's links only, so the sysfs facts come from a folder of the test.
TEST(NetworkKinds, TheLinksOfANamespaceAndTheirChanges) {
  if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto ns = NetNamespace::create("kinds");
  ASSERT_TRUE(ns) << ns.error();
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
           {"link", "add", "wl0", "type", "veth", "peer", "name", "wl1"},
           {"link", "add", "mdm0", "type", "veth", "peer", "name", "mdm1"},
           {"link", "add", "down0", "type", "veth", "peer", "name", "down1"},
           {"tuntap", "add", "mode", "tun", "name", "t0"},
           {"link", "set", "v0", "up"},
           {"link", "set", "v1", "up"},
           {"link", "set", "wl0", "up"},
           {"link", "set", "wl1", "up"},
           {"link", "set", "mdm0", "up"},
           {"link", "set", "mdm1", "up"},
           {"link", "set", "down1", "up"},
           {"link", "set", "t0", "up"},
       }) {
    auto done = ns->ip(step);
    ASSERT_TRUE(done) << done.error();
  }
  // Veth links stand in for the hardware ones (the dummy module may be
  // missing); without the kernel's module the WireGuard row is left out.
  const bool wireguard = ns->ip({"link", "add", "wg0", "type", "wireguard"}).has_value();

  const auto sys = testing::fresh_test_dir("platform", "network_kinds_sys");
  std::filesystem::create_directories(sys / "wl0" / "wireless");
  std::filesystem::create_directories(sys / "mdm0");
  std::ofstream(sys / "mdm0" / "uevent") << "DEVTYPE=wwan\nINTERFACE=mdm0\n";

  EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto rows = list_link_kinds(sys);
  ASSERT_TRUE(rows) << rows.error().text;
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (const auto& row : *rows) seen[row.name] = {std::string(link_kind_name(row.kind)), row.up};
  EXPECT_FALSE(seen.contains("lo"));
  using Seen = std::pair<std::string, bool>;
  EXPECT_EQ(seen["v0"], (Seen{"ethernet", true}));
  EXPECT_EQ(seen["wl0"], (Seen{"wifi", true}));
  EXPECT_EQ(seen["mdm0"], (Seen{"mobile", true}));
  EXPECT_EQ(seen["down0"], (Seen{"ethernet", false}));
  // A TUN without a reader is up but not running.
  EXPECT_EQ(seen["t0"], (Seen{"vpn", false}));
  if (wireguard) {
    EXPECT_EQ(seen["wg0"].first, "vpn");
  }

  auto watch = LinkChangeWatch::open();
  ASSERT_TRUE(watch) << watch.error().text;
  EXPECT_FALSE(watch->drain());
  ASSERT_TRUE(ns->ip({"link", "set", "down0", "up"}));
  pollfd pfd{watch->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  EXPECT_TRUE(watch->drain());
  EXPECT_FALSE(watch->drain());
  std::filesystem::remove_all(sys);
}

}  // namespace
}  // namespace vexo::platform
