/*
 * Checks corporate routing at three levels: the tables built from route sets, the layer that
 * answers for live sessions, and the slot that publishes the current layer. The table tests call
 * the matching functions directly on hand-made inputs. The layer tests go through a fixture whose
 * scripted resolver, hand-moved clock and outbound map are shared with the layer, so a test
 * changes them after construction and sees the effect on the next call. Steps within a layer or
 * slot test build on the state left by earlier ones, so their order matters.
 */
#include "engine/app/corporate/layer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/app/corporate/handle.hpp"
#include "engine/app/corporate/held.hpp"
#include "engine/app/corporate/route_tables.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::corporate {
namespace {

namespace asio = boost::asio;
using test_support::run;

// The parse result is dereferenced unchecked, so pass only well-formed prefixes; `ip` below throws
// on bad text instead.
session::IpNetwork net(std::string_view text) { return *session::parse_ip_network(text); }
session::IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// Source and type matter as much as the destination: they decide whether a session may be
// corporate at all. The defaults describe a local proxy client, which may.
session::Session session_to(session::SocksAddr destination, const char* source = "127.0.0.1",
                            session::Type type = session::Type::Http) {
  session::Session s;
  s.inbound_type = type;
  s.source = session::SocketAddr{ip(source), 50000};
  s.destination = std::move(destination);
  return s;
}
session::Session to_name(std::string name, const char* source = "127.0.0.1") {
  return session_to(*session::socks_addr_from_host_port(name, 443), source);
}
session::Session to_ip(const char* address, const char* source = "127.0.0.1",
                       session::Type type = session::Type::Http) {
  return session_to(session::SocksAddr(ip(address), 443), source, type);
}

CorpRouteSet office_routes() {
  CorpRouteSet rs;
  rs.include = {net("10.0.0.0/8"), net("fd00:10::/32")};
  rs.exclude = {net("10.9.0.0/16")};
  rs.domains = {"corp.example"};
  rs.name_servers = {ip("10.0.0.53")};
  return rs;
}

// A scripted resolver: names to addresses, "slow." names never answer.
class ScriptedResolver final : public dns::ResolverTestBase {
 public:
  std::map<std::string, std::string> answers;
  // Counts questions that reach the resolver, so an unchanged count after a route call shows that
  // the answer came from the layer's cache.
  int asked = 0;
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool) override {
    ++asked;
    // The question is counted before the wait, and the one-hour timer far outlasts the fixture's
    // 20 ms lookup limit, so the caller's timeout is what ends it.
    if (host.starts_with("slow.")) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    // An unlisted name gives a successful result without an address, not an error.
    dns::ResolveResult result{std::optional<dns::IpAddr>{}};
    if (auto it = answers.find(host); it != answers.end()) result = std::optional<dns::IpAddr>{ip(it->second.c_str())};
    co_return result;
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool e) override {
    // Delegates so that either entry point gives the same scripted answer and counts one question.
    co_return co_await resolve(std::move(host), e);
  }
};

struct LayerFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  stream::HandlerMapPtr configured = std::make_shared<stream::HandlerMap>();
  dns::SplitDnsTablePtr split = std::make_shared<dns::SplitDnsTable>();
  asio::io_context io;

  CorporateLayerPtr make_layer() {
    CorporateLayerOptions options;
    // The lambda reads the fixture's `now` on each call, so advancing that field ages cached
    // verdicts without waiting. It captures `this`, so the layer must not be used after the
    // fixture is gone.
    options.now = [this] { return now; };
    // Short because it passes in real time: `now` stands still while a lookup is pending.
    options.lookup_timeout = std::chrono::milliseconds(20);
    return std::make_shared<CorporateLayer>(io.get_executor(), split, configured, resolver, options);
  }
  // Folds "not corporate" into an empty string, so a test can compare one value. The test is on
  // the outbound, not on the connection name.
  std::string route(CorporateLayer& layer, session::Session s) {
    auto r = run(layer.route_corporate_session(s));
    return r.corporate() ? r.connection : "";
  }
};

TEST(CorporateTables, AddressesAndNames) {
  CorpRouteSet all;
  all.all_traffic = true;
  all.exclude = {net("192.168.0.0/16")};
  CorpRouteSet second;
  second.include = {net("10.1.0.0/16"), net("10.0.0.0/8")};
  second.domains = {"lab.corp.example"};
  std::vector<TableInput> inputs{{"corp-a", "vpn.corp.example", office_routes(), nullptr},
                                 {"corp-b", std::nullopt, second, nullptr}};
  auto t = build_corporate_tables(inputs);
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "corp-b"},    // the longer prefix wins
      {"10.2.3.4", "corp-a"},    // 10.0.0.0/8 keeps its first connection
      {"10.9.1.1", ""},          // excluded
      {"fd00:10::1", "corp-a"},  // IPv6 include
      {"::ffff:10.2.3.4", "corp-a"},
      {"192.0.2.1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_corporate_address(t, ip(c.address)).value_or(""), c.want) << c.address;
  }
  struct NameCase {
    const char* name;
    NameMatch::Kind kind;
    const char* connection;
  } names[] = {
      {"corp.example", NameMatch::Kind::Connection, "corp-a"},
      {"wiki.corp.example", NameMatch::Kind::Connection, "corp-a"},
      {"lab.corp.example", NameMatch::Kind::Connection, "corp-b"},  // the longest suffix wins
      {"x.lab.corp.example", NameMatch::Kind::Connection, "corp-b"},
      {"example.org", NameMatch::Kind::Resolve, ""},
  };
  for (const auto& c : names) {
    // `Resolve` means the name alone does not settle it: example.org is under no corporate domain,
    // but its address could still fall into a routed network.
    auto m = match_corporate_name(t, c.name);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    EXPECT_EQ(m.connection, c.connection) << c.name;
  }
  // Neither input takes all traffic, so unmatched names have no connection to fall back on.
  EXPECT_FALSE(t.default_connection);
  EXPECT_TRUE(t.active);

  // One all-traffic connection: every name without a domain is its, every
  // address but the excluded ones.
  std::vector<TableInput> with_all{{"corp-all", "gw.example.net", all, nullptr}};
  auto a = build_corporate_tables(with_all);
  EXPECT_EQ(a.default_connection, "corp-all");
  EXPECT_EQ(match_corporate_name(a, "anything.example.org").connection, "corp-all");
  EXPECT_EQ(match_corporate_address(a, ip("203.0.113.9")), "corp-all");
  EXPECT_EQ(match_corporate_address(a, ip("2001:db8::1")), "corp-all");
  EXPECT_FALSE(match_corporate_address(a, ip("192.168.1.1")));
  // The gateway's own name and names below it stay outside.
  EXPECT_EQ(match_corporate_name(a, "gw.example.net").kind, NameMatch::Kind::NotCorporate);
  EXPECT_EQ(match_corporate_name(a, "x.gw.example.net").kind, NameMatch::Kind::NotCorporate);

  // Nothing routed: names are not resolved at all.
  std::vector<TableInput> domains_only{{"corp-d", std::nullopt, CorpRouteSet{.domains = {"d.example"}}, nullptr}};
  // With domains but no networks, no address could make a name corporate, so an unmatched name is
  // settled at once instead of yielding `Resolve`. `active` stays false even though a domain is
  // listed.
  auto d = build_corporate_tables(domains_only);
  EXPECT_EQ(match_corporate_name(d, "other.example").kind, NameMatch::Kind::NotCorporate);
  EXPECT_FALSE(d.active);
}

// `extra_domain` ranks below the gateway's name, whereas an entry in `domains` ranks above it.
// Here vpn.example.com stays outside although it is under example.com; in the layer test further
// down, vpn.corp.example is routed because corp.example is in `domains`.
TEST(CorporateTables, ClaimedDomainYieldsToTheGateway) {
  CorpRouteSet rs = office_routes();
  // Leaves `extra_domain` as the only domain that can match.
  rs.domains.clear();
  rs.extra_domain = "example.com";
  std::vector<TableInput> inputs{{"corp-a", "vpn.example.com", rs, nullptr}};
  auto t = build_corporate_tables(inputs);
  EXPECT_EQ(match_corporate_name(t, "intra.example.com").connection, "corp-a");
  EXPECT_EQ(match_corporate_name(t, "vpn.example.com").kind, NameMatch::Kind::NotCorporate);
}

// For proxy sessions the source must be loopback, with IPv4-mapped sources judged by the embedded
// IPv4 address. A tun session passes with a non-loopback source. The destination is the same in
// each case, so only source and type vary.
TEST(CorporateTables, OnlyTunAndLoopbackSessionsMayBeCorporate) {
  struct Case {
    const char* source;
    session::Type type;
    bool may;
  } cases[] = {
      {"127.0.0.1", session::Type::Http, true},
      {"127.0.0.2", session::Type::Socks5, true},
      {"::1", session::Type::Http, true},
      {"::ffff:127.0.0.1", session::Type::Http, true},
      {"192.168.1.20", session::Type::Http, false},  // a LAN-proxy client
      {"::ffff:192.168.1.20", session::Type::Socks5, false},
      {"198.18.0.1", session::Type::Tun, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_may_be_corporate(to_ip("10.1.1.1", c.source, c.type)), c.may) << c.source;
  }
}

TEST_F(LayerFixture, RoutesTheSessionsOfItsConnections) {
  auto layer = make_layer();
  auto tunnel = std::make_shared<HeldOutbound>("corp-1");
  // The empty task has no `run` function; the connection is still added and routed.
  ASSERT_TRUE(layer->add_corporate_connection("corp-1", tunnel, office_routes(), "vpn.corp.example", {}));
  resolver->answers = {{"intranet.example.org", "10.4.4.4"}, {"public.example.org", "192.0.2.7"}};
  EXPECT_EQ(route(*layer, to_ip("10.1.1.1")), "corp-1");
  EXPECT_EQ(route(*layer, to_ip("10.1.1.1", "192.168.1.20")), "");  // LAN-proxy client
  EXPECT_EQ(route(*layer, to_ip("10.9.9.9")), "");
  EXPECT_EQ(route(*layer, to_name("www.corp.example")), "corp-1");
  // Also covers the trailing dot of a fully qualified name, which must not prevent the suffix
  // match.
  EXPECT_EQ(route(*layer, to_name("vpn.corp.example.")), "corp-1");  // a corporate domain matches first
  EXPECT_EQ(route(*layer, to_name("public.example.org")), "");
  auto r = run(layer->route_corporate_session(to_name("intranet.example.org")));
  EXPECT_EQ(r.connection, "corp-1");
  EXPECT_EQ(r.resolved, ip("10.4.4.4"));
  EXPECT_EQ(r.outbound, tunnel);
  // The decision swaps the name for the address that made it corporate and keeps port 443.
  auto decision = run(layer->route_decision(to_name("intranet.example.org")));
  EXPECT_EQ(decision.kind, dispatcher::CorporateDecision::Kind::Outbound);
  ASSERT_TRUE(decision.destination);
  EXPECT_EQ(*decision.destination, session::SocksAddr(ip("10.4.4.4"), 443));

  // The split-DNS table names the corporate domain, never the gateway.
  EXPECT_TRUE(split->enabled);
  EXPECT_NE(dns::match_split_dns(*split, "a.corp.example"), nullptr);
  EXPECT_EQ(dns::match_split_dns(*split, "example.org"), nullptr);
  EXPECT_EQ(layer->corporate_layer_names(), std::vector<std::string>{"corp-1"});
  // Routing and split DNS change before the call returns; `io` is not run in between.
  layer->remove_corporate_connection("corp-1");
  EXPECT_EQ(route(*layer, to_ip("10.1.1.1")), "");
  EXPECT_FALSE(split->enabled);
  EXPECT_FALSE(layer->routes_anything());
}

// `asked` is a running total and the clock only moves forward, so the steps depend on each other.
// The host is looked up at 0 s, served from the cache at 29 s and asked again at 30 s: a verdict
// whose age equals its lifetime has already expired. The slow name is asked at 30 s, still cached
// at 32 s and asked again at 33 s.
TEST_F(LayerFixture, NameVerdictsAreCachedByAge) {
  auto layer = make_layer();
  ASSERT_TRUE(layer->add_corporate_connection("corp-1", std::make_shared<HeldOutbound>("corp-1"), office_routes(),
                                              std::nullopt, {}));
  resolver->answers = {{"host.example.org", "10.2.2.2"}};
  struct Step {
    int advance_s;
    const char* name;
    const char* want;
    int asked;
  } steps[] = {
      {0, "host.example.org", "corp-1", 1}, {29, "host.example.org", "corp-1", 1},  // an address verdict lives 30 s
      {1, "host.example.org", "corp-1", 2}, {0, "slow.example.org", "", 3},         // the lookup runs out of time
      {2, "slow.example.org", "", 3},                                               // not corporate for 3 s
      {1, "slow.example.org", "", 4},                                               // then asked again
  };
  for (const auto& s : steps) {
    now += std::chrono::seconds(s.advance_s);
    EXPECT_EQ(route(*layer, to_name(s.name)), s.want) << s.name;
    EXPECT_EQ(resolver->asked, s.asked) << s.name;
  }
}

TEST_F(LayerFixture, HoldsAddsInPlaceAndRefuses) {
  // Inserted before the refusals are tried, so that the name is already in the engine's outbound
  // table.
  configured->insert(std::make_shared<HeldOutbound>("corp-configured"));
  auto layer = make_layer();
  ASSERT_TRUE(layer->hold_without_session("corp-1", office_routes(), std::nullopt));
  // A held connection still claims its sessions. They reach an outbound that refuses them, rather
  // than being answered as not corporate and routed by other rules.
  auto held = run(layer->route_corporate_session(to_ip("10.1.1.1")));
  ASSERT_TRUE(held.corporate());
  auto refused = run(held.outbound->connect_stream(to_ip("10.1.1.1"), nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), session::IoErrorKind::NotConnected);
  EXPECT_EQ(refused.error().message(), "the corporate connection corp-1 is held: it needs a new sign-in");

  auto tunnel = std::make_shared<HeldOutbound>("corp-1");
  // Adding over a held entry replaces it without a removal first; `AlreadyPresent` is reserved for
  // a name that already has a tunnel, as the first case below shows.
  EXPECT_TRUE(layer->add_corporate_connection("corp-1", tunnel, office_routes(), std::nullopt, {}));
  EXPECT_EQ(run(layer->route_corporate_session(to_ip("10.1.1.1"))).outbound, tunnel);

  struct Case {
    LayerResult result;
    // Empty means the change must succeed.
    std::optional<LayerRefusal::Kind> want;
  };
  // The calls run in written order while the array is being built, before the loop checks
  // anything. The last one replaces the routes of corp-1 with an empty set, which the check after
  // the loop depends on.
  Case cases[] = {
      {layer->add_corporate_connection("corp-1", tunnel, std::nullopt, std::nullopt, {}),
       LayerRefusal::Kind::AlreadyPresent},
      {layer->add_corporate_connection("corp-configured", tunnel, std::nullopt, std::nullopt, {}),
       LayerRefusal::Kind::NameTaken},
      {layer->hold_without_session("corp-configured", std::nullopt, std::nullopt), LayerRefusal::Kind::NameTaken},
      {layer->set_corporate_routes("corp-2", office_routes()), LayerRefusal::Kind::NoSuchConnection},
      {layer->set_corporate_routes("corp-1", CorpRouteSet{}), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      ASSERT_FALSE(c.result);
      EXPECT_EQ(c.result.error().kind, *c.want) << c.result.error().text;
    } else {
      EXPECT_TRUE(c.result);
    }
  }
  EXPECT_EQ(route(*layer, to_ip("10.1.1.1")), "");  // the empty route set routes nothing

  layer->close();
  EXPECT_EQ(layer->corporate_layer_names(), std::vector<std::string>{});
  // After closing, corp-1 is no longer listed, yet the answer is `LayerClosed` and not
  // `NoSuchConnection`: the closed state is checked first.
  auto after = layer->set_corporate_routes("corp-1", office_routes());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, LayerRefusal::Kind::LayerClosed);
  EXPECT_EQ(layer->hold_without_session("corp-3", std::nullopt, std::nullopt).error().kind,
            LayerRefusal::Kind::LayerClosed);
}

TEST_F(LayerFixture, TasksStartOnAddAndStopOnRemoveAndClose) {
  auto layer = make_layer();
  int ran = 0;
  // The copies of `stop` share one state, so cancelling the task's copy wakes the coroutine and
  // shows in the test's own signal. The coroutine reads its captures through the lambda object, so
  // `run` must stay alive until the coroutine ends.
  auto task_that_waits = [&ran](stream::StopSignal stop) {
    return CorporateTask{[stop, &ran]() -> asio::awaitable<void> {
                           ++ran;
                           co_await stop.wait();
                         },
                         stop};
  };
  stream::StopSignal first, second;
  ASSERT_TRUE(layer->add_corporate_connection("corp-1", std::make_shared<HeldOutbound>("corp-1"), office_routes(),
                                              std::nullopt, task_that_waits(first)));
  // No route set is given: a connection that routes nothing still gets its task started.
  ASSERT_TRUE(layer->add_corporate_connection("corp-2", std::make_shared<HeldOutbound>("corp-2"), std::nullopt,
                                              std::nullopt, task_that_waits(second)));
  // The tasks need a running `io` to make progress.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 2);
  layer->remove_corporate_connection("corp-1");
  // Cancellation is visible as soon as the removal returns, without running `io`, and does not
  // touch the other connection's task.
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  layer->close();
  EXPECT_TRUE(second.is_cancelled());
  // Lets the woken tasks finish while the locals they refer to still exist.
  io.run_for(std::chrono::milliseconds(50));
}

TEST_F(LayerFixture, PicksTheMainTunnelDialerAndResolvesGateways) {
  auto layer = make_layer();
  // The outbound table is consulted at call time: without PROXY there is no dialer, and inserting
  // it afterwards is enough for the same layer to find it.
  EXPECT_EQ(layer->pick_corporate_dialer(true), std::nullopt);
  configured->insert(std::make_shared<HeldOutbound>("PROXY"));
  EXPECT_EQ(layer->pick_corporate_dialer(true), "PROXY");
  EXPECT_EQ(layer->pick_corporate_dialer(false), std::nullopt);
  resolver->answers = {{"vpn.example.com", "203.0.113.5"}};
  EXPECT_EQ(run(layer->resolve_gateway_name("vpn.example.com")).value(),
            std::vector<session::IpAddr>{ip("203.0.113.5")});
  // The literal is not among the scripted answers, so it has to come back as its own address.
  EXPECT_EQ(run(layer->resolve_gateway_name("2001:db8::5")).value(), std::vector<session::IpAddr>{ip("2001:db8::5")});
  // The resolver reports success without an address here; the layer turns that into an error, so a
  // caller need not treat an empty result as a separate case.
  EXPECT_FALSE(run(layer->resolve_gateway_name("nowhere.example.com")));
}

TEST(CorporateLayerSlot, PublishReplacesAndCloseClearsTheCurrentLayer) {
  // Null dependencies are enough because these layers are only published and closed, never asked
  // to route.
  auto make = [] { return std::make_shared<CorporateLayer>(asio::any_io_executor{}, nullptr, nullptr, nullptr); };
  CorporateLayerSlot slot;
  auto first = make();
  auto second = make();
  publish_corporate_layer(slot, first);
  EXPECT_EQ(lock_current_corporate_layer()->layer, first);
  publish_corporate_layer(slot, second);
  // Replacing a layer in a slot closes the old one, so a holder of the old pointer can tell that
  // it is out of use.
  EXPECT_TRUE(first->retired());
  EXPECT_EQ(lock_current_corporate_layer()->layer, second);
  EXPECT_EQ(lock_current_corporate_layer()->slot_number, slot.number());

  // A newer slot's layer is not cleared by closing an older slot.
  CorporateLayerSlot newer;
  auto third = make();
  publish_corporate_layer(newer, third);
  // The older slot retires its own layer and becomes empty, but the current layer belongs to
  // `newer` and must survive. This covers an old run shutting down after a new one has published.
  close_corporate_layer_slot(slot);
  EXPECT_TRUE(second->retired());
  EXPECT_EQ(slot.current(), nullptr);
  EXPECT_EQ(lock_current_corporate_layer()->layer, third);
  close_corporate_layer_slot(newer);
  EXPECT_EQ(lock_current_corporate_layer()->layer, nullptr);

  // A closed slot retires what it is given at once.
  auto late = make();
  // Closing is final for a slot: the late layer is closed and never becomes current.
  publish_corporate_layer(newer, late);
  EXPECT_TRUE(late->retired());
  EXPECT_EQ(lock_current_corporate_layer()->layer, nullptr);
}

}  // namespace
}  // namespace vexo::engine::corporate
