// End to end through a WireGuard tunnel (the lab of wireguard_lab.hpp): the
// built vexo_engine in the client namespace runs a mixed port, a UDP
// port-forward to the server's DNS and one "wireguard" proxy that carries
// everything; Debian's wireguard-go is the server, and behind its interface
// nginx and dnsmasq answer. curl and kdig run in the client namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tools/wireguard_lab.hpp"

namespace {

using namespace vexo::wg_lab;

constexpr const char* kBody = "hello through the tunnel";

class WireguardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = WireguardLab::unavailable_reason()) GTEST_SKIP() << *reason;
    for (auto step : {&WireguardLab::start, &WireguardLab::start_dnsmasq}) {
      auto done = (lab_.*step)();
      ASSERT_TRUE(done) << done.error();
    }
    auto nginx = lab_.start_nginx({{"hello.txt", kBody}});
    ASSERT_TRUE(nginx) << nginx.error();
  }

  Engine& start_engine(const std::string& tunnel_ip = "10.207.0.2/32", const std::string& extra = "") {
    auto engine = lab_.start_engine(tunnel_ip, extra);
    if (!engine) throw std::runtime_error(engine.error());
    return **engine;
  }

  ts::RunResult fetch(const Engine& engine, const std::string& host, bool socks = false, int max_time = 10) {
    return lab_.curl(&engine, host, "hello.txt", socks, max_time);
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

  std::string client_public() const { return b64(noise::x25519_public_key(lab_.client_key())); }

  WireguardLab lab_;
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
  const auto dns = lab_.dig(engine, kOnlyDnsmasqKnows);
  EXPECT_EQ(dns.out, std::string(kInnerServer) + "\n") << dns.err << "\n" << ts::read_text(engine.log);

  // The server's reset comes back through the tunnel: told at once.
  const auto refused = lab_.curl(&engine, kInnerServer, "", false, 10, {}, 9);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(log_has(engine.log, {"failed to establish remote connection",
                                   "error: 10.207.0.1:9 refused the connection through the tunnel"}))
      << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, ASilentServerIsReportedAndARestartedOneIsReachedAtOnce) {
  Engine& engine = start_engine();
  ASSERT_EQ(fetch(engine, kInnerServer).out, kBody) << ts::read_text(engine.log);

  lab_.server().stop_daemon();
  const auto silent = fetch(engine, kInnerServer);
  EXPECT_NE(silent.exit_code, 0);
  EXPECT_TRUE(log_has(engine.log, {"failed to establish remote connection",
                                   "nothing came back through the tunnel within 4s of connecting to 10.207.0.1:8080: "
                                   "the server does not answer"}))
      << ts::read_text(engine.log);

  // The new server knows none of the old sessions: the forced handshake
  // after 1.5 s of silence lets this one connect through before the cut.
  auto restarted = lab_.server().restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const auto again = fetch(engine, kInnerServer);
  EXPECT_EQ(again.out, kBody) << again.err << "\n" << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, ASlowDestinationBehindALiveTunnelIsWaitedFor) {
  // The server's side drops everything to 10.209.0.0/24 while its keepalives
  // show the tunnel alive: the connection waits past the 4 s cut for its
  // destination, up to the connect limit.
  auto keepalive = lab_.server().wg_set({"peer", client_public(), "persistent-keepalive", "1"});
  ASSERT_TRUE(keepalive) << keepalive.error();
  auto blackhole = lab_.server().ns().ip({"route", "add", "blackhole", "10.209.0.0/24"});
  ASSERT_TRUE(blackhole) << blackhole.error();
  Engine& engine = start_engine();
  ASSERT_EQ(fetch(engine, kInnerServer).out, kBody) << ts::read_text(engine.log);
  const auto slow = lab_.curl(&engine, "10.209.0.1", "", false, 20);
  EXPECT_NE(slow.exit_code, 0);
  EXPECT_TRUE(log_has(engine.log, {"failed to establish remote connection",
                                   "error: 10.209.0.1:8080 did not answer within 10s through the tunnel"}))
      << ts::read_text(engine.log);
  EXPECT_FALSE(log_has(engine.log, {"nothing came back through the tunnel"})) << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, AnAddressTheServerDoesNotAllowIsDiagnosed) {
  // The server keeps the session alive with keepalives while it drops every
  // packet from 10.207.0.3.
  auto keepalive = lab_.server().wg_set({"peer", client_public(), "persistent-keepalive", "1"});
  ASSERT_TRUE(keepalive) << keepalive.error();
  Engine& engine = start_engine("10.207.0.3/32");
  const auto diagnosed = [&] {
    return log_has(engine.log, {"failed to establish remote connection", "[wg-peer-drops-traffic]"});
  };
  EXPECT_TRUE(fetch_until(engine, diagnosed, 45s)) << ts::read_text(engine.log);
}

TEST_F(WireguardEndToEnd, TwoClientsOnOneKeyAreDiagnosed) {
  auto keepalive = lab_.server().wg_set({"peer", client_public(), "persistent-keepalive", "1"});
  ASSERT_TRUE(keepalive) << keepalive.error();
  Engine& first = start_engine("10.207.0.2/32", ", persistent-keepalive: 1");
  ASSERT_EQ(fetch(first, kInnerServer).out, kBody) << ts::read_text(first.log);
  Engine& second = start_engine("10.207.0.2/32", ", persistent-keepalive: 1");
  ASSERT_EQ(fetch(second, kInnerServer).out, kBody) << ts::read_text(second.log);

  // The second client keeps the server busy while the first asks: the
  // server answers whichever sent last, with the session it has now.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) (void)lab_.dig(second, kOnlyDnsmasqKnows);
  });
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool flagged = false;
  while (!flagged && std::chrono::steady_clock::now() < end) {
    (void)lab_.dig(first, kOnlyDnsmasqKnows);
    flagged = log_has(first.log, {"were encrypted for a session this client does not have"});
  }
  // A connection that fails now (nothing listens on port 9) says why the
  // tunnel misbehaves.
  if (flagged) (void)lab_.curl(&first, kInnerServer, "", false, 10, {}, 9);
  stop = true;
  busy.join();
  ASSERT_TRUE(flagged) << ts::read_text(first.log);
  EXPECT_TRUE(log_has(first.log, {"failed to establish remote connection", "[wg-key-in-use-elsewhere]"}))
      << ts::read_text(first.log);
}

}  // namespace
