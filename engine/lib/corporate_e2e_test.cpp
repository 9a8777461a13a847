// A corporate connection in a whole engine run, against Debian's ocserv in
// namespaces the test makes: curl through the run's mixed port reaches the
// server behind the gateway by its corporate name (answered by the tunnel's
// dnsmasq) and by address; excluded destinations and clients of the LAN
// proxy go DIRECT; a reconnect after a carrier cut keeps an open TCP session;
// the stop ends the session at the gateway.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/config/load_config.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/lib/engine.hpp"
#include "engine/proxy/openconnect/auth.hpp"
#include "engine/proxy/openconnect/handler.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/lib/corporate_e2e_test_support.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
namespace oc = proxy::openconnect;
namespace lab_ns = test_support::ocserv_lab;
using namespace std::chrono_literals;

using testing::wait_for;

bool logged(const log::CaptureSink& sink, std::string_view a, std::string_view b) {
  for (const auto& e : sink.events()) {
    if (e.message.find(a) != std::string::npos && e.message.find(b) != std::string::npos) return true;
  }
  return false;
}

// A raw connection through the mixed port's HTTP CONNECT, kept open across
// requests.
class HeldConnection {
 public:
  bool open(std::uint16_t mixed, const std::string& target) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), mixed}, ec);
    if (ec) return false;
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto head = exchange(fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target), "\r\n\r\n");
    return head.starts_with("HTTP/1.1 200");
  }
  // One keep-alive GET; the answer up to the body.
  std::string get(const std::string& path) {
    return exchange(fmt::format("GET {} HTTP/1.1\r\nHost: corp\r\nConnection: keep-alive\r\n\r\n", path),
                    lab_ns::kCorpBody);
  }

 private:
  std::string exchange(const std::string& request, std::string_view until) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return "write failed: " + ec.message();
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return got + " read failed: " + ec.message();
      got.append(buf, n);
    }
    return got;
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

class CorporateEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_ns::OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
    if (!test_support::find_program("curl")) GTEST_SKIP() << "curl is not installed";
    auto started = lab_.start();
    ASSERT_TRUE(started) << started.error();
    // The dispatch lines that show where each connection went.
    log::set_max_level(log::Level::Debug);
  }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  std::string curl(const std::string& proxy, const std::string& url) {
    auto ran = lab_.run_in_client(
        {*test_support::find_program("curl"), "-sS", "--max-time", "10", "--proxy", proxy, url});
    return ran.exit_code == 0 ? ran.out : "curl failed: " + ran.err;
  }

  lab_ns::OcservLab lab_;
  test_support::ScratchDir dir_{"corporate-engine"};
  log::CaptureSink logs_;
};

TEST_F(CorporateEngine, CorporateTrafficThroughTheMixedPortReconnectAndStop) {
  std::thread([&] {
    platform::testing::EnterNamespace inside(lab_.client());
    const std::uint16_t mixed = 17890;
    auto loaded = load_config(config::ConfigText{fmt::format(
        "mixed-port: {}\nbind-address: '*'\nallow-lan: true\nmode: rule\nrules:\n  - MATCH,DIRECT\n", mixed)});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto started = EngineRuntime::start(std::move(*loaded), dir_.path());
    ASSERT_TRUE(started) << started.error().display();
    auto engine = std::move(*started);
    ASSERT_TRUE(wait_for([&] { return test_support::port_accepts(mixed); }, 10s));
    auto layer = corporate::current_corporate_layer();
    ASSERT_TRUE(layer);

    auto attached = testing::attach_corporate_link(lab_, *layer);
    ASSERT_TRUE(attached) << attached.error();
    auto& link = **attached;
    auto& handle = link.handle;
    auto& counters = link.counters;
    auto& network_changes = link.network_changes;
    auto status_is = [&](auto tag) {
      return [&, tag] { return std::holds_alternative<decltype(tag)>(handle->status.get()); };
    };
    EXPECT_EQ(int{link.config.address.to_bytes()[1]}, 215)
        << link.config.address.to_string();  // the pool 10.215.0.0/24

    const std::string local_proxy = fmt::format("http://127.0.0.1:{}", mixed);
    const std::string url_by_name = fmt::format("http://{}:{}/hello.txt", lab_ns::kCorpName, lab_ns::kCorpHttpPort);
    const std::string url_by_address = fmt::format("http://{}:{}/hello.txt", lab_ns::kCorpServer,
                                                   lab_ns::kCorpHttpPort);
    EXPECT_EQ(curl(local_proxy, url_by_name), lab_ns::kCorpBody);
    EXPECT_EQ(curl(local_proxy, url_by_address), lab_ns::kCorpBody);
    EXPECT_TRUE(logged(logs_, fmt::format("-> {}:{}", lab_ns::kCorpName, lab_ns::kCorpHttpPort), "to corp-test["));
    EXPECT_GT(counters->rx_bytes.load(), 0u);
    EXPECT_GT(counters->tx_bytes.load(), 0u);

    // The excluded half of the network, and a client of the LAN proxy even
    // for a corporate name, go DIRECT (which has no way there).
    curl(local_proxy, fmt::format("http://{}:{}/hello.txt", lab_ns::kCorpExcludedServer, lab_ns::kCorpHttpPort));
    EXPECT_TRUE(
        logged(logs_, fmt::format("-> {}:{}", lab_ns::kCorpExcludedServer, lab_ns::kCorpHttpPort), "to DIRECT["));
    const std::string lan_proxy = fmt::format("http://{}:{}", lab_ns::kClientAddress, mixed);
    EXPECT_NE(curl(lan_proxy, url_by_name), lab_ns::kCorpBody);
    EXPECT_TRUE(logged(logs_, fmt::format("{}:", lab_ns::kClientAddress),
                       fmt::format("-> {}:{} to DIRECT[", lab_ns::kCorpName, lab_ns::kCorpHttpPort)));

    // An open TCP session survives a carrier cut: the reconnect gets the
    // same address, MTU and name servers, so the stack is kept.
    HeldConnection held;
    ASSERT_TRUE(held.open(mixed, fmt::format("{}:{}", lab_ns::kCorpServer, lab_ns::kCorpHttpPort)));
    EXPECT_NE(held.get("/hello.txt").find(lab_ns::kCorpBody), std::string::npos);
    const auto stack_before = handle->outbound->current_stack();
    ASSERT_TRUE(lab_.cut_carrier());
    // The network change makes the loop probe at once and give the link
    // up when no answer comes.
    asio::post(layer->executor(), [network_changes] {
      std::uint64_t change = 1;
      network_changes->try_push(change);
    });
    ASSERT_TRUE(wait_for(status_is(oc::CorpLinkReconnecting{}), 30s))
        << oc::corp_link_status_text(handle->status.get());
    ASSERT_TRUE(lab_.restore_carrier());
    ASSERT_TRUE(wait_for(status_is(oc::CorpLinkUp{}), 40s)) << oc::corp_link_status_text(handle->status.get());
    EXPECT_EQ(handle->outbound->current_stack(), stack_before);
    EXPECT_NE(held.get("/hello.txt").find(lab_ns::kCorpBody), std::string::npos);

    // The stop ends the session at the gateway: the old cookie is refused.
    layer->remove_corporate_connection("corp-test");
    ASSERT_TRUE(wait_for(status_is(oc::CorpLinkEnded{}), 20s)) << oc::corp_link_status_text(handle->status.get());
    EXPECT_TRUE(link.signed_out->load());
    auto again = test_support::run(
        oc::request_zavira(link.gateway, link.session.session_token, oc::DtlsCipherChoice{}, "check"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, oc::ZaviraRequestError::Kind::SessionExpired) << again.error().text;
    // No explicit shutdown: the engine, declared first, goes last. What the
    // test holds of the link (its stack, the layer) posts to the engine's
    // executors as it goes, and the shutdown ends their io_contexts.
  }).join();
}

}  // namespace
}  // namespace vexo::engine::lib
