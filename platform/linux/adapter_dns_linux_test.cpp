// The TUN's name servers on Linux, against Debian's systemd-resolved on a
// private system bus in a network namespace of the test's own, and against
// Debian's resolvconf in a mount namespace of its own (over its own /etc
// and /run). Both are unpacked into build/dns_peers by
// scripts/setup_dns_peers.sh; without them, or without root, the tests skip.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/adapter_dns_linux.hpp"
#include "platform/route_table.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/resolved_peer.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform::adapter_dns_test {
namespace {

namespace fs = std::filesystem;
using testing::EnterNamespace;
using testing::NetNamespace;

const IpBytes kV4 = testing::ip_bytes("1.1.1.1");
const IpBytes kV6 = testing::ip_bytes("2606:4700:4700::1111");

std::optional<std::string> unavailable() { return testing::resolved_unavailable_reason(); }
std::string read_text(const fs::path& path) { return testing::file_text(path); }

// A private system bus and systemd-resolved in a network namespace with a
// persistent TUN "vz0" (it outlives the processes that set its servers,
// as an adapter kept across runs does).
class ResolvedLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = unavailable()) GTEST_SKIP() << *reason;
    auto ns = NetNamespace::create("rsv");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "vz0", "mode", "tun"}));
    ASSERT_TRUE(ns_->ip({"link", "set", "vz0", "up"}));
    auto peer = testing::ResolvedPeer::start(*ns_);
    ASSERT_TRUE(peer) << peer.error();
    resolved_ = std::move(*peer);
    scratch_ = resolved_->scratch();
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok()) << inside_->error();
    index_ = ::if_nametoindex("vz0");
    ASSERT_NE(index_, 0u);
  }

  void TearDown() override {
    inside_.reset();
    resolved_.reset();
    ns_.reset();
  }

  LinuxAdapterDnsSetup setup() const {
    // No resolvconf: resolved is what is found.
    return LinuxAdapterDnsSetup{resolved_->bus(), scratch_ / "no-resolvconf", scratch_ / "ledger"};
  }

  std::string status() const { return resolved_->status("vz0"); }

  std::optional<NetNamespace> ns_;
  std::unique_ptr<testing::ResolvedPeer> resolved_;
  fs::path scratch_;
  std::optional<EnterNamespace> inside_;
  std::uint32_t index_ = 0;
};

bool shows_servers(const std::string& status) {
  return status.find("1.1.1.1") != std::string::npos && status.find("2606:4700:4700::1111") != std::string::npos &&
         status.find("DNS Domain: ~.") != std::string::npos;
}
bool shows_none(const std::string& status) {
  return status.find("Link ") != std::string::npos && status.find("1.1.1.1") == std::string::npos &&
         status.find("2606:4700:4700::1111") == std::string::npos && status.find("~.") == std::string::npos;
}

TEST_F(ResolvedLab, TunLinkGetsTheServersAndRouteOnlyRootDomainUntilReverted) {
  ASSERT_TRUE(shows_none(status())) << status();
  auto dns = make_linux_adapter_dns(setup());
  ASSERT_TRUE(dns->set_servers(index_, false, {kV4}));
  ASSERT_TRUE(dns->set_servers(index_, true, {kV6}));
  const std::string connected = status();
  EXPECT_TRUE(shows_servers(connected)) << connected;
  EXPECT_EQ(dns->servers(index_, false), std::vector<IpBytes>{kV4});
  EXPECT_EQ(dns->servers(index_, true), std::vector<IpBytes>{kV6});
  EXPECT_TRUE(fs::exists(scratch_ / "ledger"));

  ASSERT_TRUE(dns->revert(index_));
  const std::string stopped = status();
  EXPECT_TRUE(shows_none(stopped)) << stopped;
  EXPECT_TRUE(dns->servers(index_, false).empty());
  EXPECT_FALSE(fs::exists(scratch_ / "ledger")) << read_text(scratch_ / "ledger");
  // Nothing left to take back.
  EXPECT_TRUE(dns->revert(index_));
}

TEST_F(ResolvedLab, ServersOfAKilledProcessGoAtTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto dns = make_linux_adapter_dns(setup());
    bool set = dns->set_servers(index_, false, {kV4}) && dns->set_servers(index_, true, {kV6});
    char byte = set ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');
  EXPECT_TRUE(shows_servers(status())) << status();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The link outlived the process, and resolved kept its servers.
  ASSERT_TRUE(shows_servers(status())) << status();

  auto restarted = make_linux_adapter_dns(setup());
  restarted->revert_left_over();
  const std::string after = status();
  EXPECT_TRUE(shows_none(after)) << after;
  EXPECT_FALSE(fs::exists(scratch_ / "ledger"));
}

// A live process's servers are not a leftover.
TEST_F(ResolvedLab, ServersOfARunningProcessStay) {
  auto running = make_linux_adapter_dns(setup());
  ASSERT_TRUE(running->set_servers(index_, false, {kV4}));
  ASSERT_TRUE(running->set_servers(index_, true, {kV6}));
  make_linux_adapter_dns(setup())->revert_left_over();
  EXPECT_TRUE(shows_servers(status())) << status();
  ASSERT_TRUE(running->revert(index_));
}

// The resolvconf path, run in a child process with mount and network
// namespaces of its own: /run is a fresh tmpfs, /etc and /usr/lib carry
// resolvconf's files in overlays, and /etc/resolv.conf is resolvconf's
// generated file, as on a system that uses it. The child reports what went
// wrong, with the file's content at each step.
std::string resolvconf_child(const fs::path& unpacked) {
  std::string report;
  auto fail = [&](const std::string& what) { report += what + "\n"; };
  auto sh = [&](const std::string& line) {
    if (std::system(line.c_str()) != 0) fail("failed: " + line);
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private failed";
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return std::string("tmpfs on /run: ") + std::strerror(errno);
  sh("mkdir -p /run/ovl/etc/upper /run/ovl/etc/work /run/ovl/lib/upper /run/ovl/lib/work /run/resolvconf/interface");
  sh("cp -a " + (unpacked / "etc/resolvconf").string() + " /run/ovl/resolvconf-etc");
  sh("ln -s /run/resolvconf/resolv.conf /run/ovl/etc/upper/resolv.conf");
  sh("cp -a " + (unpacked / "lib/resolvconf").string() + " /run/ovl/lib/upper/");
  if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/run/ovl/etc/upper,workdir=/run/ovl/etc/work") !=
      0) {
    return std::string("overlay on /etc: ") + std::strerror(errno);
  }
  // Only resolvconf's own hooks: the machine's (unbound's, say) stay out.
  sh("mkdir -p /etc/resolvconf && mount --bind /run/ovl/resolvconf-etc /etc/resolvconf");
  if (::mount("overlay", "/usr/lib", "overlay", 0,
              "lowerdir=/usr/lib,upperdir=/run/ovl/lib/upper,workdir=/run/ovl/lib/work") != 0) {
    return std::string("overlay on /usr/lib: ") + std::strerror(errno);
  }
  const std::string resolvconf = (unpacked / "sbin/resolvconf").string();
  sh(resolvconf + " --enable-updates");
  // The machine's own resolver, as DHCP gives it.
  sh("echo 'nameserver 192.0.2.53' | " + resolvconf + " -a eth0.dhclient");
  sh("ip link set lo up && ip tuntap add dev vz0 mode tun && ip link set vz0 up");
  if (!report.empty()) return report;
  const std::uint32_t index = ::if_nametoindex("vz0");
  const LinuxAdapterDnsSetup setup{"unix:path=/run/no-bus", resolvconf, "/run/vexo-ledger"};
  const std::string upstream_only = "nameserver 192.0.2.53\n";
  const std::string ours_first = "nameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\nnameserver 192.0.2.53\n";
  auto expect_file = [&](const std::string& when, const std::string& wanted) {
    std::string got = read_text("/etc/resolv.conf");
    if (got.find(wanted) == std::string::npos) fail(when + ": /etc/resolv.conf is\n" + got + "wanted\n" + wanted);
    if (wanted == upstream_only && got.find("1.1.1.1") != std::string::npos) fail(when + ": still has ours:\n" + got);
  };
  expect_file("before", upstream_only);
  {
    auto dns = make_linux_adapter_dns(setup);
    if (!dns->set_servers(index, false, {kV4}) || !dns->set_servers(index, true, {kV6})) fail("set_servers failed");
    expect_file("connected", ours_first);
    if (!fs::exists("/run/resolvconf/interface/" + resolvconf_record("vz0"))) fail("no resolvconf record");
    if (!dns->revert(index)) fail("revert failed");
    expect_file("stopped", upstream_only);
  }
  int ready[2];
  if (::pipe(ready) != 0) return report + "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    auto dns = make_linux_adapter_dns(setup);
    char byte = dns->set_servers(index, false, {kV4}) && dns->set_servers(index, true, {kV6}) ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1 || byte != '1') fail("the killed process did not set its servers");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  expect_file("killed", ours_first);
  make_linux_adapter_dns(setup)->revert_left_over();
  expect_file("restarted", upstream_only);
  if (fs::exists("/run/vexo-ledger")) fail("the ledger stayed");
  return report;
}

TEST(ResolvconfAdapterDns, RecordHeadsResolvConfUntilRevertedAndAfterACrash) {
  if (auto reason = unavailable()) GTEST_SKIP() << *reason;
  if (!fs::is_symlink("/lib")) GTEST_SKIP() << "/lib is not the merged /usr/lib this test overlays";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string report = resolvconf_child(*testing::dns_peers() / "resolvconf");
    (void)::write(out[1], report.data(), report.size());
    ::_exit(report.empty() ? 0 : 1);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_EQ(report, "");
}

TEST(ResolvconfAdapterDns, RecordNameSortsWithTheTunnels) {
  EXPECT_EQ(resolvconf_record("vz0"), "tun.vz0.vexo");
  EXPECT_EQ(resolvconf_record("tun3"), "tun3.vexo");
}

}  // namespace
}  // namespace vexo::platform::adapter_dns_test
