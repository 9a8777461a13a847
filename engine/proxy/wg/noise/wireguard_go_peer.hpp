#pragma once
// Test support: wireguard-go as a running test peer in a network namespace
// the test makes. Its interface has 10.207.0.1/24 and listens on
// 127.0.0.1:51820 of the namespace; our side is its one peer at
// 10.207.0.2, with a UDP socket on the namespace's loopback, so nothing
// leaves the namespace. Needs root, wireguard-go, wg and /dev/net/tun;
// `unavailable_reason` says why not.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/live_pair_test_support.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::engine::proxy::wg::noise::test_support {

inline constexpr Ipv4 kWgGoTunnelAddress{10, 207, 0, 1};  // wireguard-go's interface
inline constexpr Ipv4 kWgGoPeerAddress{10, 207, 0, 2};    // our side's inner address
inline constexpr std::uint16_t kWgGoPort = 51820;         // wireguard-go's UDP port
// Every wait is bounded: a peer that does not answer fails the test.
inline constexpr auto kWgGoWait = std::chrono::seconds(5);

inline Key random_key() {
  Key key{};
  system_random(key);
  return key;
}

inline sockaddr_in address_of(const Ipv4& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  sa.sin_port = htons(port);
  return sa;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A UDP socket of the namespace bound to ip:port (port 0: any).
inline std::expected<platform::UniqueFd, std::string> namespace_udp_socket(const platform::testing::NetNamespace& ns,
                                                                           const Ipv4& ip, std::uint16_t port) {
  platform::testing::EnterNamespace inside(ns);
  if (!inside.ok()) return std::unexpected("cannot enter " + ns.name() + ": " + inside.error());
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = address_of(ip, port);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(std::string("UDP socket in the namespace: ") + std::strerror(errno));
  }
  return fd;
}

class WireguardGoPeer {
 public:
  // Why the peer cannot run here, if it cannot.
  static std::optional<std::string> unavailable_reason() {
    if (auto reason = platform::testing::netns_unavailable_reason()) return reason;
    for (auto [program, package] : {std::pair{"wireguard-go", "wireguard-go"}, std::pair{"wg", "wireguard-tools"}}) {
      auto found = engine::test_support::require_program(program, package);
      if (!found) return found.error();
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing: wireguard-go needs it";
    return std::nullopt;
  }

  WireguardGoPeer() = default;
  WireguardGoPeer(const WireguardGoPeer&) = delete;
  WireguardGoPeer& operator=(const WireguardGoPeer&) = delete;
  ~WireguardGoPeer() {
    if (wireguard_) wireguard_->stop(std::chrono::seconds(2));
    wipe(private_.data(), private_.size());
  }

  // A fresh namespace with wireguard-go running in it (not configured yet).
  std::expected<void, std::string> start() {
    namespace peers = engine::test_support;
    auto made = platform::testing::NetNamespace::create("wg");
    if (!made) return std::unexpected(made.error());
    ns_.emplace(std::move(*made));
    scratch_.emplace("wg-interop");
    // One name per process and peer: the control socket's folder is shared
    // by every namespace of the machine.
    static std::atomic<int> counter = 0;
    ifname_ = "vxwg" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    private_ = random_key();
    public_ = x25519_public_key(private_);

    auto ip = peers::require_program("ip", "iproute2");
    if (!ip) return std::unexpected(ip.error());
    ip_ = *ip;
    return run_daemon();
  }

  // Ends wireguard-go: its interface goes, and nothing answers on its port.
  void stop_daemon() {
    if (wireguard_) wireguard_->stop(std::chrono::seconds(2));
    wireguard_.reset();
  }

  // A new wireguard-go in the same namespace with the same key and the
  // configuration of the last configure(): it knows none of the sessions
  // of the one before.
  std::expected<void, std::string> restart() {
    stop_daemon();
    if (auto up = run_daemon(); !up) return up;
    return configure(last_.peer, last_.preshared, last_.port, last_.addresses);
  }

  // "wg set INTERFACE ARGS..." in the namespace.
  std::expected<void, std::string> wg_set(const std::vector<std::string>& args) {
    std::vector<std::string> wg{ip_, "netns", "exec", ns_->name(), "wg", "set", ifname_};
    wg.insert(wg.end(), args.begin(), args.end());
    const auto set = engine::test_support::run_program(wg, scratch_->path(), kWgGoWait);
    if (set.exit_code != 0) return std::unexpected("wg set: " + set.out + set.err + "\n" + log_tail());
    return {};
  }

 private:
  std::expected<void, std::string> run_daemon() {
    namespace peers = engine::test_support;
    auto go = peers::require_program("wireguard-go", "wireguard-go");
    if (!go) return std::unexpected(go.error());
    const std::filesystem::path control = "/var/run/wireguard/" + ifname_ + ".sock";
    std::error_code ignored;
    std::filesystem::remove(control, ignored);  // left by a daemon that was killed
    wireguard_.emplace("wireguard-go", scratch_->path());
    peers::PeerOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "WG_PROCESS_FOREGROUND=1",
                                           "LOG_LEVEL=debug"};
    auto started = wireguard_->start({ip_, "netns", "exec", ns_->name(), *go, "-f", ifname_}, options);
    if (!started) return std::unexpected(started.error());
    auto ready = wireguard_->wait_until([&] { return std::filesystem::exists(control); },
                                        "open its control socket " + control.string(), kWgGoWait);
    if (!ready) return std::unexpected(ready.error());
    return {};
  }

 public:
  // Makes our public key its one peer (with our endpoint when it is to
  // start the handshake) and brings its interface up with `addresses`.
  std::expected<void, std::string> configure(const Key& our_public, const std::optional<Key>& preshared,
                                             std::optional<std::uint16_t> our_port,
                                             const std::vector<std::string>& addresses = {"10.207.0.1/24"}) {
    namespace peers = engine::test_support;
    last_ = {our_public, preshared, our_port, addresses};
    write_key_file(scratch_->path() / "peer.key", private_);
    std::vector<std::string> wg{ip_,
                                "netns",
                                "exec",
                                ns_->name(),
                                "wg",
                                "set",
                                ifname_,
                                "private-key",
                                (scratch_->path() / "peer.key").string(),
                                "listen-port",
                                std::to_string(kWgGoPort),
                                "peer",
                                encoding::base64_encode(our_public)};
    if (preshared) {
      write_key_file(scratch_->path() / "psk.key", *preshared);
      wg.insert(wg.end(), {"preshared-key", (scratch_->path() / "psk.key").string()});
    }
    wg.insert(wg.end(), {"allowed-ips", "10.207.0.2/32"});
    if (our_port) wg.insert(wg.end(), {"endpoint", "127.0.0.1:" + std::to_string(*our_port)});
    // wg talks to the daemon's control socket: bounded, like every wait here.
    const peers::RunResult set = peers::run_program(wg, scratch_->path(), kWgGoWait);
    if (set.exit_code != 0) return std::unexpected("wg set: " + set.out + set.err + "\n" + log_tail());
    for (const auto& address : addresses) {
      if (auto done = ns_->ip({"addr", "add", address, "dev", ifname_}); !done) return std::unexpected(done.error());
    }
    if (auto done = ns_->ip({"link", "set", ifname_, "up"}); !done) return std::unexpected(done.error());
    return {};
  }

  const Key& public_key() const { return public_; }
  const platform::testing::NetNamespace& ns() const { return *ns_; }
  std::string log_tail() const { return wireguard_ ? wireguard_->log_tail() : std::string(); }

 private:
  // A key in the form wg reads, in a file only its owner reads.
  static void write_key_file(const std::filesystem::path& path, const Key& key) {
    std::string text = encoding::base64_encode(key) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
      ::close(fd);
    }
    wipe(text.data(), text.size());
  }

  struct Configured {
    Key peer{};
    std::optional<Key> preshared;
    std::optional<std::uint16_t> port;
    std::vector<std::string> addresses;
  };
  Configured last_;
  std::optional<platform::testing::NetNamespace> ns_;
  std::optional<engine::test_support::ScratchDir> scratch_;
  std::string ip_;  // the path of iproute2's ip
  std::string ifname_;
  Key private_{};
  Key public_{};
  // Last: it stops before the namespace goes.
  std::optional<engine::test_support::PeerProcess> wireguard_;
};

}  // namespace vexo::engine::proxy::wg::noise::test_support
