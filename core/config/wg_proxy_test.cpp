#include "core/config/wg_proxy.hpp"

#include <gtest/gtest.h>

#include "core/config/wg_keys_test_support.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::config {
namespace {

using namespace test_keys;  // NOLINT: the fixture keys

using records::WgErrorKind;
using wg_conf_parser::WgConfInfo;
using Awg = awg_params::AwgParams;

const bool kRegistered = (engine::lib::register_protocols(), true);


WgConfInfo minimal_conf(std::string endpoint = "198.51.100.7:51820") {
  WgConfInfo conf;
  conf.private_key = kPrivate;
  conf.public_key = kPublic;
  conf.endpoint = std::move(endpoint);
  return conf;
}

std::string yaml_of(const YamlValue& value) {
  auto text = engine::schema::write_yaml(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(WgProxyFromConfig, FullConfigurationInTheEngineKeyOrder) {
  WgConfInfo conf = minimal_conf("vpn.example.net:51820");
  conf.preshared_key = kPreshared;
  conf.persistent_keepalive = 25;
  conf.allowed_ips = {"10.0.0.0/8", "::/0"};
  conf.address = "10.8.0.2/24";
  conf.mtu = 1420;
  conf.dns = {"1.1.1.1", "9.9.9.9"};
  Awg awg;
  awg.jc = 4;
  awg.h1 = "100-200";
  auto proxy = wg_proxy_from_config(conf, awg);
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(yaml_of(*proxy),
            "name: PROXY\n"
            "type: wireguard\n"
            "server: vpn.example.net\n"
            "port: 51820\n"
            "private-key: WNA8rvzYhDZ1WPJoIywaY/p1DXw6AfzzT6VWzzStN0I=\n"
            "public-key: uKC+1h+Mr6bOmiChZRmMgYirBViKHyvtY18L9dLJulQ=\n"
            "ip: 10.8.0.2/24\n"
            "pre-shared-key: evrOVQXZggbTTetVSbzdBd4m2xBEKanGZH0JiOq6ph4=\n"
            "mtu: 1420\n"
            "persistent-keepalive: 25\n"
            "allowed-ips:\n"
            "- 10.0.0.0/8\n"
            "- ::/0\n"
            "remote-dns-resolve: true\n"
            "dns:\n"
            "- 1.1.1.1\n"
            "- 9.9.9.9\n"
            "amnezia-wg-option:\n"
            "  jc: 4\n"
            "  h1: 100-200\n"
            "udp: true\n");
}

TEST(WgProxyFromConfig, DefaultsForAddressAndAllowedIps) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    const char* ip;
    const char* ipv6;  // "" for none
  };
  const Case cases[] = {
      {"no address", std::nullopt, "10.0.0.2/32", ""},
      {"bare IPv4", "10.8.0.2", "10.8.0.2/32", ""},
      {"only IPv6", "fd00::2", "10.0.0.2/32", "fd00::2/128"},
      {"IPv6 network", "fd00::2/64", "10.0.0.2/32", "fd00::2/64"},
  };
  for (const auto& c : cases) {
    WgConfInfo conf = minimal_conf();
    conf.address = c.address;
    auto proxy = wg_proxy_from_config(conf, std::nullopt);
    ASSERT_TRUE(proxy.has_value()) << c.name;
    EXPECT_EQ(zavira_url_parser::mapping_text(*proxy, "ip"), c.ip) << c.name;
    EXPECT_EQ(zavira_url_parser::mapping_text(*proxy, "ipv6").value_or(""), c.ipv6) << c.name;
    const YamlValue* allowed = proxy->find("allowed-ips");
    ASSERT_NE(allowed, nullptr);
    ASSERT_EQ(allowed->items().size(), 1u) << c.name;
    EXPECT_EQ(allowed->items()[0].scalar_text(), "0.0.0.0/0");
    for (const char* absent : {"pre-shared-key", "mtu", "persistent-keepalive", "remote-dns-resolve", "dns",
                               "reserved-bits", "amnezia-wg-option"}) {
      EXPECT_EQ(proxy->find(absent), nullptr) << c.name << ": " << absent;
    }
  }
}

TEST(WgProxyFromConfig, EndpointForms) {
  struct Case {
    const char* endpoint;
    const char* server;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"2001:db8::1:51820", "2001:db8::1", 51820},  // split at the last ":"
      {"vpn.example:0", "vpn.example", 0},
      {"vpn.example: 443 ", "vpn.example", 443},
      {"[2001:db8::1]", nullptr, 0},
      {"[2001:db8::1]51820", nullptr, 0},
      {"[2001:db8::1:51820", nullptr, 0},
      {"vpn.example:65536", nullptr, 0},
      {"vpn.example:", nullptr, 0},
      {"vpn.example", nullptr, 0},
      {"vpn.example:+443", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto proxy = wg_proxy_from_config(minimal_conf(c.endpoint), std::nullopt);
    if (c.server == nullptr) {
      ASSERT_FALSE(proxy.has_value()) << c.endpoint;
      EXPECT_EQ(proxy.error().kind(), WgErrorKind::ProtocolUrlParse);
      EXPECT_EQ(proxy.error().text(), std::string("wireguard: bad endpoint ") + c.endpoint);
      continue;
    }
    ASSERT_TRUE(proxy.has_value()) << c.endpoint;
    EXPECT_EQ(zavira_url_parser::mapping_text(*proxy, "server"), c.server) << c.endpoint;
    EXPECT_EQ(proxy->find("port")->scalar_text(), std::to_string(c.port)) << c.endpoint;
  }
}

TEST(AmneziaOptionMapping, KeyOrderFlagsAndVersion) {
  Awg all;
  all.jc = 1, all.jmin = 2, all.jmax = 3, all.s1 = 4, all.s2 = 5, all.s3 = 6, all.s4 = 7;
  all.h1 = "1", all.h2 = "2", all.h3 = "3-4", all.h4 = "5";
  all.i1 = "<b 0xf6ab>", all.i2 = "i2", all.i3 = "i3", all.i4 = "i4", all.i5 = "i5";
  all.header_protection_key = kPreshared;
  all.content_padding_addition = "0-16";
  all.rekey_after_time = "120", all.rekey_timeout = "5", all.reject_after_time = "180";
  all.keepalive_timeout = "10", all.max_handshake_attempts = "20";
  all.random_trailers = true, all.disable_cookies = true;
  EXPECT_EQ(yaml_of(amnezia_option_mapping(all)),
            "jc: 1\njmin: 2\njmax: 3\ns1: 4\ns2: 5\ns3: 6\ns4: 7\n"
            "h1: \"1\"\nh2: \"2\"\nh3: 3-4\nh4: \"5\"\n"
            "i1: <b 0xf6ab>\ni2: i2\ni3: i3\ni4: i4\ni5: i5\n"
            "header-protection-key: evrOVQXZggbTTetVSbzdBd4m2xBEKanGZH0JiOq6ph4=\n"
            "content-padding-addition: 0-16\nrekey-after-time: \"120\"\nrekey-timeout: \"5\"\n"
            "reject-after-time: \"180\"\nkeepalive-timeout: \"10\"\nmax-handshake-attempts: \"20\"\n"
            "random-trailers: true\ndisable-cookies: true\nversion: 3\n");

  Awg classic;
  classic.jc = 4, classic.jmin = 40, classic.jmax = 70, classic.s1 = 10, classic.s2 = 20;
  classic.h1 = "1", classic.h2 = "2", classic.h3 = "3", classic.h4 = "4";
  EXPECT_EQ(yaml_of(amnezia_option_mapping(classic)),
            "jc: 4\njmin: 40\njmax: 70\ns1: 10\ns2: 20\nh1: \"1\"\nh2: \"2\"\nh3: \"3\"\nh4: \"4\"\n");
  Awg off = classic;
  off.random_trailers = false;
  off.disable_cookies = false;
  EXPECT_EQ(yaml_of(amnezia_option_mapping(off)), yaml_of(amnezia_option_mapping(classic)));

  // Each newer value alone asks for version 3.
  std::optional<std::string> Awg::*newer[] = {
      &Awg::header_protection_key, &Awg::content_padding_addition, &Awg::rekey_after_time,      &Awg::rekey_timeout,
      &Awg::reject_after_time,     &Awg::keepalive_timeout,        &Awg::max_handshake_attempts};
  for (auto field : newer) {
    Awg one = classic;
    one.*field = "7";
    const YamlValue mapping = amnezia_option_mapping(one);
    const YamlValue* version = mapping.find("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->scalar_text(), "3");
  }
  for (auto flag : {&Awg::random_trailers, &Awg::disable_cookies}) {
    Awg one = classic;
    one.*flag = true;
    EXPECT_NE(amnezia_option_mapping(one).find("version"), nullptr);
  }
}

// What the engine reads back out of the single-proxy configuration.
TEST(WgProxyFromConfig, EngineLoadsTheProxyWithItsAmneziaValues) {
  ASSERT_TRUE(kRegistered);
  WgConfInfo conf = minimal_conf("vpn.example.net:51820");
  conf.preshared_key = kPreshared;
  conf.persistent_keepalive = 0;
  conf.address = "fd00::2/128";
  conf.mtu = 1280;
  conf.dns = {"10.8.0.1"};
  Awg awg;
  awg.jc = 3, awg.jmin = 10, awg.jmax = 50, awg.h1 = "100-200", awg.h2 = "300";
  awg.rekey_after_time = "120", awg.random_trailers = true;
  auto proxy = wg_proxy_from_config(conf, awg);
  ASSERT_TRUE(proxy.has_value());
  auto text = zavira_url_parser::single_proxy_config(*proxy);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  auto loaded = engine::config::load_config(engine::config::ConfigText{*text});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const auto* definition = loaded->find_proxy("PROXY");
  ASSERT_NE(definition, nullptr);
  const auto* wg = definition->as<engine::proxy::wg::OutboundWireguard>();
  ASSERT_NE(wg, nullptr);
  EXPECT_EQ(wg->common.server, "vpn.example.net");
  EXPECT_EQ(wg->common.port, 51820);
  EXPECT_EQ(wg->private_key, kPrivate);
  EXPECT_EQ(wg->pre_shared_key, kPreshared);
  EXPECT_EQ(wg->ip, "10.0.0.2/32");
  EXPECT_EQ(wg->ipv6, "fd00::2/128");
  EXPECT_EQ(wg->mtu, 1280);
  EXPECT_EQ(wg->persistent_keepalive, "0");
  EXPECT_EQ(wg->allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(wg->dns, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(wg->remote_dns_resolve, true);
  EXPECT_EQ(wg->udp, true);
  ASSERT_TRUE(wg->amnezia_wg_option.has_value());
  const auto& option = *wg->amnezia_wg_option;
  EXPECT_EQ(option.jc, 3u);
  EXPECT_EQ(option.jmax, 50u);
  EXPECT_EQ(option.h1, (engine::proxy::wg::HeaderRange{100, 201}));
  EXPECT_EQ(option.h2, (engine::proxy::wg::HeaderRange{300, 301}));
  EXPECT_EQ(option.rekey_after_time, "120");
  EXPECT_TRUE(option.random_trailers);
  EXPECT_EQ(option.version, 3);
}

}  // namespace
}  // namespace vexo::core::config
