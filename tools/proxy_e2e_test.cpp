// End to end through real proxy servers: the built vexo_engine runs a YAML
// configuration whose rules send everything to one VMess or Trojan outbound,
// curl fetches from a loopback HTTP server through the engine's mixed port,
// and Debian's v2ray or trojan server on loopback carries the connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/e2e_support.hpp"

namespace {

using namespace vexo::e2e_test;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "zavira-trojan-pass";

class ProxyProtocolTest : public EngineProcessTest {
 protected:
  // Starts a server process and waits until its port accepts.
  bool start_server(const std::vector<std::string>& argv, int port, const std::string& label) {
    PeerProcess& server = servers_.emplace_back(label, dir_);
    auto listening = server.start_listening(argv, static_cast<std::uint16_t>(port),
                                            bare_env(dir_ / (label + ".out"), dir_ / (label + ".err")));
    if (!listening) ADD_FAILURE() << listening.error();
    return listening.has_value();
  }

  // The engine with one outbound that carries every connection.
  void run_engine_with(const std::string& proxy_entry) {
    port_ = free_port();
    const fs::path yaml = dir_ / "engine.yaml";
    write_text(yaml, fmt::format("mixed-port: {}\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\n"
                                 "log-level: info\nproxies:\n  - {}\nrules:\n  - MATCH,through\n",
                                 port_, proxy_entry));
    start_engine(yaml);
  }

  void expect_fetches_through() {
    for (bool socks : {false, true}) {
      SCOPED_TRACE(socks ? "socks5" : "http proxy");
      RunResult r = fetch(socks, "127.0.0.1");
      EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << read_text(err_);
      EXPECT_EQ(r.out, "hello from loopback");
    }
  }

  // Stopped with the fixture, before the engine.
  std::vector<PeerProcess> servers_;
};

TEST_F(ProxyProtocolTest, CurlThroughVmessAndV2ray) {
  auto v2ray = find_program("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
  const int server_port = free_port();
  const fs::path config = dir_ / "v2ray.json";
  write_text(config, fmt::format(R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],
"outbounds":[{{"protocol":"freedom"}}]}})",
                                 server_port, kUuid));
  ASSERT_TRUE(start_server({*v2ray, "-config", config.string()}, server_port, "v2ray"));
  run_engine_with(
      fmt::format("{{name: through, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, "
                  "cipher: aes-128-gcm}}",
                  server_port, kUuid));
  expect_fetches_through();
}

TEST_F(ProxyProtocolTest, CurlThroughTrojan) {
  auto trojan = find_program("trojan");
  if (!trojan) GTEST_SKIP() << "trojan is not installed (Debian package trojan)";
  auto certs = vexo::engine::test_support::make_test_certificates(dir_);
  if (!certs) GTEST_SKIP() << certs.error();
  const int server_port = free_port();
  const fs::path config = dir_ / "trojan.json";
  write_text(config,
             fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},
"remote_addr":"127.0.0.1","remote_port":{},"password":["{}"],"log_level":2,
"ssl":{{"cert":"{}","key":"{}","sni":"localhost","alpn":["http/1.1"]}},"tcp":{{"no_delay":true}}}})",
                         server_port, server_.port(), kTrojanPassword, certs->cert.string(), certs->key.string()));
  ASSERT_TRUE(start_server({*trojan, "-c", config.string()}, server_port, "trojan"));
  run_engine_with(
      fmt::format("{{name: through, type: trojan, server: 127.0.0.1, port: {}, password: {}, "
                  "sni: localhost, skip-cert-verify: true}}",
                  server_port, kTrojanPassword));
  expect_fetches_through();
}

}  // namespace
