#include "core/records/url_host.hpp"

#include <gtest/gtest.h>

#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;

TEST(UrlHost, ReadsHostsAsTheUrlStandardDoes) {
  using K = UrlHostKind;
  struct Case {
    const char* url;
    std::optional<UrlHost> host;
  };
  auto name = [](K kind, const char* text) { return UrlHost{kind, text, std::nullopt}; };
  auto ip = [](K kind, const char* text) { return UrlHost{kind, {}, ip_bytes(text)}; };
  for (const auto& c : std::vector<Case>{
           {"HTTPS://Dns.EXAMPLE/x", name(K::Domain, "dns.example")},
           {"https://b\u00fccher.example/", name(K::Domain, "xn--bcher-kva.example")},
           {"https://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com", name(K::Domain, "example.com")},
           {"https://\uff11\uff19\uff12\uff0e\uff10\uff0e\uff12\uff0e\uff11/", ip(K::Ipv4, "192.0.2.1")},
           {"https://%31%39%32.0.2.1/", ip(K::Ipv4, "192.0.2.1")},
           {"https://0x7f.1", ip(K::Ipv4, "127.0.0.1")},
           {"https://3221225985", ip(K::Ipv4, "192.0.2.1")},
           {"https://192.0.2.1.", ip(K::Ipv4, "192.0.2.1")},
           {"https:192.0.2.1", ip(K::Ipv4, "192.0.2.1")},  // special schemes need no slashes
           {"https:\\\\192.0.2.1\\x", ip(K::Ipv4, "192.0.2.1")},
           {"https://user:p@ss@192.0.2.1:443/", ip(K::Ipv4, "192.0.2.1")},
           {" \thttps://192.0.\n2.1 ", ip(K::Ipv4, "192.0.2.1")},
           {"udp://[2001:DB8::1]:53", ip(K::Ipv6, "2001:db8::1")},
           {"udp://Dns.Example:53", name(K::Opaque, "Dns.Example")},
           {"udp://%31.2.3.4", name(K::Opaque, "%31.2.3.4")},
           {"udp://b\u00fccher", name(K::Opaque, "b%C3%BCcher")},
           {"udp://", UrlHost{}},
           {"file:///etc/hosts", UrlHost{}},
           {"file://localhost/etc", UrlHost{}},
           {"file://192.0.2.1/share", ip(K::Ipv4, "192.0.2.1")},
           {"https://a.1", std::nullopt},  // ends in a number that is no IPv4 address
           {"https://1.2.3.4.5", std::nullopt},
           {"https://192.0.2.256", std::nullopt},
           {"https://4294967296", std::nullopt},
           {"https://99999999999999999999999999999999", std::nullopt},
           {"https://0x1.0xffffffffffffffffffffff", std::nullopt},
           {"https://ex%41mple.com", name(K::Domain, "example.com")},
           {"https://ex%00mple.com", std::nullopt},
           {"https://exa mple.com", std::nullopt},
           {"https://:443", std::nullopt},
           {"https://user@", std::nullopt},
           {"udp://:53", std::nullopt},
           {"udp://a<b", std::nullopt},
           {"https://[::1", std::nullopt},
           {"https://[1:2:3:4:5:6::7:8]/", std::nullopt},
           {"udp://[192.0.2.53:53]", std::nullopt},
           {"mailto:x@example.com", std::nullopt},  // no host
           {"udp:192.0.2.1", std::nullopt},
           {"no scheme", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(UrlHostText, WritesTheHostAsTheUrlHoldsIt) {
  for (const auto& [url, text] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"https://EXAMPLE.com/x", "example.com"},
           {"https://0x7f.1/", "127.0.0.1"},
           {"https://[2001:DB8::0:1]:8443/", "[2001:db8::1]"},
           {"udp://Opaque.Host/", "Opaque.Host"},
           {"udp:///path", ""},
       }) {
    auto host = url_host(url);
    ASSERT_TRUE(host.has_value()) << url;
    EXPECT_EQ(url_host_text(*host), text) << url;
  }
}

TEST(LookupHostName, TheNameFormOfAHost) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
  };
  for (const Case& c : std::vector<Case>{
           {" B\xC3\xBC"
            "cher.Example. ",
            "xn--bcher-kva.example"},
           {"a.com..", "a.com."},  // only one dot goes
           {"ex%41mple.com", "example.com"},
           {"", std::nullopt},
           {".", std::nullopt},
           {"[2001:db8::1]", std::nullopt},  // an address, as is every form below
           {"0x7f.1", std::nullopt},
           {"192.0.2.1.", std::nullopt},
           {"example.123", std::nullopt},  // ends in a number that is no address: refused
           {"ex%zzample", std::nullopt},
       }) {
    EXPECT_EQ(lookup_host_name(c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace vexo::core::records
