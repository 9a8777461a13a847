/*
 * Tests the lookup code in layers: building a query and judging a message in memory, sorting
 * addresses into ranges, then single exchanges and whole resolver races against a DNS-over-HTTPS
 * server on loopback. The in-memory tests need no setup, while DohServerTest starts a server for
 * each test and skips the test when the CA or the server is not available. The server's names
 * select the behaviour under test, so the tables of names and expected results must agree with
 * what that server is set up to answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "core/doh/dns_rules.hpp"
#include "core/doh/doh_query.hpp"
#include "core/doh/doh_resolver.hpp"
#include "core/doh/doh_test_support.hpp"
#include "core/doh/lookup_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::doh {
namespace {

using test::ips;
using test::failure;
using test::expect_result;

namespace asio = boost::asio;
namespace dns = engine::dns;
using namespace std::chrono_literals;
using engine::test_support::run;
using engine::test_support::ScratchDir;

// make_address throws on a malformed literal, so a typing error in a table fails the test instead
// of passing as some address.
Address ip(std::string_view text) { return asio::ip::make_address(text); }

// ---- Queries and answers ----

TEST(MakeQuery, IsOneRecursiveQuestionForTheFamily) {
  for (const auto& [family, type] : {std::pair{Family::V4, dns::rtype::A}, std::pair{Family::V6, dns::rtype::AAAA}}) {
    // The mixed case and the non-zero id show that both reach the wire unchanged; the decoded name
    // gains only the final dot of the root.
    auto query = make_query("Sub.Example.org", family, 0x1234);
    ASSERT_TRUE(query.has_value());
    auto decoded = dns::decode_dns_message(query->wire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header.id, 0x1234);
    EXPECT_FALSE(decoded->header.qr);
    EXPECT_EQ(decoded->header.opcode, 0);
    EXPECT_TRUE(decoded->header.rd);
    ASSERT_EQ(decoded->questions.size(), 1u);
    EXPECT_EQ(decoded->questions[0].name.to_string(), "Sub.Example.org.");
    EXPECT_EQ(decoded->questions[0].type, type);
    EXPECT_EQ(decoded->questions[0].klass, dns::rclass::IN);
    EXPECT_TRUE(decoded->answers.empty());
  }
}

TEST(MakeQuery, RefusesWhatIsNoName) {
  // In turn: nothing at all, the root alone, an empty label in the middle, and a backslash that
  // escapes nothing.
  for (std::string_view name : {"", ".", "a..b", "x\\"}) {
    auto query = make_query(name, Family::V4, 0);
    ASSERT_FALSE(query.has_value()) << name;
    EXPECT_EQ(query.error().kind, LookupErrorKind::InvalidName);
  }
  // A DNS label holds at most 63 octets, so 64 is the shortest length that must be refused.
  const std::string long_label(64, 'a');
  EXPECT_FALSE(make_query(long_label + ".test", Family::V4, 0).has_value());
}

struct AnswerCase {
  std::string label;
  // Spoils or varies one thing in a fresh copy of the base message, which is otherwise a valid
  // answer.
  std::function<void(dns::DnsMessage&)> edit;
  // The outer optional is answer_to's verdict on whether the message belongs to the query; the
  // LookupResult inside may still be an error, as in the SERVFAIL case.
  std::optional<LookupResult> expected;  // none: not an answer to the query
};

TEST(AnswerTo, TakesOnlyAnswersToTheQueryAndTheirFamily) {
  const auto query = make_query("good.test", Family::V4, 77);
  ASSERT_TRUE(query.has_value());
  const auto name = *dns::DnsName::parse("good.test.");
  // Two A records stand around an AAAA and a CNAME, so the expected pair shows both that other
  // types are skipped and that the order of the records is kept.
  auto base = [&] {
    dns::DnsMessage m;
    m.header.id = 77;
    m.header.qr = true;
    m.questions.push_back(query->question);
    m.answers.push_back(dns::DnsRecord::make_a(name, 60, asio::ip::make_address_v4("203.0.113.1")));
    m.answers.push_back(dns::DnsRecord::make_aaaa(name, 60, asio::ip::make_address_v6("2001:db8::1")));
    m.answers.push_back(dns::DnsRecord::make_name(dns::rtype::CNAME, name, 60, *dns::DnsName::parse("x.test.")));
    m.answers.push_back(dns::DnsRecord::make_a(name, 60, asio::ip::make_address_v4("203.0.113.2")));
    return m;
  };
  const LookupResult two = ips({"203.0.113.1", "203.0.113.2"});
  // LookupResult{} is a success with an empty list. The NXDOMAIN and truncated cases keep the
  // base's address records, so they pass only if the header alone makes answer_to drop them.
  const std::vector<AnswerCase> cases = {
      {"as it is", [](dns::DnsMessage&) {}, two},
      {"name in other case", [](dns::DnsMessage& m) { m.questions[0].name = *dns::DnsName::parse("GOOD.Test."); }, two},
      {"empty question section", [](dns::DnsMessage& m) { m.questions.clear(); }, two},
      {"another id", [](dns::DnsMessage& m) { m.header.id = 78; }, std::nullopt},
      {"not a response", [](dns::DnsMessage& m) { m.header.qr = false; }, std::nullopt},
      {"another type", [](dns::DnsMessage& m) { m.questions[0].type = dns::rtype::AAAA; }, std::nullopt},
      {"another class", [](dns::DnsMessage& m) { m.questions[0].klass = 3; }, std::nullopt},
      {"another name", [](dns::DnsMessage& m) { m.questions[0].name = *dns::DnsName::parse("bad.test."); },
       std::nullopt},
      {"a second question of another name",
       [](dns::DnsMessage& m) {
         // The first question stays correct, so only the second one can cause the refusal.
         m.questions.push_back(m.questions[0]);
         m.questions[1].name = *dns::DnsName::parse("bad.test.");
       },
       std::nullopt},
      {"NXDOMAIN", [](dns::DnsMessage& m) { m.header.rcode = dns::rcode::NXDOMAIN; }, LookupResult{}},
      {"truncated", [](dns::DnsMessage& m) { m.header.tc = true; }, LookupResult{}},
      {"SERVFAIL", [](dns::DnsMessage& m) { m.header.rcode = dns::rcode::SERVFAIL; },
       LookupResult(
           std::unexpected(LookupError{LookupErrorKind::ResponseCode, "the server answered with response code 2", 2}))},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that edits do not add up.
    auto message = base();
    c.edit(message);
    EXPECT_EQ(answer_to(message, *query), c.expected) << c.label;
  }
  // An AAAA query takes the AAAA records only.
  const auto v6 = make_query("good.test", Family::V6, 77);
  // The same four records and the same id; only the question changes, so one address is left
  // instead of two.
  auto message = base();
  message.questions[0] = v6->question;
  EXPECT_EQ(answer_to(message, *v6), LookupResult(ips({"2001:db8::1"})));
}

TEST(AddressRanges, TellUnusableLocalAndFakeAddresses) {
  struct Case {
    std::string_view address;
    bool unusable;
    bool local;
    bool fake;
  };
  const Case cases[] = {
      {"203.0.113.7", false, false, false},
      {"0.1.2.3", true, false, false},
      {"127.0.0.1", true, true, false},
      {"10.255.0.1", true, true, false},
      {"172.16.0.1", true, true, false},
      {"172.31.255.255", true, true, false},
      {"172.32.0.1", false, false, false},
      {"192.168.7.7", true, true, false},
      {"100.64.0.1", true, true, false},
      {"100.127.255.255", true, true, false},
      {"100.128.0.1", false, false, false},
      {"169.254.1.1", true, true, false},
      {"198.18.0.5", false, false, true},
      {"198.19.255.255", false, false, true},
      {"198.20.0.1", false, false, false},
      {"::", true, false, false},
      {"::1", true, true, false},
      {"fc00::1", true, true, false},
      {"fdff::1", true, true, false},
      {"fe80::1", true, true, false},
      {"febf::1", true, true, false},
      {"fec0::1", false, false, false},
      {"2001:db8::1", false, false, false},
      {"::ffff:127.0.0.1", true, true, false},
      {"::ffff:10.0.0.1", true, true, false},
      {"::ffff:198.18.1.1", false, false, true},
      {"::ffff:0.0.0.1", true, false, false},
      {"::ffff:203.0.113.7", false, false, false},
  };
  for (const auto& c : cases) {
    const auto address = ip(c.address);
    EXPECT_EQ(is_unusable_doh_address(address), c.unusable) << c.address;
    EXPECT_EQ(is_local_address(address), c.local) << c.address;
    EXPECT_EQ(is_fake_ip_address(address), c.fake) << c.address;
  }
}

TEST(AcceptableDohAnswer, NeedsAnAddressAndNoUnusableOne) {
  EXPECT_TRUE(acceptable_doh_answer(ips({"203.0.113.7", "2001:db8::1"})));
  EXPECT_FALSE(acceptable_doh_answer({}));
  // One refused address spoils the whole answer; the good one beside it is not picked out.
  EXPECT_FALSE(acceptable_doh_answer(ips({"203.0.113.7", "127.0.0.1"})));
  EXPECT_FALSE(acceptable_doh_answer(ips({"::ffff:192.168.0.1"})));
}

// ---- Against a DNS-over-HTTPS server on loopback ----

class DohServerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the tests may use server_
  // without checking that it holds a value.
  void SetUp() override {
    const auto& ca = http::test::system_test_ca();
    if (!ca) GTEST_SKIP() << ca.error();
    server_.emplace(dir_.path(), *ca);
    if (auto started = server_->start(); !started) GTEST_SKIP() << started.error();
  }

  // Makes a new client at each call, so exchanges made through query do not share connections.
  // EXPECT_TRUE does not stop the test, hence the null pointer for a failed build.
  static DohHttpClientPtr client() {
    auto made = build_doh_http_client(10s);
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  LookupResult query(std::string_view endpoint, std::string_view name, Family family = Family::V4,
                     std::chrono::nanoseconds limit = 10s) {
    auto q = make_query(name, family, 0);
    EXPECT_TRUE(q.has_value());
    return run(doh_query(client(), server_->endpoint(endpoint), *q, limit));
  }

  LookupResult resolve(DohResolver& resolver, std::string name, Family family = Family::V4) {
    return run(resolver.resolve(std::move(name), family));
  }

  // Declared before server_, which is given its path: members are destroyed in reverse order, so
  // the server goes first.
  ScratchDir dir_{"doh"};
  std::optional<test::DohServer> server_;
};

// A name asked for in one family and what must come of it.
struct LookupCase {
  std::string_view name;
  Family family;
  LookupResult want;
};

TEST_F(DohServerTest, OneExchangeGivesTheAnswerOrWhyNot) {
  const LookupCase cases[] = {
      {"good.test", Family::V4, ips({"203.0.113.7"})},
      {"good.test", Family::V6, ips({"2001:db8::7"})},
      {"bare.test", Family::V4, ips({"203.0.113.12"})},
      {"nx.test", Family::V4, LookupResult{}},
      {"servfail.test", Family::V4, failure(LookupErrorKind::ResponseCode, 2)},
      {"forbidden.test", Family::V4, failure(LookupErrorKind::HttpStatus, 403)},
      {"unplanned.test", Family::V4, failure(LookupErrorKind::HttpStatus, 404)},
      {"large.test", Family::V4, failure(LookupErrorKind::TooLarge)},
      {"garbage.test", Family::V4, failure(LookupErrorKind::Malformed)},
      {"stranger.test", Family::V4, failure(LookupErrorKind::Malformed)},
  };
  for (const auto& c : cases) expect_result(query("a", c.name, c.family), c.want, c.name);
  // The unusable addresses come back as they are: the callers judge them.
  expect_result(query("a", "mixed.test"), ips({"203.0.113.7", "127.0.0.1"}), "mixed.test");
}

TEST_F(DohServerTest, TheLimitBoundsTheExchange) {
  // The client is built with 10 s, so the 300 ms given to doh_query is what ends the exchange.
  expect_result(query("a", "slow.test", Family::V4, 300ms), failure(LookupErrorKind::TimedOut), "slow.test");
}

TEST_F(DohServerTest, TheCertificateMustBeValidForTheAddress) {
  // A certificate of the trusted CA, for a name only: not for 127.0.0.1.
  auto other = http::test::other_name_certificate(dir_.path() / "other");
  ASSERT_TRUE(other.has_value()) << other.error();
  test::DohServer wrong(dir_.path() / "other", *other);
  ASSERT_TRUE(wrong.start().has_value());
  auto q = make_query("good.test", Family::V4, 0);
  auto got = run(doh_query(client(), wrong.endpoint("a"), *q, 10s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, LookupErrorKind::TlsFailed);
  // exchange and lookup_error pass the HTTP client's text through unchanged, so it still names the
  // step that failed.
  EXPECT_NE(got.error().text.find("TLS handshake failed"), std::string::npos) << got.error().text;
}

TEST_F(DohServerTest, ResolverTakesTheFirstAcceptableAnswer) {
  // One resolver serves all rows, so the later ones also run on a client that has been through
  // refused answers and failures.
  DohResolver resolver(server_->options());
  const LookupCase cases[] = {
      {"good.test", Family::V4, ips({"203.0.113.7"})},
      {"good.test", Family::V6, ips({"2001:db8::7"})},
      // a answers first with 127.0.0.1 among good addresses: b's answer wins.
      {"mixed.test", Family::V4, ips({"198.51.100.9"})},
      // a's 403 and a's over-long body only drop a.
      {"forbidden.test", Family::V4, ips({"198.51.100.10"})},
      {"large.test", Family::V4, ips({"198.51.100.11"})},
      // Every answer unusable: an empty list, not a failure.
      {"unusable.test", Family::V4, LookupResult{}},
      {"nx.test", Family::V4, LookupResult{}},
      // Every endpoint failed: the last reason (c answers last).
      {"failing.test", Family::V4, failure(LookupErrorKind::HttpStatus, 503)},
      {"servfail.test", Family::V4, failure(LookupErrorKind::ResponseCode, 2)},
      {"no..name", Family::V4, failure(LookupErrorKind::InvalidName)},
  };
  // The rows depend on the order in which the endpoints answer: race returns at the first
  // acceptable answer and otherwise keeps the failure that arrived last, which is why failing.test
  // expects c's 503. no..name ends in make_query, before any request.
  for (const auto& c : cases) expect_result(resolve(resolver, std::string(c.name), c.family), c.want, c.name);
}

TEST_F(DohServerTest, ResolverTimesOutDistinctly) {
  // The 300 ms bounds both each doh_query and the timer of the race. Whichever arrives first, the
  // result is TimedOut.
  DohResolver resolver(server_->options(300ms));
  expect_result(resolve(resolver, "slow.test"), failure(LookupErrorKind::TimedOut), "slow.test");
}

TEST_F(DohServerTest, ResolverMakesItsClientOnceAndKeepsAFailure) {
  std::atomic<int> made{0};
  auto options = server_->options();
  // Captures the counter by reference, so the counter has to outlive the resolver that stores this
  // function.
  options.make_client = [&made]() -> std::expected<DohHttpClientPtr, DohFailure> {
    ++made;
    return build_doh_http_client(10s);
  };
  DohResolver resolver(options);
  expect_result(resolve(resolver, "good.test"), ips({"203.0.113.7"}), "first");
  expect_result(resolve(resolver, "mixed.test"), ips({"198.51.100.9"}), "second");
  // Two lookups, one build: the second found the client stored by the first.
  EXPECT_EQ(made.load(), 1);

  // The kind of a failed build is kept with it, and no second build runs.
  for (const DohFailureKind kind : {DohFailureKind::TlsFailed, DohFailureKind::OtherFailure}) {
    std::atomic<int> tried{0};
    // Changes only the local options; the resolver above was given a copy and keeps its own
    // factory.
    options.make_client = [&tried, kind]() -> std::expected<DohHttpClientPtr, DohFailure> {
      ++tried;
      return std::unexpected(DohFailure{kind});
    };
    DohResolver broken(options);
    for (int i = 0; i < 2; ++i) {
      auto got = resolve(broken, "good.test");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, LookupErrorKind::Client);
      EXPECT_NE(got.error().text.find(doh_failure_name(kind)), std::string::npos) << got.error().text;
      // Holds for these two kinds only: for a Client error doh_failure_of tells TlsFailed from the
      // rest and reports the rest as OtherFailure.
      EXPECT_EQ(doh_failure_of(got.error()), DohFailure{kind});
    }
    // The second lookup got the stored error without calling the factory again.
    EXPECT_EQ(tried.load(), 1);
  }
}

TEST_F(DohServerTest, ResolverServesLookupsFromAThreadPool) {
  // Declared before the pool, so that on an early return from a failed ASSERT the pool is stopped
  // and joined before the resolver is destroyed.
  auto resolver = std::make_shared<DohResolver>(server_->options());
  // Four lookups on three threads, so the first calls to client() can meet in its call_once, and
  // the races can run in parallel on strands of their own.
  asio::thread_pool pool(3);
  std::vector<std::future<LookupResult>> answers;
  for (std::string name : {"mixed.test", "good.test", "forbidden.test", "unusable.test"}) {
    answers.push_back(asio::co_spawn(pool, resolver->resolve(name, Family::V4), asio::use_future));
  }
  // In the order of the names above: the futures are read in the order they were started,
  // whichever lookup finishes first.
  std::vector<LookupResult> want = {ips({"198.51.100.9"}), ips({"203.0.113.7"}), ips({"198.51.100.10"}),
                                    LookupResult{}};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // A bounded wait turns a lookup that hangs into a failed test, where get() alone would block
    // for good.
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    expect_result(answers[i].get(), want[i], std::to_string(i));
  }
  // Waits for work still on the pool, such as exchanges that lost their race, while the resolver
  // and the server still exist.
  pool.join();
}

}  // namespace
}  // namespace vexo::core::doh
