// End to end: a WireGuard share link and a configuration text carried in a
// vpn:// link become the single-proxy configuration, which the engine loads
// and runs (a mixed port in place of the TUN), and curl fetches a page from
// nginx through the engine's WireGuard outbound and Debian's wireguard-go.
// Everything runs in one network namespace the test makes: wireguard-go on
// its loopback port 51820 with the tunnel 10.207.0.1/24, nginx on port
// 8080, the engine (its threads started from inside the namespace) and
// curl. Keys come from `wg genkey` and `wg genpsk`; no key may appear in a
// log line of the run. Skipped without root, wireguard-go, wg, curl or
// nginx.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/zavira_url_parser/vpn_link.hpp"
#include "core/zavira_url_parser/wireguard_link.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "engine/schema/yaml_write.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

namespace fs = std::filesystem;
namespace ts = engine::test_support;
namespace noise = engine::proxy::wg::noise;
using engine::schema::YamlEntry;
using engine::schema::YamlValue;
using noise::test_support::WireguardGoPeer;
using platform::testing::EnterNamespace;
using namespace std::chrono_literals;

constexpr std::uint16_t kMixedPort = 7890;
constexpr int kNginxPort = 8080;
constexpr std::string_view kBody = "served inside the namespace";

// The same configuration with a mixed port on the namespace's loopback in
// place of the "tun" block.
std::string with_mixed_port(std::string_view config) {
  auto document = engine::schema::parse_yaml(config);
  if (!document || !document->is_mapping()) return {};
  YamlValue out = YamlValue::mapping();
  auto add = [&](std::string_view key, YamlValue value) {
    out.entries().push_back(YamlEntry{YamlValue::text(std::string(key)), std::move(value)});
  };
  add("mixed-port", YamlValue::scalar(std::to_string(kMixedPort)));
  add("bind-address", YamlValue::text("127.0.0.1"));
  add("allow-lan", YamlValue::scalar("false"));
  add("mode", YamlValue::text("rule"));
  add("log-level", YamlValue::text("debug"));
  for (auto& entry : document->entries()) {
    if (entry.key.scalar_text() != "tun") out.entries().push_back(std::move(entry));
  }
  return engine::schema::write_yaml(out).value_or("");
}

std::string zlib_payload(std::string_view text) {
  uLongf size = compressBound(text.size());
  std::string stream(size, '\0');
  compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(),
            9);
  stream.resize(size);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string payload{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
  payload += stream;
  return "vpn://" +
         encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

class WireguardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *reason;
    for (auto [program, package] : {std::pair{"curl", "curl"}, std::pair{"nginx", "nginx"}}) {
      auto found = ts::require_program(program, package);
      if (!found) GTEST_SKIP() << found.error();
      programs_[program] = *found;
    }
    auto started = peer_.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // Every line of the run is checked for keys, the most verbose included.
    log::set_filter("trace");

    private_key_ = generated("genkey");
    preshared_key_ = generated("genpsk");
    ASSERT_EQ(private_key_.size(), 44u);
    ASSERT_EQ(preshared_key_.size(), 44u);
    noise::Key own{};
    noise::Key preshared{};
    ASSERT_TRUE(decode_key(private_key_, own));
    ASSERT_TRUE(decode_key(preshared_key_, preshared));
    auto configured = peer_.configure(noise::x25519_public_key(own), preshared, std::nullopt);
    noise::wipe(own.data(), own.size());
    noise::wipe(preshared.data(), preshared.size());
    ASSERT_TRUE(configured.has_value()) << configured.error();
    server_public_ = encoding::base64_encode(peer_.public_key());
    start_nginx();
  }

  void TearDown() override {
    engine_.reset();
    if (nginx_) nginx_->stop(2s);
    log::set_filter("info");
  }

  // One key line of `wg <command>`, which never goes to a log.
  std::string generated(const std::string& command) {
    const auto run = ts::run_program({*ts::find_program("wg"), command}, dir_.path(), 5s);
    EXPECT_EQ(run.exit_code, 0) << "wg " << command << " failed";
    return std::string(encoding::trim_white_space(run.out));
  }

  static bool decode_key(std::string_view text, noise::Key& key) {
    auto bytes = encoding::base64_decode(text);
    if (!bytes || bytes->size() != key.size()) return false;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    noise::wipe(bytes->data(), bytes->size());
    return true;
  }

  std::vector<std::string> in_ns(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {*ts::find_program("ip"), "netns", "exec", peer_.ns().name()});
    return argv;
  }

  void start_nginx() {
    const fs::path d = dir_.path() / "nginx";
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    ts::write_text(d / "www" / "hello.txt", kBody);
    ts::write_text(d / "nginx.conf",
                   fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                               "error_log {0}/error.log warn;\nevents {{ worker_connections 64; }}\n"
                               "http {{\n  log_format peer '$remote_addr $request_uri';\n"
                               "  access_log {0}/access.log peer;\n  client_body_temp_path {0}/temp/body;\n"
                               "  proxy_temp_path {0}/temp/proxy;\n  fastcgi_temp_path {0}/temp/fastcgi;\n"
                               "  uwsgi_temp_path {0}/temp/uwsgi;\n  scgi_temp_path {0}/temp/scgi;\n"
                               "  server {{\n    listen {1};\n    root {0}/www;\n  }}\n}}\n",
                               d.string(), kNginxPort));
    nginx_.emplace("nginx", dir_.path());
    auto started = nginx_->start(in_ns(
        {programs_["nginx"], "-p", d.string(), "-e", (d / "error.log").string(), "-c", (d / "nginx.conf").string()}));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto up = nginx_->wait_until([&] { return accepts(kNginxPort); }, "accept on port 8080", 5s);
    ASSERT_TRUE(up.has_value()) << up.error();
  }

  bool accepts(int port) const {
    EnterNamespace inside(peer_.ns());
    return inside.ok() && ts::port_accepts(static_cast<std::uint16_t>(port));
  }

  // Loads the configuration and runs the engine with its threads in the
  // namespace, then fetches the page through its mixed port.
  void fetch_through(const std::string& single_proxy_config) {
    const std::string config = with_mixed_port(single_proxy_config);
    ASSERT_FALSE(config.empty());
    ASSERT_NE(config.find("MATCH,PROXY"), std::string::npos);
    auto loaded = engine::config::load_config(engine::config::ConfigText{config});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    {
      EnterNamespace inside(peer_.ns());
      ASSERT_TRUE(inside.ok()) << inside.error();
      auto started = engine::lib::EngineRuntime::start(std::move(*loaded), dir_.path());
      ASSERT_TRUE(started.has_value()) << started.error().display();
      engine_ = std::move(*started);
    }
    for (int i = 0; i < 200 && !accepts(kMixedPort); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(accepts(kMixedPort));

    const auto fetched = ts::run_program(
        in_ns({programs_["curl"], "-sS", "-f", "--max-time", "15", "-x", fmt::format("http://127.0.0.1:{}", kMixedPort),
               fmt::format("http://10.207.0.1:{}/hello.txt", kNginxPort)}),
        dir_.path(), 20s);
    EXPECT_EQ(fetched.exit_code, 0) << fetched.err << "\nwireguard-go:\n" << peer_.log_tail();
    EXPECT_EQ(fetched.out, kBody);
    engine_.reset();
    // nginx saw the tunnel's own address: the request came out of
    // wireguard-go, not over the namespace's loopback.
    EXPECT_EQ(ts::read_text(dir_.path() / "nginx" / "access.log"), "10.207.0.2 /hello.txt\n");
  }

  void expect_no_key_in_logs() const {
    const std::string keys[] = {private_key_, preshared_key_, percent_encoded(private_key_), private_key_.substr(0, 24),
                                preshared_key_.substr(0, 24)};
    std::size_t lines = 0;
    for (const auto& event : capture_.events()) {
      const std::string line = log::format_event(event);
      ++lines;
      for (const auto& key : keys) EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);  // the engine did log its run
  }

  // First: its namespace outlives everything in it.
  WireguardGoPeer peer_;
  log::CaptureSink capture_;
  ts::ScratchDir dir_{"wireguard_e2e"};
  std::map<std::string, std::string> programs_;
  std::string private_key_;
  std::string preshared_key_;
  std::string server_public_;
  std::optional<ts::PeerProcess> nginx_;
  std::unique_ptr<engine::lib::EngineRuntime> engine_;
};

TEST_F(WireguardEndToEnd, ShareLinkFetchesThroughTheTunnel) {
  const std::string link = fmt::format(
      "wireguard://{}@127.0.0.1:51820?publickey={}&address=10.207.0.2/32&presharedkey={}"
      "&allowedips=10.207.0.0/24&keepalive=25#lab",
      percent_encoded(private_key_), server_public_, percent_encoded(preshared_key_));
  auto config = parse_wireguard_link(link);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  fetch_through(*config);
  expect_no_key_in_logs();
}

TEST_F(WireguardEndToEnd, ConfigurationTextFetchesThroughTheTunnel) {
  const std::string text = fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.207.0.2/32\nMTU = 1380\n\n# lab\n[Peer]\nPublicKey = {}\n"
      "PresharedKey = {}\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 10.207.0.1/32\nPersistentKeepalive = 25\n",
      private_key_, server_public_, preshared_key_);
  const std::string link = zlib_payload(text);
  EXPECT_EQ(vpn_link_name(link), "lab");
  auto config = parse_config_text(link);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  fetch_through(*config);
  expect_no_key_in_logs();
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
