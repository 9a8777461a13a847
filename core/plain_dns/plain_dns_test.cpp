/*
 * Runs real lookups against a scripted DNS server on loopback, whose plan for each name decides
 * what comes back. The fixture starts one IPv4 server per test and skips when it cannot start.
 * Further tests cover a silent server, a port nobody listens on and a server on ::1.
 */
#include "core/plain_dns/plain_dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/doh/lookup_test_support.hpp"
#include "core/plain_dns/plain_dns_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::plain_dns {
namespace {

using doh::test::ips;
using doh::test::failure;
using doh::test::expect_result;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::test_support::run;
using engine::test_support::ScratchDir;

class PlainDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_.path());
    // A missing Python setup or a server that does not come up skips the test instead of failing
    // it.
    if (auto started = server_->start(); !started) GTEST_SKIP() << started.error();
  }

  LookupResult lookup(std::string name, Family family = Family::V4, std::chrono::nanoseconds timeout = 10s) {
    return run(plain_dns_lookup(server_->endpoint(), std::move(name), family, timeout));
  }

  // Declared before the server so that it is destroyed after it; the server's script lies in this
  // directory.
  ScratchDir dir_{"plain-dns"};
  std::optional<test::PlainDnsServer> server_;
};

TEST_F(PlainDnsTest, TakesTheAnswerToItsOwnQuery) {
  struct Case {
    std::string_view name;
    Family family;
    LookupResult want;
  };
  std::vector<Address> many;
  // Matches the server's 150 records in order. At 16 bytes or more each they take at least 2400
  // bytes, well past 512.
  for (int i = 1; i <= 150; ++i) many.push_back(asio::ip::make_address("203.0.113." + std::to_string(i)));
  // An empty LookupResult is a success without addresses. nx.test gets it because it has no plan,
  // truncated.test although its reply carries a record, and v6only.test because an AAAA record
  // does not answer an A query. A server failure, in contrast, is an error with code 2.
  const Case cases[] = {
      {"good.test", Family::V4, ips({"203.0.113.9"})},
      {"GOOD.test.", Family::V4, ips({"203.0.113.9"})},
      {"good.test", Family::V6, ips({"2001:db8::9"})},
      // Another id, no DNS message, another type or class, a query: all
      // skipped, the answer after them taken.
      {"stray.test", Family::V4, ips({"203.0.113.10"})},
      {"bare.test", Family::V4, ips({"203.0.113.11"})},
      {"nx.test", Family::V4, LookupResult{}},
      {"truncated.test", Family::V4, LookupResult{}},
      {"v6only.test", Family::V4, LookupResult{}},
      {"servfail.test", Family::V4, failure(LookupErrorKind::ResponseCode, 2)},
      // Unfiltered: the stub check must see such answers.
      {"fake.test", Family::V4, ips({"198.18.0.5"})},
      {"local.test", Family::V4, ips({"10.1.2.3"})},
      // More than 512 bytes in one datagram.
      {"many.test", Family::V4, many},
      {"no..name", Family::V4, failure(LookupErrorKind::InvalidName)},
  };
  for (const auto& c : cases) expect_result(lookup(std::string(c.name), c.family), c.want, c.name);
}

TEST_F(PlainDnsTest, TheTimeoutBoundsASilentServer) {
  expect_result(lookup("silent.test", Family::V4, 300ms), failure(LookupErrorKind::TimedOut), "silent.test");
}

TEST(PlainDns, APortWithoutServerFailsAtOnce) {
  // The refusal (ICMP port unreachable) ends the lookup long before the
  // timeout.
  const asio::ip::udp::endpoint nobody(asio::ip::make_address("127.0.0.1"),
                                       engine::test_support::free_loopback_port(SOCK_DGRAM));
  // The lookup's own limit of 600 s lies far beyond the 30 s given to run, so a pass cannot come
  // from the lookup timing out.
  auto got = run(plain_dns_lookup(nobody, "good.test", Family::V4, 600s), std::chrono::seconds(30));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, LookupErrorKind::Transport) << got.error().text;
}

TEST(PlainDns, AsksAnIpv6ServerFromAnIpv6Socket) {
  ScratchDir dir("plain-dns-v6");
  test::PlainDnsServer server(dir.path(), "::1");
  if (auto started = server.start(); !started) GTEST_SKIP() << started.error();
  // Family::V4 selects the record type asked for, not the transport: an A query travels over IPv6
  // here.
  expect_result(run(plain_dns_lookup(server.endpoint(), "good.test", Family::V4, 10s)), ips({"203.0.113.9"}),
                "over ::1");
}

}  // namespace
}  // namespace vexo::core::plain_dns
