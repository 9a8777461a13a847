// The tunnel request and the packet loop against Debian's ocserv in a
// namespace lab: the pushed configuration field by field, traffic both ways
// through the CSTP link, the session kept by a replaced link's close and
// ended by the stop's Disconnect.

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
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/proxy/openconnect/zavira_loop.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace asio = boost::asio;
namespace lab_ns = test_support::ocserv_lab;
using lab_ns::OcservLab;

session::IpNetwork ocserv_test_net(std::string_view text) {
  const auto slash = text.find('/');
  const auto a = asio::ip::make_address_v4(std::string(text.substr(0, slash))).to_bytes();
  session::IpNetwork n;
  std::copy(a.begin(), a.end(), n.octets.begin());
  n.prefix = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(slash + 1))));
  return n;
}

// The gateway is made without a resolver or a dialer, from the lab's URL and CA. The test uses one
// gateway for its three requests, because each request opens its own TLS connection through it.
std::optional<ZaviraGateway> ocserv_test_gateway(const OcservLab& lab) {
  auto connection = prepare_zavira_connection(OcservLab::gateway_url(), lab.ca_pem(), {}, std::nullopt);
  if (!connection) return std::nullopt;
  return zavira_gateway(std::move(*connection), nullptr, nullptr);
}

// A GET through the tunnel's stack to the corporate web server.
asio::awaitable<std::string> ocserv_test_fetch(ZaviraStack& stack) {
  const session::SocketAddr target{asio::ip::make_address(lab_ns::kCorpServer),
                                   static_cast<std::uint16_t>(lab_ns::kCorpHttpPort)};
  // Failures are returned as text instead of being asserted here. The caller searches the result
  // for the page body, so such a text fails that search and is printed with it.
  auto open = co_await l3stack::l3_connect_tcp(*stack.stack, target);
  if (!open.stream) co_return "no stream";
  // HTTP/1.0 without keep-alive asks the server to close after the body, which lets the loop below
  // treat the end of the stream as the end of the answer.
  const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: intranet.corp.test\r\n\r\n";
  const std::vector<std::uint8_t> bytes(request.begin(), request.end());
  auto written = co_await open.stream->write(bytes);
  if (!written) co_return "write failed: " + written.error().display();
  std::string answer;
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    // A read error and an end of stream both finish the loop, and whatever came before is
    // returned. The caller decides by content whether the answer was complete enough.
    auto n = co_await open.stream->read_some(chunk);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return answer;
}

TEST(ZaviraOcserv, ConfigurationTrafficAndTheStop) {
  if (auto why = OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
  // Trace is needed here: request_zavira logs the redacted request at that level, and the search
  // for "Cookie: <redacted>" at the end would find nothing without it.
  log::set_filter("info,vexo_wg_core::openconnect=trace");
  std::string token_seen;
  log::CaptureSink logs;
  OcservLab lab;
  auto started = lab.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  // On Linux a thread enters a network namespace for itself alone, so the client side runs on its
  // own thread and the test's thread stays where it was. The immediate join keeps the locals
  // captured by reference alive for the whole run.
  std::thread([&] {
    platform::testing::EnterNamespace in(lab.client());
    asio::io_context io;
    const bool finished = test_support::run(
        io,
        [&]() -> asio::awaitable<bool> {
          const auto token = co_await testing::sign_in_lab_user(lab);
          CO_REQUIRE(token.has_value());
          token_seen = *token;
          const auto gateway = ocserv_test_gateway(lab);
          CO_REQUIRE(gateway.has_value());

          // The first link: every pushed field as ocserv's configuration has it.
          auto first = co_await request_zavira(*gateway, *token, DtlsCipherDefault{}, "lab");
          // Prints the error's text before the requirement below ends the coroutine.
          if (!first) ADD_FAILURE() << "request: " << first.error().text;
          CO_REQUIRE(first.has_value());
          ZaviraConfig expected;
          expected.netmask = asio::ip::make_address_v4(lab_ns::kPoolNetmask);
          expected.dns = {asio::ip::make_address(lab_ns::kDns)};
          expected.split_include = {ocserv_test_net("10.214.0.0/24")};
          expected.split_exclude = {ocserv_test_net("10.214.0.128/25")};
          expected.split_dns = {lab_ns::kSplitDns[0], lab_ns::kSplitDns[1]};
          expected.default_domain = lab_ns::kDefaultDomain;
          expected.banner = lab_ns::kBanner;
          expected.mtu = static_cast<std::uint16_t>(lab_ns::kMtu);
          const ZaviraConfig& got = first->config;
          // predictable-ips: an address of the pool chosen by the user name.
          const auto pool = asio::ip::make_address_v4(lab_ns::kPoolNetwork).to_uint();
          // The user's exact address is not fixed in the test, only its place: masked with the
          // pool's netmask it must give the pool's network, and the next check rules out the
          // network address itself.
          EXPECT_EQ(got.address.to_uint() & expected.netmask->to_uint(), pool) << got.address;
          EXPECT_NE(got.address.to_uint(), pool);
          EXPECT_EQ(got.netmask, expected.netmask);
          EXPECT_EQ(got.dns, expected.dns);
          EXPECT_EQ(got.split_include, expected.split_include);
          EXPECT_EQ(got.split_exclude, expected.split_exclude);
          EXPECT_EQ(got.split_dns, expected.split_dns);
          EXPECT_EQ(got.default_domain, expected.default_domain);
          EXPECT_EQ(got.banner, expected.banner);
          // ocserv pushes its mtu setting less the overhead of the TLS link.
          EXPECT_LE(got.mtu, expected.mtu);
          // Allows at most 80 bytes of link overhead below the configured value, so a wrongly
          // parsed or defaulted MTU far from it is noticed.
          EXPECT_GE(got.mtu, expected.mtu - 80);
          EXPECT_EQ(got.dpd, Seconds(90));
          EXPECT_EQ(got.keepalive, Seconds(32400));
          EXPECT_EQ(got.rekey_time, Seconds(86400));  // 172800, cut to a day
          EXPECT_TRUE(got.split_include_sent);
          // The default choice sends an offer, so the verdict may be anything except "nothing
          // offered". Whether DTLS is usable is not demanded here.
          EXPECT_FALSE(std::holds_alternative<DtlsNothingOffered>(first->dtls));

          // A replaced link closes without the Disconnect: the session lives on.
          co_await close_link(first->link.stream, false);
          // The same cookie is used again, and that it still opens a tunnel is the proof that the
          // session survived. With the choice off no DTLS headers are sent, so the traffic below
          // can only use the CSTP link.
          auto second = co_await request_zavira(*gateway, *token, DtlsCipherOff{}, "lab");
          if (!second) ADD_FAILURE() << "request after a replaced link: " << second.error().text;
          CO_REQUIRE(second.has_value());
          EXPECT_TRUE(std::holds_alternative<DtlsNothingOffered>(second->dtls));
          EXPECT_EQ(second->config.address, got.address);

          // Traffic both ways through the stack and the CSTP link.
          auto ex = co_await asio::this_coro::executor;
          ZaviraLink link;
          // The options are read from second->config before the next line moves the whole result
          // into the link.
          link.stack = build_zavira_stack(ex, zavira_stack_options(second->config, nullptr));
          link.established = std::move(*second);
          ZaviraLoopOutbound outbound;
          outbound.name = "lab";
          outbound.counters = std::make_shared<TrafficCounters>();
          stream::StopSignal stop;
          std::string fetched;
          // A second reference to the stack, copied into the fetch coroutine, so that the fetch
          // does not depend on link.stack staying set.
          auto stack = link.stack;
          asio::co_spawn(
              ex,
              [&, stack]() -> asio::awaitable<void> {
                // The answer is stored before the stop is raised. The outer coroutine reads
                // `fetched` only after the loop has returned, so it sees the finished text.
                fetched = co_await ocserv_test_fetch(*stack);
                // The fetch ends the packet loop. Without this call the loop would have no reason
                // to return on a healthy link and the run would last until its 60 seconds were
                // over.
                stop.cancel();
              },
              asio::detached);
          const auto verdict = co_await run_zavira_stack(outbound, link, stop, nullptr);
          // The loop must report the stop as its reason, not a lost link, even though the fetch
          // has closed its own TCP connection by then.
          EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::Stopped, {}}));
          EXPECT_NE(fetched.find(lab_ns::kCorpBody), std::string::npos) << fetched;
          // Received bytes are counted in deliver_to_stack, so a value above zero shows that the
          // gateway's packets took that route.
          EXPECT_GT(outbound.counters->rx_bytes.load(), 0u);
          EXPECT_GT(outbound.counters->tx_bytes.load(), 0u);

          // The stop's Disconnect ends the session: the cookie no longer opens a tunnel.
          co_await close_link(link.established.link.stream, true);
          // Gives up the link's reference only. The local `stack` still holds another, so the
          // stack is destroyed when this coroutine ends.
          link.stack.reset();
          auto after = co_await request_zavira(*gateway, *token, DtlsCipherOff{}, "lab");
          CO_REQUIRE(!after.has_value());
          // request_zavira turns a 401 into SessionExpired, the kind that sets a dead cookie apart
          // from a failure worth repeating.
          EXPECT_EQ(after.error().kind, ZaviraRequestError::Kind::SessionExpired) << after.error().text;
          co_return true;
        }(),
        std::chrono::seconds(60));
    EXPECT_TRUE(finished);
    // The old cookie is refused with a 401.
    EXPECT_TRUE(logs.contains("corporate tunnel lab: the gateway answered the tunnel request with 401"));
    // The request went to the log in its redacted form only.
    ASSERT_FALSE(token_seen.empty());
    // The check above that the token is not empty has to come first: searching for an empty string
    // succeeds at position 0 of any message, and the loop would then report a leak in each line.
    bool request_logged = false;
    // Messages and structured fields are both searched, since a secret could reach the log through
    // either.
    for (const auto& event : logs.events()) {
      EXPECT_EQ(event.message.find(token_seen), std::string::npos) << event.message;
      for (const auto& field : event.fields) EXPECT_EQ(field.value.find(token_seen), std::string::npos);
      if (event.message.find("Cookie: <redacted>") != std::string::npos) request_logged = true;
    }
    EXPECT_TRUE(request_logged);
  }).join();
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
