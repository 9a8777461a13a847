#pragma once
// Test support: the lab of the TUN end-to-end test and benchmarks. Two
// network namespaces this process makes, joined by a veth pair; nothing
// leaves them.
//
//   app: va 10.210.0.1/24, default route via 10.210.0.2; the built
//        vexo_engine with its TUN adapter vz-tun0 (198.18.0.1/16) and the
//        applications (curl, kdig, iperf3, sockets of the test itself)
//   srv: vs 10.210.0.2/24, and 10.211.0.1/32 on lo; nginx on :8080 and
//        :8081 (access log with the client address), dnsmasq on both
//        addresses port 53 (knows only only.tun.test), danted on
//        10.210.0.2:1080
//
// Applications in "app" reach 10.211.0.1 only through the TUN's half
// routes (0.0.0.0/1, 128.0.0.0/1 beat the default route); the engine's own
// sockets are pinned to va, the default outbound interface (the one with
// the default route), and leave by the veth. 10.210.0.2 is on the veth's
// link, so traffic to it never enters the TUN: the direct baseline.
// Needs root, /dev/net/tun and the programs of `unavailable_reason`.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::test_support::tun_lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;

inline constexpr const char* kDevice = "vz-tun0";
inline constexpr const char* kAppAddress = "10.210.0.1";
inline constexpr const char* kSrvLink = "10.210.0.2";
// Reached from "app" through the TUN only.
inline constexpr const char* kSrvInner = "10.211.0.1";
inline constexpr const char* kOnlyDnsmasqKnows = "only.tun.test";
inline constexpr const char* kOnlyDnsmasqAnswer = "10.211.0.7";
inline constexpr int kNginxPort = 8080;
inline constexpr int kNginxSecondPort = 8081;
inline constexpr int kDantePort = 1080;
inline constexpr const char* kBody = "hello through the tun";

// Whether one line of `text` holds every one of `parts`.
inline bool has_line_with(std::string_view text, std::initializer_list<std::string_view> parts) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A TCP connection from the calling thread's namespace to ip:port succeeds.
inline bool tcp_accepts(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

class TunLab {
 public:
  // Why the lab cannot run here, if it cannot; `extra` are (program,
  // package) pairs a caller needs beyond the lab's own.
  static std::optional<std::string> unavailable_reason(
      std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
    if (auto reason = platform::testing::netns_unavailable_reason()) return reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("/dev/net/tun is not available");
    std::vector<std::pair<const char*, const char*>> needed{{"nginx", "nginx"},         {"dnsmasq", "dnsmasq-base"},
                                                            {"danted", "dante-server"}, {"ip", "iproute2"},
                                                            {"kdig", "knot-dnsutils"},  {"curl", "curl"}};
    needed.insert(needed.end(), extra.begin(), extra.end());
    for (auto [program, package] : needed) {
      if (auto found = require_program(program, package); !found) return found.error();
    }
    return std::nullopt;
  }

  explicit TunLab(std::string engine_binary) : engine_binary_(std::move(engine_binary)) {}
  TunLab(const TunLab&) = delete;
  TunLab& operator=(const TunLab&) = delete;
  ~TunLab() {
    // The engine first (it removes its adapter), then the servers, then
    // the namespaces.
    engine_.reset();
    for (auto& p : servers_) p->stop(2s);
    servers_.clear();
  }

  // The two namespaces and their link.
  std::expected<void, std::string> start() {
    auto app = NetNamespace::create("tapp");
    if (!app) return std::unexpected(app.error());
    app_.emplace(std::move(*app));
    auto srv = NetNamespace::create("tsrv");
    if (!srv) return std::unexpected(srv.error());
    srv_.emplace(std::move(*srv));
    const std::vector<std::vector<std::string>> app_steps{
        {"link", "add", "va", "type", "veth", "peer", "name", "vs", "netns", srv_->name()},
        {"addr", "add", "10.210.0.1/24", "dev", "va"},
        {"link", "set", "va", "up"},
        {"route", "add", "default", "via", kSrvLink, "dev", "va"}};
    const std::vector<std::vector<std::string>> srv_steps{{"addr", "add", "10.210.0.2/24", "dev", "vs"},
                                                          {"addr", "add", "10.211.0.1/32", "dev", "lo"},
                                                          {"link", "set", "vs", "up"}};
    for (const auto& step : app_steps) {
      if (auto done = app_->ip(step); !done) return done;
    }
    for (const auto& step : srv_steps) {
      if (auto done = srv_->ip(step); !done) return done;
    }
    return {};
  }

  // nginx in "srv" on both ports, serving `files` (name, bytes) besides
  // hello.txt; its access log lines are "<client address> <port> <request>".
  std::expected<void, std::string> start_nginx(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path d = dir_ / "nginx";
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    write_text(d / "www" / "hello.txt", kBody);
    for (const auto& [name, bytes] : files) write_text(d / "www" / name, bytes);
    nginx_log_ = d / "access.log";
    const fs::path conf = d / "nginx.conf";
    write_text(conf, fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                                 "error_log {0}/error.log warn;\nevents {{ worker_connections 4096; }}\n"
                                 "http {{\n  log_format peer '$remote_addr $server_port $request';\n"
                                 "  access_log {0}/access.log peer;\n"
                                 "  default_type application/octet-stream;\n  sendfile on;\n"
                                 "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                                 "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                                 "  scgi_temp_path {0}/temp/scgi;\n"
                                 "  server {{\n    listen {1};\n    listen {2};\n    root {0}/www;\n  }}\n}}\n",
                                 d.string(), kNginxPort, kNginxSecondPort));
    return start_server("nginx",
                        {program("nginx"), "-p", d.string(), "-e", (d / "error.log").string(), "-c", conf.string()},
                        [] { return tcp_accepts(kSrvInner, kNginxPort); });
  }

  // dnsmasq in "srv" on both addresses, knowing only only.tun.test.
  std::expected<void, std::string> start_dnsmasq() {
    return start_server(
        "dnsmasq",
        {program("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=53",
         std::string("--listen-address=") + kSrvLink, std::string("--listen-address=") + kSrvInner, "--bind-interfaces",
         "--pid-file=", "--log-queries", fmt::format("--address=/{}/{}", kOnlyDnsmasqKnows, kOnlyDnsmasqAnswer)},
        [this] {
          const auto r = run_program(in_srv({program("kdig"), std::string("@") + kSrvInner, "+short", "+time=1",
                                             "+retry=0", kOnlyDnsmasqKnows}),
                                     dir_.path(), 3s);
          return r.out.find(kOnlyDnsmasqAnswer) != std::string::npos;
        });
  }

  // danted in "srv" on 10.210.0.2:1080 without authentication; it logs
  // every connect it makes.
  std::expected<void, std::string> start_dante() {
    dante_log_ = dir_ / "danted.log";
    const fs::path conf = dir_.write(
        "danted.conf",
        fmt::format("logoutput: {}\ninternal: {} port = {}\nexternal: {}\nclientmethod: none\nsocksmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n"
                    "socks pass {{\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}}\n",
                    dante_log_.string(), kSrvLink, kDantePort, kSrvLink));
    return start_server("danted", {program("danted"), "-f", conf.string(), "-N", "1"},
                        [] { return tcp_accepts(kSrvLink, kDantePort); });
  }

  // A program in "srv" that runs until the lab ends (iperf3 -s, say);
  // `ready` is checked inside "srv".
  std::expected<void, std::string> start_server(const std::string& label, std::vector<std::string> argv,
                                                const std::function<bool()>& ready) {
    auto& server = *servers_.emplace_back(std::make_unique<PeerProcess>(label, dir_.path()));
    if (auto started = server.start(in_srv(std::move(argv))); !started) return started;
    return server.wait_until(
        [&] {
          EnterNamespace inside(*srv_);
          return inside.ok() && ready();
        },
        "become ready in the server namespace", 10s);
  }

  // The YAML of an engine that runs only the TUN (with `tun_extra` keys
  // after the lab's ones), the DNS over dnsmasq, a SOCKS5 proxy "socks" to
  // danted, and `rules`.
  static std::string engine_yaml(std::string_view tun_extra, std::string_view rules) {
    return fmt::format(
        "mode: rule\nallow-lan: false\n"
        "tun:\n  enable: true\n  device-id: {}\n  route-all: true\n  gateway: 198.18.0.1/16\n{}"
        "dns:\n  enable: true\n  default-nameserver: ['{}']\n"
        "  nameserver: ['udp://{}:53']\n"
        "proxies:\n  - {{name: socks, type: socks5, server: {}, port: {}}}\n"
        "rules:\n{}",
        kDevice, tun_extra, kSrvLink, kSrvLink, kSrvLink, kDantePort, rules);
  }

  // The built vexo_engine in "app" on `yaml` with the log filter `level`,
  // until its half routes are on the TUN; its log is engine_log().
  std::expected<void, std::string> start_engine(const std::string& yaml, const std::string& level = "debug") {
    const fs::path path = dir_.write("engine.yaml", yaml);
    engine_log_ = dir_ / "engine.log";
    engine_ = std::make_unique<PeerProcess>("vexo_engine", dir_.path());
    PeerOptions options;
    options.out = engine_log_;
    // No system bus but the test's own (and no resolvconf on that PATH):
    // the TUN's name servers never reach the machine's resolver.
    const std::string bus = system_bus_.empty() ? "unix:path=" + (dir_ / "run/no-bus").string() : system_bus_;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                           "DBUS_SYSTEM_BUS_ADDRESS=" + bus};
    fs::create_directories(dir_ / "run");
    // A runtime folder as the session's is: the user's alone.
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (auto started = engine_->start(in_app({engine_binary_, "-l", level, path.string()}), options); !started)
      return started;
    return engine_->wait_until([this] { return tun_routes(false).size() >= 2; }, "put its routes on the TUN", 10s);
  }

  // The system bus the engines started from now on see (a test's private
  // one, with its own systemd-resolved).
  void use_system_bus(std::string address) { system_bus_ = std::move(address); }

  // SIGINT to the engine; its wait status once it ended (at most `limit`).
  std::optional<int> interrupt_engine(std::chrono::milliseconds limit = 10s) {
    if (!engine_ || engine_->pid() <= 0) return std::nullopt;
    ::kill(engine_->pid(), SIGINT);
    return engine_->wait_exit(limit);
  }

  struct Route {
    std::string destination;
    int metric = 0;
    friend std::ostream& operator<<(std::ostream& out, const Route& r) {
      return out << r.destination << " metric " << r.metric;
    }
  };
  // The routes on the TUN in "app" that the engine made (not the kernel's
  // own prefix and link-local routes).
  std::vector<Route> tun_routes(bool v6) const {
    std::vector<Route> out;
    const auto r = run_program(
        {program("ip"), "-n", app_->name(), v6 ? "-6" : "-4", "-o", "route", "show", "dev", kDevice}, dir_.path(), 5s);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("proto kernel") != std::string::npos || line.rfind("fe80::", 0) == 0) continue;
      std::istringstream words(line);
      Route route;
      words >> route.destination;
      for (std::string word; words >> word;) {
        if (word == "metric") words >> route.metric;
      }
      out.push_back(std::move(route));
    }
    return out;
  }

  // Packets the kernel has handed the TUN (its transmit counter).
  long tun_packets_out() const {
    const auto r = run_program(in_app({"/bin/cat", fmt::format("/sys/class/net/{}/statistics/tx_packets", kDevice)}),
                               dir_.path(), 5s);
    return r.exit_code == 0 ? std::stol(r.out) : -1;
  }

  bool tun_device_exists() const {
    return run_program({program("ip"), "-n", app_->name(), "link", "show", kDevice}, dir_.path(), 5s).exit_code == 0;
  }

  // argv run inside a namespace.
  std::vector<std::string> in_app(std::vector<std::string> argv) const { return in_ns(*app_, std::move(argv)); }
  std::vector<std::string> in_srv(std::vector<std::string> argv) const { return in_ns(*srv_, std::move(argv)); }
  RunResult run_in_app(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) const {
    PeerOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return run_program(in_app(std::move(argv)), dir_.path(), limit, options);
  }

  // curl in "app" for hello.txt at host:port; `binary` replaces curl.
  RunResult curl(const std::string& host, int port, const std::string& binary = {}) const {
    return run_in_app({binary.empty() ? program("curl") : binary, "-sS", "-f", "--max-time", "8",
                       fmt::format("http://{}:{}/hello.txt", host, port)});
  }

  // kdig in "app": one question for `name` (A) to server:53.
  RunResult kdig(const std::string& server, const std::string& name, bool tcp = false) const {
    return run_in_app({program("kdig"), "@" + server, tcp ? "+tcp" : "+notcp", "+short", "+time=2", "+retry=0", name},
                      8s);
  }

  const std::string& program(const std::string& name) const {
    auto it = programs_.find(name);
    if (it == programs_.end()) it = programs_.emplace(name, find_program(name).value_or(name)).first;
    return it->second;
  }
  const NetNamespace& app() const { return *app_; }
  const NetNamespace& srv() const { return *srv_; }
  const ScratchDir& dir() const { return dir_; }
  PeerProcess* engine() const { return engine_.get(); }
  std::string engine_log() const { return read_text(engine_log_); }
  std::string nginx_log() const { return read_text(nginx_log_); }
  std::string dante_log() const { return read_text(dante_log_); }

 private:
  std::vector<std::string> in_ns(const NetNamespace& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {program("ip"), "netns", "exec", ns.name()});
    return argv;
  }

  std::string engine_binary_;
  std::string system_bus_;
  mutable std::map<std::string, std::string> programs_;
  ScratchDir dir_{"vexo-tun-lab"};
  fs::path engine_log_;
  fs::path nginx_log_;
  fs::path dante_log_;
  // Destroyed last: the namespaces.
  std::optional<NetNamespace> app_;
  std::optional<NetNamespace> srv_;
  std::vector<std::unique_ptr<PeerProcess>> servers_;
  std::unique_ptr<PeerProcess> engine_;
};

}  // namespace vexo::engine::test_support::tun_lab
