// Memory per idle TUN flow: 1,000 TCP connections opened in the application
// namespace to a server in the server namespace that accepts and holds them
// without a byte, each carried by vexo_engine's TUN inbound to DIRECT (the
// lab of engine/testing/netns_tun_lab.hpp). The engine's resident set is
// read once the first connection has come and gone and again when all are
// established and idle; the growth divided by the count is printed beside
// idle_memory_bench's figure for an idle DIRECT-relayed connection (run
// from the same folder when it was built). Needs root.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "engine/testing/netns_tun_lab.hpp"

namespace {

namespace ts = vexo::engine::test_support;
using namespace ts::tun_lab;

constexpr int kFlows = 1000;
constexpr int kHoldPort = 9000;

sockaddr_in inner(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kSrvInner, &a.sin_addr);
  return a;
}

// Resident bytes of a process (VmRSS), 0 when unreadable.
std::uint64_t resident_bytes(pid_t pid) {
  const auto status = ts::read_text(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Opens `n` connections from `ns` to the holder; the descriptors (or -1).
std::vector<int> open_flows(const NetNamespace& ns, int n) {
  std::vector<int> fds;
  EnterNamespace inside(ns);
  if (!inside.ok()) return fds;
  const sockaddr_in to = inner(kHoldPort);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      fmt::print(stderr, "connect {} failed: {}\n", i, std::strerror(errno));
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// The line of idle_memory_bench beside this program, if it is there.
std::string direct_figure(const ts::ScratchDir& dir) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto other = self.parent_path() / "idle_memory_bench";
  if (ec || !std::filesystem::exists(other)) return "idle_memory_bench is not built beside this benchmark";
  const auto ran = ts::run_program({other.string()}, dir.path(), std::chrono::minutes(5));
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("idle relayed connection:", 0) == 0) return line;
  }
  return "idle_memory_bench printed no figure: " + ran.out + ran.err;
}

}  // namespace

int main() {
  if (auto reason = TunLab::unavailable_reason()) {
    fmt::print("tun_flow_memory_bench: not run: {}\n", *reason);
    return 0;
  }
  // Both ends of every flow live in this process, and the engine holds one
  // descriptor per flow (its outbound socket; the TUN side lives in its own
  // stack): room for all of them, inherited by the engine.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4 * kFlows + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);

  TunLab lab(VEXO_ENGINE_BINARY);
  if (auto up = lab.start(); !up) {
    fmt::print(stderr, "lab: {}\n", up.error());
    return 1;
  }
  // The holder: accepts in the server namespace and keeps every connection.
  int listener = -1;
  {
    EnterNamespace inside(lab.srv());
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = inner(kHoldPort);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!inside.ok() || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 4096) != 0) {
      fmt::print(stderr, "holder: cannot listen on {}:{}\n", kSrvInner, kHoldPort);
      return 1;
    }
  }
  std::atomic<int> accepted{0};
  std::vector<int> held;
  std::thread holder([&] {
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
      held.push_back(fd);
      ++accepted;
    }
  });

  int code = 0;
  if (auto engine = lab.start_engine(TunLab::engine_yaml("  dns-hijack: false\n", "  - MATCH,DIRECT\n"), "warn");
      !engine) {
    fmt::print(stderr, "vexo_engine: {}\n", engine.error());
    code = 1;
  } else {
    const pid_t pid = lab.engine()->pid();
    // One flow first, so that the first connection's one-time costs are in
    // the baseline.
    for (int fd : open_flows(lab.app(), 1)) ::close(fd);
    std::this_thread::sleep_for(2s);
    const std::uint64_t before = resident_bytes(pid);
    const auto fds = open_flows(lab.app(), kFlows);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (accepted.load() < 1 + static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);
    const std::uint64_t after = resident_bytes(pid);
    const int n = static_cast<int>(fds.size());
    if (n < kFlows || accepted.load() < 1 + n) {
      fmt::print(stderr, "only {} of {} flows opened, {} reached the server\n{}\n", n, kFlows, accepted.load() - 1,
                 lab.engine_log());
      code = 1;
    }
    if (n > 0) {
      const double growth = static_cast<double>(after) - static_cast<double>(before);
      fmt::print(
          "idle TUN flow: {:.0f} bytes resident each ({} flows; vexo_engine {:.1f} MiB before, {:.1f} MiB after)\n",
          growth / n, n, before / 1048576.0, after / 1048576.0);
    }
    for (int fd : fds) ::close(fd);
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  holder.join();
  for (int fd : held) ::close(fd);
  fmt::print("{}\n", direct_figure(lab.dir()));
  return code;
}
