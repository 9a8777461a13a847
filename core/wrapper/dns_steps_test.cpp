/*
 * Runs the DNS steps on small YAML documents and reads the changed sections back with texts_of and
 * keys_of. The inputs mix plain addresses with resolvers behind a URL scheme, because the steps
 * treat the two differently. The pins test works on whole texts instead, so it can show when a
 * text must come back unchanged.
 */
#include "core/wrapper/dns_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wrapper/preset_config.hpp"
#include "core/wrapper/wrapper_test_support.hpp"

namespace vexo::core::wrapper {
namespace {

using ::testing::ElementsAre;
using namespace testing;

TEST(WireguardDnsEntries, KeepsPlainResolversOnly) {
  struct Case {
    std::string proxy;
    std::vector<std::string> dns;  // empty: neither key is left
  };
  const Case cases[] = {
      {"{type: wireguard, dns: [1.1.1.1, 'udp://9.9.9.9:53', 'https://dns.example/dns-query']}",
       {"1.1.1.1", "9.9.9.9:53"}},
      {"{type: wireguard, remote-dns-resolve: true, dns: ['tls://dns.example']}", {}},
      {"{type: wireguard}", {}},
  };
  for (const Case& c : cases) {
    YamlValue proxy = read_back(c.proxy);
    wireguard_dns_entries(proxy, nullptr, DnsInputs{});
    EXPECT_EQ(texts_of(proxy.find("dns")), c.dns) << c.proxy;
    EXPECT_EQ(proxy.find("remote-dns-resolve") != nullptr, !c.dns.empty()) << c.proxy;
  }
  // A proxy of another type keeps even its https resolver.
  YamlValue other = read_back("{type: ss, dns: ['https://dns.example/dns-query']}");
  wireguard_dns_entries(other, nullptr, DnsInputs{});
  EXPECT_THAT(texts_of(other.find("dns")), ElementsAre("https://dns.example/dns-query"));
}

TEST(AiServiceDns, PolicyAndDefaultNameservers) {
  YamlValue dns = read_back("{nameserver: ['https://dns.example/dns-query', 192.0.2.53], nameserver-policy: {x: y}}");
  add_ai_service_dns(dns);
  // The policy {x: y} of the input is replaced, not merged.
  EXPECT_THAT(keys_of(*dns.find("nameserver-policy")), ElementsAre("chatgpt.com", "chat.openai.com"));
  // Only the plain address qualifies; the https resolver has a host name that itself needs
  // resolving.
  EXPECT_THAT(texts_of(dns.find("default-nameserver")), ElementsAre("192.0.2.53"));
  YamlValue named = read_back("{nameserver: ['https://dns.example/dns-query']}");
  add_ai_service_dns(named);
  // Without a plain address among the nameservers, the built-in direct servers are used.
  EXPECT_EQ(texts_of(named.find("default-nameserver")), records::builtin_direct_dns());
}

TEST(ServerPins, WrittenUnderTheDnsSection) {
  const ServerPins pins = {{"ss.example.net", {"192.0.2.7"}}};
  const YamlValue doc = read_back(write_server_pins_to_config("dns: {enable: true}\nrules: []\n", pins));
  EXPECT_THAT(texts_of(doc.find("dns")->find("proxy-server-pins")->find("ss.example.net")), ElementsAre("192.0.2.7"));
  // No dns section, a dns that is not a mapping, and a text that does not parse.
  for (const std::string text : {"rules: []\n", "dns: [a]\n", "dns: {a: [\n"}) {
    EXPECT_EQ(write_server_pins_to_config(text, pins), text);
  }
  EXPECT_EQ(write_server_pins_to_config("dns: {}\n", {}), "dns: {}\n");
}

TEST(PolicyDns, NameServersAndServerNames) {
  DnsInputs inputs;
  inputs.default_dns.direct = {"192.0.2.53"};
  const std::vector<std::string> servers = {"srv.example.net"};
  const YamlValue dns = policy_dns_section(servers, inputs);
  EXPECT_THAT(texts_of(dns.find("nameserver")), ElementsAre("192.0.2.53"));
  EXPECT_THAT(texts_of(dns.find("proxy-server-nameserver")), ElementsAre("192.0.2.53"));
  EXPECT_EQ(texts_of(dns.find("fake-ip-filter")).back(), "srv.example.net");
}

}  // namespace
}  // namespace vexo::core::wrapper
