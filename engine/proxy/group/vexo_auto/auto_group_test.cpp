#include "engine/proxy/group/vexo_auto/auto_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <nlohmann/json.hpp>

#include "engine/dns/resolver_test_base.hpp"
#include "engine/proxy/group/group_test_support.hpp"
#include "engine/proxy/group/vexo_auto/group_events.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/stream/lazy_handshake.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/fake/fake_device_sleep.hpp"

namespace vexo::engine::proxy::group::vexo_auto {
namespace {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;
using session::SocksAddr;
using socks::dante_test::DanteServer;
using stream::OutboundHandlerPtr;
using stream::ProxyStreamPtr;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

using group::test::ListProvider;

// A member whose every connect fails with one error; `tries` notes each
// attempt by name.
class FailingMember final : public stream::OutboundHandler {
 public:
  FailingMember(std::string name, IoError error, std::string host = "192.0.2.1",
                std::shared_ptr<std::vector<std::string>> tries = {})
      : name_(std::move(name)), error_(std::move(error)), host_(std::move(host)), tries_(std::move(tries)) {}
  std::string_view handler_name() const override { return name_; }
  std::optional<std::string> server_host() const override { return host_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return true; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session&,
                                                           const stream::ResolverPtr&) const override {
    if (tries_) tries_->push_back(name_);
    co_return std::unexpected(error_);
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const session::Session&,
                                                                       const stream::ResolverPtr&) const override {
    co_return std::unexpected(error_);
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }

 private:
  std::string name_;
  IoError error_;
  std::string host_;
  std::shared_ptr<std::vector<std::string>> tries_;
};

// A member whose streams are in-memory pipes; it keeps their far ends, so a
// stream stays silent unless the test answers on it.
class PipeMember final : public stream::OutboundHandler {
 public:
  explicit PipeMember(std::string name) : name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }
  std::optional<std::string> server_host() const override { return "192.0.2.7"; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session&,
                                                           const stream::ResolverPtr&) const override {
    auto [near, far] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    far_ends.push_back(std::move(far));
    co_return std::move(near);
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const session::Session&,
                                                                       const stream::ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("no UDP"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  mutable std::vector<ProxyStreamPtr> far_ends;

 private:
  std::string name_;
};

// A stream whose handshake its member finishes later, as the test says.
class LazyStream final : public stream::ProxyStream {
 public:
  LazyStream(ProxyStreamPtr inner, stream::LazyHandshakePtr handshake)
      : inner_(std::move(inner)), handshake_(std::move(handshake)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  stream::LazyHandshakePtr lazy_handshake() const override { return handshake_; }

 private:
  ProxyStreamPtr inner_;
  stream::LazyHandshakePtr handshake_;
};

// A member whose streams are pipes with a handshake still open; the test
// completes them through `handshakes`.
class LazyMember final : public stream::OutboundHandler {
 public:
  std::string_view handler_name() const override { return "lazy"; }
  std::optional<std::string> server_host() const override { return "192.0.2.8"; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Vmess; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session&,
                                                           const stream::ResolverPtr&) const override {
    auto [near, far] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    far_ends.push_back(std::move(far));
    handshakes.push_back(std::make_shared<stream::LazyHandshake>());
    co_return std::make_unique<LazyStream>(std::move(near), handshakes.back());
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const session::Session&,
                                                                       const stream::ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("no UDP"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  mutable std::vector<ProxyStreamPtr> far_ends;
  mutable std::vector<stream::LazyHandshakePtr> handshakes;
};

// Answers IPv4 lookups from a table (IPv6: nothing) and notes every lookup.
class TableResolver final : public dns::ResolverTestBase {
 public:
  explicit TableResolver(std::map<std::string, std::string> v4) : v4_(std::move(v4)) {}
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool enhanced) override {
    co_return co_await resolve_v4(std::move(host), enhanced);
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool) override {
    lookups.push_back("v4 " + host);
    const auto it = v4_.find(host);
    if (it == v4_.end()) co_return std::optional<session::IpAddr>{};
    co_return asio::ip::make_address(it->second);
  }
  asio::awaitable<dns::ResolveResult> resolve_v6(std::string host, bool) override {
    lookups.push_back("v6 " + host);
    co_return std::optional<session::IpAddr>{};
  }
  std::vector<std::string> lookups;

 private:
  std::map<std::string, std::string> v4_;
};

OutboundHandlerPtr socks_member(std::string name, std::uint16_t port) {
  socks::Socks5Options options;
  options.name = std::move(name);
  options.server = "127.0.0.1";
  options.port = port;
  return std::make_shared<socks::Socks5>(std::move(options));
}

OutboundHandlerPtr make_group(std::string key, std::vector<OutboundHandlerPtr> members, AutoGroupSources sources = {}) {
  AutoGroupOptions options;
  options.name = "PROXY";
  options.key = std::move(key);
  options.url = "http://127.0.0.1:9/generate_204";  // checks stay on loopback
  if (!sources.sleep) sources.sleep = std::make_shared<platform::FakeDeviceSleep>();
  return build_auto_group_handler(std::move(options), {std::make_shared<ListProvider>(std::move(members))},
                                  std::nullopt, std::move(sources));
}

// The events of one group key received so far.
std::vector<GroupEventKind> events_of(GroupEventReceiver& receiver, const std::string& key) {
  std::vector<GroupEventKind> out;
  while (auto item = receiver.try_recv()) {
    if (auto e = std::get_if<GroupEvent>(&*item); e && e->key == key) out.push_back(e->kind);
  }
  return out;
}

session::Session tcp_session(std::uint16_t port) {
  session::Session s;
  s.destination = SocksAddr(kLoopback, port);
  return s;
}

// Connects through the group and echoes one message; the error text otherwise.
asio::awaitable<std::string> echo_through(const OutboundHandlerPtr& group, std::uint16_t echo) {
  const auto session = tcp_session(echo);
  const stream::ResolverPtr resolver;
  auto stream = co_await group->connect_stream(session, resolver);
  if (!stream) co_return "error: " + stream.error().message();
  const std::vector<std::uint8_t> hello{'h', 'i'};
  if (auto w = co_await (*stream)->write(hello); !w) co_return "error: " + w.error().message();
  std::vector<std::uint8_t> buf(2);
  auto r = co_await (*stream)->read_some(buf);
  if (!r) co_return "error: " + r.error().message();
  co_return (*stream)->chain()->names().back() + ":" + std::string(buf.begin(), buf.begin() + *r);
}

TEST(AutoGroup, MovesOffAMemberWhoseServerDiedAndSaysSoOnTheBus) {
  DanteServer first;
  DanteServer second;
  for (DanteServer* d : {&first, &second}) {
    const std::string why = d->start(DanteServer::Auth::None);
    if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  }
  asio::io_context io;
  const std::uint16_t echo = socks::dante_test::start_tcp_echo(io);
  auto receiver = subscribe_auto_group_events();
  auto group = make_group("failover-key", {socks_member("s1", first.port()), socks_member("s2", second.port())});

  EXPECT_EQ(test_support::run(io, echo_through(group, echo)), "PROXY:hi");
  auto events = events_of(receiver, "failover-key");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], GroupEventKind(SwitchedEvent{std::nullopt, "s1", AutoSwitchReason::Connect}));

  first.stop();  // the current member's server is gone: refused from now on
  EXPECT_EQ(test_support::run(io, echo_through(group, echo)), "PROXY:hi");  // via s2, s1 counted once
  EXPECT_TRUE(events_of(receiver, "failover-key").empty());
  EXPECT_EQ(test_support::run(io, echo_through(group, echo)), "PROXY:hi");  // s1 paused, switched
  events = events_of(receiver, "failover-key");
  ASSERT_EQ(events.size(), 2u);
  const auto* paused = std::get_if<PausedEvent>(&events[0]);
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->member, "s1");
  EXPECT_EQ(paused->reason, AutoPauseReason::Handshake);
  EXPECT_EQ(events[1], GroupEventKind(SwitchedEvent{"s1", "s2", AutoSwitchReason::Paused}));

  auto map = test_support::run(io, group->as_group()->group_as_map());
  EXPECT_EQ(map["now"], "s2");
  EXPECT_EQ(map["vexo"]["current"], "s2");
  EXPECT_EQ(map["vexo"]["members"][0]["state"], "paused");
  EXPECT_TRUE(map["vexo"]["members"][0]["paused_until_ms"].is_number());
}

// dante answers "connection refused" for a loopback port where nothing
// listens: the member worked, so it is neither blamed nor left for the
// next member, and the client gets dante's answer as it was.
TEST(AutoGroup, AMemberThatReachedARefusingDestinationKeepsItsRecordAndItsError) {
  DanteServer dante;
  const std::string why = dante.start(DanteServer::Auth::None);
  if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  asio::io_context io;
  auto receiver = subscribe_auto_group_events();
  auto tries = std::make_shared<std::vector<std::string>>();
  auto spare = std::make_shared<FailingMember>("spare", IoError::other("spare tried"), "192.0.2.9", tries);
  auto group = make_group("refusing-key", {socks_member("s1", dante.port()), spare});
  const std::uint16_t closed = test_support::free_loopback_port();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test_support::run(io, echo_through(group, closed)),
              "error: SOCKS5 request failed with connection refused")
        << "connection " << i;
  }
  EXPECT_TRUE(tries->empty()) << "the spare member was tried";
  const auto events = events_of(receiver, "refusing-key");
  EXPECT_EQ(events, (std::vector<GroupEventKind>{SwitchedEvent{std::nullopt, "s1", AutoSwitchReason::Connect}}));
  auto map = test_support::run(io, group->as_group()->group_as_map());
  EXPECT_EQ(map["vexo"]["current"], "s1");
  EXPECT_EQ(map["vexo"]["members"][0]["state"], "current");
}

// A member's stream whose handshake ends after the connect returned: the
// delay is taken when it ends, not at the connect, and only when it
// succeeded.
TEST(AutoGroup, ALazilyCompletedHandshakeGivesTheMembersDelay) {
  asio::io_context io;
  auto now = std::make_shared<std::uint64_t>(1000);
  AutoGroupSources sources;
  sources.group_ms = [now] { return *now; };
  auto member = std::make_shared<LazyMember>();
  auto group = make_group("lazy-key", {member}, sources);
  auto ping = [&]() {
    io.restart();
    io.poll();
    return test_support::run(io, group->as_group()->group_as_map())["vexo"]["members"][0]["ping_ms"];
  };
  std::vector<ProxyStreamPtr> streams;
  for (bool ok : {false, true}) {
    auto opened = test_support::run(io, [&]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
      const stream::ResolverPtr resolver;
      co_return co_await group->connect_stream(tcp_session(443), resolver);
    }());
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_NE((*opened)->lazy_handshake(), nullptr) << "the group's stream shows its member's handshake";
    streams.push_back(std::move(*opened));
    EXPECT_TRUE(ping().is_null()) << "no delay at the connect";
    *now += 250;
    member->handshakes.back()->complete(ok);
    if (!ok) {
      EXPECT_TRUE(ping().is_null()) << "a failed handshake gives no delay";
    }
  }
  EXPECT_EQ(ping(), 250);
}

TEST(AutoGroup, CountsAFailureOnTheDevicesNetworkOnlyOnceAnotherMemberWorked) {
  DanteServer dante;
  const std::string why = dante.start(DanteServer::Auth::None);
  if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  asio::io_context io;
  const std::uint16_t echo = socks::dante_test::start_tcp_echo(io);
  auto receiver = subscribe_auto_group_events();
  auto lan = std::make_shared<FailingMember>("lan", IoError(IoErrorKind::Other, "Network is unreachable"));
  auto group = make_group("lan-key", {lan, socks_member("ok", dante.port())});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test_support::run(io, echo_through(group, echo)), "PROXY:hi");
  const auto events = events_of(receiver, "lan-key");
  ASSERT_GE(events.size(), 2u);
  const auto* paused = std::get_if<PausedEvent>(&events[1]);
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->member, "lan");
}

// Streams through the group are metered on the group's own clocks: two
// streams to two destinations that stay silent after the client's write
// pause the member for freezes, unless the silence has another cause.
TEST(AutoGroup, SilentStreamsThroughTheGroupPauseTheMemberForFreezes) {
  struct Case {
    std::string what;
    std::uint64_t silent_ms;
    std::uint64_t slept_ms;
    bool answered;
    bool paused;
  };
  const std::vector<Case> cases{
      {"froze", 9000, 0, false, true},
      {"just below the silence limit", 7999, 0, false, false},
      {"device slept meanwhile", 9000, 5000, false, false},
      {"idle close", 60000, 0, false, false},
      {"answered", 9000, 0, true, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto receiver = subscribe_auto_group_events();
    auto now = std::make_shared<std::uint64_t>(1000);
    auto sleep = std::make_shared<platform::FakeDeviceSleep>();
    AutoGroupSources sources;
    sources.group_ms = [now] { return *now; };
    sources.sleep = sleep;
    auto member = std::make_shared<PipeMember>("a");
    const std::string key = "meter-key-" + c.what;
    auto group = make_group(key, {member}, sources);
    for (std::uint16_t port : {443, 8443}) {
      // Opens a stream, writes, maybe reads the answer, lets the silence
      // pass and drops the stream; the failure otherwise.
      const std::string failed = test_support::run(io, [&]() -> asio::awaitable<std::string> {
        const stream::ResolverPtr resolver;
        auto stream = co_await group->connect_stream(tcp_session(port), resolver);
        if (!stream) co_return stream.error().message();
        const std::vector<std::uint8_t> request{'h', 'i'};
        if (!co_await (*stream)->write(request)) co_return "write";
        if (c.answered) {
          if (!co_await member->far_ends.back()->write(request)) co_return "answer";
          std::vector<std::uint8_t> buf(8);
          if ((co_await (*stream)->read_some(buf)).value_or(0) != 2) co_return "read";
        }
        *now += c.silent_ms;
        sleep->sleep_for(c.slept_ms);
        co_return "";
      }());
      EXPECT_EQ(failed, "") << c.what;
    }
    bool paused_for_freezes = false;
    for (const auto& e : events_of(receiver, key)) {
      const auto* p = std::get_if<PausedEvent>(&e);
      if (p && p->member == "a" && p->reason == AutoPauseReason::Freeze) paused_for_freezes = true;
    }
    EXPECT_EQ(paused_for_freezes, c.paused) << c.what;
  }
}

TEST(AutoGroup, TheNextMemberIsOnAnotherServerAddressAndEachHostIsLookedUpOnce) {
  asio::io_context io;
  const IoError refused(IoErrorKind::ConnectionRefused, "Connection refused");
  auto tries = std::make_shared<std::vector<std::string>>();
  auto member = [&](std::string name, std::string host) {
    return std::make_shared<FailingMember>(std::move(name), refused, std::move(host), tries);
  };
  // b's name differs from a1's but resolves to the same address; d is an
  // address literal equal to c's.
  auto group = make_group("resolve-key", {member("a1", "a.test"), member("b", "b.test"), member("a2", "a.test"),
                                          member("a3", "a.test"), member("c", "c.test"), member("d", "10.2.2.2")});
  auto resolver = std::make_shared<TableResolver>(
      std::map<std::string, std::string>{{"a.test", "10.1.1.1"}, {"b.test", "10.1.1.1"}, {"c.test", "10.2.2.2"}});
  const auto session = tcp_session(9);
  const stream::ResolverPtr dns = resolver;
  auto result = test_support::run(io, group->connect_stream(session, dns));
  ASSERT_FALSE(result);
  EXPECT_EQ(*tries, (std::vector<std::string>{"a1", "c", "b"}));
  std::sort(resolver->lookups.begin(), resolver->lookups.end());
  EXPECT_EQ(resolver->lookups,
            (std::vector<std::string>{"v4 a.test", "v4 b.test", "v4 c.test", "v6 a.test", "v6 b.test", "v6 c.test"}));
}

TEST(AutoGroup, FailuresWhileTheDeviceIsOfflinePauseNobody) {
  asio::io_context io;
  auto receiver = subscribe_auto_group_events();
  const IoError refused(IoErrorKind::ConnectionRefused, "Connection refused");
  AutoGroupSources offline;
  offline.network_down = [] { return true; };
  auto group = make_group(
      "offline-key", {std::make_shared<FailingMember>("a", refused), std::make_shared<FailingMember>("b", refused)},
      offline);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test_support::run(io, echo_through(group, 9)), "error: Connection refused");
  for (const auto& e : events_of(receiver, "offline-key")) {
    EXPECT_TRUE(std::holds_alternative<SwitchedEvent>(e));
  }
}

TEST(AutoGroup, AGroupWithoutMembersHasNoServerThatAnsweredOncePerOutage) {
  asio::io_context io;
  auto receiver = subscribe_auto_group_events();
  auto group = make_group("empty-key", {});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test_support::run(io, echo_through(group, 9)), "error: vexo-auto: no server answered");
  }
  EXPECT_EQ(events_of(receiver, "empty-key"), (std::vector<GroupEventKind>{NoLiveEvent{}}));
  EXPECT_EQ(group->auto_group_key(), "empty-key");
}

TEST(AutoGroup, AFirstConnectOverAConnectorGoesThroughTheMembersOwn) {
  asio::io_context io;
  auto group = make_group("connector-key", {std::make_shared<FailingMember>("a", IoError::other("x"))});
  const auto session = tcp_session(9);
  const stream::ResolverPtr resolver;
  const stream::ConnectorPtr connector;
  auto result = test_support::run(io, group->connect_stream_with_connector(session, resolver, connector));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tcp relay not supported for Socks5");
}

TEST(AutoGroup, CutDownloadChecksPauseTheMemberOfAGroupThatExists) {
  EXPECT_FALSE(record_download_check("no-such-key", "a", "x.example"));
  auto group = make_group("download-key", {std::make_shared<FailingMember>("a", IoError::other("x"))});
  // A second cut towards the same host replaces the first; one towards
  // another host makes two and pauses.
  EXPECT_FALSE(record_download_check("download-key", "a", "x.example"));
  EXPECT_FALSE(record_download_check("download-key", "a", "x.example"));
  EXPECT_TRUE(record_download_check("download-key", "a", "y.example"));
}

TEST(AutoGroup, TheProbeAddressComesFromTheTestUrl) {
  struct Case {
    std::optional<std::string> url;
    std::string probe;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/x", "127.0.0.1:8080"}, Case{"https://[::1]/x", "[::1]:443"},
                        Case{"not a url", "www.gstatic.com:80"}, Case{std::nullopt, "www.gstatic.com:80"}}) {
    EXPECT_EQ(session::socks_addr_display(probe_address_of(c.url)), c.probe) << c.url.value_or("none");
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::group::vexo_auto
