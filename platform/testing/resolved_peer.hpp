#pragma once
// Test support: Debian's systemd-resolved as a peer, run directly in a
// network namespace of the test's own with a private system bus (a
// dbus-daemon of the test's own), never the machine's bus or resolver.
// Both run over a copy of the user list that has resolved's own user,
// resolved over a tmpfs /run/systemd of its own. Resolved and resolvectl
// are unpacked into build/dns_peers by scripts/setup_dns_peers.sh (found
// through VEXO_SOURCE_DIR, which CTest sets). Header-only: only test
// executables include it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/dbus_client.hpp"
#include "platform/testing/test_netns.hpp"

extern char** environ;

namespace vexo::platform::testing {

// build/dns_peers of the source tree, when both resolvers are unpacked.
inline std::optional<std::filesystem::path> dns_peers() {
  const char* source = std::getenv("VEXO_SOURCE_DIR");
  if (!source) return std::nullopt;
  std::filesystem::path root = std::filesystem::path(source) / "build/dns_peers";
  if (!std::filesystem::exists(root / "systemd-resolved/lib/systemd/systemd-resolved") ||
      !std::filesystem::exists(root / "resolvconf/sbin/resolvconf")) {
    return std::nullopt;
  }
  return root;
}

// Why resolved cannot run here, or none.
inline std::optional<std::string> resolved_unavailable_reason() {
  if (auto reason = netns_unavailable_reason()) return reason;
  if (!dns_peers())
    return "systemd-resolved and resolvconf are not unpacked in build/dns_peers (scripts/setup_dns_peers.sh)";
  if (!run_command({"dbus-daemon", "--version"})) return "dbus-daemon is not installed";
  if (!run_command({"unshare", "--version"})) return "unshare (util-linux) is not installed";
  return std::nullopt;
}

// Output of a shell line, whatever its exit.
inline std::string shell_output(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program started in the background, its output in `log`; ended
// (SIGTERM, then waited for) with the object.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  ~BackgroundProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

class ResolvedPeer {
 public:
  // Starts the bus and resolved in `ns`, and waits until resolved holds its
  // name on the bus.
  static std::expected<std::unique_ptr<ResolvedPeer>, std::string> start(const NetNamespace& ns) {
    auto peer = std::unique_ptr<ResolvedPeer>(new ResolvedPeer(ns.name()));
    if (auto made = peer->launch(); !made) return std::unexpected(made.error());
    return peer;
  }
  ResolvedPeer(const ResolvedPeer&) = delete;
  ResolvedPeer& operator=(const ResolvedPeer&) = delete;
  ~ResolvedPeer() {
    resolved_.reset();
    bus_daemon_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The private bus, as a D-Bus address.
  const std::string& bus() const { return bus_; }
  const std::filesystem::path& scratch() const { return scratch_; }

  // What resolvectl, resolved's own client, shows (for `link`, or all).
  std::string status(const std::string& link = {}) const {
    return shell_output("DBUS_SYSTEM_BUS_ADDRESS=" + bus_ + " ip netns exec " + ns_ + " " +
                        (*dns_peers() / "systemd-resolved/usr/bin/resolvectl").string() + " status " + link);
  }

  bool on_bus() const {
    auto bus = dbus::Connection::open(bus_);
    if (!bus) return false;
    auto owned = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                           dbus::Body().string("org.freedesktop.resolve1"));
    return owned && owned->first_boolean().value_or(false);
  }

 private:
  explicit ResolvedPeer(std::string ns) : ns_(std::move(ns)) {}

  template <class Ready>
  static bool wait_for(Ready ready) {
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::expected<void, std::string> launch() {
    char scratch_template[] = "/tmp/vexo-resolved-XXXXXX";
    if (::mkdtemp(scratch_template) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
    scratch_ = scratch_template;
    // Resolved, under its own user, reaches the bus's socket in here.
    ::chmod(scratch_.c_str(), 0755);
    bus_ = "unix:path=" + (scratch_ / "bus").string();
    write(scratch_ / "passwd", file_text("/etc/passwd") + "systemd-resolve:x:990:990::/:/usr/sbin/nologin\n");
    write(scratch_ / "group", file_text("/etc/group") + "systemd-resolve:x:990:\n");
    write(scratch_ / "bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>system</type><listen>" +
              bus_ +
              "</listen><auth>EXTERNAL</auth>\n"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    const std::string users = "mount --make-rprivate / && mount --bind " + (scratch_ / "passwd").string() +
                              " /etc/passwd && mount --bind " + (scratch_ / "group").string() + " /etc/group";
    bus_daemon_.emplace(std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                                 users + " && exec dbus-daemon --nofork --nopidfile --config-file=" +
                                                     (scratch_ / "bus.conf").string()},
                        scratch_ / "bus.log");
    if (!wait_for([&] { return std::filesystem::exists(scratch_ / "bus"); })) {
      return std::unexpected("the private bus did not start: " + file_text(scratch_ / "bus.log"));
    }
    resolved_.emplace(
        std::vector<std::string>{
            "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_, "ip", "netns", "exec", ns_, "unshare", "-m", "sh", "-c",
            users +
                " && mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/resolve && chown 990:990 "
                "/run/systemd/resolve && exec " +
                (*dns_peers() / "systemd-resolved/lib/systemd/systemd-resolved").string()},
        scratch_ / "resolved.log");
    if (!wait_for([&] { return on_bus(); })) {
      return std::unexpected("systemd-resolved did not come onto the bus: " + file_text(scratch_ / "resolved.log"));
    }
    return {};
  }

  std::string ns_;
  std::filesystem::path scratch_;
  std::string bus_;
  std::optional<BackgroundProgram> bus_daemon_;
  std::optional<BackgroundProgram> resolved_;
};

}  // namespace vexo::platform::testing
