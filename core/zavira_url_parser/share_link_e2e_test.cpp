// VMess and Trojan links end to end on loopback: the configuration a link
// gives runs in the engine, changed only to listen on a loopback mixed port
// instead of the TUN, and curl fetches a page from a local python3 HTTP
// server through it. The proxies are Debian's v2ray and trojan servers with
// a user id and password made for the run. Skips when a program is missing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding/base64.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"
#include "core/zavira_url_parser/trojan_link.hpp"
#include "core/zavira_url_parser/vmess_link.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/schema/yaml_write.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

namespace test_support = engine::test_support;
using test::fresh_uuid;

constexpr std::string_view kPage = "served through the proxy\n";

// Debian's v2ray as a VMess server (alter id 0, freedom outbound) with an
// access log naming each destination; with `tls` it wants TLS with a test
// certificate.
class V2ray {
 public:
  std::string start(const std::string& user_id, bool tls) {
    auto v2ray = test_support::require_program("v2ray", "v2ray");
    if (!v2ray) return v2ray.error();
    port_ = test_support::free_loopback_port();
    std::string stream;
    if (tls) {
      auto certs = test_support::make_test_certificates(dir_.path());
      if (!certs) return certs.error();
      stream = fmt::format(
          R"(, "streamSettings": {{"network": "tcp", "security": "tls", "tlsSettings": {{"certificates": )"
          R"([{{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
          certs->cert.string(), certs->key.string());
    }
    const auto file = dir_.write(
        "config.json",
        fmt::format(
            R"({{"log": {{"loglevel": "warning", "access": "{}"}}, "inbounds": [{{"listen": "127.0.0.1", )"
            R"("port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}{}}}], )"
            R"("outbounds": [{{"protocol": "freedom"}}]}})",
            access_log().string(), port_, user_id, stream));
    auto listening = process_.start_listening({*v2ray, "-config", file.string()}, port_);
    return listening ? std::string() : listening.error();
  }
  std::uint16_t port() const { return port_; }
  std::filesystem::path access_log() const { return dir_ / "access.log"; }

 private:
  test_support::ScratchDir dir_{"share_link_v2ray"};
  test_support::PeerProcess process_{"v2ray", dir_.path()};
  std::uint16_t port_ = 0;
};

// Debian's trojan server over TLS with a test certificate; what is not
// Trojan goes to `fallback_port`.
class TrojanServer {
 public:
  std::string start(const std::string& password, std::uint16_t fallback_port) {
    auto trojan = test_support::require_program("trojan", "trojan");
    if (!trojan) return trojan.error();
    auto certs = test_support::make_test_certificates(dir_.path());
    if (!certs) return certs.error();
    port_ = test_support::free_loopback_port();
    const auto file = dir_.write(
        "config.json",
        fmt::format(R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, )"
                    R"("remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1, )"
                    R"("ssl": {{"cert": "{}", "key": "{}", "key_password": "", "alpn": ["http/1.1"], )"
                    R"("prefer_server_cipher": true, "reuse_session": true, "session_ticket": false, )"
                    R"("plain_http_response": "", "curves": "", "dhparam": ""}}, "tcp": {{"prefer_ipv4": false, )"
                    R"("no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, )"
                    R"("fast_open_qlen": 20}}, "mysql": {{"enabled": false}}}})",
                    port_, fallback_port, password, certs->cert.string(), certs->key.string()));
    auto listening = process_.start_listening({*trojan, "-c", file.string()}, port_);
    return listening ? std::string() : listening.error();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_.out(); }

 private:
  test_support::ScratchDir dir_{"share_link_trojan"};
  test_support::PeerProcess process_{"trojan", dir_.path()};
  std::uint16_t port_ = 0;
};

class ShareLinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto curl = test_support::require_program("curl", "curl");
    if (!curl) GTEST_SKIP() << curl.error();
    curl_ = *curl;
    auto python = test_support::require_program("python3", "python3");
    if (!python) GTEST_SKIP() << python.error();
    const auto www = dir_ / "www";
    std::filesystem::create_directories(www);
    test_support::write_text(www / "page.txt", kPage);
    http_port_ = test_support::free_loopback_port();
    auto started = http_.start_listening(
        {*python, "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1", "--directory", www.string()},
        http_port_);
    if (!started) GTEST_SKIP() << "python3 http.server: " << started.error();
  }

  // Runs the link's configuration with "tun" replaced by a mixed port on
  // loopback.
  void run_engine(const std::string& config) {
    auto doc = engine::schema::parse_yaml(config);
    ASSERT_TRUE(doc) << engine::schema::format_read_error(doc.error());
    ASSERT_TRUE(remove_key(*doc, "tun"));
    mixed_port_ = test_support::free_loopback_port();
    set_key(*doc, "mixed-port", yaml_number(mixed_port_));
    set_key(*doc, "bind-address", yaml_text("127.0.0.1"));
    auto text = engine::schema::write_yaml(*doc);
    ASSERT_TRUE(text) << text.error();
    auto loaded = engine::config::load_config(engine::config::ConfigText{*text});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto started = engine::lib::EngineRuntime::start(std::move(*loaded), engine_dir_.path());
    ASSERT_TRUE(started) << started.error().display();
    engine_ = std::move(*started);
    for (int i = 0; i < 300 && !test_support::port_accepts(mixed_port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(test_support::port_accepts(mixed_port_));
  }

  // The page as curl fetched it through the mixed port, or curl's error.
  std::string fetch() {
    const auto ran = test_support::run_program({curl_, "-sS", "--max-time", "10", "--proxy",
                                                fmt::format("http://127.0.0.1:{}", mixed_port_),
                                                fmt::format("http://127.0.0.1:{}/page.txt", http_port_)},
                                               dir_.path());
    return ran.exit_code == 0 ? ran.out : "curl failed (" + std::to_string(ran.exit_code) + "): " + ran.err;
  }

  std::string destination() const { return fmt::format("127.0.0.1:{}", http_port_); }

  test_support::ScratchDir dir_{"share_link_e2e"};
  test_support::ScratchDir engine_dir_{"share_link_engine"};
  test_support::PeerProcess http_{"http_server", dir_.path()};
  std::string curl_;
  std::uint16_t http_port_ = 0;
  std::uint16_t mixed_port_ = 0;
  std::unique_ptr<engine::lib::EngineRuntime> engine_;
};

TEST_F(ShareLinkE2e, VmessPayloadLinkOverPlainTcp) {
  const std::string id = fresh_uuid();
  V2ray v2ray;
  if (auto why = v2ray.start(id, false); !why.empty()) GTEST_SKIP() << why;
  const std::string json = fmt::format(
      R"({{"v":"2","ps":"e2e","add":"127.0.0.1","port":"{}","id":"{}","aid":"0","net":"tcp","type":"none",)"
      R"("tls":""}})",
      v2ray.port(), id);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  const auto config = parse_vmess_link("vmess://" + encoding::base64_encode(bytes) + "#e2e");
  ASSERT_TRUE(config) << config.error().debug();
  run_engine(*config);
  EXPECT_EQ(fetch(), kPage);
  EXPECT_NE(test_support::read_text(v2ray.access_log()).find(destination()), std::string::npos);
}

TEST_F(ShareLinkE2e, VmessUriLinkOverTls) {
  const std::string id = fresh_uuid();
  V2ray v2ray;
  if (auto why = v2ray.start(id, true); !why.empty()) GTEST_SKIP() << why;
  const auto config = parse_vmess_link(
      fmt::format("vmess://{}@127.0.0.1:{}?type=tcp&security=tls&sni=localhost&allowInsecure=1#e2e", id, v2ray.port()));
  ASSERT_TRUE(config) << config.error().debug();
  run_engine(*config);
  EXPECT_EQ(fetch(), kPage);
  EXPECT_NE(test_support::read_text(v2ray.access_log()).find(destination()), std::string::npos);
}

TEST_F(ShareLinkE2e, TrojanLinkWithAnEscapedPassword) {
  // Characters a user name cannot carry, escaped in the link as share
  // links write them.
  const std::string password = fresh_uuid() + "@:/ x";
  std::string escaped = password.substr(0, password.size() - 5) + "%40%3A%2F%20x";
  TrojanServer trojan;
  if (auto why = trojan.start(password, http_port_); !why.empty()) GTEST_SKIP() << why;
  const auto config = parse_trojan_link(fmt::format(
      "trojan://{}@127.0.0.1:{}?security=tls&sni=localhost&allowInsecure=1&type=tcp#e2e", escaped, trojan.port()));
  ASSERT_TRUE(config) << config.error().debug();
  run_engine(*config);
  EXPECT_EQ(fetch(), kPage);
  EXPECT_NE(trojan.log().find(destination()), std::string::npos) << trojan.log();
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
