#pragma once
// Test support: the running tunnel against the built core library, TUN off.
// It builds on the automatic groups' lab (the test CA, nginx, two trojan
// servers and the core loaded by file) and adds what the connect paths need:
// a v2ray VMess server, and wireguard-go with a web server behind it.
//
// wireguard-go runs in a network namespace the lab makes; when that is
// possible (root, wireguard-go, wg, /dev/net/tun), the test thread enters
// the namespace before anything else of the lab starts, so the core's
// threads, nginx, the proxy servers and curl all share the namespace's own
// loopback and nothing touches the host's network. Without it the other
// paths run on the host's loopback and the WireGuard path skips.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "base/encoding/base64.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::app::tunnels::lab {

namespace wgts = engine::proxy::wg::noise::test_support;

// The page behind wireguard-go, on its interface's address.
inline constexpr std::uint16_t kWgWebPort = 8080;
inline constexpr std::string_view kWgPageText = "hello over wireguard\n";

// True when a TCP connect to wireguard-go's interface address succeeds.
inline bool acceptsOnWgAddress(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = wgts::address_of(wgts::kWgGoTunnelAddress, port);
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

struct LabNetwork {
  std::string wgWhy;  // empty when the WireGuard peer runs
  std::optional<wgts::WireguardGoPeer> wg;
  std::optional<platform::testing::EnterNamespace> inside;
  engine::proxy::wg::noise::Key clientKey{};
  std::optional<ts::ScratchDir> www;
  std::optional<ts::PeerProcess> web;
};

inline LabNetwork& labNetwork() {
  static LabNetwork* net = [] {
    auto* n = new LabNetwork;
    if (auto why = wgts::WireguardGoPeer::unavailable_reason()) {
      n->wgWhy = *why;
      return n;
    }
    n->wg.emplace();
    if (auto started = n->wg->start(); !started) {
      n->wgWhy = "wireguard-go did not start: " + started.error();
      n->wg.reset();
      return n;
    }
    n->clientKey = wgts::random_key();
    // Our side starts the handshake: wireguard-go learns its endpoint then.
    if (auto configured = n->wg->configure(engine::proxy::wg::noise::x25519_public_key(n->clientKey), std::nullopt,
                                           std::nullopt);
        !configured) {
      n->wgWhy = "wireguard-go was not configured: " + configured.error();
      n->wg.reset();
      return n;
    }
    // From here on the test thread, and every thread and process it
    // starts, is in the namespace.
    n->inside.emplace(n->wg->ns());
    if (!n->inside->ok()) {
      n->wgWhy = "cannot enter the namespace: " + n->inside->error();
      return n;
    }
    // Debian's python, not a user's shim that needs its own environment.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    n->www.emplace("control-lab-www");
    ts::write_text(n->www->path() / "hello.txt", kWgPageText);
    n->web.emplace("web", n->www->path());
    ts::PeerOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto serving = n->web->start({python, "-m", "http.server", std::to_string(kWgWebPort), "--bind", "10.207.0.1",
                                  "--directory", n->www->path().string()},
                                 options);
    if (!serving) {
      n->wgWhy = "the web server behind wireguard-go did not start: " + serving.error();
      return n;
    }
    auto up = n->web->wait_until([] { return acceptsOnWgAddress(kWgWebPort); }, "accept on 10.207.0.1:8080",
                                 std::chrono::seconds(10));
    if (!up) n->wgWhy = up.error();
    return n;
  }();
  return *net;
}

// The end of the lab's network (after closeLabBase): the web server and
// wireguard-go stop, the test thread is back where it was, the namespace
// goes.
inline void closeLabNetwork() {
  LabNetwork& n = labNetwork();
  n.web.reset();
  n.inside.reset();
  n.wg.reset();
  n.www.reset();
  if (n.wgWhy.empty()) n.wgWhy = "the lab was closed";
}

// The lab's base, with the namespace entered first when there is one.
inline LabBase& controlLabBase() {
  (void)labNetwork();
  return labBase();
}

// The WireGuard configuration of our side of wireguard-go.
inline std::string wireguardConf() {
  const LabNetwork& n = labNetwork();
  return "[Interface]\nPrivateKey = " + encoding::base64_encode(n.clientKey) +
         "\nAddress = 10.207.0.2/32\n\n[Peer]\nPublicKey = " + encoding::base64_encode(n.wg->public_key()) +
         "\nEndpoint = 127.0.0.1:" + std::to_string(wgts::kWgGoPort) + "\nAllowedIPs = 0.0.0.0/0\n";
}

// A URL on wireguard-go's interface address: only the tunnel reaches it.
inline std::string wgUrl(std::uint16_t port, std::string_view name) {
  return "http://10.207.0.1:" + std::to_string(port) + "/" + std::string(name);
}

// curl through the engine's mixed port to `url`; `more` goes before the URL.
inline Fetched fetchThrough(std::uint16_t mixedPort, const std::string& url, std::vector<std::string> more = {}) {
  const LabBase& base = labBase();
  std::vector<std::string> argv{base.curl,    "-q",
                                "-sS",        "-f",
                                "--max-time", "20",
                                "--proxy",    "http://127.0.0.1:" + std::to_string(mixedPort),
                                "--cacert",   base.certificates->ca.string()};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back(url);
  const auto run = ts::run_program(argv, base.dir.path());
  return {run.exit_code, run.out, run.err};
}

// A TCP port that takes connections and never answers: the kernel
// completes the handshake from the listen queue, so a request to it stays
// open until its client gives up (and, for the engine's side, until the
// listener closes).
class SilentListener {
 public:
  // Listens on `address` (host order bytes); the port, or 0 on failure.
  std::uint16_t start(const wgts::Ipv4& address) {
    fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in sa = wgts::address_of(address, 0);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      return 0;
    }
    return wgts::local_port(fd_.get());
  }
  // Resets the connections still queued: their peers see them end.
  void close() { fd_ = platform::UniqueFd(); }

 private:
  platform::UniqueFd fd_;
};

// A curl that runs while the test turns the Qt loop: a request to a silent
// listener, so its connection lives through a few statistics ticks until
// curl's own time limit ends it.
class HeldFetch {
 public:
  static constexpr int kSeconds = 4;

  std::expected<void, std::string> start(std::uint16_t mixedPort, const std::string& url) {
    const LabBase& base = labBase();
    ts::PeerOptions options;
    options.out = dir_.path() / "out";
    options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return process_.start({base.curl, "-q", "-sS", "--max-time", std::to_string(kSeconds), "--proxy",
                           "http://127.0.0.1:" + std::to_string(mixedPort), url},
                          options);
  }
  std::optional<int> exited() { return process_.exited(); }

 private:
  ts::ScratchDir dir_{"control-lab-curl"};
  ts::PeerProcess process_{"curl", dir_.path()};
};

}  // namespace vexo::app::tunnels::lab
