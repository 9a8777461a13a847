#include "engine/app/dns/dhcp/dhcp_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every query with its own id; names the server it stands for.
class AnsweringClient final : public UpstreamClient {
 public:
  explicit AnsweringClient(std::string server) : server_(std::move(server)) {}
  std::string debug_text() const override { return "AnsweringClient"; }
  std::string id() const override { return "UDP#" + server_; }
  asio::awaitable<MessageResult> exchange(DnsMessage message) override {
    message.header.qr = true;
    co_return message;
  }

 private:
  std::string server_;
};

// The probe and the builder of a test: the probe answers `servers` (or
// fails with `failure`) after `delay`, counting its runs; the builder
// makes AnsweringClients and keeps the entries it was given.
struct Fakes {
  int probes = 0;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> failure;
  std::vector<std::string> servers{"10.0.0.1", "10.0.0.2"};
  std::vector<std::string> built;
  Clock::time_point now = Clock::now();

  DhcpClientOptions options() {
    DhcpClientOptions o;
    o.now = [this] { return now; };
    o.probe = [this](session::OutboundInterface) { return probe(); };
    o.build_clients = [this](std::span<const config::NameServer> entries, DnsResolverPtr resolver,
                             stream::HandlerMapPtr outbounds, ClientBuildSettings) {
      return build(std::vector<config::NameServer>(entries.begin(), entries.end()), resolver, outbounds);
    };
    return o;
  }

  asio::awaitable<DhcpServers> probe() {
    ++probes;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (failure) co_return std::unexpected(*failure);
    std::vector<asio::ip::address_v4> out;
    for (const auto& s : servers) out.push_back(asio::ip::make_address_v4(s));
    co_return out;
  }

  asio::awaitable<std::vector<UpstreamClientPtr>> build(std::vector<config::NameServer> entries,
                                                        DnsResolverPtr resolver, stream::HandlerMapPtr outbounds) {
    EXPECT_EQ(resolver, nullptr);
    EXPECT_TRUE(outbounds != nullptr && outbounds->names().empty());
    std::vector<UpstreamClientPtr> out;
    for (const auto& e : entries) {
      EXPECT_EQ(e.net, config::DnsNetMode::Udp);
      EXPECT_FALSE(e.iface.has_value());
      EXPECT_FALSE(e.proxy.has_value());
      built.push_back(e.to_string());
      out.push_back(std::make_shared<AnsweringClient>(e.host.to_string() + ":" + std::to_string(e.port)));
    }
    co_return out;
  }
};

session::OutboundInterface eth0() {
  session::OutboundInterface iface;
  iface.name = "eth0";
  iface.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 20};
  iface.netmask = std::array<std::uint8_t, 4>{255, 255, 255, 0};
  iface.mac = "02:00:00:00:00:01";
  return iface;
}

DnsMessage query(std::uint16_t id) {
  DnsMessage m;
  m.header.id = id;
  return m;
}

// One context for every query: a client keeps timers of the context of its
// first query, which must outlive it.
MessageResult ask(const UpstreamClientPtr& client, std::uint16_t id = 7) {
  static boost::asio::io_context io;
  return test_support::run(io, client->exchange(query(id)));
}

TEST(DhcpClient, NamesItsInterface) {
  Fakes fakes;
  auto client = make_dhcp_client(eth0(), fakes.options());
  EXPECT_EQ(client->id(), "dhcp#eth0");
  EXPECT_EQ(client->debug_text(), "DhcpClient { iface: eth0 }");
}

TEST(DhcpClient, ProbesTwiceThenKeepsTheServersUntilTheyExpire) {
  Fakes fakes;
  auto client = make_dhcp_client(eth0(), fakes.options());
  const auto answer = ask(client, 41);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->header.id, 41);
  EXPECT_EQ(fakes.probes, 1);
  EXPECT_EQ(fakes.built, (std::vector<std::string>{"udp://10.0.0.1:53", "udp://10.0.0.2:53"}));

  // The second query records the network, with a probe of its own.
  fakes.now += 1s;
  ASSERT_TRUE(ask(client).has_value());
  EXPECT_EQ(fakes.probes, 2);

  // Within the check interval nothing is looked at; after it, the network
  // is the same and the servers are kept until the expiry.
  for (auto step : {5s, 30s, 1800s, 1700s}) {
    fakes.now += step;
    ASSERT_TRUE(ask(client).has_value());
    EXPECT_EQ(fakes.probes, 2) << "after " << step.count() << " s more";
  }
  fakes.now += 100s;  // past an hour after the second probe
  ASSERT_TRUE(ask(client).has_value());
  EXPECT_EQ(fakes.probes, 3);
}

TEST(DhcpClient, AFailedProbeKeepsTheServersLearntBefore) {
  Fakes fakes;
  auto client = make_dhcp_client(eth0(), fakes.options());
  ASSERT_TRUE(ask(client).has_value());
  fakes.failure = "dhcp timeout";
  fakes.now += 1s;
  const auto failed = ask(client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "dhcp timeout");
  fakes.now += 1s;
  EXPECT_TRUE(ask(client).has_value());
  EXPECT_EQ(fakes.probes, 2);
}

TEST(DhcpClient, InterfaceWithoutAddressOrNetmaskFailsTheCheck) {
  struct Case {
    const char* name;
    std::function<void(session::OutboundInterface&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no address", [](auto& i) { i.ipv4.reset(); }, "no address on interface: eth0"},
      {"no netmask", [](auto& i) { i.netmask.reset(); }, "no netmask"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    auto iface = eth0();
    c.change(iface);
    auto client = make_dhcp_client(iface, fakes.options());
    // The first query probes without looking at the interface.
    ASSERT_TRUE(ask(client).has_value()) << c.name;
    fakes.now += 1s;
    const auto failed = ask(client);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
    EXPECT_EQ(fakes.probes, 1) << c.name;
  }
}

TEST(DhcpClient, ConcurrentQueriesShareOneProbe) {
  for (bool fails : {false, true}) {
    Fakes fakes;
    fakes.delay = 50ms;
    if (fails) fakes.failure = "dhcp timeout";
    asio::io_context io;
    auto client = make_dhcp_client(eth0(), fakes.options());
    std::vector<std::optional<MessageResult>> results(5);
    for (std::size_t i = 0; i < results.size(); ++i) {
      asio::co_spawn(io, client->exchange(query(static_cast<std::uint16_t>(i + 1))),
                     [&results, i](std::exception_ptr, MessageResult r) { results[i] = std::move(r); });
    }
    io.run_for(5s);
    EXPECT_EQ(fakes.probes, 1) << (fails ? "failing" : "succeeding");
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i].has_value()) << i;
      if (fails) {
        ASSERT_FALSE(results[i]->has_value());
        EXPECT_EQ(results[i]->error(), "dhcp timeout");
      } else {
        ASSERT_TRUE(results[i]->has_value()) << results[i]->error();
        EXPECT_EQ((*results[i])->header.id, i + 1);
      }
    }
  }
}

TEST(DhcpClient, LearntServersThatDoNotAnswerTimeOut) {
  class SilentClient final : public UpstreamClient {
   public:
    std::string debug_text() const override { return "SilentClient"; }
    std::string id() const override { return "silent"; }
    asio::awaitable<MessageResult> exchange(DnsMessage) override {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::unexpected(std::string("late"));
    }
  };
  Fakes fakes;
  auto options = fakes.options();
  options.build_clients = [](std::span<const config::NameServer>, DnsResolverPtr, stream::HandlerMapPtr,
                             ClientBuildSettings) -> asio::awaitable<std::vector<UpstreamClientPtr>> {
    co_return std::vector<UpstreamClientPtr>{std::make_shared<SilentClient>()};
  };
  options.query_limit = 50ms;
  auto client = make_dhcp_client(eth0(), std::move(options));
  const auto failed = ask(client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "dns error: DNS query timeout");
}

}  // namespace
}  // namespace vexo::engine::dns
