// Delay probes through a real engine's controller, the connection test's
// download leg through its mixed port, and the pure helpers.

#include "core/clash_adapter/delay_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/clash_adapter/checks_test_support.hpp"

namespace vexo::core::clash_adapter {
namespace {

using engine::test_support::run;
using test::EngineChecks;

TEST(DelayQueryPath, EncodesNameAndUrlAndAddsSamplesFromTwo) {
  struct Case {
    std::string name;
    std::uint8_t samples;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"PROXY", 1, "/proxies/PROXY/delay?url=http%3A%2F%2Fh%2Fg&timeout=5000"},
      {"PROXY", 0, "/proxies/PROXY/delay?url=http%3A%2F%2Fh%2Fg&timeout=5000"},
      {"my proxy/x", 2, "/proxies/my%20proxy%2Fx/delay?url=http%3A%2F%2Fh%2Fg&timeout=5000&samples=2"},
      // The unreserved marks stay as they are.
      {"a-b.c_d~e", 1, "/proxies/a-b.c_d~e/delay?url=http%3A%2F%2Fh%2Fg&timeout=5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(delay_query_path(c.name, "http://h/g", 5000, c.samples), c.path) << c.name;
}

TEST(ErrorChainText, EightCausesAtMost) {
  std::vector<std::string> causes;
  for (int i = 0; i < 10; ++i) causes.push_back(std::string("c").append(std::to_string(i)));
  EXPECT_EQ(error_chain_text("top", causes), "top -> c0 -> c1 -> c2 -> c3 -> c4 -> c5 -> c6 -> c7 -> ...");
  causes.resize(8);
  EXPECT_EQ(error_chain_text("top", causes), "top -> c0 -> c1 -> c2 -> c3 -> c4 -> c5 -> c6 -> c7");
  EXPECT_EQ(error_chain_text("top", {}), "top");
}

TEST(ThroughputMbps, BitsPerSecondInMillions) {
  EXPECT_DOUBLE_EQ(throughput_mbps(125'000'000, 10, 0), 100.0);
  EXPECT_DOUBLE_EQ(throughput_mbps(1'000'000, 0, 500'000'000), 16.0);
  EXPECT_DOUBLE_EQ(throughput_mbps(1'000'000, 0, 0), 0.0);
}

TEST(MixedPortProxy, HttpWithoutCredentialsSocksWithThem) {
  auto plain = mixed_port_proxy(7890);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "http://127.0.0.1:7890");
  auto socks = mixed_port_proxy(7890, ProxyCredentials{"u", "p"});
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->url, "socks5h://127.0.0.1:7890");
  EXPECT_EQ(socks->credentials->user, "u");
}

TEST_F(EngineChecks, ProbeDelayAnswersTheDelayOrSaysWhy) {
  auto measured = run(probe_delay(pipe_, secret_, "DIRECT", nginx_.http("gen"), 3000, 2));
  EXPECT_TRUE(measured) << measured.error();

  auto unknown = run(probe_delay(pipe_, secret_, "no such", nginx_.http("gen"), 3000, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "clash delay (404): proxy no such not found");

  auto dead = run(probe_delay(pipe_, secret_, "DIRECT", dead_url(), 3000, 1));
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().starts_with("clash delay (400): get delay for DIRECT failed with error: ")) << dead.error();

  auto refused = run(probe_delay(pipe_, "wrong", "DIRECT", nginx_.http("gen"), 3000, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clash delay (401): unauthorized");

  auto no_pipe = run(probe_delay(test::unique_pipe("none"), secret_, "DIRECT", nginx_.http("gen"), 3000, 1));
  ASSERT_FALSE(no_pipe);
  EXPECT_TRUE(no_pipe.error().starts_with("ipc transport: ")) << no_pipe.error();

  // The automatic group's re-probe gets the same request.
  auto probe = reprobe_delay_probe();
  auto reprobed = run(probe(auto_group::ProbeRequest{pipe_, secret_, "PROXY", nginx_.http("gen"), 3000}));
  EXPECT_TRUE(reprobed);
}

TEST_F(EngineChecks, DownloadLegCountsTheBytesThroughTheMixedPort) {
  nginx_.serve("big", std::string(300 * 1024, 'x'));
  auto measured = run(download_through_mixed_port(mixed_port_, nginx_.http("big")));
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_GT(*measured, 0.0);

  struct Case {
    std::optional<std::uint16_t> port;
    std::string url;
    std::string error;
  };
  const std::vector<Case> failures = {
      {mixed_port_, nginx_.http("gen"), "download produced no bytes"},
      {mixed_port_, nginx_.http("missing"), "download target returned HTTP 404"},
      {std::nullopt, nginx_.http("big"), "no mixed-port (local proxy not listening)"},
  };
  for (const auto& c : failures) {
    auto failed = run(download_through_mixed_port(c.port, c.url));
    ASSERT_FALSE(failed) << c.url;
    EXPECT_EQ(failed.error(), c.error);
  }
}

// A server that sends its head and then nothing: the leg ends at the
// reading bound, without bytes.
TEST_F(EngineChecks, DownloadLegEndsAtTheReadingBoundOnAStalledBody) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread server([&acceptor] {
    boost::system::error_code ec;
    ip::tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf request;
    boost::asio::read_until(socket, request, "\r\n\r\n", ec);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    const timeval bound{5, 0};  // never hangs the test
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);  // until the client gives up
  });
  auto stalled = run(download_through_mixed_port(mixed_port_, fmt::format("http://127.0.0.1:{}/stall", port),
                                                 {std::chrono::milliseconds(300)}));
  server.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "download produced no bytes");
}

TEST_F(EngineChecks, ConnectionTestRunsBothLegs) {
  nginx_.serve("big", std::string(100 * 1024, 'x'));
  CheckEndpoints endpoints = default_check_endpoints();
  endpoints.second_connectivity_url = nginx_.http("gen");
  endpoints.large_file_url = nginx_.http("big");
  set_check_endpoints(endpoints);
  auto outcome = run(test_connection(pipe_, secret_, mixed_port_));
  EXPECT_TRUE(outcome.reach) << outcome.reach.error();
  EXPECT_TRUE(outcome.download) << outcome.download.error();

  endpoints.second_connectivity_url = dead_url();
  set_check_endpoints(endpoints);
  auto without_port = run(test_connection(pipe_, secret_, std::nullopt));
  EXPECT_FALSE(without_port.reach);
  ASSERT_FALSE(without_port.download);
  EXPECT_EQ(without_port.download.error(), "no mixed-port (local proxy not listening)");
}

}  // namespace
}  // namespace vexo::core::clash_adapter
