#include "core/config/wg_validate.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/config/wg_keys_test_support.hpp"
#include "base/log/log.hpp"

namespace vexo::core::config {
namespace {

using namespace test_keys;  // NOLINT: the fixture keys

using records::IpBytes;
using records::SocketAddress;
using records::WgError;
using records::WgErrorKind;
using wg_conf_parser::WgConfInfo;


IpBytes ip(std::string_view text) { return records::parse_ip_address(text).value(); }
SocketAddress sa(std::string_view address, std::uint16_t port) { return {ip(address), port}; }

// Answers from a table; counts the questions.
class FakeResolver final : public EndpointResolver {
 public:
  std::expected<std::vector<SocketAddress>, std::string> answer = std::vector<SocketAddress>{};
  std::vector<std::string> asked;
  std::expected<std::vector<SocketAddress>, std::string> resolve(std::string_view host_port) override {
    asked.emplace_back(host_port);
    return answer;
  }
};

WgConfInfo conf_with(std::string endpoint) {
  WgConfInfo conf;
  conf.private_key = kPrivate;
  conf.public_key = kPublic;
  conf.preshared_key = kPreshared;
  conf.endpoint = std::move(endpoint);
  conf.allowed_ips = {"0.0.0.0/0", "::/0"};
  return conf;
}

void expect_no_key_in(const log::CaptureSink& capture) {
  for (const auto& event : capture.events()) {
    std::string line = log::format_event(event);
    for (std::string_view key : {kPrivate, kPublic, kPreshared}) {
      EXPECT_EQ(line.find(key), std::string::npos) << line;
      EXPECT_EQ(line.find(key.substr(0, 20)), std::string::npos) << line;
    }
  }
}

TEST(DecodeWgKey, FaultTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I", "Invalid padding"},
      {"WNA8rvzYhDZ1WPJoIywaY_p1DXw6AfzzT6VWzzStN0I=", "Invalid symbol 95, offset 21."},
      {"WNA8-vzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I=", "Invalid symbol 45, offset 4."},
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0J=", "Invalid last symbol 74, offset 42."},
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I=A", "Invalid symbol 61, offset 43."},
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0IAA", "Invalid input length: 45"},
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0IAAA", "Invalid padding"},
      {"WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I= ", "Invalid symbol 32, offset 44."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AB=C", "Invalid symbol 61, offset 2."},
      {"AAAAAAAAAAAAAAAAAAAAAA==", "expected 32 bytes, got 16"},
      {"", "expected 32 bytes, got 0"},
  };
  for (const auto& [text, reason] : cases) {
    auto key = decode_wg_key(text);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().debug(), WgError::InvalidKey(reason).debug()) << text;
  }
  auto good = decode_wg_key(kPrivate);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)[0], 0x58);  // "WNA8" begins with 0x58 0xd0 0x3c
  EXPECT_EQ((*good)[2], 0x3c);
}

TEST(ParseIpNetwork, Reasons) {
  const std::pair<const char*, const char*> refused[] = {
      {"10.0.0.2", "invalid IP address syntax"},        {"10.0.0/8", "invalid IP address syntax"},
      {"fe80::1%eth0/64", "invalid IP address syntax"}, {"[::1]/128", "invalid IP address syntax"},
      {"10.0.0.0/33", "invalid IP prefix length"},      {"10.0.0.0/", "invalid IP prefix length"},
      {"::/129", "invalid IP prefix length"},           {"10.0.0.0/+8", "invalid IP prefix length"},
      {"10.0.0.0/8/8", "invalid IP prefix length"},
  };
  for (const auto& [text, reason] : refused) {
    auto network = parse_ip_network(text);
    ASSERT_FALSE(network.has_value()) << text;
    EXPECT_EQ(network.error(), reason) << text;
  }
  EXPECT_EQ(parse_ip_network("10.1.2.3/8"), (records::IpNetwork{ip("10.1.2.3"), 8}));
  EXPECT_EQ(parse_ip_network("::/0"), (records::IpNetwork{ip("::"), 0}));
}

TEST(ValidateWgConfig, ValidConfigurationAndLogLines) {
  log::CaptureSink capture;
  WgConfInfo conf = conf_with("[2001:db8::1]:51820");
  conf.dns = {"dns.example", "10.8.0.1", "2001:db8::53"};
  conf.persistent_keepalive = 0;
  conf.mtu = 0;
  FakeResolver resolver;
  auto valid = validate_wg_config(conf, {}, resolver);
  ASSERT_TRUE(valid.has_value()) << valid.error().debug();
  EXPECT_TRUE(resolver.asked.empty());  // a literal needs no lookup
  EXPECT_EQ(valid->endpoint, sa("2001:db8::1", 51820));
  EXPECT_EQ(valid->private_key, decode_wg_key(kPrivate).value());
  EXPECT_EQ(valid->public_key, decode_wg_key(kPublic).value());
  EXPECT_EQ(valid->preshared_key, decode_wg_key(kPreshared).value());
  EXPECT_EQ(valid->allowed_ips, (std::vector<records::IpNetwork>{{ip("0.0.0.0"), 0}, {ip("::"), 0}}));
  EXPECT_EQ(valid->address, (records::IpNetwork{ip("10.0.0.2"), 32}));
  EXPECT_EQ(valid->dns, (std::vector<IpBytes>{ip("10.8.0.1"), ip("2001:db8::53")}));
  EXPECT_EQ(valid->persistent_keepalive, 0);
  EXPECT_EQ(valid->mtu, 0);

  std::vector<std::string> lines;
  for (const auto& event : capture.events()) {
    if (event.target == kLogTarget) lines.push_back(log::format_event(event));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO vexo_wg_core::config: validating WG config endpoint=[2001:db8::1]:51820",
                       "WARN vexo_wg_core::config: WG validate: skipping non-IP DNS entry dns=dns.example "
                       "error=invalid IP address syntax",
                       "INFO vexo_wg_core::config: WG config validated endpoint=[2001:db8::1]:51820 "
                       "allowed_ips=[0.0.0.0/0, ::/0] address=10.0.0.2/32 dns_count=2"}));
}

TEST(ValidateWgConfig, FaultsInOrderWithoutKeys) {
  struct Case {
    const char* name;
    void (*edit)(WgConfInfo&);
    WgError error;
    const char* message;  // the ERROR line's message
  };
  const Case cases[] = {
      {"private key", [](WgConfInfo& c) { c.private_key = "AAAA"; }, WgError::InvalidKey("expected 32 bytes, got 3"),
       "WG validate: invalid private key"},
      {"public key, checked after the private key",
       [](WgConfInfo& c) { c.public_key = "uKC+1h+Mr6bOmiChZRmMgYirBViKHyvtY18L9dLJulQ"; },
       WgError::InvalidKey("Invalid padding"), "WG validate: invalid peer public key"},
      {"preshared key", [](WgConfInfo& c) { c.preshared_key = "evrOVQXZggbTTetVSbzdBd4m2xBEKanGZH0JiOq6ph4"; },
       WgError::InvalidKey("Invalid padding"), "WG validate: invalid preshared key"},
      {"one bad AllowedIPs entry",
       [](WgConfInfo& c) {
         c.allowed_ips = {"10.0.0.0/8", "10.0.0.300/32"};
       },
       WgError::InvalidCidr("10.0.0.300/32", "invalid IP address syntax"), "WG validate: invalid AllowedIPs entry"},
      {"bare Address", [](WgConfInfo& c) { c.address = "10.8.0.2"; },
       WgError::InvalidCidr("10.8.0.2", "invalid IP address syntax"), "WG validate: invalid Address"},
      {"Address prefix", [](WgConfInfo& c) { c.address = "10.8.0.2/40"; },
       WgError::InvalidCidr("10.8.0.2/40", "invalid IP prefix length"), "WG validate: invalid Address"},
  };
  for (const auto& c : cases) {
    log::CaptureSink capture;
    WgConfInfo conf = conf_with("192.0.2.1:51820");
    c.edit(conf);
    FakeResolver resolver;
    auto valid = validate_wg_config(conf, {}, resolver);
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error().debug(), c.error.debug()) << c.name;
    bool logged = false;
    for (const auto& event : capture.events()) {
      if (event.level != log::Level::Error) continue;
      logged = true;
      EXPECT_EQ(event.message, c.message) << c.name;
      for (const auto& field : event.fields) {
        const std::string& reason = c.error.kind() == WgErrorKind::InvalidKey ? c.error.text() : c.error.second_text();
        if (field.key == "error") {
          EXPECT_EQ(field.value, reason) << c.name;
        }
      }
    }
    EXPECT_TRUE(logged) << c.name;
    expect_no_key_in(capture);
  }
}

TEST(ResolveWgEndpoint, LiteralsPinsAndTheResolver) {
  struct Case {
    const char* name;
    const char* endpoint;
    std::expected<std::vector<SocketAddress>, std::string> answer;
    bool asks;
    std::expected<SocketAddress, WgError> result;
  };
  const std::vector<SocketAddress> mixed{sa("2001:db8::7", 51820), sa("203.0.113.7", 51820), sa("203.0.113.8", 51820)};
  const std::vector<SocketAddress> only_v6{sa("2001:db8::7", 51820), sa("2001:db8::8", 51820)};
  const Case cases[] = {
      {"IPv4 literal", "192.0.2.1:51820", std::vector<SocketAddress>{}, false, sa("192.0.2.1", 51820)},
      {"IPv6 literal", "[2001:db8::1]:443", std::vector<SocketAddress>{}, false, sa("2001:db8::1", 443)},
      {"host: first IPv4 answer", "vpn.example:51820", mixed, true, sa("203.0.113.7", 51820)},
      {"host: only IPv6 answers", "vpn.example:51820", only_v6, true, sa("2001:db8::7", 51820)},
      {"pinned host", "Pinned.Example.:51820", std::vector<SocketAddress>{}, false, sa("198.51.100.9", 51820)},
      {"no answer", "vpn.example:51820", std::vector<SocketAddress>{}, true,
       std::unexpected(WgError::InvalidEndpoint("vpn.example:51820", "no addresses returned by DNS"))},
      {"resolver fault", "vpn.example:51820", std::unexpected(std::string("lookup failed")), true,
       std::unexpected(WgError::InvalidEndpoint("vpn.example:51820", "lookup failed"))},
  };
  const PinnedAddresses pins{{"pinned.example", {ip("2001:db8::9"), ip("198.51.100.9")}}};
  for (const auto& c : cases) {
    FakeResolver resolver;
    resolver.answer = c.answer;
    EXPECT_EQ(resolve_wg_endpoint(c.endpoint, pins, resolver), c.result) << c.name;
    EXPECT_EQ(resolver.asked, c.asks ? std::vector<std::string>{c.endpoint} : std::vector<std::string>{}) << c.name;
  }
}

TEST(ResolveWgEndpoint, LogLines) {
  log::CaptureSink capture;
  FakeResolver resolver;
  resolver.answer = std::vector<SocketAddress>{sa("203.0.113.7", 51820)};
  ASSERT_TRUE(resolve_wg_endpoint("vpn.example:51820", {}, resolver).has_value());
  resolver.answer = std::vector<SocketAddress>{};
  ASSERT_FALSE(resolve_wg_endpoint("vpn.example:51820", {}, resolver).has_value());
  resolver.answer = std::unexpected(std::string("lookup failed"));
  ASSERT_FALSE(resolve_wg_endpoint("vpn.example:51820", {}, resolver).has_value());
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(log::format_event(event));
  const std::string attempt =
      "INFO vexo_wg_core::config: endpoint is not a literal IP:port — attempting DNS resolution "
      "endpoint=vpn.example:51820";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       attempt,
                       "INFO vexo_wg_core::config: resolved WG endpoint endpoint=vpn.example:51820 "
                       "resolved=203.0.113.7:51820",
                       attempt,
                       "ERROR vexo_wg_core::config: WG validate: DNS returned no addresses endpoint=vpn.example:51820",
                       attempt,
                       "ERROR vexo_wg_core::config: WG validate: DNS resolution failed endpoint=vpn.example:51820 "
                       "error=lookup failed"}));
}

TEST(PinnedEndpointAddresses, TableLookup) {
  const PinnedAddresses pins{{"vpn.example", {ip("203.0.113.1"), ip("2001:db8::1")}}};
  EXPECT_EQ(pinned_endpoint_addresses(" VPN.example:443 ", pins),
            (std::vector<SocketAddress>{sa("203.0.113.1", 443), sa("2001:db8::1", 443)}));
  for (const char* none : {"vpn.example", "vpn.example:65536", "vpn.example:x", "other.example:443"}) {
    EXPECT_TRUE(pinned_endpoint_addresses(none, pins).empty()) << none;
  }
}

// The system lookup on names the machine answers itself.
TEST(SystemEndpointResolver, LiteralsLocalhostAndRefusals) {
  SystemEndpointResolver resolver;
  EXPECT_EQ(resolver.resolve("127.0.0.1:51820"), (std::vector<SocketAddress>{sa("127.0.0.1", 51820)}));
  EXPECT_EQ(resolver.resolve("[::1]:53"), (std::vector<SocketAddress>{sa("::1", 53)}));
  auto local = resolver.resolve("localhost:+51820");
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_FALSE(local->empty());
  for (const auto& address : *local) {
    EXPECT_EQ(address.port, 51820);
    EXPECT_TRUE(address.ip == ip("127.0.0.1") || address.ip == ip("::1"));
  }
  EXPECT_EQ(resolver.resolve("localhost"), std::unexpected(std::string("invalid socket address")));
  EXPECT_EQ(resolver.resolve("localhost:65536"), std::unexpected(std::string("invalid port value")));
  // Never handed to getaddrinfo, which would read only "local".
  EXPECT_EQ(resolver.resolve(std::string_view("local\0host:1", 12)),
            std::unexpected(std::string("the host name contains a NUL byte")));
}

}  // namespace
}  // namespace vexo::core::config
