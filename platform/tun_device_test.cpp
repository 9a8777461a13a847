// The Linux TUN adapter and route table, for real, in network namespaces
// the tests make (root only).
#include "platform/tun_device.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/adapter_dns_linux.hpp"
#include "platform/route_table.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

using testing::EnterNamespace;
using testing::NetNamespace;

IpBytes addr(const char* text) { return testing::ip_bytes(text); }

// Gives the reason to skip, or nothing when the tests can run. The device node must be both
// readable and writable, since packets pass both ways through it.
std::optional<std::string> unavailable() {
  if (auto reason = testing::netns_unavailable_reason()) return reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("no /dev/net/tun: ") + std::strerror(errno);
  return std::nullopt;
}

// MTU and flags as the kernel of the calling thread's namespace has them.
struct LinkState {
  // Stays -1 when the query fails, so a missing interface can't match an expected MTU.
  int mtu = -1;
  bool up = false;
};
// The socket carries no traffic; it only gives the ioctls a network namespace, the one the calling
// thread is in when it is created. Call this while the fixture is inside its namespace.
LinkState link_state(const std::string& name) {
  LinkState state;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  // Copies at most 15 bytes into the zeroed request, so the name stays terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFMTU, &req) == 0) state.mtu = req.ifr_mtu;
  // The flags share a union with the MTU in ifreq, so the MTU has to be copied out before this
  // call. The name lies outside that union and serves both queries.
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0) state.up = (req.ifr_flags & IFF_UP) != 0;
  return state;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged;
// null when no adapter has the name.
const Adapter* find_adapter(const std::vector<Adapter>& adapters, const std::string& name) {
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == name; });
  return it == adapters.end() ? nullptr : &*it;
}

bool has_address(const Adapter& adapter, const IpBytes& ip) {
  return std::any_of(adapter.addresses.begin(), adapter.addresses.end(),
                     [&](const AdapterAddress& a) { return a.address == ip; });
}

// A fresh namespace the test thread stays in for the test's length.
class InNamespace : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // possibly with one or both members empty.
  void SetUp() override {
    if (auto reason = unavailable()) GTEST_SKIP() << *reason;
    auto made = NetNamespace::create("tun");
    ASSERT_TRUE(made) << made.error();
    ns_.emplace(std::move(*made));
    // Built from the namespace object in ns_, so ns_ has to be filled first.
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok()) << inside_->error();
  }
  // Leaves the namespace before giving it up, the reverse of SetUp. Resetting an empty optional
  // does nothing, so this also holds after a skip.
  void TearDown() override {
    inside_.reset();
    ns_.reset();
  }
  TunAdapterSettings vz0() const {
    return TunAdapterSettings{"vz0", 1380, IpPrefix{addr("198.18.0.1"), 16}, std::nullopt, {}};
  }

  std::optional<NetNamespace> ns_;
  std::optional<EnterNamespace> inside_;
};

using LinuxTun = InNamespace;

TEST_F(LinuxTun, CreatedAdapterIsListedWithItsAddressesMtuAndLinkUp) {
  auto settings = vz0();
  settings.ipv6 = IpPrefix{addr("fd00:18::1"), 64};
  auto adapter = make_platform_tun_devices()->open(settings, true);
  ASSERT_TRUE(adapter) << adapter.error().text;
  EXPECT_EQ((*adapter)->name(), "vz0");
  EXPECT_EQ((*adapter)->index(), ::if_nametoindex("vz0"));
  EXPECT_GE((*adapter)->packet_fd(), 0);

  // The addresses are looked up through the interface listing and the MTU through ioctls, so the
  // test doesn't rely on what the adapter object says of itself.
  auto adapters = network_interfaces()->list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().text;
  const Adapter* listed = find_adapter(*adapters, "vz0");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->index, (*adapter)->index());
  EXPECT_TRUE(has_address(*listed, addr("198.18.0.1")));
  EXPECT_TRUE(has_address(*listed, addr("fd00:18::1")));
  auto state = link_state("vz0");
  EXPECT_EQ(state.mtu, 1380);
  EXPECT_TRUE(state.up);

  // Resets the unique_ptr inside the expected, which afterwards still holds a value, but a null
  // pointer.
  adapter->reset();  // a created adapter goes with its descriptor
  EXPECT_EQ(::if_nametoindex("vz0"), 0u);
}

TEST_F(LinuxTun, ExistingAdapterKeepsItsAddressesAndGetsTheMtu) {
  // A device made this way is persistent: it exists without an open descriptor, so the open below
  // finds it although it may not create one.
  ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "vz0", "mode", "tun"}));
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.5.0.1/24", "dev", "vz0"}));
  auto settings = vz0();
  // The largest value the 16-bit field can hold.
  settings.mtu = 65535;
  auto adapter = make_platform_tun_devices()->open(settings, false);
  ASSERT_TRUE(adapter) << adapter.error().text;
  auto adapters = network_interfaces()->list_adapters();
  ASSERT_TRUE(adapters);
  const Adapter* listed = find_adapter(*adapters, "vz0");
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(has_address(*listed, addr("10.5.0.1")));
  EXPECT_FALSE(has_address(*listed, addr("198.18.0.1")));
  EXPECT_EQ(link_state("vz0").mtu, 65535);
  EXPECT_TRUE(link_state("vz0").up);
}

TEST_F(LinuxTun, RefusalsKeepTheirErrorNumbers) {
  auto devices = make_platform_tun_devices();
  struct Case {
    const char* name;
    bool create;
    int code;
  };
  // The first name is valid but absent, and create is false, hence ENODEV. The others are bad
  // names: 19 characters where IFNAMSIZ leaves room for 15, an empty one, for which the kernel
  // would otherwise pick a name itself, and one with a slash.
  for (const Case& c : {Case{"vz9", false, ENODEV}, Case{"a-name-far-too-long", true, EINVAL}, Case{"", true, EINVAL},
                        Case{"vz../x", true, EINVAL}}) {
    auto settings = vz0();
    settings.name = c.name;
    auto opened = devices->open(settings, c.create);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name << ": " << opened.error().text;
  }
  // Starts again from valid settings, so that the MTU alone can cause the refusal.
  auto settings = vz0();
  settings.mtu = 10;  // below what IPv4 allows
  auto tiny = devices->open(settings, true);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().code, EINVAL) << tiny.error().text;
  EXPECT_EQ(::if_nametoindex("vz0"), 0u);  // the half-made adapter is gone again
}

// Without CAP_NET_ADMIN creating a device is refused with EPERM, which
// callers tell apart from other failures. Capabilities are per thread, so
// a thread of its own drops it.
TEST_F(LinuxTun, MissingPrivilegeCarriesEperm) {
  // Both variables are written by the worker and read only after join(), which orders the accesses
  // without a lock. An early return leaves dropped false, so a failed setup isn't mistaken for a
  // wrong result of open().
  std::optional<SocketError> error;
  bool dropped = false;
  std::thread worker([&] {
    EnterNamespace inside(*ns_);
    if (!inside.ok()) return;
    // Process id 0 means the calling thread. Version 3 splits the capability sets over two 32-bit
    // elements, hence the array of two below.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Reads the current sets first, so that capset writes back everything but the one cleared bit
    // unchanged.
    if (::syscall(SYS_capget, &header, data) != 0) return;
    // CAP_NET_ADMIN is 12, so this clears bit 12 of element 0. Clearing the effective set is
    // enough, because that is the one the kernel checks.
    data[CAP_NET_ADMIN / 32].effective &= ~(1U << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    auto opened = make_platform_tun_devices()->open(vz0(), true);
    if (!opened) error = opened.error();
  });
  worker.join();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EPERM) << error->text;
}

using LinuxRoutes = InNamespace;

RouteEntry row(const char* dst, std::uint8_t prefix, const char* gateway, std::uint32_t ifindex,
               std::optional<std::uint32_t> metric) {
  return RouteEntry{addr(dst), prefix, addr(gateway), ifindex, metric};
}

// Compares whole rows, gateway and metric included. A failed listing is recorded as a test failure
// and returns false, so a caller that expects the row to be absent can't pass by accident.
bool listed(RouteTable& table, const RouteEntry& wanted) {
  auto rows = table.list();
  EXPECT_TRUE(rows) << rows.error().error.text;
  return rows && std::find(rows->begin(), rows->end(), wanted) != rows->end();
}

TEST_F(LinuxRoutes, HalfRoutesOnTheAdapterAreAddedListedAndRemoved) {
  auto adapter = make_platform_tun_devices()->open(vz0(), true);
  ASSERT_TRUE(adapter) << adapter.error().text;
  std::uint32_t index = (*adapter)->index();
  auto table = make_platform_route_table();

  struct Case {
    RouteEntry add;     // as asked for
    RouteEntry listed;  // as the table shows it
  };
  const Case cases[] = {
      // The adapter's own address as next hop means on-link.
      {row("0.0.0.0", 1, "198.18.0.1", index, 0), row("0.0.0.0", 1, "0.0.0.0", index, 0)},
      {row("128.0.0.0", 1, "198.18.0.1", index, 0), row("128.0.0.0", 1, "0.0.0.0", index, 0)},
      {row("10.9.0.0", 16, "198.18.0.7", index, 5), row("10.9.0.0", 16, "198.18.0.7", index, 5)},
      // IPv6 without an address of that family: a device route still is
      // fine; the kernel gives it its default metric.
      {RouteEntry{addr("::"), 1, std::nullopt, index, std::nullopt}, row("::", 1, "::", index, 1024)},
  };
  for (const Case& c : cases) {
    auto added = table->add(c.add);
    ASSERT_TRUE(added) << added.error().error.text;
    EXPECT_TRUE(listed(*table, c.listed));
    // A second add of the same route must be refused, not silently replace the first.
    auto again = table->add(c.add);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RouteError::Kind::AlreadyExists);
    EXPECT_EQ(again.error().error.code, EEXIST);
  }
  // Removes by the form that was asked for, not the listed one, so remove() has to treat the
  // adapter's own address as on-link just as add() does.
  for (const Case& c : cases) {
    auto removed = table->remove(c.add);
    ASSERT_TRUE(removed) << removed.error().error.text;
    EXPECT_FALSE(listed(*table, c.listed));
    auto again = table->remove(c.add);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RouteError::Kind::NotFound) << again.error().error.text;
  }
  // What list() gives can be handed back to remove().
  ASSERT_TRUE(table->add(cases[0].add));
  ASSERT_TRUE(table->remove(cases[0].listed));
}

TEST_F(LinuxRoutes, KernelRefusalsSurfaceAsErrors) {
  auto adapter = make_platform_tun_devices()->open(vz0(), true);
  ASSERT_TRUE(adapter) << adapter.error().text;
  std::uint32_t index = (*adapter)->index();
  auto table = make_platform_route_table();
  // No IPv6 address or route reaches this next hop.
  auto v6 = table->add(row("::", 1, "fd00::1", index, 0));
  ASSERT_FALSE(v6);
  // Neither a duplicate nor a missing route, so the kind is the general one; the exact number is
  // left open.
  EXPECT_EQ(v6.error().kind, RouteError::Kind::Other);
  EXPECT_NE(v6.error().error.code, 0) << v6.error().error.text;
  // An IPv4 prefix has at most 32 bits, so 33 is out of range.
  EXPECT_EQ(table->add(row("10.0.0.0", 33, "0.0.0.0", index, 0)).error().error.code, EINVAL);
  // Destination and next hop must belong to the same address family.
  EXPECT_EQ(table->add(row("10.0.0.0", 8, "fd00::1", index, 0)).error().error.code, EAFNOSUPPORT);
  EXPECT_NE(table->add(row("10.0.0.0", 8, "0.0.0.0", 9999, 0)).error().error.code, 0);  // no such interface
}

TEST_F(LinuxRoutes, MultipathRouteListsOneRowPerNextHop) {
  auto adapter = make_platform_tun_devices()->open(vz0(), true);
  ASSERT_TRUE(adapter) << adapter.error().text;
  std::uint32_t index = (*adapter)->index();
  // Added with the ip tool because a RouteEntry has room for a single gateway. For the same reason
  // the listing has to split the route into two rows, equal in all but the gateway.
  ASSERT_TRUE(ns_->ip({"route", "add", "10.8.0.0/16", "metric", "3", "nexthop", "via", "198.18.0.7", "dev", "vz0",
                       "nexthop", "via", "198.18.0.8", "dev", "vz0"}));
  auto table = make_platform_route_table();
  EXPECT_TRUE(listed(*table, row("10.8.0.0", 16, "198.18.0.7", index, 3)));
  EXPECT_TRUE(listed(*table, row("10.8.0.0", 16, "198.18.0.8", index, 3)));
  // The adapter's own prefix route is in the main table; its local and
  // broadcast rows (local table) are not.
  EXPECT_TRUE(listed(*table, row("198.18.0.0", 16, "0.0.0.0", index, 0)));
  EXPECT_FALSE(listed(*table, row("198.18.0.1", 32, "0.0.0.0", index, 0)));
}

TEST(AdapterDns, KeepsServersPerInterfaceAndFamily) {
  // Neither systemd-resolved nor resolvconf: the record alone (the machine's
  // own resolver is never touched by a test).
  auto dns = make_linux_adapter_dns({"unix:path=/nonexistent/bus", "/nonexistent/resolvconf", {}});
  // The first argument is the interface index, the second selects IPv6. An interface with no
  // record gives an empty list.
  EXPECT_TRUE(dns->servers(7, false).empty());
  ASSERT_TRUE(dns->set_servers(7, false, {addr("1.1.1.1")}));
  ASSERT_TRUE(dns->set_servers(7, true, {addr("2606:4700:4700::1111")}));
  ASSERT_TRUE(dns->set_servers(8, false, {addr("9.9.9.9"), addr("8.8.8.8")}));
  // Storing the IPv6 list of interface 7 and the list of interface 8 must have left this one as it
  // was.
  EXPECT_EQ(dns->servers(7, false), std::vector<IpBytes>{addr("1.1.1.1")});
  EXPECT_EQ(dns->servers(7, true), std::vector<IpBytes>{addr("2606:4700:4700::1111")});
  EXPECT_EQ(dns->servers(8, false).size(), 2u);
  // An empty list clears the record for this interface and family.
  ASSERT_TRUE(dns->set_servers(7, false, {}));
  EXPECT_TRUE(dns->servers(7, false).empty());
}

}  // namespace
}  // namespace vexo::platform
