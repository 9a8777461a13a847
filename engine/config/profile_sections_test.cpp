#include "engine/config/profile_sections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;

TEST(Profile, DefaultsAndSingleKeys) {
  struct Case {
    const char* doc;
    Profile expected;
  };
  const Case cases[] = {
      {"other: 1", {true, false, true}},  // absent
      {"profile: ~", {true, false, true}},
      {"profile: {}", {true, false, true}},
      {"profile: {store-selected: false}", {false, false, true}},
      {"profile: {store-fake-ip: true}", {true, true, true}},
      {"profile: {store-smart-stats: false, unknown: 5}", {true, false, false}},
      {"profile: {store-selected: false, store-fake-ip: true, store-smart-stats: false}", {false, true, false}},
  };
  for (const auto& c : cases) {
    YamlValue v = section(c.doc, "profile");
    auto p = read_profile(v);
    ASSERT_TRUE(p.has_value()) << c.doc << ": " << p.error().message;
    EXPECT_EQ(*p, c.expected) << c.doc;
  }
}

TEST(Profile, WrongForms) {
  struct Case {
    const char* doc;
    const char* names;
  };
  const Case cases[] = {
      {"profile: {store-fake-ip: 1}", "store-fake-ip"},
      {"profile: {store-selected: 'true'}", "store-selected"},
      {"profile: [true, false, true]", "Profile as a mapping"},
      {"profile: on", "Profile as a mapping"},
  };
  for (const auto& c : cases) {
    YamlValue v = section(c.doc, "profile");
    auto p = read_profile(v);
    ASSERT_FALSE(p.has_value()) << c.doc;
    EXPECT_THAT(p.error().message, HasSubstr(c.names)) << c.doc;
  }
}

TEST(Sniffer, EnableDefaultsToOn) {
  YamlValue empty = section("sniffer: {}", "sniffer");
  auto on = read_sniffer(empty);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->enable);

  YamlValue off_doc = section("sniffer: {enable: false}", "sniffer");
  auto off = read_sniffer(off_doc);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enable);

  for (const char* doc : {"sniffer: {enable: 0}", "sniffer: [true]", "sniffer: ~"}) {
    YamlValue v = section(doc, "sniffer");
    EXPECT_FALSE(read_sniffer(v).has_value()) << doc;
  }
}

TEST(Experimental, TcpBufferSize) {
  YamlValue empty = section("experimental: {}", "experimental");
  auto e = read_experimental(empty);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->tcp_buffer_size.has_value());

  YamlValue set = section("experimental: {tcp-buffer-size: 18446744073709551615}", "experimental");
  auto s = read_experimental(set);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tcp_buffer_size, 18446744073709551615ull);

  for (const char* doc : {"experimental: {tcp-buffer-size: '65536'}", "experimental: {tcp-buffer-size: -1}",
                          "experimental: {tcp-buffer-size: 1.5}"}) {
    YamlValue v = section(doc, "experimental");
    auto r = read_experimental(v);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_THAT(r.error().message, HasSubstr("tcp-buffer-size")) << doc;
  }
}

}  // namespace
}  // namespace vexo::engine::config
