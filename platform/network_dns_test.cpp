/*
 * Checks the resolver-text parser and the Linux adapter reader. Most tests feed the reader fixture
 * files in place of /etc and /sys and a fake interface list, so the results do not depend on the
 * machine. The last one reads real links and routes over rtnetlink in a network namespace of its
 * own, and is skipped where none can be made.
 */
#include "platform/network_dns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/linux/network_dns_linux.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_files.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
using testing::write_test_file;

IpBytes ndns_ip(const char* text) { return testing::ip_bytes(text); }

std::vector<IpBytes> ndns_ips(std::initializer_list<const char*> texts) {
  std::vector<IpBytes> out;
  for (const char* t : texts) out.push_back(ndns_ip(t));
  return out;
}

TEST(ResolvConf, ServersOfATextInOrder) {
  struct Case {
    const char* text;
    std::vector<IpBytes> servers;
  };
  // Besides plain lists, the cases cover a tab with a trailing comment, a scope with a CRLF end,
  // an invalid address, a commented-out server, a misspelt keyword, and an indented last line
  // without a newline.
  const Case cases[] = {
      {"nameserver 192.168.1.1\nnameserver 2001:db8::53\n", ndns_ips({"192.168.1.1", "2001:db8::53"})},
      {"# generated\nsearch lan\noptions edns0\nnameserver\t10.0.0.1 # the router\n", ndns_ips({"10.0.0.1"})},
      {"nameserver fe80::1%eth0\r\nnameserver not-an-address\n; nameserver 1.2.3.4\n", ndns_ips({"fe80::1"})},
      {"nameservers 1.1.1.1\n nameserver 9.9.9.9", ndns_ips({"9.9.9.9"})},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolv_conf_servers(c.text), c.servers) << c.text;
}

// Builds a small /sys/class/net look-alike and paths for two resolver files; each test writes the
// resolver files it needs.
class LinuxNetworkDnsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests do not see each other's files.
    dir_ = testing::fresh_test_dir("network_dns", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    paths_ = {dir_ / "resolv.conf", dir_ / "resolved.conf", dir_ / "net"};
    // The five interfaces overlap on purpose. enp3s0 and br0 share type 1, wwan0 and tun0 share
    // type 65534, so the type number alone cannot tell them apart and DEVTYPE has to be read too.
    sys("wlp2s0", "wireless/", "1\n", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n");
    sys("enp3s0", "", "1\n", "INTERFACE=enp3s0\n");
    sys("wwan0", "", "65534\n", "DEVTYPE=wwan\n");
    sys("br0", "", "1\n", "DEVTYPE=bridge\n");
    sys("tun0", "", "65534\n", "INTERFACE=tun0\n");
    interfaces_ = std::make_shared<FakeNetworkInterfaces>();
  }
  // One fixture interface folder: its "type", "uevent" and, when `extra`
  // names one, a sub-folder.
  void sys(const std::string& name, const std::string& extra, const char* type, const char* uevent) {
    const fs::path d = paths_.sys_class_net / name;
    fs::create_directories(d);
    if (!extra.empty()) fs::create_directories(d / extra);
    write_test_file(d / "type", type);
    write_test_file(d / "uevent", uevent);
  }

  fs::path dir_;
  NetworkDnsPaths paths_;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
};

TEST_F(LinuxNetworkDnsFiles, KindFromSysClassNet) {
  LinuxNetworkDns reader(paths_, interfaces_);
  struct Case {
    const char* name;
    std::uint32_t type;
  };
  // missing0 has no folder, and ".." is a path step that leads out of the interface folder; both
  // have to come out as the plain "other" kind.
  const Case cases[] = {{"wlp2s0", kIfTypeWireless}, {"enp3s0", kIfTypeEthernet}, {"wwan0", kIfTypeMobile},
                        {"br0", kIfTypeOther},       {"tun0", kIfTypeOther},      {"missing0", kIfTypeOther},
                        {"..", kIfTypeOther}};
  for (const auto& c : cases) EXPECT_EQ(reader.interface_type(c.name), c.type) << c.name;
}

TEST_F(LinuxNetworkDnsFiles, ServersFromResolvConfOrBehindTheStub) {
  LinuxNetworkDns reader(paths_, interfaces_);
  struct Case {
    const char* label;
    const char* resolv;    // nullptr: no file
    const char* upstream;  // nullptr: no file
    std::vector<IpBytes> servers;
  };
  // The upstream file counts only when resolv.conf names the stub 127.0.0.53. Its servers then
  // come first and the stub stays last; without an upstream file the stub stands alone. With no
  // resolv.conf the result is empty, even though an upstream file exists.
  const Case cases[] = {
      {"plain list", "nameserver 192.168.1.1\nnameserver 1.1.1.1\n", "nameserver 9.9.9.9\n",
       ndns_ips({"192.168.1.1", "1.1.1.1"})},
      {"the stub: resolved's upstream list", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
       "# This is /run/systemd/resolve/resolv.conf\nnameserver 10.20.0.1\nnameserver 2001:db8::1\n",
       ndns_ips({"10.20.0.1", "2001:db8::1", "127.0.0.53"})},
      {"the stub without an upstream file", "nameserver 127.0.0.53\n", nullptr, ndns_ips({"127.0.0.53"})},
      {"no resolv.conf", nullptr, "nameserver 9.9.9.9\n", {}},
  };
  for (const auto& c : cases) {
    // Files of the previous case are removed first, so a nullptr really means an absent file;
    // removing a missing file is no error.
    fs::remove(paths_.resolv_conf);
    fs::remove(paths_.resolved_upstream);
    if (c.resolv) write_test_file(paths_.resolv_conf, c.resolv);
    if (c.upstream) write_test_file(paths_.resolved_upstream, c.upstream);
    EXPECT_EQ(reader.system_servers(), c.servers) << c.label;
  }
}

TEST_F(LinuxNetworkDnsFiles, AdaptersCarryRoutesKindsAndServers) {
  // The loopback interface is listed here to show that it is left out, and enp3s0 is down to show
  // that such an adapter is still reported.
  interfaces_->set_adapters({
      {"lo", std::nullopt, 1, {}, true, true},
      {"enp3s0", "02:00:00:00:00:03", 2, {}, false, false},
      {"wlp2s0", "02:00:00:00:00:02", 3, {}, true, false},
      {"tun0", std::nullopt, 4, {}, true, false},
  });
  // The first number ties a route to the adapter of that index. Adapter 3 has two IPv4 routes and
  // one IPv6 route, adapter 4 a single route without a gateway, and adapter 2 none.
  interfaces_->set_default_routes({
      {3, false, 600, ndns_ip("192.168.1.1")},
      {3, false, 50, ndns_ip("192.168.1.254")},
      {3, true, 1024, ndns_ip("fe80::1")},
      {4, false, 5, std::nullopt},  // point-to-point, no next hop
  });
  write_test_file(paths_.resolv_conf, "nameserver 192.168.1.1\n");
  LinuxNetworkDns reader(paths_, interfaces_);
  auto adapters = reader.list_dns_adapters();
  ASSERT_TRUE(adapters) << adapters.error().text;
  ASSERT_EQ(adapters->size(), 3u);  // the loopback interface is no adapter here
  // Neither up nor with a default route, this adapter gets metrics of 0, no gateways and no name
  // servers.
  EXPECT_EQ((*adapters)[0], (DnsAdapter{"enp3s0", false, kIfTypeEthernet, 0, 0, {}, {}}));
  // Of the IPv4 metrics 600 and 50 the smaller is reported, while the gateways keep the order of
  // the routes and are not sorted by metric.
  EXPECT_EQ((*adapters)[1],
            (DnsAdapter{"wlp2s0", true, kIfTypeWireless, 50, 1024,
                        ndns_ips({"192.168.1.1", "192.168.1.254", "fe80::1"}), ndns_ips({"192.168.1.1"})}));
  // The missing next hop appears as 0.0.0.0. The name servers are the system-wide ones, so they
  // repeat on this adapter.
  EXPECT_EQ((*adapters)[2],
            (DnsAdapter{"tun0", true, kIfTypeOther, 5, 0, ndns_ips({"0.0.0.0"}), ndns_ips({"192.168.1.1"})}));

  // A failed interface listing has to reach the caller with its text unchanged, not as an empty
  // list.
  interfaces_->fail_with(SocketError{"netlink: refused", 13});
  auto failed = reader.list_dns_adapters();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "netlink: refused");
}

// The real rtnetlink listing in a namespace the test builds, the files
// from fixtures.
TEST(LinuxNetworkDnsNamespace, ReadsTheDefaultRouteOfTheNamespace) {
  if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto ns = testing::NetNamespace::create("ndns");
  ASSERT_TRUE(ns) << ns.error();
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"link", "add", "eth5", "type", "veth", "peer", "name", "eth6"},
           {"addr", "add", "10.55.0.2/24", "dev", "eth5"},
           {"link", "set", "eth5", "up"},
           {"link", "set", "eth6", "up"},
           {"route", "add", "default", "via", "10.55.0.1", "dev", "eth5", "metric", "35"},
       }) {
    ASSERT_TRUE(ns->ip(step)) << ns->ip(step).error();
  }
  const fs::path dir = testing::fresh_test_dir("network_dns", "namespace");
  write_test_file(dir / "resolv.conf", "nameserver 10.55.0.1\n");
  // Entered before the reader is made and used, so that its rtnetlink queries see the namespace's
  // links instead of the host's.
  testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  // No interface list is passed, so the reader uses its default one. The "none" and "net" paths do
  // not exist; resolv.conf names no stub, so the upstream file is not needed.
  LinuxNetworkDns reader({dir / "resolv.conf", dir / "none", dir / "net"});
  auto adapters = reader.list_dns_adapters();
  ASSERT_TRUE(adapters) << adapters.error().text;
  // The namespace holds other links too, at least the peer eth6, so the adapter is found by name
  // and not by position.
  const auto eth5 = std::find_if(adapters->begin(), adapters->end(),
                                 [](const DnsAdapter& a) { return a.name == "eth5"; });
  ASSERT_NE(eth5, adapters->end());
  EXPECT_TRUE(eth5->up);
  // The metric given to the route command above comes back unchanged.
  EXPECT_EQ(eth5->ipv4_metric, 35u);
  EXPECT_EQ(eth5->gateways, ndns_ips({"10.55.0.1"}));
  EXPECT_EQ(eth5->dns_servers, ndns_ips({"10.55.0.1"}));
}

}  // namespace
}  // namespace vexo::platform
