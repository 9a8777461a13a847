// The system proxy of a tunnel on the Linux desktops, through the API: in a
// scratch home with GSettings on its key-file back end and a kioslaverc,
// a connect with the system proxy set points both desktops at the mixed
// port (curl, given GNOME's http proxy, reaches nginx through the tunnel and
// Debian's v2ray),
// the disconnect gives back exactly what they held, and so does the next
// start after the program was killed while connected.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/api/tunnel_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/process.hpp"
#include "platform/testing/desktop_home.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::api {
namespace {

using namespace test;
namespace ts = engine::test_support;
using platform::testing::DesktopHome;
using platform::testing::DesktopState;

// Set in the killed child: its scratch folder (home, state and port come
// from there).
constexpr const char* kChildVariable = "VEXO_DESKTOP_PROXY_CHILD";

const std::string kKde =
    "[Cache]\nMaxCacheSize=51200\n\n"
    "[Proxy Settings]\nNoProxyFor=intranet\nProxy Config Script=http://wpad.corp/wpad.dat\n"
    "ProxyType=2\nReversedException=true\n";

// The user's own desktop settings: an autoconfig script on both, a host
// list and an HTTPS server of GNOME's own.
void set_users_desktops(const DesktopHome& home) {
  for (const auto& [schema, key, value] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"org.gnome.system.proxy", "mode", "'auto'"},
           {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/wpad.dat'"},
           {"org.gnome.system.proxy", "ignore-hosts", "['intranet']"},
           {"org.gnome.system.proxy.https", "host", "'secure.corp'"},
           {"org.gnome.system.proxy.https", "port", "8443"}}) {
    ASSERT_TRUE(home.set(schema, key, value)) << schema << " " << key;
  }
  platform::testing::write_test_file(home.kioslaverc(), kKde);
}

void expect_pointed_at(const DesktopHome& home, std::uint16_t port) {
  EXPECT_EQ(home.get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(home.get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(home.get("org.gnome.system.proxy.http", "port"), std::to_string(port));
  EXPECT_EQ(home.get("org.gnome.system.proxy.https", "port"), std::to_string(port));
  EXPECT_EQ(home.get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '10.0.0.0/8']");
  const std::string kde = platform::testing::read_test_file(home.kioslaverc());
  for (const std::string& line :
       {std::string("ProxyType=1\n"), fmt::format("httpProxy=http://127.0.0.1 {}\n", port),
        fmt::format("httpsProxy=http://127.0.0.1 {}\n", port), std::string("NoProxyFor=localhost,10.0.0.0/8\n"),
        std::string("ReversedException=false\n"), std::string("[Cache]\n")}) {
    EXPECT_NE(kde.find(line), std::string::npos) << line << "in\n" << kde;
  }
}

void save_desktop_settings(std::uint16_t mixed_port) {
  save_settings([&](records::AppState& s) {
    s.mixed_port = mixed_port;
    s.system_proxy_mode = records::SystemProxyMode::Set;
    s.system_proxy_bypass = "localhost;10.*";
    s.system_proxy_bypass_local = true;
    s.default_dns.direct_mode = records::DirectMode::Custom;
    s.default_dns.direct = {"127.0.0.1"};
    s.default_dns.remote = {"127.0.0.1"};
  });
}

constexpr const char* kDesktopVmessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A VMess server (Debian's v2ray) on loopback, written into `dir`; its port,
// or 0 when it could not be started.
std::uint16_t start_v2ray(ts::PeerProcess& server, const std::filesystem::path& dir) {
  auto v2ray = ts::find_program("v2ray");
  if (!v2ray) return 0;
  const std::uint16_t port = ts::free_loopback_port();
  const auto config = dir / "v2ray.json";
  ts::write_text(config, fmt::format(R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
                                     port, kDesktopVmessUuid));
  ts::PeerOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return server.start_listening({*v2ray, "-config", config.string()}, port, options) ? port : 0;
}

std::string vmess_yaml(std::uint16_t mixed_port, std::uint16_t server) {
  return fmt::format(
      "mixed-port: {}\nmode: rule\nproxies:\n"
      "  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm}}\n"
      "proxy-groups:\n  - {{name: PROXY, type: select, proxies: [vm]}}\nrules:\n  - MATCH,PROXY\n",
      mixed_port, server, kDesktopVmessUuid);
}

class SystemProxyDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "the killed child runs its own test only";
    if (!DesktopHome::gsettings_installed()) {
      GTEST_SKIP() << "gsettings and the GNOME proxy schemas are not installed (libglib2.0-bin, "
                      "gsettings-desktop-schemas)";
    }
    vmess_ = start_v2ray(v2ray_, dir_.path());
    if (vmess_ == 0) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
    home_.emplace(dir_.path() / "home");
    set_users_desktops(*home_);
    before_ = home_->state();
    ASSERT_NE(before_.gsettings.find("'auto'"), std::string::npos) << before_.gsettings;
  }

  ts::ScratchDir dir_{"system-proxy-desktop"};
  ts::PeerProcess v2ray_{"v2ray", dir_.path()};
  std::uint16_t vmess_ = 0;
  std::optional<DesktopHome> home_;
  DesktopState before_;
};

TEST_F(SystemProxyDesktop, ConnectSetsTheDesktopsAndDisconnectGivesThemBack) {
  auto curl = ts::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed (Debian package curl)";
  ts::Nginx web(dir_.path() / "nginx");
  std::filesystem::create_directories(dir_.path() / "nginx");
  if (auto up = web.start(); !up) GTEST_SKIP() << up.error();
  web.serve("hello.txt", "hello through the system proxy");

  const std::uint16_t mixed = ts::free_loopback_port();
  save_desktop_settings(mixed);
  TunnelRuntime rt;
  Calls calls{rt};
  auto handle = rt.run(
      bridge::api::Impl<bridge::api::id::ZaviraHandle_connect_via_clash>::call({vmess_yaml(mixed, vmess_)}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  auto& inbox = Inbox::get();
  auto sink = inbox.new_sink();
  const std::int64_t port = sink->port();
  ASSERT_TRUE(calls.events(*handle, std::move(sink)).has_value());
  ASSERT_TRUE(inbox.wait_for(port, "connected")) << fmt::format("{}", fmt::join(inbox.lines(port), ", "));

  expect_pointed_at(*home_, mixed);
  EXPECT_TRUE(records::get_app_state().system_proxy_snapshot.has_value());
  // A program that follows the desktop's proxy goes through the tunnel:
  // the proxy it is given is GNOME's http host and port.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", home_->get("org.gnome.system.proxy.http", "port"));
  ts::PeerOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "http_proxy=" + proxy};
  const auto fetched = ts::run_program({*curl, "-sS", "-f", "--max-time", "10", web.http("hello.txt")}, dir_.path(),
                                       std::chrono::seconds(15), options);
  EXPECT_EQ(fetched.out, "hello through the system proxy") << fetched.err;

  ASSERT_TRUE(calls.disconnect(*handle).has_value());
  ASSERT_TRUE(inbox.wait_for(port, "end"));
  EXPECT_EQ(home_->state(), before_);
  EXPECT_FALSE(records::get_app_state().system_proxy_snapshot.has_value());
}

// Run only as the child of the test below: connects, says so, and waits to
// be killed.
TEST(SystemProxyDesktopChild, ConnectsAndWaitsToBeKilled) {
  const char* dir = std::getenv(kChildVariable);
  if (dir == nullptr) GTEST_SKIP() << "started by SystemProxyDesktop.AKilledRunIsUndoneAtTheNextStart";
  records::set_state_base(std::filesystem::path(dir) / "state");
  const std::string port_text = platform::testing::read_test_file(std::filesystem::path(dir) / "port");
  const auto space = port_text.find(' ');
  const auto mixed = static_cast<std::uint16_t>(std::stoi(port_text.substr(0, space)));
  const auto vmess = static_cast<std::uint16_t>(std::stoi(port_text.substr(space + 1)));
  TunnelRuntime rt;
  Calls calls{rt};
  auto handle = rt.run(
      bridge::api::Impl<bridge::api::id::ZaviraHandle_connect_via_clash>::call({vmess_yaml(mixed, vmess)}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  auto& inbox = Inbox::get();
  auto sink = inbox.new_sink();
  const std::int64_t port = sink->port();
  ASSERT_TRUE(calls.events(*handle, std::move(sink)).has_value());
  ASSERT_TRUE(inbox.wait_for(port, "connected"));
  platform::testing::write_test_file(std::filesystem::path(dir) / "connected", "yes");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(SystemProxyDesktop, AKilledRunIsUndoneAtTheNextStart) {
  const std::uint16_t mixed = ts::free_loopback_port();
  // The child's state folder is this process's, so that the start below
  // reads what the killed run stored.
  const std::filesystem::path base = testing::fresh_api_state_base();
  std::filesystem::create_directories(dir_.path() / "child");
  std::filesystem::create_symlink(base, dir_.path() / "child" / "state");
  save_desktop_settings(mixed);
  platform::testing::write_test_file(dir_.path() / "child" / "port", fmt::format("{} {}", mixed, vmess_));

  ts::PeerProcess child("connected-run", dir_.path());
  ts::PeerOptions options;
  std::vector<std::string> env;
  // The child runs the one test it is named, whatever shard or report this
  // run of the binary was given.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.push_back(std::string(kChildVariable) + "=" + (dir_.path() / "child").string());
  options.env = env;
  ASSERT_TRUE(child.start(
      {platform::program_path().string(), "--gtest_filter=SystemProxyDesktopChild.ConnectsAndWaitsToBeKilled"},
      options));
  auto connected = child.wait_until([&] { return std::filesystem::exists(dir_.path() / "child" / "connected"); },
                                    "connect", std::chrono::seconds(60));
  ASSERT_TRUE(connected) << connected.error() << "\n" << child.log_tail();
  expect_pointed_at(*home_, mixed);
  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(20)));
  // Killed: nothing was given back.
  expect_pointed_at(*home_, mixed);
  ASSERT_TRUE(records::get_app_state().system_proxy_snapshot.has_value());

  bridge::api::Impl<bridge::api::id::init_state>::call(false);
  EXPECT_EQ(home_->state(), before_);
  EXPECT_FALSE(records::get_app_state().system_proxy_snapshot.has_value());
}

}  // namespace
}  // namespace vexo::core::api
