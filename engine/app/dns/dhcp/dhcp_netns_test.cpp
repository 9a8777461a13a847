// DhcpClient against dnsmasq as the DHCP server of a real link: a veth
// pair between two network namespaces the test makes. dnsmasq hands out
// two DNS servers, which it also is (it listens on both addresses).

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>

#include "base/log/log.hpp"
#include "engine/app/dns/dhcp/dhcp_client.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;

// Each test gets its own link from the fixture, moves its thread into the client namespace, looks
// up the client interface there and drives either a DhcpClient or the bare probe on an io_context.
// Answers are checked against the one address dnsmasq is told to give, and probes are counted from
// dnsmasq's own log. Two of the tests leave dnsmasq off to reach the failure paths. The namespace
// has to be entered before the interface lookup and before a socket is opened, since both act on
// the namespace of the calling thread.
constexpr const char* kClientLink = "dhc0";
// Both server addresses appear again as literals in DhcpLink::create, where dhs0 receives them;
// the two places have to change together.
constexpr const char* kServer1 = "10.77.0.1";
constexpr const char* kServer2 = "10.77.0.2";
constexpr const char* kAnswer = "10.9.8.7";

// A plain UDP exchange with one learnt server, standing in for the
// engine's UDP client: one datagram out, the first one back.
class LearntServerClient final : public UpstreamClient {
 public:
  // The set is borrowed, so its owner must outlive the client and every exchange still running.
  LearntServerClient(std::string server, std::set<std::string>* asked) : server_(std::move(server)), asked_(asked) {}
  std::string debug_text() const override { return "LearntServerClient"; }
  std::string id() const override { return "UDP#" + server_ + ":53"; }
  // The message is taken by value: it lives in the coroutine frame, so a caller's temporary may
  // end while the exchange is suspended.
  asio::awaitable<MessageResult> exchange(DnsMessage message) override {
    using namespace asio::experimental::awaitable_operators;
    // Noted before anything can fail, so the set tells which servers were tried, not which ones
    // answered.
    asked_->insert(server_);
    auto executor = co_await asio::this_coro::executor;
    // A new socket for each exchange, on a port the kernel picks at the send, keeps the replies to
    // concurrent questions apart.
    udp::socket socket(executor, udp::v4());
    auto wire = encode_dns_message(message);
    if (!wire) co_return std::unexpected(std::string("encode"));
    const udp::endpoint to(asio::ip::make_address_v4(server_), 53);
    auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(*wire), to,
                                                            asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_error) co_return std::unexpected(send_error.message());
    std::array<std::uint8_t, 1500> buffer{};
    // No timer runs here: if no reply comes, the wait lasts until the caller cancels it or stops
    // running the context.
    auto [receive_error, size] = co_await socket.async_receive(asio::buffer(buffer),
                                                               asio::as_tuple(asio::use_awaitable));
    if (receive_error) co_return std::unexpected(receive_error.message());
    auto answer = decode_dns_message(std::span<const std::uint8_t>(buffer.data(), size));
    if (!answer) co_return std::unexpected(std::string("decode"));
    co_return std::move(*answer);
  }

 private:
  std::string server_;
  std::set<std::string>* asked_;
};

// client namespace: dhc0 10.77.0.10/24 <-> server namespace: dhs0 with
// 10.77.0.1/24 and 10.77.0.2/24, dnsmasq on it when asked for.
class DhcpLink {
 public:
  // Any step that fails ends the setup with that step's error, and the namespaces made so far are
  // released with their owners.
  static std::expected<std::unique_ptr<DhcpLink>, std::string> create() {
    auto client = platform::testing::NetNamespace::create("dhc");
    if (!client) return std::unexpected(client.error());
    auto server = platform::testing::NetNamespace::create("dhs");
    if (!server) return std::unexpected(server.error());
    // Plain new because the constructor is private, which std::make_unique could not call.
    std::unique_ptr<DhcpLink> link(new DhcpLink(std::move(*client), std::move(*server)));
    const std::string& s = link->server_.name();
    // The first step makes both ends of the pair and puts dhs0 straight into the server namespace,
    // so these steps have to run before the server's.
    const std::vector<std::vector<std::string>> client_steps{
        {"link", "add", kClientLink, "type", "veth", "peer", "name", "dhs0", "netns", s},
        {"addr", "add", "10.77.0.10/24", "dev", kClientLink},
        {"link", "set", kClientLink, "up"},
    };
    const std::vector<std::vector<std::string>> server_steps{
        {"addr", "add", "10.77.0.1/24", "dev", "dhs0"},
        {"addr", "add", "10.77.0.2/24", "dev", "dhs0"},
        {"link", "set", "dhs0", "up"},
    };
    for (const auto& step : client_steps) {
      if (auto done = link->client_.ip(step); !done) return std::unexpected(done.error());
    }
    for (const auto& step : server_steps) {
      if (auto done = link->server_.ip(step); !done) return std::unexpected(done.error());
    }
    return link;
  }

  // Call it at most once per link and before the first probe; a link without it has no DHCP server
  // at all.
  std::expected<void, std::string> start_dnsmasq() {
    auto binary = test_support::require_program("dnsmasq", "dnsmasq-base");
    if (!binary) return std::unexpected(binary.error());
    // The configuration file, resolv.conf and hosts file of the machine are shut out, so only
    // these arguments decide the answers. --no-ping drops the check of an address before it is
    // offered, which would delay the offer. Option 6 is the DHCP option that lists DNS servers.
    // The range .50 to .150 stays clear of the client's .10 and the servers' .1 and .2.
    const std::vector<std::string> argv{"/usr/bin/ip",
                                        "netns",
                                        "exec",
                                        server_.name(),
                                        *binary,
                                        "--no-daemon",
                                        "--conf-file=/dev/null",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--pid-file=",
                                        "--user=root",
                                        "--no-ping",
                                        "--log-facility=-",
                                        "--log-dhcp",
                                        "--interface=dhs0",
                                        "--bind-interfaces",
                                        std::string("--listen-address=") + kServer1 + "," + kServer2,
                                        "--dhcp-range=10.77.0.50,10.77.0.150,255.255.255.0,1h",
                                        std::string("--dhcp-option=6,") + kServer1 + "," + kServer2,
                                        "--dhcp-leasefile=" + (dir_ / "leases").string(),
                                        std::string("--address=/vexo.test/") + kAnswer};
    if (auto started = dnsmasq_.start(argv); !started) return started;
    // A DISCOVER broadcast before dnsmasq listens would be lost, and the probe sends just one, so
    // the start counts as done only when the log announces the DHCP range.
    return dnsmasq_.wait_until([this] { return dnsmasq_.out().find("DHCP, IP range") != std::string::npos; },
                               "start its DHCP service", 10s);
  }

  // How many DISCOVERs dnsmasq saw.
  int discovers() const {
    // The search positions need a text that stays put, so the log is taken once and counted from
    // this local string.
    const std::string log = dnsmasq_.out();
    int n = 0;
    // Each search starts one character past the last hit. The total covers the whole run of
    // dnsmasq, so a test compares running totals, not the probes of its latest query.
    for (auto at = log.find("DHCPDISCOVER("); at != std::string::npos; at = log.find("DHCPDISCOVER(", at + 1)) ++n;
    return n;
  }

  const platform::testing::NetNamespace& client() const { return client_; }

 private:
  DhcpLink(platform::testing::NetNamespace client, platform::testing::NetNamespace server)
      : client_(std::move(client)), server_(std::move(server)) {}

  platform::testing::NetNamespace client_;
  platform::testing::NetNamespace server_;
  // Declared after the namespaces: dnsmasq ends before they go.
  test_support::ScratchDir dir_{"dhcp"};
  // Built from dir_, so it must stay below it. Being destroyed first, the process also ends while
  // its lease file's directory still exists.
  test_support::PeerProcess dnsmasq_{"dnsmasq", dir_.path()};
};

// The name lies under the domain of dnsmasq's --address argument, so either learnt server answers
// it with kAnswer. Only the id differs between questions.
DnsMessage question(std::uint16_t id) {
  DnsMessage m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(DnsQuestion{*DnsName::parse("vexo.test."), rtype::A});
  return m;
}

// A failed exchange and an answer without an A record both give nullopt, which never equals
// kAnswer; callers print the error text separately to tell them apart.
std::optional<std::string> first_a(const MessageResult& answer) {
  if (!answer) return std::nullopt;
  for (const auto& r : answer->answers) {
    if (auto a = r.a()) return a->to_string();
  }
  return std::nullopt;
}

class DhcpNetns : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests may use link_
  // without a null check.
  void SetUp() override {
    if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << "needs root: " << *why;
    auto made = DhcpLink::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    link_ = std::move(*made);
  }

  // The client's options: learnt servers become LearntServerClients.
  DhcpClientOptions options(std::chrono::milliseconds probe_limit) {
    DhcpClientOptions o;
    o.probe_limit = probe_limit;
    // The lambda keeps the fixture's this and hands out a pointer to asked_, which holds because
    // each DhcpClient is a local of a test body and ends before the fixture.
    o.build_clients = [this](std::span<const config::NameServer> entries, DnsResolverPtr, stream::HandlerMapPtr,
                             ClientBuildSettings) -> asio::awaitable<std::vector<UpstreamClientPtr>> {
      std::vector<UpstreamClientPtr> out;
      for (const auto& e : entries) {
        // Option 6 carries bare IPv4 addresses, so the port seen here was filled in by the client
        // and has to be the DNS default.
        EXPECT_EQ(e.port, 53);
        out.push_back(std::make_shared<LearntServerClient>(e.host.to_string(), &asked_));
      }
      co_return out;
    };
    return o;
  }

  std::unique_ptr<DhcpLink> link_;
  // Has no lock: the exchanges that write to it run on the test's own thread, inside the
  // io_context calls.
  std::set<std::string> asked_;
};

TEST_F(DhcpNetns, FirstQueryLearnsBothServersAndConcurrentQueriesShareTheProbe) {
  ASSERT_TRUE(link_->start_dnsmasq().has_value()) << "dnsmasq";
  platform::testing::EnterNamespace inside(link_->client());
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto iface = net::get_interface_by_name(kClientLink);
  ASSERT_TRUE(iface.has_value());
  // The probe refuses an interface without a MAC address, so a missing one is reported here as a
  // setup problem.
  ASSERT_TRUE(iface->mac.has_value());
  // Made before the client: its wait points hold timers of this context.
  asio::io_context io;
  // The 5s probe limit is well below the 10s the context runs, so a probe without an offer would
  // show up as an error, not as an empty result.
  auto client = make_dhcp_client(*iface, options(5s));

  // The outer optional stays empty if an exchange never finished; the inner result holds its
  // answer or its error.
  std::vector<std::optional<MessageResult>> results(3);
  // co_spawn only queues here. The three exchanges, with ids 100 to 102, start once the context
  // runs, so they overlap while the first probe is still open.
  for (std::size_t i = 0; i < results.size(); ++i) {
    asio::co_spawn(io, client->exchange(question(static_cast<std::uint16_t>(100 + i))),
                   [&results, i](std::exception_ptr, MessageResult r) { results[i] = std::move(r); });
  }
  io.run_for(10s);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error();
    EXPECT_EQ(first_a(*r), kAnswer);
  }
  EXPECT_EQ(asked_, (std::set<std::string>{kServer1, kServer2}));
  // Three queries but one DISCOVER: the two that did not start the probe waited for its result.
  EXPECT_EQ(link_->discovers(), 1);

  // The next query probes once more to record the network; one after it
  // within the check interval does not.
  for (int expected : {2, 2}) {
    const auto answer = test_support::run(io, client->exchange(question(200)));
    EXPECT_EQ(first_a(answer), kAnswer) << (answer ? "" : answer.error());
    // The total was 1 before the loop. The first pass raises it to 2 and the second leaves it
    // there.
    EXPECT_EQ(link_->discovers(), expected);
  }
}

// dnsmasq is never started, so the DISCOVER goes unanswered. When the 300ms timer wins the race,
// the pending receive is cancelled and logs its message at debug level, hence the raised log
// level.
TEST_F(DhcpNetns, WithoutDhcpServerTheProbeTimesOut) {
  platform::testing::EnterNamespace inside(link_->client());
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto iface = net::get_interface_by_name(kClientLink);
  ASSERT_TRUE(iface.has_value());
  log::CaptureSink capture;
  log::set_max_level(log::Level::Debug);
  const auto servers = test_support::run(probe_dhcp_name_servers(*iface, 300ms));
  // Put back before the first ASSERT, because a failing one returns from the test and would leave
  // the debug level on for later tests.
  log::set_max_level(log::Level::Info);
  ASSERT_FALSE(servers.has_value());
  EXPECT_EQ(servers.error(), "dhcp timeout");
  EXPECT_TRUE(capture.contains("future cancelled, likely other clients won"));

  asio::io_context io;
  // The same timeout through the client: the probe's error text has to reach the query's caller
  // unchanged.
  auto client = make_dhcp_client(*iface, options(300ms));
  const auto answer = test_support::run(io, client->exchange(question(1)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "dhcp timeout");
}

TEST_F(DhcpNetns, InterfaceWithoutMacAddressFails) {
  platform::testing::EnterNamespace inside(link_->client());
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto iface = net::get_interface_by_name(kClientLink);
  ASSERT_TRUE(iface.has_value());
  // The probe opens and pins its socket before it looks at the MAC address, so a real interface is
  // needed to get to these errors. Both cases return before anything is sent, and the 300ms limit
  // never starts. Only the local copy of the interface is altered.
  for (const auto& [mac, error] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, std::string("no MAC address on interface: ") + kClientLink},
           {"02:zz", "malformed MAC addr"}}) {
    iface->mac = mac;
    const auto servers = test_support::run(probe_dhcp_name_servers(*iface, 300ms));
    ASSERT_FALSE(servers.has_value());
    EXPECT_EQ(servers.error(), error);
  }
}

// No options are passed, so the client builds its own upstream clients and asked_ stays empty; the
// answers and the DISCOVER count are the evidence.
TEST_F(DhcpNetns, LearntServersAreAskedThroughTheEngineUdpClients) {
  ASSERT_TRUE(link_->start_dnsmasq().has_value()) << "dnsmasq";
  platform::testing::EnterNamespace inside(link_->client());
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto iface = net::get_interface_by_name(kClientLink);
  ASSERT_TRUE(iface.has_value());
  // The engine's clients keep their sockets on the context of their first
  // query: one context for every query, made before the client.
  asio::io_context io;
  auto client = make_dhcp_client(*iface);
  for (std::uint16_t id : {1, 2}) {
    const auto answer = test_support::run(io, client->exchange(question(id)));
    EXPECT_EQ(first_a(answer), kAnswer) << (answer ? "" : answer.error());
  }
  // One probe for each of the two queries: the first learns the servers, the second records the
  // network, as in the test of concurrent queries.
  EXPECT_EQ(link_->discovers(), 2);
}

}  // namespace
}  // namespace vexo::engine::dns
