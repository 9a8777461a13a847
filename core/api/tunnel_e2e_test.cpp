// A tunnel the whole way through the API: connect, its event stream, curl
// fetching from nginx through the engine's mixed port and a real proxy
// server (Debian's v2ray with VMess, trojan), the counters, a second
// connect refused while the first runs, the disconnect and what the handle
// answers after it. With TUN on, the same for WireGuard against
// wireguard-go, in two network namespaces this test makes (root only).

#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/api/tunnel_test_support.hpp"
#include "core/clash_adapter/supervisor.hpp"
#include "base/encoding/base64.hpp"
#include "core/geo_cache/geo_cache.hpp"
#include "core/preset/storage.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/mmdb_writer.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::api {
namespace {

using namespace test;
namespace ca = clash_adapter;
namespace ts = engine::test_support;
using records::WgErrorKind;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "zavira-trojan-pass";

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

ts::PeerOptions bare_env() {
  ts::PeerOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return options;
}

// The settings every tunnel of these tests starts with: the user's DNS
// servers on this machine only, so the engine asks nobody outside.
void save_tunnel_settings(std::uint16_t mixed_port, bool tun, const std::string& dns,
                          const std::function<void(records::AppState&)>& more = {}) {
  save_settings([&](records::AppState& s) {
    s.mixed_port = mixed_port;
    s.tun_enabled = tun;
    s.default_dns.direct_mode = records::DirectMode::Custom;
    s.default_dns.direct = {dns};
    s.default_dns.remote = {dns};
    if (more) more(s);
  });
}

class TunnelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto curl = ts::find_program("curl");
    if (!curl) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    curl_ = *curl;
    web_.emplace(dir_.path() / "nginx");
    std::filesystem::create_directories(dir_.path() / "nginx");
    if (auto up = web_->start(); !up) GTEST_SKIP() << up.error();
    web_->serve("hello.txt", "hello through the tunnel");
    web_->serve("big.bin", std::string(256 * 1024, 'z'));
  }
  void TearDown() override {
    // A test that failed half-way still leaves no run behind.
    if (handle_) (void)calls_.disconnect(*handle_);
  }

  // Starts a proxy server and waits until its port accepts.
  bool start_server(const std::vector<std::string>& argv, std::uint16_t port, const std::string& label) {
    server_.emplace(label, dir_.path());
    auto options = bare_env();
    options.out = dir_.path() / (label + ".out");
    options.err = dir_.path() / (label + ".err");
    auto listening = server_->start_listening(argv, port, options);
    if (!listening) ADD_FAILURE() << listening.error();
    return listening.has_value();
  }
  std::uint16_t start_v2ray() {
    auto v2ray = ts::find_program("v2ray");
    if (!v2ray) return 0;
    const std::uint16_t port = ts::free_loopback_port();
    const auto config = dir_.path() / "v2ray.json";
    ts::write_text(config, fmt::format(R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
                                       port, kUuid));
    return start_server({*v2ray, "-config", config.string()}, port, "v2ray") ? port : 0;
  }
  std::uint16_t start_trojan() {
    auto trojan = ts::find_program("trojan");
    if (!trojan) return 0;
    auto certs = ts::make_test_certificates(dir_.path());
    if (!certs) return 0;
    const std::uint16_t port = ts::free_loopback_port();
    const auto config = dir_.path() / "trojan.json";
    // A connection that is not Trojan would go to the remote address: a
    // port nobody listens on.
    ts::write_text(config, fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},
"remote_addr":"127.0.0.1","remote_port":{},"password":["{}"],"log_level":2,
"ssl":{{"cert":"{}","key":"{}","sni":"localhost","alpn":["http/1.1"]}},"tcp":{{"no_delay":true}}}})",
                                       port, ts::free_loopback_port(), kTrojanPassword, certs->cert.string(),
                                       certs->key.string()));
    return start_server({*trojan, "-c", config.string()}, port, "trojan") ? port : 0;
  }

  ts::RunResult fetch(std::uint16_t mixed_port, std::string_view name, std::vector<std::string> more = {}) {
    std::vector<std::string> argv{
        curl_, "-sS", "-f", "--max-time", "10", "-x", fmt::format("http://127.0.0.1:{}", mixed_port)};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(web_->http(name));
    return ts::run_program(argv, dir_.path(), 15s, bare_env());
  }

  // The run behind `handle_` from its start to its end, the connect `again`
  // refused meanwhile.
  void exercise(std::uint16_t mixed_port, bridge::ZaviraBackendKind kind,
                const std::function<bridge::ApiResult<bridge::HandleRef, records::WgError>()>& again) {
    ASSERT_EQ(calls_.kind(*handle_), kind);
    auto& inbox = Inbox::get();
    auto sink = inbox.new_sink();
    const std::int64_t port = sink->port();
    ASSERT_TRUE(calls_.events(*handle_, std::move(sink)).has_value());
    ASSERT_TRUE(inbox.wait_for(port, "connected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", "));
    EXPECT_EQ(calls_.stats(*handle_).last_active_secs, std::nullopt);

    ts::RunResult hello = fetch(mixed_port, "hello.txt");
    EXPECT_EQ(hello.exit_code, 0) << hello.err;
    EXPECT_EQ(hello.out, "hello through the tunnel");
    // The counters come from the engine's traffic frames.
    ASSERT_TRUE(eventually([&] { return calls_.stats(*handle_).rx_bytes > 0; }));
    const auto before = calls_.stats(*handle_);
    EXPECT_EQ(before.connections, std::nullopt);
    ts::RunResult big = fetch(mixed_port, "big.bin");
    EXPECT_EQ(big.out.size(), 256u * 1024u) << big.err;
    EXPECT_TRUE(eventually([&] { return calls_.stats(*handle_).rx_bytes >= before.rx_bytes + 256 * 1024; }));
    // One tunnel at a time; the first goes on untouched.
    auto second = again();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "clash runtime error: another clash tunnel is already running");
    EXPECT_EQ(fetch(mixed_port, "hello.txt").out, "hello through the tunnel");

    // The traffic took the proxy server: without it, nothing gets through.
    server_->stop(2s);
    EXPECT_NE(fetch(mixed_port, "hello.txt").exit_code, 0);

    const bool seen_first_traffic = calls_.stats(*handle_).last_active_secs.has_value();
    ASSERT_TRUE(calls_.disconnect(*handle_).has_value());
    ASSERT_TRUE(inbox.wait_for(port, "end"));
    EXPECT_EQ(inbox.state_lines(port),
              (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected", "end"}));
    // The seconds since the first traffic count from the first frame that
    // showed a live connection moving bytes, as the handshake event does.
    const auto lines = inbox.lines(port);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "stats"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "handshake") != lines.end(), seen_first_traffic);
    EXPECT_EQ(calls_.tun_luid(*handle_).error().kind(), WgErrorKind::AlreadyDisconnected);
    EXPECT_EQ(calls_.stats(*handle_), bridge::ZaviraStats{});
    EXPECT_EQ(calls_.kind(*handle_), kind);
    EXPECT_FALSE(ca::zavira_slot_taken());
    handle_.reset();
  }

  ts::ScratchDir dir_{"tunnel-e2e"};
  std::string curl_;
  std::optional<ts::Nginx> web_;
  std::optional<ts::PeerProcess> server_;
  TunnelRuntime rt_;
  Calls calls_{rt_};
  std::optional<bridge::HandleRef> handle_;
};

TEST_F(TunnelE2e, CompleteConfigThroughVmess) {
  const std::uint16_t server = start_v2ray();
  if (server == 0) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
  const std::uint16_t mixed = ts::free_loopback_port();
  save_tunnel_settings(ts::free_loopback_port(), false, "127.0.0.1");
  // The text's own port wins over the settings'.
  const std::string yaml = fmt::format(
      "mixed-port: {}\nmode: rule\nproxies:\n"
      "  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm}}\n"
      "proxy-groups:\n  - {{name: PROXY, type: select, proxies: [vm]}}\nrules:\n  - MATCH,PROXY\n",
      mixed, server, kUuid);
  auto handle = rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({yaml}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  handle_ = *handle;
  exercise(mixed, bridge::ZaviraBackendKind::Clash,
           [&] { return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({yaml})); });
}

TEST_F(TunnelE2e, PassthroughThroughTrojan) {
  const std::uint16_t server = start_trojan();
  if (server == 0) GTEST_SKIP() << "trojan or openssl is not installed (Debian packages trojan, openssl)";
  const std::uint16_t mixed = ts::free_loopback_port();
  save_tunnel_settings(mixed, false, "127.0.0.1");
  const bridge::ConnectZaviraInput input{
      bridge::ConnectZaviraInput::Kind::ClashYaml,
      fmt::format("proxies:\n  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
                  "skip-cert-verify: true}}\n",
                  server, kTrojanPassword)};
  auto handle = rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(input));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  handle_ = *handle;
  exercise(mixed, bridge::ZaviraBackendKind::ProxyViaClashRouting,
           [&] { return rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(input)); });
}

// A routing preset with a country rule once the country database is
// stored: the run starts with the cached database, and the rule sends the
// loopback web server (a "RU" network in this database) through the
// trojan server while everything else goes DIRECT.
TEST_F(TunnelE2e, CountryRuleOfAPresetWithTheStoredDatabase) {
  const std::uint16_t server = start_trojan();
  if (server == 0) GTEST_SKIP() << "trojan or openssl is not installed (Debian packages trojan, openssl)";
  const std::uint16_t mixed = ts::free_loopback_port();
  save_tunnel_settings(mixed, false, "127.0.0.1");
  const std::string db = ts::build_mmdb({{"127.0.0.0/8", "RU"}});
  auto stored = bapi::Impl<bapi::id::store_dbip_geoip>::call(bridge::Bytes(db.begin(), db.end()));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  preset::PresetRecord preset;
  preset.name = "Countries";
  preset.geoip_url = geo_cache::geo_endpoints().country_database_url;
  preset.geosite_url = "https://geo.test/geosite.dat";
  preset.rules = {{"geoip:RU", records::RuleAction::Proxy}};
  preset.default_action = records::PresetDefault::Direct;
  ASSERT_TRUE(preset::save_preset_file(preset).has_value());

  const bridge::ConnectZaviraInput input{
      bridge::ConnectZaviraInput::Kind::ClashYaml,
      fmt::format("proxies:\n  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
                  "skip-cert-verify: true}}\n",
                  server, kTrojanPassword)};
  auto handle = rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_with_routing>::call("Countries", input, true));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  handle_ = *handle;
  auto& inbox = Inbox::get();
  auto sink = inbox.new_sink();
  const std::int64_t port = sink->port();
  ASSERT_TRUE(calls_.events(*handle_, std::move(sink)).has_value());
  ASSERT_TRUE(inbox.wait_for(port, "connected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", "));
  ts::RunResult hello = fetch(mixed, "hello.txt");
  EXPECT_EQ(hello.exit_code, 0) << hello.err;
  EXPECT_EQ(hello.out, "hello through the tunnel");
  // The country rule, not the DIRECT default, carried it.
  server_->stop(2s);
  EXPECT_NE(fetch(mixed, "hello.txt").exit_code, 0);
  ASSERT_TRUE(calls_.disconnect(*handle_).has_value());
  ASSERT_TRUE(inbox.wait_for(port, "end"));
  handle_.reset();
}

TEST_F(TunnelE2e, KillSwitchNeedsTun) {
  save_tunnel_settings(ts::free_loopback_port(), false, "127.0.0.1",
                       [](records::AppState& s) { s.kill_switch_enabled = true; });
  const std::string yaml = fmt::format(
      "mixed-port: {}\nproxies:\n  - {{name: PROXY, type: socks5, server: 127.0.0.1, port: 9}}\n"
      "rules:\n  - MATCH,PROXY\n",
      ts::free_loopback_port());
  auto refused = rt_.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({yaml}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WgErrorKind::KillSwitchRequiresTun);
  EXPECT_TRUE(refused.error().display().ends_with(" works in TUN mode)")) << refused.error().display();
  EXPECT_FALSE(ca::zavira_slot_taken());
}

// ---- WireGuard, TUN on ----

namespace noise = engine::proxy::wg::noise;

TEST(TunnelE2eWireGuard, TunModeThroughWireguardGo) {
  if (auto why = noise::test_support::WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *why;
  std::map<std::string, std::string> programs;
  for (auto [program, package] :
       {std::pair{"curl", "curl"}, std::pair{"python3", "python3"}, std::pair{"ip", "iproute2"}}) {
    auto found = ts::require_program(program, package);
    if (!found) GTEST_SKIP() << found.error();
    programs[program] = *found;
  }
  ts::ScratchDir dir("tunnel-e2e-wg");
  // The server side: wireguard-go (10.207.0.1) and a web server behind it.
  noise::test_support::WireguardGoPeer server;
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  const noise::Key client_key = noise::test_support::random_key();
  auto configured = server.configure(noise::x25519_public_key(client_key), std::nullopt, std::nullopt);
  ASSERT_TRUE(configured) << configured.error();
  // The client side: linked to the server's namespace, its default route
  // there (the outbound pin and the route fix-up need one).
  auto client = platform::testing::NetNamespace::create("tunwg");
  ASSERT_TRUE(client) << client.error();
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"link", "add", "wga", "type", "veth", "peer", "name", "wgb", "netns", server.ns().name()},
           {"addr", "add", "10.208.0.1/24", "dev", "wga"},
           {"link", "set", "wga", "up"},
           {"route", "add", "default", "via", "10.208.0.2", "dev", "wga"}}) {
    ASSERT_TRUE(client->ip(step)) << step[0] << " " << step[1];
  }
  for (const auto& step : std::vector<std::vector<std::string>>{{"addr", "add", "10.208.0.2/24", "dev", "wgb"},
                                                                {"link", "set", "wgb", "up"}}) {
    ASSERT_TRUE(server.ns().ip(step)) << step[0];
  }
  std::filesystem::create_directories(dir.path() / "www");
  ts::write_text(dir.path() / "www" / "hello.txt", "hello over wireguard");
  ts::PeerProcess web("web", dir.path());
  auto serving = web.start({programs["ip"], "netns", "exec", server.ns().name(), programs["python3"], "-m",
                            "http.server", "8080", "--bind", "0.0.0.0", "--directory", (dir.path() / "www").string()},
                           bare_env());
  ASSERT_TRUE(serving) << serving.error();
  ASSERT_TRUE(web.wait_until(
      [&] {
        platform::testing::EnterNamespace inside(server.ns());
        return inside.ok() && ts::port_accepts(8080);
      },
      "accept on port 8080", 10s));

  // From here on this thread, and every thread the tunnel makes, is in the
  // client's namespace.
  platform::testing::EnterNamespace inside(*client);
  ASSERT_TRUE(inside.ok()) << inside.error();
  TunnelRuntime rt;
  Calls calls{rt};
  const std::uint16_t mixed = ts::free_loopback_port();
  save_tunnel_settings(mixed, true, "10.207.0.1");
  const std::string conf = fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.207.0.2/32\n\n[Peer]\nPublicKey = {}\nEndpoint = 10.208.0.2:{}\n"
      "AllowedIPs = 0.0.0.0/0\n",
      encoding::base64_encode(client_key), encoding::base64_encode(server.public_key()),
      noise::test_support::kWgGoPort);
  auto handle = rt.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(
      {bridge::ConnectZaviraInput::Kind::WireguardConfText, conf}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  EXPECT_EQ(calls.kind(*handle), bridge::ZaviraBackendKind::WireguardViaClashRouting);
  auto& inbox = Inbox::get();
  auto sink = inbox.new_sink();
  const std::int64_t port = sink->port();
  ASSERT_TRUE(calls.events(*handle, std::move(sink)).has_value());
  EXPECT_TRUE(inbox.wait_for(port, "connected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", "));

  // The adapter's LUID is its interface index here.
  std::uint32_t index = 0;
  EXPECT_TRUE(eventually([&] { return (index = ::if_nametoindex("VexoWGRouting")) != 0; }));
  auto luid = calls.tun_luid(*handle);
  ASSERT_TRUE(luid.has_value()) << luid.error().display();
  EXPECT_EQ(*luid, index);

  // Without a proxy setting, through the TUN adapter; then through the
  // mixed port.
  const std::string url = "http://10.207.0.1:8080/hello.txt";
  const std::string curl = programs["curl"];
  ts::RunResult direct;
  EXPECT_TRUE(eventually(
      [&] {
        direct = ts::run_program({curl, "-sS", "-f", "--max-time", "5", url}, dir.path(), 10s, bare_env());
        return direct.exit_code == 0;
      },
      20s))
      << direct.err << "\n"
      << server.log_tail();
  EXPECT_EQ(direct.out, "hello over wireguard");
  const auto proxied = ts::run_program(
      {curl, "-sS", "-f", "--max-time", "10", "-x", fmt::format("http://127.0.0.1:{}", mixed), url}, dir.path(), 15s,
      bare_env());
  EXPECT_EQ(proxied.out, "hello over wireguard") << proxied.err;
  EXPECT_TRUE(eventually([&] { return calls.stats(*handle).rx_bytes > 0; }));

  ASSERT_TRUE(calls.disconnect(*handle).has_value());
  EXPECT_TRUE(inbox.wait_for(port, "end"));
  EXPECT_EQ(inbox.state_lines(port),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected", "end"}));
  EXPECT_TRUE(eventually([] { return ::if_nametoindex("VexoWGRouting") == 0; }));
  EXPECT_EQ(calls.tun_luid(*handle).error().kind(), WgErrorKind::AlreadyDisconnected);
  EXPECT_FALSE(ca::zavira_slot_taken());
}

// ---- WireGuard, TUN off: connected once the server answers ----

// Proxy mode inside wireguard-go's namespace: a server that knows the
// client's key answers the first handshake, and the run is connected with
// its handshake time before any traffic; one that does not know the key
// never answers, and the run never counts as connected.
TEST(TunnelE2eWireGuard, ProxyModeIsConnectedOnlyOnceWireguardGoAnswersTheHandshake) {
  if (auto why = noise::test_support::WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool server_knows_the_key;
  };
  for (const Case c : {Case{"answering", true}, Case{"never answering", false}}) {
    SCOPED_TRACE(c.name);
    noise::test_support::WireguardGoPeer server;
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    const noise::Key client_key = noise::test_support::random_key();
    const noise::Key allowed = c.server_knows_the_key ? client_key : noise::test_support::random_key();
    auto configured = server.configure(noise::x25519_public_key(allowed), std::nullopt, std::nullopt);
    ASSERT_TRUE(configured) << configured.error();

    // This thread and the tunnel's threads live in the server's namespace,
    // where wireguard-go listens on the loopback.
    platform::testing::EnterNamespace inside(server.ns());
    ASSERT_TRUE(inside.ok()) << inside.error();
    ca::SupervisorTimings timings;
    timings.handshake = 3s;
    ca::set_supervisor_timings(timings);
    {
      TunnelRuntime rt;
      Calls calls{rt};
      save_tunnel_settings(ts::free_loopback_port(), false, "10.207.0.1");
      const std::string conf = fmt::format(
          "[Interface]\nPrivateKey = {}\nAddress = 10.207.0.2/32\n\n[Peer]\nPublicKey = {}\nEndpoint = "
          "127.0.0.1:{}\nAllowedIPs = 0.0.0.0/0\n",
          encoding::base64_encode(client_key), encoding::base64_encode(server.public_key()),
          noise::test_support::kWgGoPort);
      auto handle = rt.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(
          {bridge::ConnectZaviraInput::Kind::WireguardConfText, conf}));
      ASSERT_TRUE(handle.has_value()) << handle.error().display();
      auto& inbox = Inbox::get();
      auto sink = inbox.new_sink();
      const std::int64_t port = sink->port();
      ASSERT_TRUE(calls.events(*handle, std::move(sink)).has_value());
      if (c.server_knows_the_key) {
        // Nothing is sent through the tunnel: the handshake alone. Its time
        // comes just before the connected state, so a UI never shows the
        // state without it.
        ASSERT_TRUE(inbox.wait_for(port, "connected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", ")) << "\n"
                                                       << server.log_tail();
        const auto lines = inbox.lines(port);
        const auto handshake = std::find(lines.begin(), lines.end(), "handshake");
        ASSERT_NE(handshake, lines.end());
        EXPECT_LT(handshake - lines.begin(), std::find(lines.begin(), lines.end(), "connected") - lines.begin());
        EXPECT_EQ(calls.stats(*handle).rx_bytes, 0u);
        ASSERT_TRUE(calls.disconnect(*handle).has_value());
        ASSERT_TRUE(inbox.wait_for(port, "end"));
        EXPECT_EQ(inbox.state_lines(port),
                  (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected", "end"}));
      } else {
        ASSERT_TRUE(inbox.wait_for(port, "disconnected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", "));
        EXPECT_EQ(inbox.state_lines(port),
                  (std::vector<std::string>{"connecting", "error: handshake timed out after 3s", "disconnected"}));
        // The handle goes as the controller lets a failed run go.
        (void)calls.disconnect(*handle);
      }
    }
    ca::set_supervisor_timings({});
    EXPECT_TRUE(eventually([] { return !ca::zavira_slot_taken(); }));
  }
}

}  // namespace
}  // namespace vexo::core::api
