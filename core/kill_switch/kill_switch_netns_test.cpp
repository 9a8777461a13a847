// The kill switch on real nftables, inside network namespaces the tests
// make: an engine namespace (veth e0 10.77.0.1 to a peer namespace
// 10.77.0.2 with a TCP listener on :80; a TUN kst0 10.99.0.1/24 where a
// test needs one) and the peer. Each test runs in a forked child that enters the engine
// namespace and a private mount namespace with cgroup2 mounted on
// /sys/fs/cgroup (where nft resolves cgroup paths), and moves itself into
// an "engine" cgroup; probes run in grandchildren placed in the engine or
// in an "other" cgroup. Nothing is installed in the machine's own network
// namespace. Needs root, iproute2, nft and cgroup2; skips otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/kill_switch/kill_switch.hpp"
#include "core/kill_switch/sweep.hpp"
#include "platform/linux/nftables_session.hpp"
#include "platform/linux/packet_filter_linux.hpp"
#include "platform/packet_filter.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::kill_switch {
namespace {

namespace pt = platform::testing;

constexpr const char* kPeer = "10.77.0.2";
constexpr const char* kEngineAddress = "10.77.0.1";
constexpr const char* kTunTarget = "10.99.0.2";
constexpr long kCgroup2Magic = 0x63677270;

// The two namespaces, made by the parent; they go with the object.
struct KsBench {
  pt::NetNamespace engine;
  pt::NetNamespace peer;

  static std::expected<KsBench, std::string> create() {
    auto engine = pt::NetNamespace::create("kse");
    if (!engine) return std::unexpected(engine.error());
    auto peer = pt::NetNamespace::create("ksp");
    if (!peer) return std::unexpected(peer.error());
    KsBench bench{std::move(*engine), std::move(*peer)};
    const std::vector<std::vector<std::string>> engine_steps{
        {"link", "add", "e0", "type", "veth", "peer", "name", "p0", "netns", bench.peer.name()},
        {"addr", "add", "10.77.0.1/24", "dev", "e0"},
        {"link", "set", "e0", "up"},
    };
    for (const auto& step : engine_steps) {
      if (auto done = bench.engine.ip(step); !done) return std::unexpected(done.error());
    }
    for (const auto& step : std::vector<std::vector<std::string>>{{"addr", "add", "10.77.0.2/24", "dev", "p0"},
                                                                  {"link", "set", "p0", "up"}}) {
      if (auto done = bench.peer.ip(step); !done) return std::unexpected(done.error());
    }
    return bench;
  }
};

// What a child found: failures, or the reason it could not run.
struct KsReport {
  std::vector<std::string> failures;
  std::optional<std::string> skipped;
  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

// What the child's body may use.
struct KsChild {
  std::string engine_cgroup;  // "/vexo-ks-<pid>-engine"
  std::string other_cgroup;
  std::string peer_netns;  // its /run/netns path
};

bool ks_write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string ks_errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The exit code of the process `pid` (252 when it died by a signal).
int ks_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 252;
}

// Runs `body` in a forked child inside the engine namespace, a private
// mount namespace with cgroup2 on /sys/fs/cgroup and the engine cgroup.
KsReport ks_run_in_engine(const KsBench& bench, const std::function<void(KsReport&, const KsChild&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {{ks_errno_text("pipe")}, std::nullopt};
  const pid_t pid = ::fork();
  if (pid < 0) return {{ks_errno_text("fork")}, std::nullopt};
  if (pid == 0) {
    ::close(fds[0]);
    KsReport report;
    KsChild child;
    const std::string tag = "/vexo-ks-" + std::to_string(::getpid());
    child.engine_cgroup = tag + "-engine";
    child.other_cgroup = tag + "-other";
    child.peer_netns = "/run/netns/" + bench.peer.name();
    auto setup = [&]() -> std::optional<std::string> {
      const int ns = ::open(("/run/netns/" + bench.engine.name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return ks_errno_text("entering the engine namespace");
      ::close(ns);
      if (::unshare(CLONE_NEWNS) != 0) return ks_errno_text("unshare(CLONE_NEWNS)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return ks_errno_text("private mounts");
      struct statfs fs {};
      if (::statfs("/sys/fs/cgroup", &fs) != 0 || fs.f_type != kCgroup2Magic) {
        if (::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
          return ks_errno_text("mounting cgroup2 on /sys/fs/cgroup");
        }
      }
      for (const auto& cg : {child.engine_cgroup, child.other_cgroup}) {
        if (::mkdir(("/sys/fs/cgroup" + cg).c_str(), 0755) != 0) return ks_errno_text("making a cgroup");
      }
      if (!ks_write_file("/sys/fs/cgroup" + child.engine_cgroup + "/cgroup.procs", "0")) {
        return std::string("cannot move into a cgroup v2 here");
      }
      return std::nullopt;
    };
    if (auto reason = setup()) {
      report.skipped = *reason;
    } else {
      body(report, child);
    }
    (void)ks_write_file("/sys/fs/cgroup/cgroup.procs", "0");
    (void)::rmdir(("/sys/fs/cgroup" + child.engine_cgroup).c_str());
    (void)::rmdir(("/sys/fs/cgroup" + child.other_cgroup).c_str());
    std::string out;
    if (report.skipped) out += "S " + *report.skipped + "\n";
    for (const auto& f : report.failures) out += "F " + f + "\n";
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const int exit_code = ks_exit_code(pid);
  KsReport report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("S ")) report.skipped = line.substr(2);
    if (line.starts_with("F ")) report.failures.push_back(line.substr(2));
  }
  if (exit_code != 0) report.failures.push_back("the test child died");
  return report;
}

// ---- Probes, each in a grandchild placed in a cgroup ----


// The exit code of `probe` run in a forked process moved into `cgroup`.
int ks_probe_in(const std::string& cgroup, const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid < 0) return 250;
  if (pid == 0) {
    if (!ks_write_file("/sys/fs/cgroup" + cgroup + "/cgroup.procs", "0")) ::_exit(251);
    ::_exit(probe());
  }
  return ks_exit_code(pid);
}

sockaddr_in ks_address(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// 0 when the connection is made, else the errno (a refused SYN that is
// only dropped on the far side ends at the generous send time-out).
int ks_tcp_connect(const char* ip, std::uint16_t port, int timeout_s = 5) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 253;
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in sa = ks_address(ip, port);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// 0 when the datagram leaves, else the errno.
int ks_udp_send(const char* ip, std::uint16_t port, std::uint16_t source_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 253;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in local = ks_address("0.0.0.0", source_port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 254;
  const sockaddr_in sa = ks_address(ip, port);
  const char byte = 'x';
  const ssize_t n = ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int err = n == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

// 0 when a datagram to the IPv6 `ip` leaves, else the errno; sent from
// the namespace at `netns` (empty: the current one).
int ks_udp6_send(const std::string& netns, const char* ip, std::uint16_t port) {
  if (!netns.empty()) {
    const int target = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return 251;
    ::close(target);
  }
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 253;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &sa.sin6_addr);
  const char byte = 'x';
  const ssize_t n = ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int err = n == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

// Whether the neighbour table (of the namespace `netns`, else the current
// one) learnt the link address of `ip` on `dev`, asked until it either has
// one or gave up resolving it.
bool ks_neighbour_resolved(const std::string& netns, const std::string& ip, const std::string& dev) {
  const std::string command = (netns.empty() ? std::string("ip") : "ip -n " + netns) + " -6 neigh show " + ip +
                              " dev " + dev + " 2>/dev/null";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string text;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
      ::pclose(out);
    }
    if (text.find("lladdr") != std::string::npos) return true;
    if (text.find("FAILED") != std::string::npos) return false;
    ::usleep(100 * 1000);
  }
  return false;
}

// A listening socket on `ip`:`port` (0: any) made in the namespace at
// `netns` (empty: the current one); the caller's namespace stays.
int ks_listen_in(const std::string& netns, const char* ip, std::uint16_t port, std::uint16_t* bound = nullptr) {
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = netns.empty() ? -1 : ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (target >= 0) ::setns(target, CLONE_NEWNET);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ks_address(ip, port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0;
  if (bound != nullptr) {
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
  }
  if (target >= 0) {
    ::setns(own, CLONE_NEWNET);
    ::close(target);
  }
  ::close(own);
  return ok ? fd : -1;
}

// A connect from the peer namespace to the engine's `port`.
int ks_tcp_from_peer(const std::string& peer_netns, std::uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int target = ::open(peer_netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(251);
    ::_exit(ks_tcp_connect(kEngineAddress, port, 2));
  }
  return ks_exit_code(pid);
}

// A TUN device "kst0" with 10.99.0.1/24, up, in the current namespace;
// its descriptor (the device lives as long as it is open).
std::expected<int, std::string> ks_make_tun() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ks_errno_text("/dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "kst0", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return std::unexpected(ks_errno_text("TUNSETIFF"));
  for (const auto& step : std::vector<std::vector<std::string>>{{"ip", "addr", "add", "10.99.0.1/24", "dev", "kst0"},
                                                                {"ip", "link", "set", "kst0", "up"}}) {
    if (auto done = pt::run_command(step); !done) return std::unexpected(done.error());
  }
  return fd;
}

// Whether the engine namespace lists the kill switch's table.
std::optional<bool> ks_table_listed() {
  auto session = platform::linux_nft::NftSession::open();
  if (!session) return std::nullopt;
  auto tables = (*session)->run("list tables");
  if (!tables) return std::nullopt;
  return tables->find("table inet vexowg") != std::string::npos;
}

// The comments of the chain's rules, in chain order.
std::vector<std::string> ks_chain_comments(const char* chain) {
  std::vector<std::string> out;
  auto session = platform::linux_nft::NftSession::open();
  if (!session) return out;
  auto text = (*session)->run(std::string("list chain inet vexowg ") + chain);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("comment \"");
    if (at == std::string::npos) continue;
    const auto start = at + 9;
    out.push_back(line.substr(start, line.find('"', start) - start));
  }
  return out;
}

// A blocked TCP connect is reset at once (ECONNREFUSED); a blocked
// datagram fails its send with EPERM.
constexpr int kTcpBlocked = ECONNREFUSED;

bool ks_matches(int got, int want) { return got == want; }

std::string ks_describe(const char* what, int got, int want) {
  return std::string(what) + ": got " + std::to_string(got) + " (" + std::strerror(got) + "), want " +
         std::to_string(want) + " (" + std::strerror(want) + ")";
}

class KillSwitchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = pt::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    if (!pt::run_command({"nft", "--version"})) GTEST_SKIP() << "the nft tool is not installed";
    auto made = KsBench::create();
    ASSERT_TRUE(made) << made.error();
    bench.emplace(std::move(*made));
  }

  void run(const std::function<void(KsReport&, const KsChild&)>& body) {
    const KsReport report = ks_run_in_engine(*bench, body);
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    for (const auto& f : report.failures) ADD_FAILURE() << f;
  }

  std::optional<KsBench> bench;
};

TEST_F(KillSwitchNetns, PhaseOneAdmitsOnlyLoopbackDhcpAndThisProgram) {
  run([](KsReport& r, const KsChild& c) {
    const int peer_listener = ks_listen_in(c.peer_netns, kPeer, 80);
    std::uint16_t loop_port = 0;
    const int loop_listener = ks_listen_in("", "127.0.0.1", 0, &loop_port);
    r.check(peer_listener >= 0 && loop_listener >= 0, "listeners");
    const int open_before = ks_probe_in(c.other_cgroup, [] { return ks_tcp_connect(kPeer, 80); });
    r.check(open_before == 0, ks_describe("peer reachable before the kill switch", open_before, 0));

    auto ks = kill_switch_phase1(platform::packet_filters()->make_backend(), false);
    if (!ks) {
      r.check(false, "phase1: " + ks.error());
      return;
    }
    struct Case {
      const char* what;
      bool in_engine;
      std::function<int()> probe;
      int want;
    };
    const std::vector<Case> cases{
        {"tcp to the peer from another cgroup", false, [] { return ks_tcp_connect(kPeer, 80, 2); }, kTcpBlocked},
        {"udp to the peer from another cgroup", false, [] { return ks_udp_send(kPeer, 9, 5355); }, EPERM},
        {"tcp to the peer from the engine's cgroup", true, [] { return ks_tcp_connect(kPeer, 80); }, 0},
        {"tcp over loopback from another cgroup", false, [&] { return ks_tcp_connect("127.0.0.1", loop_port); }, 0},
        {"udp 68 to 67 from another cgroup", false, [] { return ks_udp_send(kPeer, 67, 68); }, 0},
        {"udp 5353 to 67 from another cgroup", false, [] { return ks_udp_send(kPeer, 67, 5353); }, EPERM},
        {"udp to the peer from the engine's cgroup", true, [] { return ks_udp_send(kPeer, 9, 5354); }, 0},
    };
    for (const Case& k : cases) {
      const int got = ks_probe_in(k.in_engine ? c.engine_cgroup : c.other_cgroup, k.probe);
      r.check(ks_matches(got, k.want), ks_describe(k.what, got, k.want));
    }
    close_kill_switch(*ks);
    r.check(ks_table_listed() == false, "the table is gone after close");
    const int open_after = ks_probe_in(c.other_cgroup, [] { return ks_tcp_connect(kPeer, 80); });
    r.check(open_after == 0, ks_describe("peer reachable after close", open_after, 0));
    ::close(peer_listener);
    ::close(loop_listener);
  });
}

// IPv6 finds its neighbours by ICMPv6 (as IPv4 does by ARP, which an inet
// table never sees): without it no IPv6 packet reaches the link at all.
TEST_F(KillSwitchNetns, PhaseOneLetsIpv6NeighbourDiscoveryThrough) {
  const std::string peer = bench->peer.name();
  ASSERT_TRUE(bench->engine.ip({"addr", "add", "fd77::1/64", "dev", "e0", "nodad"}));
  ASSERT_TRUE(bench->peer.ip({"addr", "add", "fd77::2/64", "dev", "p0", "nodad"}));
  run([peer](KsReport& r, const KsChild& c) {
    auto ks = kill_switch_phase1(platform::packet_filters()->make_backend(), false);
    if (!ks) return r.check(false, "phase1: " + ks.error());
    // This program's datagram to the peer: the engine asks for the peer's
    // link address and takes the answer.
    const int sent = ks_probe_in(c.engine_cgroup, [] { return ks_udp6_send("", "fd77::2", 9); });
    r.check(sent == 0, ks_describe("udp to the IPv6 peer from the engine's cgroup", sent, 0));
    r.check(ks_neighbour_resolved("", "fd77::2", "e0"), "the engine resolves the IPv6 peer");
    // The peer asks for ours: the solicitation comes in, the advertisement
    // goes out.
    const int asked = ks_probe_in(c.other_cgroup, [&] { return ks_udp6_send(c.peer_netns, "fd77::1", 9); });
    r.check(asked == 0, ks_describe("udp from the IPv6 peer", asked, 0));
    r.check(ks_neighbour_resolved(peer, "fd77::1", "p0"), "the peer resolves the engine");
    close_kill_switch(*ks);
  });
}

TEST_F(KillSwitchNetns, PhaseTwoAdmitsTheTunAndLanPermitsFollowUpdates) {
  run([](KsReport& r, const KsChild& c) {
    const int peer_listener = ks_listen_in(c.peer_netns, kPeer, 80);
    std::uint16_t proxy_port = 0;
    const int proxy_listener = ks_listen_in("", kEngineAddress, 0, &proxy_port);
    r.check(peer_listener >= 0 && proxy_listener >= 0, "listeners");
    auto other = [&](const std::function<int()>& probe) { return ks_probe_in(c.other_cgroup, probe); };
    auto to_tun = [] { return ks_udp_send(kTunTarget, 5000, 5001); };
    auto to_peer = [] { return ks_tcp_connect(kPeer, 80, 2); };

    auto tun = ks_make_tun();
    if (!tun) return r.check(false, tun.error());
    int got = other(to_tun);
    r.check(got == 0, ks_describe("udp through the TUN before the kill switch", got, 0));
    auto ks = kill_switch_phase1(platform::packet_filters()->make_backend(), false);
    if (!ks) {
      r.check(false, "phase1: " + ks.error());
      return;
    }
    got = other(to_tun);
    r.check(got == EPERM, ks_describe("udp through the TUN before phase two", got, EPERM));
    const auto luid = ::if_nametoindex("kst0");
    r.check(luid != 0, "kst0's index");
    auto second = kill_switch_phase2(*ks, luid);
    r.check(second.has_value(), "phase2: " + (second ? std::string() : second.error()));
    got = other(to_tun);
    r.check(got == 0, ks_describe("udp through the TUN after phase two", got, 0));
    got = other(to_peer);
    r.check(ks_matches(got, kTcpBlocked), ks_describe("tcp to the peer past the TUN", got, kTcpBlocked));

    r.check(update_kill_switch_lan_out_permits(*ks, true).has_value(), "lan out permits on");
    got = other(to_peer);
    r.check(got == 0, ks_describe("tcp to the LAN peer with the LAN permits", got, 0));
    // Heaviest first; equal weights in the order added.
    const std::vector<std::string> order{
        "tun-out-v4",      "tun-out-v6",           "lan-10-out",      "lan-172-out",      "lan-192-out",
        "lan-fe80-out-v6", "lan-multicast-out-v6", "own-app-out-v4",  "own-app-out-v6",   "dhcp-out-v4",
        "ndp-out-v6",      "loopback-out-v4",      "loopback-out-v6", "block-all-out-v4", "block-all-out-v6"};
    r.check(ks_chain_comments("out") == order, "the output chain stands in weight order");
    r.check(update_kill_switch_lan_out_permits(*ks, false).has_value(), "lan out permits off");
    got = other(to_peer);
    r.check(ks_matches(got, kTcpBlocked), ks_describe("tcp to the LAN peer without the LAN permits", got, kTcpBlocked));

    // The LAN proxy's inbound permits: from the peer to the proxy port.
    got = ks_tcp_from_peer(c.peer_netns, proxy_port);
    r.check(got != 0, "the proxy port is closed to the LAN before its permits");
    r.check(update_kill_switch_lan_permits(*ks, proxy_port).has_value(), "proxy permits on");
    got = ks_tcp_from_peer(c.peer_netns, proxy_port);
    r.check(got == 0, ks_describe("the proxy port from the LAN with its permits", got, 0));
    r.check(update_kill_switch_lan_permits(*ks, std::nullopt).has_value(), "proxy permits off");
    got = ks_tcp_from_peer(c.peer_netns, proxy_port);
    r.check(got != 0, "the proxy port is closed to the LAN again");
    ::close(peer_listener);
    ::close(proxy_listener);
    ::close(*tun);
  });
}

TEST_F(KillSwitchNetns, TableGoesWithAKilledInstaller) {
  run([](KsReport& r, const KsChild&) {
    int ready[2];
    if (::pipe(ready) != 0) return r.check(false, "pipe");
    const pid_t installer = ::fork();
    if (installer == 0) {
      ::close(ready[0]);
      auto ks = kill_switch_phase1(platform::packet_filters()->make_backend(), true);
      const char answer = ks ? 'r' : 'f';
      (void)::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    (void)::read(ready[0], &answer, 1);
    ::close(ready[0]);
    r.check(answer == 'r', "the installer's phase one");
    r.check(ks_table_listed() == true, "the table is there while its installer lives");
    ::kill(installer, SIGKILL);
    int status = 0;
    ::waitpid(installer, &status, 0);
    r.check(ks_table_listed() == false, "the table is gone with its killed installer");
  });
}

TEST_F(KillSwitchNetns, SweepDeletesALeftoverTableAndCountsLiveRules) {
  run([](KsReport& r, const KsChild& c) {
    const int peer_listener = ks_listen_in(c.peer_netns, kPeer, 80);
    auto empty = sweep();
    r.check(empty && *empty == SweepCounts{0, 0}, "an empty namespace sweeps to nothing");
    // A table nothing owns, as a crashed tool without the owner flag
    // would leave it: three rules.
    const std::vector<std::vector<std::string>> leftover{
        {"nft", "add", "table", "inet", "vexowg"},
        {"nft", "add", "chain", "inet", "vexowg", "out", "{ type filter hook output priority 0 ; policy accept ; }"},
        {"nft", "add", "chain", "inet", "vexowg", "in", "{ type filter hook input priority 0 ; policy accept ; }"},
        {"nft", "add", "rule", "inet", "vexowg", "out", "meta", "nfproto", "ipv4", "drop"},
        {"nft", "add", "rule", "inet", "vexowg", "out", "meta", "nfproto", "ipv6", "drop"},
        {"nft", "add", "rule", "inet", "vexowg", "in", "meta", "nfproto", "ipv6", "drop"},
    };
    for (const auto& step : leftover) {
      if (auto done = pt::run_command(step); !done) return r.check(false, done.error());
    }
    int got = ks_probe_in(c.other_cgroup, [] { return ks_udp_send(kPeer, 9, 5356); });
    r.check(got == EPERM, ks_describe("the leftover blocks", got, EPERM));
    auto swept = sweep();
    r.check(swept && *swept == SweepCounts{3, 0}, swept ? "leftover sweep counted " + std::to_string(swept->deleted) +
                                                              " deleted, " + std::to_string(swept->live) + " live"
                                                        : swept.error().display());
    r.check(ks_table_listed() == false, "the leftover table is gone");
    got = ks_probe_in(c.other_cgroup, [] { return ks_tcp_connect(kPeer, 80); });
    r.check(got == 0, ks_describe("nothing blocks after the sweep", got, 0));

    auto ks = kill_switch_phase1(platform::packet_filters()->make_backend(), false);
    if (!ks) return r.check(false, "phase1: " + ks.error());
    swept = sweep();
    // Fourteen filters, the two established-flow rules and the two rules of
    // the outbound block chain, all live.
    r.check(swept && *swept == SweepCounts{0, 18}, swept ? "live sweep counted " + std::to_string(swept->deleted) +
                                                               " deleted, " + std::to_string(swept->live) + " live"
                                                         : swept.error().display());
    r.check(ks_table_listed() == true, "a live table stays");
    got = ks_probe_in(c.other_cgroup, [] { return ks_udp_send(kPeer, 9, 5356); });
    r.check(got == EPERM, ks_describe("the live kill switch still blocks", got, EPERM));
    ::close(peer_listener);
  });
}

TEST_F(KillSwitchNetns, PhaseOneRefusedInTheRootCgroupLeavesNothing) {
  run([](KsReport& r, const KsChild&) {
    platform::linux_nft::PacketFilterOptions options;
    options.own_cgroup = "/";
    platform::set_packet_filters(platform::linux_nft::make_nft_packet_filters(options));
    records::AppState state;
    state.kill_switch_enabled = true;
    state.allow_lan_mode = records::AllowLanMode::Always;
    auto installed = install_kill_switch(state, nullptr);
    platform::set_packet_filters(nullptr);
    r.check(!installed && installed.error().display() ==
                              "kill switch unavailable: phase1: nft add rule (own-app-out-v4) failed: own "
                              "application: this process is in the root cgroup, so its traffic cannot be told apart",
            installed ? "phase one installed in the root cgroup" : installed.error().display());
    r.check(ks_table_listed() == false, "nothing stays after the refused phase one");
  });
}

}  // namespace
}  // namespace vexo::core::kill_switch
