/*
 * Checks the system resolver with inputs that need no outside name server to give a known answer:
 * address literals, localhost and a name under the reserved .invalid domain. Each coroutine is
 * driven to its end by run, and the result tells an error from a success without an address.
 */
#include "engine/dns/system_resolver.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using test_support::run;

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

TEST(SystemResolver, LiteralsAnswerThemselvesAndIpv6FollowsTheSwitch) {
  SystemResolver resolver(false);
  EXPECT_EQ(run(resolver.resolve("192.0.2.7", false)).value(), ip("192.0.2.7"));
  // IPv6 is still off here: resolve hands a literal back before it looks at the switch.
  EXPECT_EQ(run(resolver.resolve("2001:db8::1", false)).value(), ip("2001:db8::1"));
  EXPECT_EQ(run(resolver.resolve_v4("192.0.2.7", false)).value(), ip("192.0.2.7"));
  // The lookup succeeds and the IPv4 filter then empties it, so this is a value holding nullopt,
  // not an error.
  EXPECT_EQ(run(resolver.resolve_v4("2001:db8::1", false)).value(), std::nullopt);
  EXPECT_EQ(run(resolver.resolve_v6("localhost", false)).error(), "dns error: ipv6 disabled");
  resolver.set_ipv6(true);
  EXPECT_TRUE(resolver.ipv6());
  EXPECT_EQ(run(resolver.resolve_v6("::1", false)).value(), ip("::1"));
}

TEST(SystemResolver, AnswersNothingBeyondAddressLookups) {
  SystemResolver resolver(true);
  // The query bytes do not matter, as exchange refuses without reading them.
  EXPECT_EQ(run(resolver.exchange(DnsWire{0, 1})).error(),
            "system resolver does not support advanced dns features, please enable the dns server in your config");
  // From here to split_dns_applies the calls reach defaults that SystemResolver inherits and does
  // not override.
  EXPECT_EQ(run(resolver.cached_for(ip("127.0.0.1"))), std::nullopt);
  EXPECT_EQ(run(resolver.reverse_lookup_fake_ip(ip("198.18.0.1"))), std::nullopt);
  EXPECT_FALSE(run(resolver.fake_ip_exists(ip("198.18.0.1"))));
  EXPECT_FALSE(run(resolver.fake_ip_applies("example.com")));
  EXPECT_FALSE(resolver.fake_ip_enabled());
  EXPECT_EQ(resolver.lookup_hosts("localhost"), std::nullopt);
  EXPECT_FALSE(resolver.split_dns_applies(DnsWire{}));
  EXPECT_EQ(resolver.resolver_kind(), ResolverKind::System);
  // A failed lookup is an error, not "no address".
  EXPECT_FALSE(run(resolver.resolve("no-such-host.invalid", false)).has_value());
}

}  // namespace
}  // namespace vexo::engine::dns
