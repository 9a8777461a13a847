/*
 * Runs the whole connect preparation against a fake resolver and checks which members are kept,
 * which address each gets, which member is preferred and the exact error texts. A test builds a
 * FakeWorld, takes its helpers and gives a configuration text to prepare(), which drives the
 * coroutine to its end on an io_context of its own. The world's lookup counter and last-good flag
 * then tell which steps ran. The helpers point back into the world, so the world has to outlive
 * the prepare() calls that use them.
 */
#include "core/auto_group/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/log/log.hpp"

namespace vexo::core::auto_group {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

// A system resolver that knows a few names and counts its calls.
struct FakeWorld {
  // The keys end in ":0" because the resolver is asked for "host:port" and the preparation asks
  // with port 0. The order of the addresses matters: one.example lists IPv6 first, to show that
  // the IPv4 address is still the one chosen.
  std::map<std::string, AddressList> names{
      {"one.example:0", {make_address("2001:db8::1"), make_address("192.0.2.1")}},
      {"three.example:0", {make_address("192.0.2.3")}},
      {"six.example:0", {make_address("2001:db8::6"), make_address("2001:db8::7")}},
      {"empty.example:0", {}},
  };
  // Atomic because the resolver is meant to run on the pool's threads while the test holds the
  // same object.
  std::atomic<int> lookups{0};
  std::optional<std::string> last_good;
  bool last_good_read = false;
  // Declared last so that it is destroyed first: its destructor stops and joins the threads before
  // the names and counters they use go away.
  asio::thread_pool pool{2};

  // The WireGuard helpers stay empty, and an empty std::function throws when called, so these
  // helpers serve engine configurations and share links only.
  ConnectHelpers helpers() {
    ConnectHelpers h;
    // No name is pinned by default, which sends each name on to the system resolver.
    h.pin_server_addresses = [](std::vector<std::string>) -> asio::awaitable<Pins> { co_return Pins{}; };
    h.system_resolver = [this](const std::string& host_port) -> std::expected<AddressList, std::string> {
      ++lookups;
      // Throws instead of returning an error, to stand for a lookup whose worker dies.
      if (host_port == "crash.example:0") throw std::runtime_error("the worker stopped");
      auto it = names.find(host_port);
      if (it == names.end()) return std::unexpected(std::string("host not found"));
      return it->second;
    };
    h.blocking = pool.get_executor();
    // Hands the link back unchanged, so a ShareLinkText in these tests holds the engine
    // configuration itself.
    h.parse_share_link = [](std::string_view link) -> std::expected<std::string, WgError> { return std::string(link); };
    h.load_last_good = [this](std::string_view) {
      last_good_read = true;
      return last_good;
    };
    return h;
  }
};

// The coroutine refers to `h`, which stays alive because run() returns only when the coroutine has
// finished. That is also why `out` can be read without a check afterwards.
std::expected<PreparedConnect, WgError> prepare(ConnectInput input, const ConnectHelpers& h) {
  asio::io_context io;
  std::optional<std::expected<PreparedConnect, WgError>> out;
  asio::co_spawn(io, prepare_connect_input(std::move(input), h), [&](std::exception_ptr e, auto r) {
    // An exception that escapes the preparation leaves io.run() here and fails the test, so a test
    // that gets a result also shows that nothing was thrown.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// Members are numbered from 1 and an empty server leaves the field out: {"a.invalid", ""} gives
// PROXY-m1 with a server and PROXY-m2 without one. `extra` lands inside the group's braces, so it
// has to begin with a comma. The doubled braces are fmt's escape for a single one.
std::string group_yaml(std::string_view type, std::vector<std::string> servers, std::string_view extra = "") {
  std::string text = "proxies:\n";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    text += fmt::format("  - {{name: PROXY-m{}, type: ss{}}}\n", i + 1,
                        servers[i].empty() ? "" : ", server: " + servers[i]);
  }
  return text + fmt::format("proxy-groups: [{{name: PROXY, type: {}, key: auto-k{}}}]\n", type, extra);
}

std::vector<std::string> kept_names(const PreparedGroup& g) {
  std::vector<std::string> out;
  for (const auto& m : g.members) out.push_back(m.find("name")->scalar_text());
  return out;
}

// Of three members the second has no entry in the world, so m1 and m3 stay and m3, the last good
// one, becomes the preferred member.
TEST(Connect, AutoGroupLeavesOutMembersThatDoNotResolve) {
  FakeWorld world;
  world.last_good = "PROXY-m3";
  log::CaptureSink logs;
  auto r = prepare(EngineYamlText{group_yaml("vexo-auto", {"one.example", "nowhere.example", "three.example"})},
                   world.helpers());
  ASSERT_TRUE(r) << r.error().display();
  const auto& g = std::get<PreparedGroup>(r->kind);
  EXPECT_EQ(kept_names(g), (std::vector<std::string>{"PROXY-m1", "PROXY-m3"}));
  // The lists follow the kept members, so the second list belongs to m3 and no empty place is left
  // for m2.
  EXPECT_EQ(g.addresses, (std::vector<AddressList>{{make_address("192.0.2.1")}, {make_address("192.0.2.3")}}));
  EXPECT_EQ(g.spec->prefer, "PROXY-m3");
  std::size_t warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "vexo-auto: a member whose server name does not resolve is left out") {
      ++warnings;
      EXPECT_EQ(e.fields.at(0).value, "PROXY-m2");
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(Connect, GroupOutcomesByCase) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> last_good;
    std::string error;                    // empty: prepared
    std::optional<std::string> prefer{};  // when prepared
    std::vector<std::string> kept{};
    bool last_good_read = true;
  };
  // PROXY-gone is no member of its group, so nothing is preferred. With only: [PROXY-m1] the last
  // good m2 is not preferred either, yet it stays among the kept members. A preference written in
  // the configuration wins, and then the last good member is not even read. A url-test group fails
  // on bad.invalid although one.example resolves, where an automatic group would go on with the
  // rest.
  const Case cases[] = {
      {"all fail: the first error", group_yaml("vexo-auto", {"a.invalid", "b.invalid"}), std::nullopt,
       "DNS lookup failed for proxy server 'a.invalid': host not found"},
      {"empty answer", group_yaml("vexo-auto", {"empty.example"}), std::nullopt,
       "no addresses returned for 'empty.example'"},
      {"literals and a member without server",
       group_yaml("vexo-auto", {"192.0.2.9", "2001:db8::9", ""}),
       "PROXY-gone",
       "",
       std::nullopt,
       {"PROXY-m1", "PROXY-m2", "PROXY-m3"}},
      {"last good excluded by only",
       group_yaml("vexo-auto", {"192.0.2.9", "192.0.2.8"}, ", only: [PROXY-m1]"),
       "PROXY-m2",
       "",
       std::nullopt,
       {"PROXY-m1", "PROXY-m2"}},
      {"prefer given: no read",
       group_yaml("vexo-auto", {"192.0.2.9", "192.0.2.8"}, ", prefer: PROXY-m1"),
       "PROXY-m2",
       "",
       "PROXY-m1",
       {"PROXY-m1", "PROXY-m2"},
       false},
      {"url-test fails on its first bad member", group_yaml("url-test", {"one.example", "bad.invalid", "x.invalid"}),
       std::nullopt, "DNS lookup failed for proxy server 'bad.invalid': host not found"},
  };
  for (const auto& c : cases) {
    // A new world for each case, so the counter and the flag start from zero.
    FakeWorld world;
    world.last_good = c.last_good;
    auto r = prepare(EngineYamlText{c.yaml}, world.helpers());
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    const auto& g = std::get<PreparedGroup>(r->kind);
    EXPECT_EQ(kept_names(g), c.kept) << c.name;
    EXPECT_EQ(g.spec->prefer, c.prefer) << c.name;
    EXPECT_EQ(world.last_good_read, c.last_good_read) << c.name;
    EXPECT_EQ(world.lookups.load(), 0) << c.name;  // literals need no lookup
  }
}

TEST(Connect, SingleServersAndOtherShapes) {
  FakeWorld world;
  auto h = world.helpers();
  auto link = prepare(ShareLinkText{"proxies: [{name: x, server: six.example}]"}, h);
  ASSERT_TRUE(link);
  // With two IPv6 addresses and no IPv4 one, the first IPv6 address is taken and the second is
  // dropped.
  EXPECT_EQ(std::get<PreparedSingle>(link->kind).addresses, AddressList{make_address("2001:db8::6")});

  auto no_server = prepare(EngineYamlText{"proxies: [{name: x, type: ss}]"}, h);
  ASSERT_TRUE(no_server);
  EXPECT_TRUE(std::get<PreparedSingle>(no_server->kind).addresses.empty());

  auto unknown = prepare(EngineYamlText{"proxies: [{name: x, server: nowhere.example}]"}, h);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "DNS lookup failed for proxy server 'nowhere.example': host not found");

  // A lookup whose worker fails reads like a failed lookup, in either shape.
  for (const std::string& yaml :
       {std::string("proxies: [{name: x, server: crash.example}]"), group_yaml("vexo-auto", {"crash.example"})}) {
    // The thrown text takes the place of the resolver's error; had the exception escaped,
    // prepare() would have thrown it again.
    auto crashed = prepare(EngineYamlText{yaml}, h);
    ASSERT_FALSE(crashed) << yaml;
    EXPECT_EQ(crashed.error().text(), "DNS lookup failed for proxy server 'crash.example': the worker stopped");
  }

  auto selector = prepare(
      EngineYamlText{"proxies: [{name: a}, {name: b}]\nproxy-groups: [{name: PROXY, type: select}]"}, h);
  ASSERT_FALSE(selector);
  EXPECT_EQ(selector.error().kind(), records::WgErrorKind::MultiProxyNotSupported);
  // One world serves the whole test, so the count adds up: six.example, nowhere.example and
  // crash.example twice make 4. The proxy without a server and the refused selector add none.
  EXPECT_EQ(world.lookups.load(), 4);
}

TEST(Connect, PinsAnswerBeforeTheSystemResolver) {
  FakeWorld world;
  auto h = world.helpers();
  // Pins each name it is given to one address under its normalised key, so " Nowhere.Example. " is
  // stored as "nowhere.example". The world does not know that name, so the connect can only
  // succeed if the pins are looked up under the same key.
  h.pin_server_addresses = [](std::vector<std::string> names) -> asio::awaitable<Pins> {
    Pins pins;
    for (const auto& n : names) pins.by_name[*normalise_pin_name(n)] = {make_address("198.51.100.1")};
    co_return pins;
  };
  auto r = prepare(EngineYamlText{group_yaml("vexo-auto", {" Nowhere.Example. ", "one.example"})}, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<PreparedGroup>(r->kind).addresses,
            (std::vector<AddressList>{{make_address("198.51.100.1")}, {make_address("198.51.100.1")}}));
  EXPECT_EQ(world.lookups.load(), 0);
}

}  // namespace
}  // namespace vexo::core::auto_group
