// The DTLS side of a corporate link against Debian's ocserv in the lab's
// namespaces: the channel comes up over the gateway's UDP port (PSK and
// resumed suites, DTLS 1.2 and the pre-standard 1.0), a bulk download rides
// UDP (nft counts it in the gateway namespace), a path that drops large
// datagrams proves a smaller size, and a path that drops all of them falls
// back to TLS. Drop rules live only in the lab's gateway namespace.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "base/log/log.hpp"
#include "engine/proxy/openconnect/auth.hpp"
#include "engine/proxy/openconnect/ocserv_test_support.hpp"
#include "engine/proxy/openconnect/dtls/channel.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/proxy/openconnect/zavira_loop.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace asio = boost::asio;
namespace lab_ns = test_support::ocserv_lab;
using lab_ns::OcservLab;

constexpr std::size_t kDtlsLabFileBytes = 4u << 20;
constexpr const char* kDtlsLabFile = "bulk.bin";

// Signs in and opens one link with its stack.
asio::awaitable<std::optional<ZaviraLink>> dtls_lab_open_link(const OcservLab& lab, DtlsCipherChoice choice) {
  std::optional<ZaviraLink> out;
  const auto token = co_await testing::sign_in_lab_user(lab);
  if (!token) co_return out;
  auto connection = prepare_zavira_connection(OcservLab::gateway_url(), lab.ca_pem(), {}, std::nullopt);
  if (!connection) co_return out;
  const auto gateway = zavira_gateway(*connection, nullptr, nullptr);
  auto established = co_await request_zavira(gateway, *token, choice, "lab");
  if (!established) {
    ADD_FAILURE() << "request: " << established.error().text;
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  out.emplace();
  out->stack = build_zavira_stack(ex, zavira_stack_options(established->config, nullptr));
  out->established = std::move(*established);
  co_return out;
}

// The loop's outbound with DTLS toward the lab's gateway.
ZaviraLoopOutbound dtls_lab_outbound(dtls::DtlsStatusSender status, dtls::DtlsChannelStart start = {}) {
  ZaviraLoopOutbound outbound;
  outbound.name = "lab";
  outbound.counters = std::make_shared<TrafficCounters>();
  start.status = std::move(status);
  start.path.gateway_host = lab_ns::kGatewayAddress;
  start.path.gateway_address = lab_ns::kGatewayAddress;
  outbound.dtls = std::move(start);
  return outbound;
}

// Waits (polling the runtime's clock) until `done` or the limit; the limit
// only bounds a broken run, no assertion is made on the time taken.
asio::awaitable<bool> dtls_lab_wait(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// GET `path` from the corporate server through the stack; the body's length.
asio::awaitable<std::size_t> dtls_lab_fetch(ZaviraStack& stack, std::string path) {
  const session::SocketAddr target{asio::ip::make_address(lab_ns::kCorpServer),
                                   static_cast<std::uint16_t>(lab_ns::kCorpHttpPort)};
  auto open = co_await l3stack::l3_connect_tcp(*stack.stack, target);
  if (!open.stream) co_return 0;
  const std::string request = "GET /" + path + " HTTP/1.0\r\nHost: intranet.corp.test\r\n\r\n";
  const std::vector<std::uint8_t> bytes(request.begin(), request.end());
  auto written = co_await open.stream->write(bytes);
  if (!written) co_return 0;
  std::string answer;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto n = co_await open.stream->read_some(chunk);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  const auto body = answer.find("\r\n\r\n");
  co_return body == std::string::npos ? 0 : answer.size() - body - 4;
}

struct DtlsLabCase {
  const char* name;
  std::vector<std::string> gateway_config;  // more ocserv.conf lines
  DtlsCipherChoice choice;
  std::optional<int> drop_udp_over;  // IP length, in the gateway namespace
  std::string up_line;               // the info line of DTLS up
  dtls::DtlsStatus status;
  bool download;  // a bulk download that must ride UDP
};

class DtlsOcserv : public ::testing::TestWithParam<DtlsLabCase> {};

TEST_P(DtlsOcserv, ChannelComesUpAndCarriesTheTunnel) {
  if (auto why = OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = OcservLab::dtls_tools_missing()) GTEST_SKIP() << *why;
  const auto& c = GetParam();
  log::set_filter("info,vexo_wg_core::openconnect=debug");
  log::CaptureSink logs;
  OcservLab lab;
  lab_ns::OcservOptions options;
  options.extra_config = c.gateway_config;
  // A gateway on an Ethernet-sized link, as most are.
  options.mtu = 1500;
  options.files = {{kDtlsLabFile, std::string(kDtlsLabFileBytes, 'd')}};
  auto started = lab.start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto watched = lab.watch_gateway_udp(c.drop_udp_over);
  ASSERT_TRUE(watched.has_value()) << watched.error();

  std::thread([&] {
    platform::testing::EnterNamespace in(lab.client());
    asio::io_context io;
    const bool finished = test_support::run(
        io,
        [&]() -> asio::awaitable<bool> {
          auto opened = co_await dtls_lab_open_link(lab, c.choice);
          CO_REQUIRE(opened.has_value());
          ZaviraLink& link = *opened;
          auto ex = co_await asio::this_coro::executor;
          auto [status_tx, status_rx] = inbound::make_latest_value_channel(dtls::DtlsStatus{});
          ZaviraLoopOutbound outbound = dtls_lab_outbound(status_tx);
          stream::StopSignal stop;
          std::size_t fetched = 0;
          bool up = false;
          auto stack = link.stack;
          asio::co_spawn(
              ex,
              [&, stack]() -> asio::awaitable<void> {
                // A link without DTLS settles at once on (0, 1).
                up = co_await dtls_lab_wait([&] { return status_rx.get() == c.status; }, std::chrono::seconds(30));
                if (up && c.download) fetched = co_await dtls_lab_fetch(*stack, kDtlsLabFile);
                stop.cancel();
              },
              asio::detached);
          const auto verdict = co_await run_zavira_stack(outbound, link, stop, nullptr);
          EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::Stopped, {}}));
          EXPECT_TRUE(up) << "status " << status_rx.get();
          if (c.download) {
            EXPECT_EQ(fetched, kDtlsLabFileBytes);
          }
          co_await close_link(link.established.link.stream, true);
          co_return true;
        }(),
        std::chrono::seconds(90));
    EXPECT_TRUE(finished);
  }).join();
  if (!c.up_line.empty()) {
    EXPECT_TRUE(logs.contains(c.up_line)) << c.up_line;
  }
  if (HasFailure()) {
    const auto gateway_log = lab.ocserv_log();
    std::cerr << gateway_log.substr(gateway_log.size() > 3000 ? gateway_log.size() - 3000 : 0) << "\n";
  }
  if (HasFailure()) {
    for (const auto& event : logs.events()) {
      if (event.message.find("corporate tunnel lab") != std::string::npos) std::cerr << event.message << "\n";
    }
  }
  if (c.download && c.status.up == 1) {
    // The download's packets came over UDP: more bytes than the file from
    // the gateway's UDP port.
    auto sent = lab.udp_out_counter();
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_GT(sent->second, kDtlsLabFileBytes) << "UDP datagrams " << sent->first;
    // And the client's answers went back over UDP too: more datagrams than
    // the MTU probe (at most 20) and a few dead-peer probes make. Batches
    // of packets are answered with fewer acknowledgements, so their bytes
    // say little.
    auto counted = lab.udp_counter();
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_GT(counted->first, 30u) << "UDP bytes " << counted->second;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, DtlsOcserv,
    ::testing::Values(
        DtlsLabCase{"psk_negotiate",
                    {},
                    DtlsCipherDefault{},
                    std::nullopt,
                    "corporate tunnel lab: DTLS 1.2 up, packets up to 1434 bytes go over it",
                    {1, 0},
                    true},
        DtlsLabCase{"named_suite_resumed",
                    {"dtls-psk = false"},
                    DtlsCipherDefault{},
                    std::nullopt,
                    "corporate tunnel lab: DTLS 1.2 up, packets up to 1434 bytes go over it",
                    {1, 0},
                    false},
        DtlsLabCase{"legacy_aes128_sha",
                    {"dtls-psk = false"},
                    DtlsCipherCustom{{"AES128-SHA"}},
                    std::nullopt,
                    "corporate tunnel lab: DTLS 1.0 up, packets up to 1406 bytes go over it",
                    {1, 1},
                    false},
        DtlsLabCase{"large_datagrams_dropped",
                    {},
                    DtlsCipherDefault{},
                    1350,
                    "corporate tunnel lab: DTLS 1.2 up, packets up to 1280 bytes go over it (the path takes no more "
                    "of the 1434 pushed); new TCP connections get MSS 1240",
                    {1, 0},
                    false},
        // A link whose client offers no suite settles at once on (0, 1), and
        // a bulk download then rides CSTP alone.
        DtlsLabCase{"nothing_offered", {}, DtlsCipherOff{}, std::nullopt, "", {0, 1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A link whose DTLS path goes away and comes back, and one whose DTLS
// datagrams go through a SOCKS5 outbound (dante in the gateway namespace).
enum class DtlsLabPath { LostAndBack, Relayed };

class DtlsOcservPath : public ::testing::TestWithParam<DtlsLabPath> {};

TEST_P(DtlsOcservPath, FallsBackOrTravelsThroughTheDialer) {
  if (auto why = OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = OcservLab::dtls_tools_missing()) GTEST_SKIP() << *why;
  const bool relayed = GetParam() == DtlsLabPath::Relayed;
  log::set_filter("info,vexo_wg_core::openconnect=debug");
  log::CaptureSink logs;
  OcservLab lab;
  lab_ns::OcservOptions options;
  options.mtu = 1500;
  auto started = lab.start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(lab.watch_gateway_udp().has_value());
  if (relayed) {
    auto dante = lab.start_dante();
    ASSERT_TRUE(dante.has_value()) << dante.error();
  }

  std::thread([&] {
    platform::testing::EnterNamespace in(lab.client());
    asio::io_context io;
    const bool finished = test_support::run(
        io,
        [&]() -> asio::awaitable<bool> {
          auto opened = co_await dtls_lab_open_link(lab, DtlsCipherDefault{});
          CO_REQUIRE(opened.has_value());
          ZaviraLink& link = *opened;
          auto ex = co_await asio::this_coro::executor;
          auto [status_tx, status_rx] = inbound::make_latest_value_channel(dtls::DtlsStatus{});
          dtls::DtlsChannelStart start;
          // Shortened so that the return is seen soon.
          start.timings.retry_base = std::chrono::seconds(2);
          if (relayed) {
            socks::Socks5Options socks;
            socks.name = "dante";
            socks.server = lab_ns::kGatewayAddress;
            socks.port = lab_ns::kDantePort;
            start.path.dialer = std::make_shared<socks::Socks5>(std::move(socks));
          }
          ZaviraLoopOutbound outbound = dtls_lab_outbound(status_tx, std::move(start));
          stream::StopSignal stop;
          bool first_up = false, lost = false, over_tls = false, back = false;
          auto stack = link.stack;
          asio::co_spawn(
              ex,
              [&, stack]() -> asio::awaitable<void> {
                first_up = co_await dtls_lab_wait([&] { return status_rx.get().up == 1; }, std::chrono::seconds(30));
                if (first_up && !relayed) {
                  (void)lab.watch_gateway_udp(std::nullopt, true);
                  lost = co_await dtls_lab_wait(
                      [&] {
                        return status_rx.get() == dtls::DtlsStatus{0, 3};
                      },
                      std::chrono::seconds(60));
                  // The tunnel goes on over TLS meanwhile.
                  over_tls = co_await dtls_lab_fetch(*stack, "hello.txt") == std::string(lab_ns::kCorpBody).size();
                  (void)lab.stop_dropping_udp();
                  back = co_await dtls_lab_wait([&] { return status_rx.get().up == 1; }, std::chrono::seconds(60));
                }
                stop.cancel();
              },
              asio::detached);
          const auto verdict = co_await run_zavira_stack(outbound, link, stop, nullptr);
          EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::Stopped, {}}));
          EXPECT_TRUE(first_up) << "status " << status_rx.get();
          if (!relayed) {
            EXPECT_TRUE(lost);
            EXPECT_TRUE(over_tls);
            EXPECT_TRUE(back) << "status " << status_rx.get();
          }
          co_await close_link(link.established.link.stream, true);
          co_return true;
        }(),
        std::chrono::seconds(150));
    EXPECT_TRUE(finished);
  }).join();
  EXPECT_TRUE(logs.contains("corporate tunnel lab: DTLS 1.2 up, packets up to 1434 bytes go over it"));
  if (relayed) {
    // Nothing went from the client to the gateway's UDP port itself.
    auto counted = lab.udp_counter();
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_EQ(counted->first, 0u);
  } else {
    EXPECT_TRUE(
        logs.contains("corporate tunnel lab: DTLS lost (the gateway stopped answering); the tunnel runs over TLS"));
  }
  if (HasFailure()) {
    for (const auto& event : logs.events()) {
      if (event.message.find("corporate tunnel lab") != std::string::npos) std::cerr << event.message << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, DtlsOcservPath, ::testing::Values(DtlsLabPath::LostAndBack, DtlsLabPath::Relayed),
                         [](const auto& info) {
                           return std::string(info.param == DtlsLabPath::Relayed ? "relayed" : "lost_and_back");
                         });

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
