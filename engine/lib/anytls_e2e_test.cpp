// AnyTLS in running engines, configured from YAML: a server engine with an
// AnyTLS listener (its own generated certificate) that sends everything
// DIRECT, and a client engine whose one proxy is an AnyTLS outbound to it.
// curl fetches from a loopback nginx through the client's mixed port; a
// DNS question goes through its SOCKS5 UDP relay, over UDP over TCP, to
// dnsmasq; an inbound provider's file changes the listener's users while it
// runs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/testing/dnsmasq_peer.hpp"

namespace vexo::engine::lib {
namespace {


bool logged(const log::CaptureSink& sink, std::string_view line) {
  for (int i = 0; i < 1000 && !sink.contains(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sink.contains(line);
}

class AnytlsEngine : public testing::EngineThroughProxy {
 protected:
  // The server engine: the listener (or the provider naming it) in `rest`.
  void start_server(const std::string& rest) {
    auto loaded = load_config(config::ConfigText{"mode: rule\n" + rest + "rules:\n  - MATCH,DIRECT\n"});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto started = EngineRuntime::start(std::move(*loaded), server_dir_.path());
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
    for (int i = 0; i < 200 && !test_support::port_accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string listener(const std::string& users) const {
    return fmt::format("{{name: at-in, type: anytls, listen: 127.0.0.1, port: {}, password: unused, users: {}}}", port_,
                       users);
  }

  // The client's proxy; the server's certificate is a fresh self-signed one.
  void start_client(const std::string& password) {
    start_engine(
        fmt::format("{{name: p, type: anytls, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
                    "skip-cert-verify: true, udp: true}}",
                    port_, password));
  }

  void TearDown() override {
    engine_.reset();
    server_.reset();
  }

  std::uint16_t port_ = test_support::free_loopback_port();
  test_support::ScratchDir server_dir_{"anytls-e2e-server"};
  std::unique_ptr<EngineRuntime> server_;
};

TEST_F(AnytlsEngine, CurlAndDnsThroughTheListener) {
  log::CaptureSink logs;
  start_nginx();
  start_server("listeners:\n  - " + listener("[{name: u1, password: first-pass}]") + "\n");
  start_client("first-pass");
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("is not available in this build"), std::string::npos) << event.message;
  }
  expect_fetches();
  expect_dns();
}

TEST_F(AnytlsEngine, ProviderChangesTheUsersInPlace) {
  log::CaptureSink logs;
  start_nginx();
  const auto write_users = [&](const std::string& users) {
    server_dir_.write("listeners.yaml", "listeners:\n  - " + listener(users) + "\n");
  };
  write_users("[{name: u1, password: first-pass}]");
  start_server("inbound-providers:\n  prov: {type: file, path: listeners.yaml, interval: 1}\n");
  start_client("second-pass");
  EXPECT_NE(fetch(), std::to_string(kFileSize));

  write_users("[{name: u2, password: second-pass}]");
  EXPECT_TRUE(logged(logs, "inbound provider prov: anytls user list updated in place (1 users)"));
  EXPECT_TRUE(logged(logs, "anytls inbound at-in: user list updated (1 users)"));
  EXPECT_EQ(fetch(), std::to_string(kFileSize));
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("second-pass"), std::string::npos) << event.message;
  }
}

}  // namespace
}  // namespace vexo::engine::lib
