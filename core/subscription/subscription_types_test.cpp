#include <gtest/gtest.h>

#include <string>

#include "core/subscription/entry_names.hpp"
#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {
namespace {

TEST(SubscriptionHeaders, BodyCapAndHeaderForms) {
  EXPECT_TRUE(read_subscription_headers({}, std::string(kBodyCap, 'a')));
  const auto over = read_subscription_headers({}, std::string(kBodyCap + 1, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "subscription fetch failed: body too large (5242881 bytes > 5242880 cap)");

  const HeaderList headers = {
      {"Subscription-Userinfo", "upload=1; total=2"},
      {"subscription-userinfo", "upload=9"},
      {"profile-title", "caf\xc3\xa9"},
      {"announce", "caf\xc3\xa9 \xff"},
      {"X-HWID-Limit", " true "},
      {"x-hwid-not-supported", "True"},
  };
  const auto read = read_subscription_headers(headers, "x\xff");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "x\xef\xbf\xbd");
  EXPECT_EQ(read->userinfo, "upload=1; total=2");  // the first one counts
  EXPECT_EQ(read->title, std::nullopt);            // not visible ASCII
  EXPECT_EQ(read->announce, "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_TRUE(read->hwid_limit);
  EXPECT_FALSE(read->hwid_not_supported);  // exact "true"
}

TEST(SubscriptionHeaders, DeviceIdentityCheck) {
  struct Case {
    std::string id, os;
    bool ok;
  } cases[] = {
      {"abcdefghij", "Windows", true},
      {std::string(64, 'a'), "a", true},
      {"abcdefghi", "Windows", false},
      {std::string(65, 'a'), "x", false},
      {"abc=def-12", "Win10", true},
      {"abcdefghi\n", "x", false},
      {"abcdefghij", "", false},
      {"abcdefghij", "Windows 11", false},
      {"abcdefghij", std::string(17, 'w'), false},
  };
  for (const auto& c : cases) {
    const auto got = check_device_identity({c.id, c.os});
    EXPECT_EQ(got.has_value(), c.ok) << c.id << " / " << c.os;
    if (!got) {
      EXPECT_EQ(got.error().text(), "invalid device id header");
    }
  }
}

TEST(SubscriptionFailures, KindsAndMessages) {
  const auto http = failure_from_error(WgError::SubscriptionHttpStatus(404));
  EXPECT_EQ(http.kind, SubscriptionFailureKind::http);
  EXPECT_EQ(http.status, 404);
  EXPECT_EQ(http.message, "HTTP 404");
  EXPECT_EQ(failure_kind_word(http.kind, http.status), "http 404");
  const auto other = failure_from_error(WgError::SubscriptionFetch("request: x"));
  EXPECT_EQ(other.kind, SubscriptionFailureKind::other);
  EXPECT_EQ(other.message, "request: x");
  EXPECT_EQ(failure_from_setup(WgError::SubscriptionFetch("no outbound interface")).kind, SubscriptionFailureKind::dns);
  EXPECT_EQ(fetch_path_word(FetchPath::past_tunnel), "past the tunnel");
  const auto kind_of = [](std::errc e) { return os_error_kind(std::make_error_code(e)); };
  EXPECT_EQ(kind_of(std::errc::timed_out), SubscriptionFailureKind::timeout);
  EXPECT_EQ(kind_of(std::errc::network_unreachable), SubscriptionFailureKind::dns);
  EXPECT_EQ(kind_of(std::errc::host_unreachable), SubscriptionFailureKind::refused);
  EXPECT_EQ(kind_of(std::errc::connection_reset), SubscriptionFailureKind::refused);
  EXPECT_EQ(kind_of(std::errc::permission_denied), std::nullopt);
}

TEST(EntryNames, CleaningAndCutting) {
  EXPECT_EQ(clean_text("  a\tb\r\n\x01"
                       "c \xc2\x85 d\xe3\x80\x80"
                       "e  "),
            "a b c d e");
  EXPECT_EQ(clean_text_cut("\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x90\x97", 2), "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(clean_text_cut("ab\xff"
                           "cd",
                           3),
            "ab\xff");
}

TEST(EntryNames, PanelNotices) {
  const auto with = [](std::string key, std::string value) {
    std::vector<engine::schema::YamlEntry> entries;
    entries.push_back({YamlValue::text(std::move(key)), YamlValue::text(std::move(value))});
    return YamlValue::mapping(std::move(entries));
  };
  const YamlValue plain = with("server", "example.com");
  EXPECT_TRUE(is_panel_notice("  ", plain));
  EXPECT_TRUE(is_panel_notice("剩余流量：10 GB", plain));
  EXPECT_TRUE(is_panel_notice("过滤掉12条线路", plain));
  EXPECT_FALSE(is_panel_notice("过滤掉条线路", plain));
  EXPECT_FALSE(is_panel_notice("Tokyo", plain));
  for (const char* server : {"localhost", "127.0.0.2", "0.0.0.0", "[::1]", "::"}) {
    EXPECT_TRUE(is_panel_notice("Tokyo", with("server", server))) << server;
  }
  EXPECT_FALSE(is_panel_notice("Tokyo", with("server", "128.0.0.1")));
  EXPECT_TRUE(is_panel_notice("Tokyo", with("uuid", " 00000000-0000-0000-0000-000000000000")));
}

TEST(EntryNames, EndpointKeysAndGroupIds) {
  const std::string a = "proxies:\n- {type: VLESS, server: Example.COM, port: 443, uuid: u1, name: a}\n";
  const std::string b = "proxies:\n- {type: vless, server: example.com, port: 443, uuid: u1, name: b}\n";
  const auto ka = single_proxy_endpoint_key(a);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->size(), 32u);
  EXPECT_EQ(ka, single_proxy_endpoint_key(b));
  EXPECT_EQ(*ka, sha256_hex_prefix("vless|example.com|443|u1", 16));
  EXPECT_FALSE(single_proxy_endpoint_key("proxies: [{a: 1}, {b: 2}]"));
  EXPECT_FALSE(single_proxy_endpoint_key("proxies: ["));
  const auto ports = first_proxy_mapping(
      "proxies:\n- {type: hysteria2, server: h, port: 1, ports: 1-9, password: p}\n");
  ASSERT_TRUE(ports);
  EXPECT_EQ(endpoint_key(*ports), sha256_hex_prefix("hysteria2|h||p", 16));
  EXPECT_EQ(server_group_id("Fast"), "g" + sha256_hex_prefix("Fast", 4));
}

}  // namespace
}  // namespace vexo::core::subscription
