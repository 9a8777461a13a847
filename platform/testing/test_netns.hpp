#pragma once
// Test support: network namespaces made by the test itself, so that tests
// which need real interfaces (pinning, unreachable networks) never touch
// the machine's own network. Needs root and iproute2; callers skip when
// `netns_unavailable_reason` gives a reason. Header-only: only test
// executables include it.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vexo::platform::testing {

// Runs a program without a shell; its output is returned with a failure.
inline std::expected<void, std::string> run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buf[512];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (rc != 0) return std::unexpected(line + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(line + ": " + output);
  return {};
}

// Why namespaces cannot be made here, or none.
inline std::optional<std::string> netns_unavailable_reason() {
  if (::geteuid() != 0) {
    return "needs root to create network namespaces (ip netns add); running as uid " + std::to_string(::geteuid());
  }
  if (!run_command({"ip", "-V"})) return std::string("iproute2's 'ip' is not installed");
  return std::nullopt;
}

// A network namespace that lives as long as the object.
class NetNamespace {
 public:
  static std::expected<NetNamespace, std::string> create(std::string_view tag) {
    static std::atomic<int> counter{0};
    std::string name = "vexo-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    (void)run_command({"ip", "netns", "del", name});  // a leftover of a crashed run
    if (auto made = run_command({"ip", "netns", "add", name}); !made) return std::unexpected(made.error());
    NetNamespace ns(std::move(name));
    if (auto up = ns.ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
    return ns;
  }
  NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, std::string())) {}
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace() {
    if (!name_.empty()) (void)run_command({"ip", "netns", "del", name_});
  }

  const std::string& name() const { return name_; }
  // "ip -n NAME ARGS..."
  std::expected<void, std::string> ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return run_command(args);
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// While it lives, the calling thread is in the namespace: sockets it makes
// belong to that namespace for good, wherever the thread goes later.
class EnterNamespace {
 public:
  explicit EnterNamespace(const NetNamespace& ns) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
      entered_ = true;
    } else {
      error_ = std::strerror(errno);
    }
    if (target >= 0) ::close(target);
  }
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  ~EnterNamespace() {
    if (entered_) (void)::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
  }
  bool ok() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  int previous_ = -1;
  bool entered_ = false;
  std::string error_;
};

// Two namespaces joined by two links:
//   client c1 10.201.1.1/24, fd00:201:1::1/64  <->  server s1 10.201.1.2/24, fd00:201:1::2/64
//   client c2 10.201.2.1/24                    <->  server s2 10.201.2.2/24
// The server also answers at 10.201.9.9 (on its loopback), which the client
// reaches through c1 (metric 10, preferred) or through c2 (metric 20). The
// server sees which link a connection took from its source address.
struct TwoPathNetwork {
  static constexpr const char* kServer = "10.201.9.9";
  static constexpr const char* kClientC1 = "10.201.1.1";
  static constexpr const char* kClientC2 = "10.201.2.1";

  NetNamespace client;
  NetNamespace server;

  static std::expected<TwoPathNetwork, std::string> create() {
    auto client = NetNamespace::create("c");
    if (!client) return std::unexpected(client.error());
    auto server = NetNamespace::create("s");
    if (!server) return std::unexpected(server.error());
    TwoPathNetwork net{std::move(*client), std::move(*server)};
    const std::string& s = net.server.name();
    std::vector<std::vector<std::string>> client_steps{
        {"link", "add", "c1", "type", "veth", "peer", "name", "s1", "netns", s},
        {"link", "add", "c2", "type", "veth", "peer", "name", "s2", "netns", s},
        {"addr", "add", "10.201.1.1/24", "dev", "c1"},
        {"addr", "add", "10.201.2.1/24", "dev", "c2"},
        {"-6", "addr", "add", "fd00:201:1::1/64", "dev", "c1", "nodad"},
        {"link", "set", "c1", "up"},
        {"link", "set", "c2", "up"},
        {"route", "add", "10.201.9.9", "via", "10.201.1.2", "dev", "c1", "metric", "10"},
        {"route", "add", "10.201.9.9", "via", "10.201.2.2", "dev", "c2", "metric", "20"},
    };
    std::vector<std::vector<std::string>> server_steps{
        {"addr", "add", "10.201.1.2/24", "dev", "s1"},
        {"addr", "add", "10.201.2.2/24", "dev", "s2"},
        {"-6", "addr", "add", "fd00:201:1::2/64", "dev", "s1", "nodad"},
        {"addr", "add", "10.201.9.9/32", "dev", "lo"},
        {"link", "set", "s1", "up"},
        {"link", "set", "s2", "up"},
    };
    for (auto& step : client_steps) {
      if (auto done = net.client.ip(step); !done) return std::unexpected(done.error());
    }
    for (auto& step : server_steps) {
      if (auto done = net.server.ip(step); !done) return std::unexpected(done.error());
    }
    return net;
  }
};

}  // namespace vexo::platform::testing
