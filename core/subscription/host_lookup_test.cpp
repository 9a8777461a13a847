#include "core/subscription/host_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/doh/doh_test_support.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_test_support.hpp"
#include "core/plain_dns/plain_dns_test_support.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"
#include "core/subscription/subscription_types.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::subscription {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using doh::Family;
using doh::LookupResult;
using engine::session::SocketAddr;
using engine::test_support::run;
using namespace std::chrono_literals;

// Keeps the order given, which the comparisons rely on. make_address throws on a malformed text,
// so a typo ends the test instead of passing as an empty list.
std::vector<Address> ips(std::initializer_list<std::string_view> texts) {
  std::vector<Address> out;
  for (auto text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

// The shape resolve_all promises: port 0 on each address, because the HTTP client fills in its
// own.
std::vector<SocketAddr> port_zero(std::initializer_list<std::string_view> texts) {
  std::vector<SocketAddr> out;
  for (auto text : texts) out.push_back(SocketAddr{asio::ip::make_address(text), 0});
  return out;
}

// The failure both scripted paths fall back to, so a test that scripts nothing sees the secure
// lookup yield no address.
LookupResult refused() { return std::unexpected(doh::LookupError{doh::LookupErrorKind::Transport, "refused", 0}); }

// DNS over HTTPS and the plain servers as scripted: an IPv4 answer per
// name, one plain answer for every server; what was asked is kept.
class FakeProber final : public secure_lookup::Prober {
 public:
  // Keyed by the name as the resolver passes it on, after its cleaning; a key with capitals or a
  // final dot would not be found.
  std::map<std::string, LookupResult> doh_answers;
  LookupResult plain_answer = refused();
  std::vector<std::string> doh_asked;
  std::vector<udp::endpoint> plain_asked;

  // Logs the question before answering, so refused ones are counted too. A script holds IPv4
  // answers, hence an AAAA question is refused even for a scripted name.
  asio::awaitable<LookupResult> doh(std::string name, Family family) override {
    doh_asked.push_back(name + (family == Family::V4 ? " A" : " AAAA"));
    const auto found = doh_answers.find(name);
    co_return found == doh_answers.end() || family != Family::V4 ? refused() : found->second;
  }
  // Name and family are ignored; the log of endpoints is what shows which servers were chosen and
  // in which order.
  asio::awaitable<LookupResult> plain(udp::endpoint server, std::string, Family) override {
    plain_asked.push_back(server);
    co_return plain_answer;
  }
};

// Fails unless a test sets an answer. The HTTP client test relies on that default text, "no such
// host", for its unknown name.
class FakeSystem final : public SystemLookup {
 public:
  std::expected<std::vector<Address>, std::string> answer = std::unexpected(std::string("no such host"));
  // Mutable because the overridden resolve is const but still has to log.
  mutable std::vector<std::string> asked;

  asio::awaitable<std::expected<std::vector<Address>, std::string>> resolve(std::string host) const override {
    asked.push_back(host);
    co_return answer;
  }
};

// Redirects the state directory by environment variable, which is process-wide, so TearDown has to
// put the old value back for the tests that follow.
class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = platform::testing::fresh_test_dir(std::string("host_lookup_") + info->test_suite_name(), info->name());
    // Copied into a string at once: the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_xdg_ = old;
    ::setenv("XDG_STATE_HOME", base_.c_str(), 1);
    // Only the path is formed here. The directory is left uncreated, so a test can check that a
    // lookup wrote no file.
    state_ = base_ / "vexo-wg-client";
  }
  void TearDown() override {
    // Tells a variable that was unset from one that was set, even to an empty text, and restores
    // either state.
    if (old_xdg_) {
      ::setenv("XDG_STATE_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  // A new resolver for each call, but all share the two fakes: the logs add up over the calls of
  // one test, while stored answers can pass between calls only through the state directory.
  std::shared_ptr<SubscriptionResolver> resolver(std::vector<std::string> servers = {}) {
    return std::make_shared<SubscriptionResolver>(std::move(servers), prober_, system_);
  }

  std::expected<std::vector<SocketAddr>, LookupFailed> resolve_all(std::string host,
                                                                   std::vector<std::string> servers = {}) {
    return run(resolver(std::move(servers))->resolve_all(std::move(host)));
  }

  // Puts an answer on disk before the lookup. The addresses are written as given, IPv6 included,
  // and `at` is in Unix seconds. A failed ASSERT here leaves this helper, not the calling test.
  void store(std::string name, std::vector<std::string> addresses, std::uint64_t at) {
    records::StoreFile file;
    file.hosts[std::move(name)] = records::Entry{std::move(addresses), at};
    auto text = records::write_store_file(file);
    ASSERT_TRUE(text.has_value());
    fs::create_directories(state_);
    ASSERT_TRUE(records::write_file_atomically(state_ / "resolved_hosts.json", *text).has_value());
  }

  fs::path base_;
  fs::path state_;
  std::optional<std::string> old_xdg_;
  // Shared with the resolvers, so a test may change the scripted answers after building one.
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
};

TEST_F(HostLookupTest, AnAddressLiteralGoesStraightToTheSystem) {
  // The real system resolver: a literal is answered without any lookup.
  auto literal = std::make_shared<SubscriptionResolver>(std::vector<std::string>{"192.0.2.53"}, prober_,
                                                        std::make_shared<SystemLookup>());
  auto got = run(literal->resolve_all("127.0.0.1"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, port_zero({"127.0.0.1"}));
  // Neither is a name; "0x7f.1" is an address to the URL rules too.
  system_->answer = ips({"127.0.0.1"});
  // The fake system answers each of these, so success alone shows little; the empty prober logs
  // below prove that none was taken for a name. The empty text and the one with a space and "!"
  // cover input that is neither address nor name.
  for (std::string host : {"127.0.0.1", "0x7f.1", "", "bad host!"}) {
    EXPECT_TRUE(resolve_all(host, {"192.0.2.53"}).has_value()) << host;
  }
  EXPECT_TRUE(prober_->doh_asked.empty());
  EXPECT_TRUE(prober_->plain_asked.empty());
  EXPECT_FALSE(fs::exists(state_ / "resolved_hosts.json"));
}

TEST_F(HostLookupTest, AnAnswerOverHttpsIsStoredAndUsedAlone) {
  prober_->doh_answers["sub.example.test"] = ips({"203.0.113.7", "203.0.113.8"});
  // The clock is read on both sides of the lookup, since the second may change in between; the
  // stored time has to lie within the two.
  const auto before = resolved_hosts::unix_seconds();
  // Spaces, capitals and the final dot must be gone both in the question asked and in the key
  // stored.
  auto got = resolve_all(" Sub.Example.TEST. ", {"192.0.2.53"});
  const auto after = resolved_hosts::unix_seconds();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, port_zero({"203.0.113.7", "203.0.113.8"}));
  // Comparing the whole log also shows that no AAAA question and no repeat was sent.
  EXPECT_EQ(prober_->doh_asked, std::vector<std::string>{"sub.example.test A"});
  EXPECT_TRUE(system_->asked.empty());

  const auto stored = resolved_hosts::read_resolved_hosts(state_);
  ASSERT_TRUE(stored.hosts.contains("sub.example.test"));
  const auto& entry = stored.hosts.at("sub.example.test");
  EXPECT_EQ(entry.ips, (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
  EXPECT_GE(entry.at, before);
  EXPECT_LE(entry.at, after);
}

TEST_F(HostLookupTest, AStoredAnswerStandsInAndTheSystemCompletesIt) {
  // An hour old, so that a rewrite with the current time would show in the last comparison of
  // `at`.
  const std::uint64_t at = resolved_hosts::unix_seconds() - 3600;
  store("sub.example.test", {"2001:db8::1", "198.51.100.1", "198.51.100.2"}, at);
  // One address repeats a stored one and two are new. The repeat must not appear twice, and the
  // system's IPv6 address is kept while the stored IPv6 one is dropped.
  system_->answer = ips({"192.0.2.5", "198.51.100.1", "2001:db8::5"});
  auto got = resolve_all("sub.example.test");
  ASSERT_TRUE(got.has_value());
  // The stored IPv4 addresses, then what the system adds.
  EXPECT_EQ(*got, port_zero({"198.51.100.1", "198.51.100.2", "192.0.2.5", "2001:db8::5"}));
  EXPECT_EQ(system_->asked, std::vector<std::string>{"sub.example.test"});
  // The stored answer is not written again.
  EXPECT_EQ(resolved_hosts::read_resolved_hosts(state_).hosts.at("sub.example.test").at, at);

  // A failing system leaves the stored addresses.
  system_->answer = std::unexpected(std::string("temporary failure"));
  got = resolve_all("sub.example.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, port_zero({"198.51.100.1", "198.51.100.2"}));
}

TEST_F(HostLookupTest, AStoredEntryWithoutIpv4CountsAsNone) {
  // Were the entry counted, 2001:db8::1 would be in the result or the result would be empty;
  // instead the system's answer stands alone.
  store("sub.example.test", {"2001:db8::1"}, resolved_hosts::unix_seconds());
  system_->answer = ips({"192.0.2.9"});
  auto got = resolve_all("sub.example.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, port_zero({"192.0.2.9"}));
}

TEST_F(HostLookupTest, AnAnswerOverUdpIsCompletedAndNotStored) {
  // DoH stays refused, which sends the lookup on to the plain server. Its .50 comes back from the
  // system as well and must appear once, ahead of the new .51.
  prober_->plain_answer = ips({"203.0.113.50"});
  system_->answer = ips({"203.0.113.50", "203.0.113.51"});
  auto got = resolve_all("sub.example.test", {"udp://127.0.0.1:5353"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, port_zero({"203.0.113.50", "203.0.113.51"}));
  EXPECT_FALSE(fs::exists(state_ / "resolved_hosts.json"));
}

TEST_F(HostLookupTest, ThePlainResolversAreTheServersPlainAddresses) {
  system_->answer = ips({"192.0.2.9"});
  // Of five entries two remain: the udp one with its own port 5353 and the bare address with port
  // 53. The tls and https entries and the one tagged "#DIRECT" are passed over.
  const std::vector<std::string> servers = {"udp://127.0.0.1:5353", "tls://192.0.2.1", "192.0.2.53",
                                            "192.0.2.54#DIRECT", "https://dns.test/dns-query"};
  // The plain answer stays refused, so it is the system's answer that makes this succeed.
  ASSERT_TRUE(resolve_all("sub.example.test", servers).has_value());
  const std::vector<udp::endpoint> want = {{asio::ip::make_address("127.0.0.1"), 5353},
                                           {asio::ip::make_address("192.0.2.53"), 53}};
  EXPECT_EQ(prober_->plain_asked, want);
}

TEST_F(HostLookupTest, TheSystemsFailureIsTheLookupFailure) {
  system_->answer = std::unexpected(std::string("Host not found (authoritative)"));
  auto got = resolve_all("sub.example.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "lookup failed: Host not found (authoritative)");
  // Ties the display text to the shared prefix constant, so the two cannot drift apart unnoticed.
  EXPECT_TRUE(got.error().display().starts_with(kLookupFailedPrefix));
  // Through the HTTP client's interface the same text.
  auto one = run(resolver()->resolve("sub.example.test", false));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "lookup failed: Host not found (authoritative)");
}

TEST_F(HostLookupTest, AsTheHttpClientsResolver) {
  // IPv6 comes first on purpose: resolve must return it, while resolve_v4 has to pass over it to
  // the first IPv4 address.
  system_->answer = ips({"2001:db8::7", "192.0.2.7", "192.0.2.8"});
  auto as_dns = resolver();
  using Result = engine::dns::ResolveResult;
  EXPECT_EQ(run(as_dns->resolve("sub.example.test", false)), Result(ips({"2001:db8::7"})[0]));
  EXPECT_EQ(run(as_dns->resolve_v4("sub.example.test", false)), Result(ips({"192.0.2.7"})[0]));
  // A success that carries no address, which differs from an error; exchange below does fail.
  EXPECT_EQ(run(as_dns->resolve_v6("sub.example.test", false)), Result(std::nullopt));
  EXPECT_FALSE(as_dns->ipv6());
  EXPECT_FALSE(run(as_dns->exchange({})).has_value());
}

TEST_F(HostLookupTest, TheHttpClientConnectsToTheResolvedAddress) {
  engine::test_support::ScratchDir dir("host-lookup-http");
  http::test::ScriptServer server(dir.path());
  if (auto started = server.start(); !started) GTEST_SKIP() << started.error();
  // Loopback never passes the secure lookup's filter: the stored answer
  // brings the client there.
  store("sub.test", {"127.0.0.1"}, resolved_hosts::unix_seconds());
  http::Options options;
  options.total_limit = 10s;
  options.max_body = 1024;
  options.resolver = resolver();
  auto client = http::Client::create(options);
  ASSERT_TRUE(client.has_value());
  std::string url = server.url("/ok");
  url.replace(url.find("127.0.0.1"), 9, "sub.test");
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this statement; run finishes within it, so the references hold.
  auto body = run([&]() -> asio::awaitable<std::expected<std::string, http::Error>> {
    http::Request request{url, {}};
    auto response = co_await client->get(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_body();
  }());
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(*body, "ok");

  // A name nobody knows fails the request with the lookup's text.
  url.replace(url.find("sub.test"), 8, "none.test");
  auto failed = run([&]() -> asio::awaitable<std::expected<std::string, http::Error>> {
    http::Request request{url, {}};
    auto response = co_await client->get(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // A fixed text in place of the body, as reaching this point at all is the failure.
    co_return std::string("answered");
  }());
  ASSERT_FALSE(failed.has_value());
  // Searched for, not compared, which leaves the client free to put its own words around the
  // resolver's text.
  EXPECT_NE(failed.error().display().find("lookup failed: no such host"), std::string::npos)
      << failed.error().display();
}

TEST_F(HostLookupTest, WithRealResolversOnLoopback) {
  const auto& ca = http::test::system_test_ca();
  // No test authority or no server means the environment cannot run this, which is a skip and not
  // a failure.
  if (!ca) GTEST_SKIP() << ca.error();
  engine::test_support::ScratchDir dir("host-lookup-real");
  doh::test::DohServer https(dir.path(), *ca);
  if (auto started = https.start(); !started) GTEST_SKIP() << started.error();
  plain_dns::test::PlainDnsServer plain(dir.path());
  if (auto started = plain.start(); !started) GTEST_SKIP() << started.error();
  const std::string server = "udp://127.0.0.1:" + std::to_string(plain.endpoint().port());
  auto real = std::make_shared<SubscriptionResolver>(std::vector<std::string>{server},
                                                     std::make_shared<doh::DohResolver>(https.options()), system_);
  // An address neither server gives, so its presence or absence shows whether the system's answer
  // was added.
  system_->answer = ips({"203.0.113.99"});

  auto secure = run(real->resolve_all("secure.test"));
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(*secure, port_zero({"203.0.113.70"}));
  auto over_udp = run(real->resolve_all("udp.test"));
  ASSERT_TRUE(over_udp.has_value());
  EXPECT_EQ(*over_udp, port_zero({"203.0.113.40", "203.0.113.99"}));
  // One entry for two lookups: the DoH answer for secure.test was used without asking the system.
  EXPECT_EQ(system_->asked, std::vector<std::string>{"udp.test"});
  const auto stored = resolved_hosts::read_resolved_hosts(state_);
  EXPECT_TRUE(stored.hosts.contains("secure.test"));
  EXPECT_FALSE(stored.hosts.contains("udp.test"));
}

}  // namespace
}  // namespace vexo::core::subscription
