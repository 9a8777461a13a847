#pragma once
// The WireGuard lab of the end-to-end test and the throughput benchmark:
// two network namespaces this process makes, joined by a veth pair, with
// Debian's wireguard-go as the server in one and the built vexo_engine as
// the client in the other. Nothing leaves the two namespaces.
//
//   client ns: lo 127.0.0.1 (engines, curl, kdig), wga 10.208.0.1/24
//   server ns: wgb 10.208.0.2/24, wireguard-go 10.207.0.1/24 on :51820,
//              nginx *:8080, dnsmasq 10.207.0.1:53 (only.wg.test)
//   the engine's tunnel address: 10.207.0.2 (the one the server allows)
//
// Needs root, /dev/net/tun and the programs of `unavailable_reason`.

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::wg_lab {

namespace fs = std::filesystem;
namespace ts = engine::test_support;
namespace noise = engine::proxy::wg::noise;
using namespace std::chrono_literals;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;

inline constexpr const char* kServerAddress = "10.208.0.2";
inline constexpr const char* kInnerServer = "10.207.0.1";
inline constexpr const char* kOnlyDnsmasqKnows = "only.wg.test";
inline constexpr int kNginxPort = 8080;

inline std::string b64(const noise::Key& key) { return encoding::base64_encode(key); }

// Whether a line of the log contains every one of `parts`.
inline bool log_has(const fs::path& log, std::initializer_list<std::string_view> parts) {
  std::istringstream lines(ts::read_text(log));
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

struct Engine {
  std::unique_ptr<ts::PeerProcess> process;
  fs::path log;
  int mixed_port = 0;
  int dns_port = 0;
};

class WireguardLab {
 public:
  // Why the lab cannot run here, if it cannot.
  static std::optional<std::string> unavailable_reason() {
    if (auto reason = noise::test_support::WireguardGoPeer::unavailable_reason()) return reason;
    for (auto [program, package] :
         {std::pair{"curl", "curl"}, std::pair{"nginx", "nginx"}, std::pair{"dnsmasq", "dnsmasq-base"},
          std::pair{"kdig", "knot-dnsutils"}, std::pair{"ip", "iproute2"}, std::pair{"wireguard-go", "wireguard-go"},
          std::pair{"wg", "wireguard-tools"}}) {
      if (auto found = ts::require_program(program, package); !found) return found.error();
    }
    return std::nullopt;
  }

  WireguardLab() = default;
  WireguardLab(const WireguardLab&) = delete;
  WireguardLab& operator=(const WireguardLab&) = delete;
  ~WireguardLab() {
    // Clients first, then the servers, then the namespaces.
    engines_.clear();
    for (auto& p : processes_) p->stop(2s);
    processes_.clear();
  }

  // wireguard-go with the engine's key as its one peer, and the client
  // namespace linked to its namespace.
  std::expected<void, std::string> start() {
    for (const char* program : {"curl", "nginx", "dnsmasq", "kdig", "ip", "wireguard-go", "wg"}) {
      auto found = ts::find_program(program);
      if (!found) return std::unexpected(std::string(program) + " is missing");
      programs_[program] = *found;
    }
    client_key_ = noise::test_support::random_key();
    if (auto up = server_.start(); !up) return up;
    if (auto set = server_.configure(noise::x25519_public_key(client_key_), std::nullopt, std::nullopt); !set)
      return set;
    auto made = NetNamespace::create("wglab");
    if (!made) return std::unexpected(made.error());
    client_ns_.emplace(std::move(*made));
    const std::string& server_ns = server_.ns().name();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", "wga", "type", "veth", "peer", "name", "wgb", "netns", server_ns},
             {"addr", "add", "10.208.0.1/24", "dev", "wga"},
             {"link", "set", "wga", "up"}}) {
      if (auto done = client_ns_->ip(step); !done) return done;
    }
    for (const auto& step : std::vector<std::vector<std::string>>{{"addr", "add", "10.208.0.2/24", "dev", "wgb"},
                                                                  {"link", "set", "wgb", "up"}}) {
      if (auto done = server_.ns().ip(step); !done) return done;
    }
    return {};
  }

  // argv run inside `ns`.
  std::vector<std::string> in_ns(const NetNamespace& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {program("ip"), "netns", "exec", ns.name()});
    return argv;
  }

  // nginx in the server namespace on *:8080, serving `files` (name, bytes)
  // from a scratch folder.
  std::expected<void, std::string> start_nginx(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path d = dir_ / "nginx";
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    for (const auto& [name, bytes] : files) ts::write_text(d / "www" / name, bytes);
    const fs::path conf = d / "nginx.conf";
    ts::write_text(conf, fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                                     "error_log {0}/error.log warn;\nevents {{ worker_connections 256; }}\n"
                                     "http {{\n  access_log off;\n  default_type application/octet-stream;\n"
                                     "  sendfile on;\n  tcp_nopush on;\n"
                                     "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                                     "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                                     "  scgi_temp_path {0}/temp/scgi;\n"
                                     "  server {{\n    listen {1};\n    root {0}/www;\n  }}\n}}\n",
                                     d.string(), kNginxPort));
    auto& nginx = *processes_.emplace_back(std::make_unique<ts::PeerProcess>("nginx", dir_.path()));
    auto started = nginx.start(in_ns(
        server_.ns(), {program("nginx"), "-p", d.string(), "-e", (d / "error.log").string(), "-c", conf.string()}));
    if (!started) return started;
    return nginx.wait_until(
        [&] {
          EnterNamespace inside(server_.ns());
          return inside.ok() && ts::port_accepts(kNginxPort);
        },
        "accept on port 8080", 5s);
  }

  // dnsmasq in the server namespace at 10.207.0.1:53, knowing only.wg.test.
  std::expected<void, std::string> start_dnsmasq() {
    auto& dnsmasq = *processes_.emplace_back(std::make_unique<ts::PeerProcess>("dnsmasq", dir_.path()));
    // --bind-dynamic: the address comes back with a restarted wireguard-go.
    auto started = dnsmasq.start(
        in_ns(server_.ns(), {program("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                             "--port=53", std::string("--listen-address=") + kInnerServer, "--bind-dynamic",
                             "--pid-file=", fmt::format("--address=/{}/{}", kOnlyDnsmasqKnows, kInnerServer)}));
    if (!started) return started;
    return dnsmasq.wait_until(
        [&] {
          const auto r = ts::run_program(in_ns(server_.ns(), {program("kdig"), std::string("@") + kInnerServer,
                                                              "+short", "+time=1", "+retry=0", kOnlyDnsmasqKnows}),
                                         dir_.path(), 3s);
          return r.out.find(kInnerServer) != std::string::npos;
        },
        "answer for only.wg.test", 10s);
  }

  // A vexo_engine in the client namespace: a mixed port, a UDP port-forward
  // to 10.207.0.1:53 and one "wireguard" proxy (entry keys after `extra`)
  // that carries everything.
  // `server_port`: another way to wireguard-go at 10.208.0.2 (a relay).
  std::expected<Engine*, std::string> start_engine(const std::string& tunnel_ip = "10.207.0.2/32",
                                                   const std::string& extra = "", const std::string& log_level = "info",
                                                   std::uint16_t server_port = noise::test_support::kWgGoPort) {
    const int n = static_cast<int>(engines_.size());
    Engine& engine = *engines_.emplace_back(std::make_unique<Engine>());
    engine.mixed_port = 7890 + n;
    engine.dns_port = 5300 + n;
    engine.log = dir_ / fmt::format("engine{}.err", n);
    const fs::path yaml = dir_.write(
        fmt::format("engine{}.yaml", n),
        fmt::format("mixed-port: {}\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: {}\n"
                    "listeners:\n  - {{name: dns, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], "
                    "target: '{}:53'}}\n"
                    "proxies:\n  - {{name: wg, type: wireguard, server: {}, port: {}, ip: {}, private-key: {}, "
                    "public-key: {}, udp: true, remote-dns-resolve: true, dns: [{}]{}}}\n"
                    "rules:\n  - MATCH,wg\n",
                    engine.mixed_port, log_level, engine.dns_port, kInnerServer, kServerAddress, server_port, tunnel_ip,
                    b64(client_key_), b64(server_.public_key()), kInnerServer, extra));
    engine.process = std::make_unique<ts::PeerProcess>(fmt::format("engine{}", n), dir_.path());
    ts::PeerOptions options;
    options.err = engine.log;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto started = engine.process->start(in_ns(*client_ns_, {VEXO_ENGINE_BINARY, yaml.string()}), options);
    if (!started) return std::unexpected(started.error());
    auto up = engine.process->wait_until(
        [&] {
          EnterNamespace inside(*client_ns_);
          return inside.ok() && ts::port_accepts(static_cast<std::uint16_t>(engine.mixed_port));
        },
        "accept on its mixed port", 10s);
    if (!up) return std::unexpected(up.error());
    return &engine;
  }

  // curl in the client namespace: `args` before the URL of `path` at
  // host:port (through the engine when `engine` is given, HTTP proxy form or
  // SOCKS5 with the name sent to the engine).
  ts::RunResult curl(const Engine* engine, const std::string& host, const std::string& path, bool socks, int max_time,
                     std::vector<std::string> args = {}, int port = kNginxPort) const {
    std::vector<std::string> argv{program("curl"), "-sS", "-f", "--max-time", std::to_string(max_time)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (engine != nullptr && socks) {
      argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", engine->mixed_port)});
    } else if (engine != nullptr) {
      argv.insert(argv.end(), {"-x", fmt::format("http://127.0.0.1:{}", engine->mixed_port)});
    }
    argv.push_back(fmt::format("http://{}:{}/{}", host, port, path));
    return ts::run_program(in_ns(*client_ns_, argv), dir_.path(), std::chrono::seconds(max_time + 5));
  }

  // One DNS query over UDP through the engine's port-forward.
  ts::RunResult dig(const Engine& engine, const std::string& name) const {
    return ts::run_program(in_ns(*client_ns_, {program("kdig"), "@127.0.0.1", "-p", std::to_string(engine.dns_port),
                                               "+notcp", "+short", "+time=1", "+retry=0", name}),
                           dir_.path(), 5s);
  }

  const std::string& program(const std::string& name) const { return programs_.at(name); }
  noise::test_support::WireguardGoPeer& server() { return server_; }
  const noise::test_support::WireguardGoPeer& server() const { return server_; }
  const NetNamespace& client_ns() const { return *client_ns_; }
  const noise::Key& client_key() const { return client_key_; }
  const ts::ScratchDir& dir() const { return dir_; }

 private:
  std::map<std::string, std::string> programs_;
  ts::ScratchDir dir_{"vexo-wg-lab"};
  noise::Key client_key_{};
  // Destroyed last: wireguard-go and its namespace.
  noise::test_support::WireguardGoPeer server_;
  std::optional<NetNamespace> client_ns_;
  std::vector<std::unique_ptr<ts::PeerProcess>> processes_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace vexo::wg_lab
