#include "core/subscription/past_tunnel_fetch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "engine/app/net/outbound_interface.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::subscription {

void PrintTo(const PastTunnelFailure& failure, std::ostream* out) {
  *out << (failure.error ? failure.error->debug() : "\"" + failure.text + "\"") << " kind "
       << static_cast<int>(failure.kind);
}

namespace {

using Kind = SubscriptionFailureKind;
namespace dns = engine::dns;

Ipv4Address v4(const char* text) { return boost::asio::ip::make_address_v4(text); }

TEST(PastTunnelRequest, HostHeaderNamesOnlyAPortOtherThanTheDefault) {
  struct Case {
    const char* url;
    const char* host;
    const char* target;
  };
  const Case cases[] = {
      {"http://sub.example/list?token=1#frag", "sub.example", "/list?token=1"},
      {"http://sub.example:80/", "sub.example", "/"},
      {"https://sub.example:443", "sub.example", "/"},
      {"https://sub.example:8443/a/b", "sub.example:8443", "/a/b"},
      {"http://sub.example:443/", "sub.example:443", "/"},
      {"HTTPS://Sub.EXAMPLE./x", "sub.example.", "/x"},
      {"http://192.0.2.1:8080/x?", "192.0.2.1:8080", "/x?"},
      {"  http://0x7f.1/\t ", "127.0.0.1", "/"},
  };
  const HeaderList given = {{"User-Agent", "v2rayNG/1.9.5"}, {"Accept", "*/*"}};
  for (const auto& c : cases) {
    auto request = build_past_zavira_request(c.url, given);
    ASSERT_TRUE(request) << c.url;
    HeaderList expected = {{"Host", c.host}};
    expected.insert(expected.end(), given.begin(), given.end());
    EXPECT_EQ(request->headers, expected) << c.url;
    EXPECT_EQ(request->target, c.target) << c.url;
  }
  for (const char* bad : {"not a url", "http://", "http://exa mple/", "mailto:x"}) {
    EXPECT_EQ(build_past_zavira_request(bad, given).error().text, "request: not a valid URL") << bad;
  }
  // The request is written as text: a line break in a header never gets in.
  for (const HeaderList& bad : {HeaderList{{"X-A", "1\r\nInjected: 1"}}, HeaderList{{"X A", "1"}},
                                HeaderList{{"X:A", "1"}}, HeaderList{{"", "1"}}}) {
    EXPECT_EQ(build_past_zavira_request("http://sub.example/", bad).error().text, "client: not a valid header value");
  }
}

TEST(PastTunnelRequest, RedirectTargetOnlyForRedirectStatusesWithAReadableLocation) {
  const std::string base = "https://sub.example/a/b?x=1";
  struct Case {
    unsigned status;
    HeaderList headers;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {301, {{"Location", "https://other.example/list"}}, "https://other.example/list"},
      {302, {{"location", "/c"}}, "https://sub.example/c"},
      {303, {{"LOCATION", "d?y=2"}}, "https://sub.example/a/d?y=2"},
      {307, {{"Location", "//cdn.example/e"}}, "https://cdn.example/e"},
      {308, {{"Location", " http://plain.example/ "}}, "http://plain.example/"},
      // The first Location counts.
      {302, {{"Location", "/first"}, {"Location", "/second"}}, "https://sub.example/first"},
      {302, {}, std::nullopt},
      {302, {{"Location", "/caf\xc3\xa9"}}, std::nullopt},
      {302, {{"Location", "http://exa mple/"}}, std::nullopt},
      {300, {{"Location", "/c"}}, std::nullopt},
      {304, {{"Location", "/c"}}, std::nullopt},
      {200, {{"Location", "/c"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_target(base, c.status, c.headers), c.target) << c.status;
  }
}

TEST(PastTunnelRequest, RedirectPolicy) {
  struct Case {
    const char* from;
    const char* to;
    std::uint32_t count;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"http://a.example/", "https://b.example/", 0, nullptr},
      {"https://a.example/", "https://b.example/", 9, nullptr},
      {"HTTP://a.example/", "HTTP://b.example/", 3, nullptr},
      {"https://a.example/", "https://b.example/", 10, "request: too many redirects"},
      // The count is checked first.
      {"https://a.example/", "http://b.example/", 10, "request: too many redirects"},
      {"http://a.example/", "ftp://b.example/", 0, "request: a redirect to a scheme other than http or https"},
      {"https://a.example/", "HTTP://b.example/", 0, "request: a redirect from https to http is refused"},
  };
  for (const auto& c : cases) {
    auto allowed = redirect_allowed(c.from, c.to, c.count);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(allowed) << c.from << " -> " << c.to;
    } else {
      ASSERT_FALSE(allowed) << c.from << " -> " << c.to;
      EXPECT_EQ(allowed.error(), PastTunnelFailure::failed(c.refusal));
    }
  }
}

TEST(PastTunnelLookup, JsonAnswerAddresses) {
  struct Case {
    const char* body;
    std::vector<Ipv4Address> addresses;
  };
  const Case cases[] = {
      {R"({"Status":0,"Answer":[{"name":"s.example.","type":5,"TTL":60,"data":"cdn.example."},
                                {"name":"cdn.example.","type":1,"TTL":60,"data":"192.0.2.7"},
                                {"type":28,"data":"2001:db8::7"},{"type":1,"data":"198.51.100.1"}]})",
       {v4("192.0.2.7"), v4("198.51.100.1")}},
      // Only strict dotted addresses of type 1 count.
      {R"({"Answer":[{"type":1,"data":"01.2.3.4"},{"type":1,"data":"example.org"},{"type":16,"data":"1.2.3.4"}]})", {}},
      {R"({"Status":3})", {}},
      {R"({"Answer":[{"type":1}]})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dns_addresses(c.body), c.addresses) << c.body;
}

TEST(PastTunnelLookup, DnsMessageAddresses) {
  const auto name = *dns::DnsName::parse("sub.example");
  dns::DnsMessage message;
  message.header.id = 7;
  message.header.qr = true;
  message.questions.push_back({name, dns::rtype::A, dns::rclass::IN});
  const auto cdn = *dns::DnsName::parse("cdn.example");
  message.answers.push_back(dns::DnsRecord::make_name(dns::rtype::CNAME, name, 60, cdn));
  message.answers.push_back(dns::DnsRecord::make_a(name, 60, v4("192.0.2.7")));
  message.answers.push_back(dns::DnsRecord::make_aaaa(name, 60, boost::asio::ip::make_address_v6("2001:db8::7")));
  message.answers.push_back(dns::DnsRecord::make_a(name, 60, v4("198.51.100.1")));
  auto wire = dns::encode_dns_message(message);
  ASSERT_TRUE(wire);
  EXPECT_EQ(dns_answer_addresses(*wire), (std::vector<Ipv4Address>{v4("192.0.2.7"), v4("198.51.100.1")}));
  const std::vector<std::uint8_t> cut(wire->begin(), wire->begin() + 20);
  EXPECT_TRUE(dns_answer_addresses(cut).empty());
  EXPECT_TRUE(dns_answer_addresses({}).empty());
}

TEST(PastTunnelFailures, ConnectAndUdpErrorsTakeTheKindOfTheSystemError) {
  struct Case {
    std::errc code;
    Kind kind;
  };
  const Case cases[] = {
      {std::errc::timed_out, Kind::timeout},
      {std::errc::network_unreachable, Kind::dns},
      {std::errc::network_down, Kind::dns},
      {std::errc::connection_refused, Kind::refused},
      {std::errc::connection_reset, Kind::refused},
      {std::errc::connection_aborted, Kind::refused},
      {std::errc::host_unreachable, Kind::refused},
      {std::errc::permission_denied, Kind::other},
      {std::errc::address_not_available, Kind::other},
  };
  for (const auto& c : cases) {
    const auto code = std::make_error_code(c.code);
    const auto failure = past_tunnel_connect_error(code);
    EXPECT_EQ(failure.text, "connect: " + code.message());
    EXPECT_EQ(failure.kind, c.kind) << code.message();
    EXPECT_FALSE(failure.error);
  }
  // The system category, as sockets report it, reads the same.
  EXPECT_EQ(past_tunnel_connect_error(std::error_code(ECONNREFUSED, std::system_category())).kind, Kind::refused);
  EXPECT_EQ(past_tunnel_udp_error(std::make_error_code(std::errc::address_not_available)),
            "udp: " + std::make_error_code(std::errc::address_not_available).message());
}

TEST(PastTunnelFailures, BecomeSubscriptionFailures) {
  auto text = failure_from_past_zavira(PastTunnelFailure::failed("connect: no answer within 5s", Kind::timeout));
  EXPECT_EQ(text.message, "connect: no answer within 5s");
  EXPECT_EQ(text.error, WgError::SubscriptionFetch("connect: no answer within 5s"));
  EXPECT_EQ(text.kind, Kind::timeout);

  auto status = failure_from_past_zavira(PastTunnelFailure::of_error(WgError::SubscriptionHttpStatus(503)));
  EXPECT_EQ(status.error, WgError::SubscriptionHttpStatus(503));
  EXPECT_EQ(status.kind, Kind::http);
  EXPECT_EQ(status.status, 503);

  EXPECT_EQ(limit_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(limit_text(std::chrono::milliseconds(300)), "300ms");
}

TEST(PastTunnelInputs, LookupServersFromDnsEntries) {
  const auto defaults = lookup_servers_from_dns_entries({});
  EXPECT_EQ(defaults.json_servers, (std::vector<std::string>{"https://1.1.1.1/dns-query", "https://8.8.8.8/resolve"}));
  ASSERT_EQ(defaults.plain_servers.size(), 3u);
  EXPECT_EQ(records::ip_address_text(defaults.plain_servers[2].ip), "9.9.9.9");
  EXPECT_EQ(defaults.plain_servers[2].port, 53);

  const std::vector<std::string> entries = {"https://dns.example/dns-query", "udp://192.0.2.53", "192.0.2.54:5353",
                                            "192.0.2.55#proxy=PROXY", "tls://192.0.2.56"};
  const auto taken = lookup_servers_from_dns_entries(entries);
  EXPECT_EQ(taken.json_servers, defaults.json_servers);
  ASSERT_EQ(taken.plain_servers.size(), 2u);
  EXPECT_EQ(records::ip_address_text(taken.plain_servers[0].ip), "192.0.2.53");
  EXPECT_EQ(taken.plain_servers[0].port, 53);
  EXPECT_EQ(taken.plain_servers[1].port, 5353);
}

TEST(PastTunnelInputs, BindingFromTheDefaultOutboundInterface) {
  auto& slot = engine::net::DEFAULT_OUTBOUND_INTERFACE;
  slot.store(std::nullopt);
  EXPECT_EQ(binding_from_default_interface().error(), WgError::SubscriptionFetch("no outbound interface"));
  engine::session::OutboundInterface iface;
  iface.name = "eth0";
  slot.store(iface);
  EXPECT_EQ(binding_from_default_interface().error(),
            WgError::SubscriptionFetch("the outbound interface has no IPv4 address"));
  iface.ipv4 = std::array<std::uint8_t, 4>{192, 0, 2, 10};
  slot.store(iface);
  EXPECT_EQ(binding_from_default_interface(), OutboundBinding{v4("192.0.2.10")});
  slot.store(std::nullopt);
  // A set-up failure is of kind dns.
  EXPECT_EQ(failure_from_setup(WgError::SubscriptionFetch("no outbound interface")).kind, Kind::dns);
}

TEST(PastTunnelFetch, RefusesWhatIsNotReachedBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"not a url", "request: not a valid URL"},
      {"ftp://sub.example/list", "request: the URL is neither http nor https"},
      {"http://[2001:db8::1]/list", "request: an IPv6 address is not reached past the tunnel"},
      {"https://[::ffff:192.0.2.1]:8443/", "request: an IPv6 address is not reached past the tunnel"},
      {"http://bad_name-.example/", "lookup: not a host name"},
  };
  for (const auto& c : cases) {
    auto fetched = engine::test_support::run(
        fetch_past_zavira(c.url, {}, OutboundBinding{v4("127.0.0.1")}, LookupServers{}, nullptr));
    ASSERT_FALSE(fetched) << c.url;
    EXPECT_EQ(fetched.error(), PastTunnelFailure::failed(c.text)) << c.url;
  }
}

}  // namespace
}  // namespace vexo::core::subscription
