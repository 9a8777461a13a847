// The network-list stand-in: the categories file's lines, which interfaces
// count as connected networks, and the same over real veth links in
// namespaces of the test's own.

#include "platform/network_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_network_list.hpp"
#include "platform/fake/fake_user_environment.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_files.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

using Categories = std::map<std::string, std::uint32_t, std::less<>>;

TEST(NetworkCategoriesFile, ReadsValidLinesAndPassesOverTheRest) {
  struct Case {
    const char* name;
    const char* text;
    Categories expected;
  } cases[] = {
      {"empty", "", {}},
      {"the three names",
       "eth0=public\nwlan0=private\ncorp0=domain\n",
       {{"eth0", kNetworkCategoryPublic}, {"wlan0", kNetworkCategoryPrivate}, {"corp0", kNetworkCategoryDomain}}},
      {"blanks, CR and letter case", "  eth0 = Private \r\nwlan0=PUBLIC", {{"eth0", 1}, {"wlan0", 0}}},
      {"unknown category names", "eth0=home\nwlan0=unknown\ncorp0=3\n", {}},
      {"damaged lines", "eth0\n=public\n# wlan0=private\n\n==\nbr0=private=x\nok0=private", {{"ok0", 1}}},
      {"a later line wins", "eth0=public\neth0=private\n", {{"eth0", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_network_categories(c.text), c.expected) << c.name;
}

Adapter adapter(std::string name, std::uint32_t index, bool up, bool loopback, bool addressed) {
  Adapter a;
  a.name = std::move(name);
  a.index = index;
  a.up = up;
  a.loopback = loopback;
  if (addressed) a.addresses.push_back({testing::ip_bytes("10.0.0.1")});
  return a;
}

class LinuxNetworkListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("network_list", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    env_->set_variable("XDG_CONFIG_HOME", dir_.string());
    set_user_environment(env_);
  }
  void TearDown() override {
    set_user_environment(nullptr);
    set_network_interfaces(nullptr);
  }
  void write_categories(std::string_view text) {
    std::filesystem::create_directories(dir_ / "vexo-wg-client");
    std::ofstream(dir_ / "vexo-wg-client" / "network_categories") << text;
  }
  std::filesystem::path dir_;
  std::shared_ptr<FakeUserEnvironment> env_ = std::make_shared<FakeUserEnvironment>();
};

TEST_F(LinuxNetworkListTest, ConnectedAreTheUpAddressedNonLoopbackInterfaces) {
  auto interfaces = std::make_shared<FakeNetworkInterfaces>();
  interfaces->set_adapters({adapter("lo", 1, true, true, true), adapter("eth0", 2, true, false, true),
                            adapter("wlan0", 3, true, false, false), adapter("down0", 4, false, false, true),
                            adapter("vpn0", 5, true, false, true)});
  set_network_interfaces(interfaces);
  auto list = make_platform_network_list();
  ASSERT_TRUE(list->open_session());

  // No file: all unknown.
  EXPECT_EQ(list->connected_networks(),
            (std::vector<ConnectedNetwork>{{2, kNetworkCategoryUnknown}, {5, kNetworkCategoryUnknown}}));
  write_categories("eth0=private\nlo=public\ndown0=public\n");
  EXPECT_EQ(list->connected_networks(),
            (std::vector<ConnectedNetwork>{{2, kNetworkCategoryPrivate}, {5, kNetworkCategoryUnknown}}));

  // A file that is not a regular file reads as none told.
  std::filesystem::remove(dir_ / "vexo-wg-client" / "network_categories");
  std::filesystem::create_directory(dir_ / "vexo-wg-client" / "network_categories");
  EXPECT_EQ(list->connected_networks(),
            (std::vector<ConnectedNetwork>{{2, kNetworkCategoryUnknown}, {5, kNetworkCategoryUnknown}}));

  interfaces->fail_with(SocketError{"netlink", 13});
  EXPECT_EQ(list->connected_networks().error(), (NetworkListError{13, "netlink"}));
  list->close_session();
}

TEST_F(LinuxNetworkListTest, RealInterfacesInATestNamespace) {
  if (auto why = testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  // The far ends of the links live in a second namespace, so that only the
  // near ends are this namespace's interfaces.
  auto ns = testing::NetNamespace::create("netlist");
  ASSERT_TRUE(ns) << ns.error();
  auto far = testing::NetNamespace::create("netlistfar");
  ASSERT_TRUE(far) << far.error();
  struct Link {
    const char* name;
    const char* address;
    bool up;
    bool far_up;
  } links[] = {
      {"lan0", "10.77.0.1/24", true, true},    // connected
      {"cafe0", "10.77.1.1/24", true, true},   // connected
      {"off0", "10.77.2.1/24", false, true},   // down
      {"wait0", "10.77.3.1/24", true, false},  // up without a carrier
  };
  for (const auto& l : links) {
    const std::string peer = std::string(l.name) + "p";
    ASSERT_TRUE(ns->ip({"link", "add", l.name, "type", "veth", "peer", "name", peer, "netns", far->name()}));
    ASSERT_TRUE(ns->ip({"addr", "add", l.address, "dev", l.name}));
    if (l.up) {
      ASSERT_TRUE(ns->ip({"link", "set", l.name, "up"}));
    }
    if (l.far_up) {
      ASSERT_TRUE(far->ip({"link", "set", peer, "up"}));
    }
  }
  write_categories("lan0=private\ncafe0=public\noff0=private\nwait0=private\n");

  testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto adapters = network_interfaces()->list_adapters();
  ASSERT_TRUE(adapters);
  std::map<std::string, std::uint32_t> index;
  for (const auto& a : *adapters) index[a.name] = a.index;
  auto networks = make_platform_network_list()->connected_networks();
  ASSERT_TRUE(networks) << networks.error().text;
  // lo is loopback, off0 is down and wait0 has no carrier: none counts.
  EXPECT_EQ(*networks, (std::vector<ConnectedNetwork>{{index["lan0"], kNetworkCategoryPrivate},
                                                      {index["cafe0"], kNetworkCategoryPublic}}));
}

TEST(FakeNetworkListTest, QueuedAnswersComeFirstThenTheSetOnes) {
  FakeNetworkList fake;
  fake.set_networks({{2, 0}});
  fake.queue_answers({std::vector<ConnectedNetwork>{{3, 1}}, std::unexpected(NetworkListError{5, "x"})});
  EXPECT_EQ(fake.connected_networks(), (std::vector<ConnectedNetwork>{{3, 1}}));
  EXPECT_FALSE(fake.connected_networks());
  EXPECT_EQ(fake.connected_networks(), (std::vector<ConnectedNetwork>{{2, 0}}));
  fake.fail_sessions_with(0x80010106u);
  EXPECT_EQ(fake.open_session().error(), 0x80010106u);
  EXPECT_EQ(fake.listings(), 3);
}

}  // namespace
}  // namespace vexo::platform
