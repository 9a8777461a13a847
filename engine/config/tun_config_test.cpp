#include "engine/config/tun_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;

std::string tun_error(std::string_view text) {
  YamlValue v = section(text, "tun");
  auto tun = read_tun_config(v);
  EXPECT_FALSE(tun.has_value()) << text;
  return tun ? std::string() : tun.error().message;
}

TEST(TunConfig, EnableIsRequired) {
  EXPECT_THAT(tun_error("tun: {}"), HasSubstr("missing field `enable`"));
  EXPECT_THAT(tun_error("tun: {device: tun0, mtu: 1400}"), HasSubstr("missing field `enable`"));
  EXPECT_THAT(tun_error("tun: {enable: ~}"), HasSubstr("missing field `enable`"));
  EXPECT_THAT(tun_error("tun: {enable: 'true'}"), HasSubstr("enable"));
}

TEST(TunConfig, EnableAloneGivesTheDefaults) {
  YamlValue v = section("tun: {enable: true}", "tun");
  auto tun = read_tun_config(v);
  ASSERT_TRUE(tun.has_value()) << tun.error().message;
  TunConfig expected;
  expected.enable = true;
  EXPECT_EQ(*tun, expected);
  EXPECT_EQ(tun->device_id, "utun1989");
  EXPECT_EQ(tun->gateway, "198.18.0.1/24");
  EXPECT_EQ(tun->route_table, 2468u);
  EXPECT_FALSE(tun->route_all);
  EXPECT_FALSE(tun->gateway_v6 || tun->routes || tun->mtu || tun->so_mark || tun->dns_hijack);
}

TEST(TunConfig, EveryKey) {
  YamlValue v = section(R"(
tun:
  enable: false
  device-url: dev://tun7
  gateway: 10.0.0.1/30
  gateway-v6: fd00::1/64
  routes: [0.0.0.0/1, 128.0.0.0/1]
  route-all: true
  mtu: 0
  so-mark: 4294967295
  route-table: 100
  dns-hijack: [198.18.0.2:53, "any:53"]
  some-future-key: {whatever: 1}
)",
                        "tun");
  auto tun = read_tun_config(v);
  ASSERT_TRUE(tun.has_value()) << tun.error().message;
  EXPECT_FALSE(tun->enable);
  EXPECT_EQ(tun->device_id, "dev://tun7");
  EXPECT_EQ(tun->gateway, "10.0.0.1/30");
  EXPECT_EQ(tun->gateway_v6, "fd00::1/64");
  EXPECT_EQ(tun->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_TRUE(tun->route_all);
  EXPECT_EQ(tun->mtu, 0);
  EXPECT_EQ(tun->so_mark, 4294967295u);
  EXPECT_EQ(tun->route_table, 100u);
  ASSERT_TRUE(tun->dns_hijack.has_value());
  EXPECT_EQ(tun->dns_hijack->value,
            (std::variant<bool, std::vector<std::string>>(std::vector<std::string>{"198.18.0.2:53", "any:53"})));
}

TEST(TunConfig, DeviceSpellings) {
  for (const char* key : {"device-id", "device", "device-url"}) {
    YamlValue v = section(std::string("tun: {enable: true, ") + key + ": wg0}", "tun");
    auto tun = read_tun_config(v);
    ASSERT_TRUE(tun.has_value()) << key;
    EXPECT_EQ(tun->device_id, "wg0") << key;
  }
  for (const char* pair : {"device: a, device-id: b", "device: a, device-url: b"}) {
    std::string doc = std::string("tun: {enable: true, ") + pair + "}";
    std::string error = tun_error(doc);
    EXPECT_THAT(error, HasSubstr("`device-id`")) << pair;
  }
}

TEST(TunConfig, DnsHijackForms) {
  struct Case {
    const char* value;
    std::optional<std::variant<bool, std::vector<std::string>>> expected;  // nullopt: fails
  };
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"[]", std::vector<std::string>{}},
      {"['1.1.1.1:53']", std::vector<std::string>{"1.1.1.1:53"}},
      {"'1.1.1.1:53'", std::nullopt},
      {"53", std::nullopt},
      {"[53]", std::nullopt},
      {"{a: b}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("tun: {enable: true, dns-hijack: ") + c.value + "}";
    YamlValue v = section(doc, "tun");
    auto tun = read_tun_config(v);
    if (c.expected) {
      ASSERT_TRUE(tun.has_value()) << c.value << ": " << tun.error().message;
      ASSERT_TRUE(tun->dns_hijack.has_value());
      EXPECT_EQ(tun->dns_hijack->value, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(tun.has_value()) << c.value;
      EXPECT_THAT(tun.error().message, HasSubstr("dns-hijack")) << c.value;
      EXPECT_THAT(tun.error().message, HasSubstr("DnsHijack")) << c.value;
      EXPECT_TRUE(tun.error().mark.has_value());
    }
  }
}

TEST(TunConfig, WidthsAndForms) {
  struct Case {
    const char* body;
    const char* key;  // nullptr: reads
  };
  const Case cases[] = {
      {"mtu: 65535", nullptr},
      {"mtu: 65536", "mtu"},
      {"mtu: -1", "mtu"},
      {"mtu: '1400'", "mtu"},
      {"mtu: 1400.5", "mtu"},
      {"so-mark: 4294967296", "so-mark"},
      {"route-table: -1", "route-table"},
      {"routes: 10.0.0.0/8", "routes"},
      {"route-all: yes", "route-all"},
      {"gateway: 198", "gateway"},
      {"gateway-v6: ~", nullptr},
      {"routes: ~", nullptr},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("tun: {enable: true, ") + c.body + "}";
    YamlValue v = section(doc, "tun");
    auto tun = read_tun_config(v);
    if (c.key == nullptr) {
      EXPECT_TRUE(tun.has_value()) << c.body << ": " << tun.error().message;
    } else {
      ASSERT_FALSE(tun.has_value()) << c.body;
      EXPECT_THAT(tun.error().message, HasSubstr(c.key)) << c.body;
    }
  }
}

TEST(TunConfig, OnlyAMapping) {
  for (const char* doc : {"tun: []", "tun: [true]", "tun: true", "tun: ~"}) {
    YamlValue v = section(doc, "tun");
    auto tun = read_tun_config(v);
    ASSERT_FALSE(tun.has_value()) << doc;
    EXPECT_THAT(tun.error().message, HasSubstr("TunConfig as a mapping")) << doc;
  }
}

}  // namespace
}  // namespace vexo::engine::config
