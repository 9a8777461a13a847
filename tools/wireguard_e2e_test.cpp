// End to end through a WireGuard tunnel: two network namespaces the test
// makes, joined by a veth pair. In the client namespace the built
// vexo_engine runs a mixed port, a UDP port-forward to the server's DNS and
// one "wireguard" proxy that carries everything; in the server namespace
// Debian's wireguard-go (configured with wg) is the WireGuard server, and
// behind its interface nginx and dnsmasq answer. curl, kdig and the engine
// run inside the client namespace, so no packet leaves the two.
//
//   client ns: lo 127.0.0.1 (engine), wga 10.208.0.1/24
//   server ns: wgb 10.208.0.2/24, wireguard-go 10.207.0.1/24 on :51820,
//              nginx *:8080, dnsmasq 10.207.0.1:53 (only.wg.test)
//   the engine's tunnel address: 10.207.0.2 (the one the server allows)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding/base64.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vexo::engine::test_support;
namespace wgt = vexo::engine::proxy::wg::noise::test_support;
namespace noise = vexo::engine::proxy::wg::noise;
using namespace std::chrono_literals;
using vexo::platform::testing::EnterNamespace;
using vexo::platform::testing::NetNamespace;
using ::testing::HasSubstr;

constexpr const char* kBody = "hello through the tunnel";
constexpr const char* kServerAddress = "10.208.0.2";
constexpr const char* kInnerServer = "10.207.0.1";
constexpr const char* kOnlyDnsmasqKnows = "only.wg.test";
constexpr int kNginxPort = 8080;

std::string b64(const noise::Key& key) { return vexo::encoding::base64_encode(key); }

// Lines of a log that contain every one of `parts`.
bool log_has(const fs::path& log, std::initializer_list<std::string_view> parts) {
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

class WireguardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = wgt::WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *reason;
    for (auto [program, package] : {std::pair{"curl", "curl"}, std::pair{"nginx", "nginx"},
                                    std::pair{"dnsmasq", "dnsmasq-base"}, std::pair{"kdig", "knot-dnsutils"},
                                    std::pair{"ip", "iproute2"}}) {
      auto found = ts::require_program(program, package);
      if (!found) GTEST_SKIP() << found.error();
      programs_[program] = *found;
    }
    client_key_ = wgt::random_key();
    ASSERT_TRUE(server_.start().has_value());
    auto configured = server_.configure(noise::x25519_public_key(client_key_), std::nullopt, std::nullopt);
    ASSERT_TRUE(configured) << configured.error();

    auto made = NetNamespace::create("wge2e");
    ASSERT_TRUE(made) << made.error();
    client_ns_.emplace(std::move(*made));
    const std::string& server_ns = server_.ns().name();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", "wga", "type", "veth", "peer", "name", "wgb", "netns", server_ns},
             {"addr", "add", "10.208.0.1/24", "dev", "wga"},
             {"link", "set", "wga", "up"}}) {
      auto done = client_ns_->ip(step);
      ASSERT_TRUE(done) << done.error();
    }
    for (const auto& step : std::vector<std::vector<std::string>>{{"addr", "add", "10.208.0.2/24", "dev", "wgb"},
                                                                   {"link", "set", "wgb", "up"}}) {
      auto done = server_.ns().ip(step);
      ASSERT_TRUE(done) << done.error();
    }
    start_nginx();
    start_dnsmasq();
  }

  void TearDown() override {
    // Clients first, then the servers, then the namespaces.
    engines_.clear();
    nginx_.reset();
    dnsmasq_.reset();
  }

  std::vector<std::string> in_ns(const NetNamespace& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {programs_["ip"], "netns", "exec", ns.name()});
    return argv;
  }

  void start_nginx() {
    const fs::path& d = dir_.path();
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    ts::write_text(d / "www" / "hello.txt", kBody);
    const auto conf = dir_.write(
        "nginx.conf",
        fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                    "error_log {0}/nginx-error.log warn;\nevents {{ worker_connections 256; }}\n"
                    "http {{\n  access_log off;\n  default_type text/plain;\n"
                    "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                    "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                    "  scgi_temp_path {0}/temp/scgi;\n"
                    "  server {{\n    listen {1};\n    root {0}/www;\n  }}\n}}\n",
                    d.string(), kNginxPort));
    nginx_ = std::make_unique<ts::PeerProcess>("nginx", d);
    auto started = nginx_->start(in_ns(server_.ns(), {programs_["nginx"], "-p", d.string(), "-e",
                                                      (d / "nginx-error.log").string(), "-c", conf.string()}));
    ASSERT_TRUE(started) << started.error();
    auto up = nginx_->wait_until(
        [&] {
          EnterNamespace inside(server_.ns());
          return inside.ok() && ts::port_accepts(kNginxPort);
        },
        "accept on port 8080", 5s);
    ASSERT_TRUE(up) << up.error();
  }

  void start_dnsmasq() {
    dnsmasq_ = std::make_unique<ts::PeerProcess>("dnsmasq", dir_.path());
    // --bind-dynamic: the address comes back with a restarted wireguard-go.
    auto started = dnsmasq_->start(in_ns(
        server_.ns(), {programs_["dnsmasq"], "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--port=53", std::string("--listen-address=") + kInnerServer, "--bind-dynamic",
                       "--pid-file=", fmt::format("--address=/{}/{}", kOnlyDnsmasqKnows, kInnerServer)}));
    ASSERT_TRUE(started) << started.error();
    auto up = dnsmasq_->wait_until(
        [&] {
          const auto r = ts::run_program(in_ns(server_.ns(), {programs_["kdig"], "@10.207.0.1", "+short", "+time=1",
                                                              "+retry=0", kOnlyDnsmasqKnows}),
                                         dir_.path(), 3s);
          return r.out.find(kInnerServer) != std::string::npos;
        },
        "answer for only.wg.test", 10s);
    ASSERT_TRUE(up) << up.error();
  }

  // A vexo_engine in the client namespace whose one proxy is the tunnel.
  Engine& start_engine(const std::string& tunnel_ip = "10.207.0.2/32", const std::string& extra = "") {
    const int n = static_cast<int>(engines_.size());
    Engine& engine = engines_.emplace_back();
    engine.mixed_port = 7890 + n;
    engine.dns_port = 5300 + n;
    engine.log = dir_ / fmt::format("engine{}.err", n);
    const fs::path yaml = dir_.write(
        fmt::format("engine{}.yaml", n),
        fmt::format("mixed-port: {}\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: info\n"
                    "listeners:\n  - {{name: dns, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], "
                    "target: '{}:53'}}\n"
                    "proxies:\n  - {{name: wg, type: wireguard, server: {}, port: {}, ip: {}, private-key: {}, "
                    "public-key: {}, udp: true, remote-dns-resolve: true, dns: [{}]{}}}\n"
                    "rules:\n  - MATCH,wg\n",
                    engine.mixed_port, engine.dns_port, kInnerServer, kServerAddress, wgt::kWgGoPort, tunnel_ip,
                    b64(client_key_), b64(server_.public_key()), kInnerServer, extra));
    engine.process = std::make_unique<ts::PeerProcess>(fmt::format("engine{}", n), dir_.path());
    ts::PeerOptions options;
    options.err = engine.log;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto started = engine.process->start(in_ns(*client_ns_, {VEXO_ENGINE_BINARY, yaml.string()}), options);
    EXPECT_TRUE(started) << started.error();
    auto up = engine.process->wait_until(
        [&] {
          EnterNamespace inside(*client_ns_);
          return inside.ok() && ts::port_accepts(static_cast<std::uint16_t>(engine.mixed_port));
        },
        "accept on its mixed port", 10s);
    EXPECT_TRUE(up) << up.error();
    return engine;
  }

  // curl through the engine's mixed port (SOCKS5 with the name sent to the
  // engine, or the HTTP proxy form).
  ts::RunResult fetch(const Engine& engine, const std::string& host, bool socks = false, int max_time = 10) {
    std::vector<std::string> argv{programs_["curl"], "-sS", "-f", "--max-time", std::to_string(max_time)};
    if (socks) {
      argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", engine.mixed_port)});
    } else {
      argv.insert(argv.end(), {"-x", fmt::format("http://127.0.0.1:{}", engine.mixed_port)});
    }
    argv.push_back(fmt::format("http://{}:{}/hello.txt", host, kNginxPort));
    return ts::run_program(in_ns(*client_ns_, argv), dir_.path(), std::chrono::seconds(max_time + 5));
  }

  // One DNS query over UDP through the engine's port-forward.
  ts::RunResult dig(const Engine& engine, const std::string& name) {
    return ts::run_program(in_ns(*client_ns_, {programs_["kdig"], "@127.0.0.1", "-p", std::to_string(engine.dns_port),
                                                "+notcp", "+short", "+time=1", "+retry=0", name}),
                           dir_.path(), 5s);
  }

  // Fetches until `done` holds, at most `limit`.
  bool fetch_until(const Engine& engine, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)fetch(engine, kInnerServer, false, 6);
      if (done()) return true;
    }
    return done();
  }

  std::map<std::string, std::string> programs_;
  ts::ScratchDir dir_{"vexo-wg-e2e"};
  noise::Key client_key_{};
  // Destroyed last: wireguard-go and its namespace (the server side).
  wgt::WireguardGoPeer server_;
  std::optional<NetNamespace> client_ns_;
  std::unique_ptr<ts::PeerProcess> nginx_;
  std::unique_ptr<ts::PeerProcess> dnsmasq_;
  std::vector<Engine> engines_;
};

TEST_F(WireguardEndToEnd, CarriesTcpTunnelNamesAndUdp) {
  Engine& engine = start_engine();
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "http proxy");
    const auto r = fetch(engine, kInnerServer, socks);
    EXPECT_EQ(r.out, kBody) << r.err << "\n" << ts::read_text(engine.log);
  }
  // Only the tunnel's name server knows this name.
  const auto named = fetch(engine, kOnlyDnsmasqKnows, true);
  EXPECT_EQ(named.out, kBody) << named.err << "\n" << ts::read_text(engine.log);
  const auto dns = dig(engine, kOnlyDnsmasqKnows);
  EXPECT_EQ(dns.out, std::string(kInnerServer) + "\n") << dns.err << "\n" << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, ASilentServerIsReportedAndARestartedOneIsReachedAtOnce) {
  Engine& engine = start_engine();
  ASSERT_EQ(fetch(engine, kInnerServer).out, kBody) << ts::read_text(engine.log);

  server_.stop_daemon();
  const auto silent = fetch(engine, kInnerServer);
  EXPECT_NE(silent.exit_code, 0);
  EXPECT_TRUE(log_has(engine.log, {"failed to establish remote connection",
                                   "nothing came back through the tunnel within 4s of connecting to 10.207.0.1:8080: "
                                   "the server does not answer"}))
      << ts::read_text(engine.log);

  // The new server knows none of the old sessions: the forced handshake
  // after 1.5 s of silence lets this one connect through before the cut.
  auto restarted = server_.restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const auto again = fetch(engine, kInnerServer);
  EXPECT_EQ(again.out, kBody) << again.err << "\n" << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, AnAddressTheServerDoesNotAllowIsDiagnosed) {
  // The server keeps the session alive with keepalives while it drops every
  // packet from 10.207.0.3.
  auto keepalive = server_.wg_set({"peer", b64(noise::x25519_public_key(client_key_)), "persistent-keepalive", "1"});
  ASSERT_TRUE(keepalive) << keepalive.error();
  Engine& engine = start_engine("10.207.0.3/32");
  const auto diagnosed = [&] {
    return log_has(engine.log, {"failed to establish remote connection", "[wg-peer-drops-traffic]"});
  };
  EXPECT_TRUE(fetch_until(engine, diagnosed, 45s)) << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, TwoClientsOnOneKeyAreDiagnosed) {
  auto keepalive = server_.wg_set({"peer", b64(noise::x25519_public_key(client_key_)), "persistent-keepalive", "1"});
  ASSERT_TRUE(keepalive) << keepalive.error();
  Engine& first = start_engine("10.207.0.2/32", ", persistent-keepalive: 1");
  ASSERT_EQ(fetch(first, kInnerServer).out, kBody) << ts::read_text(first.log);
  Engine& second = start_engine("10.207.0.2/32", ", persistent-keepalive: 1");
  ASSERT_EQ(fetch(second, kInnerServer).out, kBody) << ts::read_text(second.log);

  // The second client keeps the server's session busy while the first
  // asks; the server answers the first with the second's session.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) (void)dig(second, kOnlyDnsmasqKnows);
  });
  const auto diagnosed = [&] {
    for (int i = 0; i < 10; ++i) (void)dig(first, kOnlyDnsmasqKnows);
    return log_has(first.log, {"failed to establish remote connection", "[wg-key-in-use-elsewhere]"});
  };
  const bool seen = fetch_until(first, diagnosed, 60s);
  stop = true;
  busy.join();
  EXPECT_TRUE(seen) << ts::read_text(first.log);
  EXPECT_TRUE(log_has(first.log, {"were encrypted for a session this client does not have"}));
}

}  // namespace
