// The engine's own DNS in a whole engine run configured from YAML: its
// listener answers kdig with what the upstream unbound knows and frees its
// port when the engine stops; with "enable: false" no listener runs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/unbound_peer.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether this process can bind the UDP port on 127.0.0.1 (no one else has it).
bool udp_port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  socket.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

class DnsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_program("kdig")) GTEST_SKIP() << "kdig is needed (apt-get install knot-dnsutils)";
    // A port picked free can be taken by another process before unbound
    // binds it: three tries.
    std::string why;
    for (int attempt = 0; attempt < 3 && !unbound_; ++attempt) {
      unbound_ = std::make_unique<test_support::UnboundPeer>(
          test_support::UnboundOptions{{"a.vexo.test. 60 IN A 10.1.2.3"}});
      why = unbound_->start();
      if (!why.empty()) unbound_.reset();
    }
    if (!unbound_) GTEST_SKIP() << "unbound: " << why;
  }

  // The DNS section over the test's unbound, listening on `listen_`.
  std::string config_text(bool enable, std::string_view server) const {
    return fmt::format(
        "mode: rule\nallow-lan: false\n"
        "dns:\n  enable: {}\n  listen: '127.0.0.1:{}'\n  default-nameserver: ['{}']\n  nameserver: ['{}']\n"
        "rules:\n  - MATCH,DIRECT\n",
        enable, listen_, server, server);
  }
  std::string upstream() const { return fmt::format("udp://127.0.0.1:{}", unbound_->port()); }

  std::unique_ptr<EngineRuntime> start(const std::string& text) {
    auto loaded = load_config(config::ConfigText{text});
    if (!loaded) {
      ADD_FAILURE() << loaded.error().display();
      return nullptr;
    }
    auto started = EngineRuntime::start(std::move(*loaded), dir_.path());
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return nullptr;
    }
    return std::move(*started);
  }

  // Waits for one of the listener task's start-up lines.
  bool logged_within(std::string_view line, std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!logs_.contains(line)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string kdig(std::string_view name) const {
    const auto ran = test_support::run_program({*test_support::find_program("kdig"), "@127.0.0.1", "-p",
                                                std::to_string(listen_), "+retry=0", "+time=2", "+short",
                                                std::string(name), "A"},
                                               dir_.path(), 10s);
    return ran.out + ran.err;
  }

  log::CaptureSink logs_;
  test_support::ScratchDir dir_{"dns-engine"};
  std::unique_ptr<test_support::UnboundPeer> unbound_;
  const std::uint16_t listen_ = test_support::free_loopback_port(SOCK_DGRAM);
};

TEST_F(DnsEngine, ListenerAnswersFromTheUpstreamAndFreesItsPortOnShutdown) {
  // An IPv4 address with a port but without a scheme is taken for a bare
  // IPv6 text.
  const std::string bare = fmt::format("127.0.0.1:{}", unbound_->port());
  auto refused = load_config(config::ConfigText{config_text(true, bare)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("invalid dns server: udp://[" + bare + "]"), std::string::npos)
      << refused.error().display();

  auto engine = start(config_text(true, upstream()));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(logged_within("starting DNS server"));
  EXPECT_TRUE(logs_.contains(fmt::format("UDP dns server listening on: 127.0.0.1:{}", listen_)));
  EXPECT_EQ(kdig("a.vexo.test"), "10.1.2.3\n") << unbound_->log();
  EXPECT_FALSE(udp_port_free(listen_));
  engine->shutdown();
  EXPECT_TRUE(logs_.contains("Shutting down DNS server"));
  EXPECT_TRUE(udp_port_free(listen_));
}

TEST_F(DnsEngine, DisabledDnsRunsNoListener) {
  auto engine = start(config_text(false, upstream()));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(logged_within("dns listener is disabled, skipping"));
  EXPECT_FALSE(logs_.contains("starting DNS server"));
  EXPECT_TRUE(udp_port_free(listen_));
  engine->shutdown();
}

}  // namespace
}  // namespace vexo::engine::lib
