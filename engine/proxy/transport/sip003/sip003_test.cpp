#include <gtest/gtest.h>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/sip003/sip003.hpp"
#include "engine/proxy/transport/sip003/sip003_options.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::transport::sip003 {
namespace {

// "{mode: tls, host: x}" as the plugin options map.
PluginOptions opts(std::string_view text) {
  PluginOptions out;
  const auto value = test_support::yaml(text);
  for (const auto& entry : value.entries()) out.emplace(entry.key.scalar_text(), entry.value);
  return out;
}

// The error of selecting the plugin, or "" when it was built.
std::string select_error(std::string_view name, std::optional<std::string_view> options) {
  std::optional<PluginOptions> map;
  if (options) map = opts(*options);
  auto plugin = select_sip003_plugin(name, map, 8388);
  if (!plugin) return plugin.error();
  EXPECT_NE(*plugin, nullptr);
  return "";
}

TEST(Sip003, SelectRefusesWhatItCannotBuild) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> options;
    std::string_view error;  // "" when the plugin is built
    bool prefix = false;     // the reader's texts go on with the form and the position
  };
  const Case cases[] = {
      {"kcptun", "{mode: fast}", "unsupported plugin: kcptun"},
      {"obfs", std::nullopt, "plugin_opts is required for plugin obfs"},
      {"obfs", "{host: a.example}", "obfs mode is required"},
      {"obfs", "{mode: 1}", "obfs mode is required"},
      {"obfs", "{mode: TLS}", "invalid obfs mode: TLS"},
      {"obfs", "{mode: tls, host: \"a\\r\\nX: y\"}", "invalid obfs host: it must be a host name of at most 253 bytes"},
      {"obfs", "{mode: tls}", ""},
      {"obfs", "{mode: http, host: 7}", ""},
      {"v2ray-plugin", std::nullopt, "plugin_opts is required for plugin v2ray-plugin"},
      {"v2ray-plugin", "{tls: true}", "obfs mode is required"},
      {"v2ray-plugin", "{mode: quic}", "invalid obfs mode: quic"},
      {"v2ray-plugin", "{mode: websocket, mux: true}", "v2ray plugin does not support mux"},
      {"v2ray-plugin", "{mode: websocket, mux: 4}", "v2ray plugin does not support mux"},
      {"v2ray-plugin", "{mode: websocket, mux: 0, tls: false}", ""},
      {"v2ray-plugin", "{mode: websocket, tls: 'yes'}",
       "plugin-opts.tls: invalid type: a text, expected a flag (true or false) at line 1, column 24"},
      {"v2ray-plugin", "{mode: websocket, port: 70000}", "plugin-opts.port: ", true},
      {"v2ray-plugin", "{mode: websocket, headers: {X-A: 1}}", "plugin-opts.headers: X-A: invalid type: an integer",
       true},
      {"shadow-tls", std::nullopt, "plugin_opts is required for plugin shadow-tls"},
      {"shadow-tls", "{host: a.example}", "password is required for plugin shadow-tls"},
      {"shadow-tls", "{password: 1234}", "password is required for plugin shadow-tls"},
      {"shadow-tls", "{password: '1234'}", ""},
  };
  for (const auto& c : cases) {
    const std::string got = select_error(c.name, c.options);
    const std::string_view where = c.options.value_or("(none)");
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << " " << where << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name << " " << where;
    }
  }
}

TEST(Sip003, ObfsWarnsOncePerBuildAndDefaultsItsHost) {
  log::CaptureSink logs;
  auto read = obfs_plugin_options(opts("{mode: tls}"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, kDefaultPluginHost);
  EXPECT_EQ(read->mode, obfs::ObfsMode::Tls);
  read = obfs_plugin_options(opts("{mode: http, host: [a]}"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, kDefaultPluginHost);
  EXPECT_EQ(log::testing::events_with(logs, "simple-obfs is deprecated, please use v2ray-plugin instead").size(), 0u);

  ASSERT_TRUE(select_sip003_plugin("obfs", opts("{mode: http, host: cdn.example}"), 80));
  const auto warned = log::testing::events_with(logs, "simple-obfs is deprecated, please use v2ray-plugin instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(Sip003, ShadowTlsOptionsDefaults) {
  struct Case {
    std::string_view options;
    std::string_view host;
    bool strict;
  };
  const Case cases[] = {
      {"{password: pw}", kDefaultPluginHost, true},
      {"{password: pw, strict: false, host: site.example}", "site.example", false},
      {"{password: pw, strict: true}", kDefaultPluginHost, true},
      // Not a flag: the default.
      {"{password: pw, strict: 'no', host: 5}", kDefaultPluginHost, true},
  };
  for (const auto& c : cases) {
    auto read = shadow_tls_plugin_options(opts(c.options));
    ASSERT_TRUE(read) << c.options << ": " << read.error();
    EXPECT_EQ(read->password, "pw");
    EXPECT_EQ(read->host, c.host) << c.options;
    EXPECT_EQ(read->strict, c.strict) << c.options;
  }
}

TEST(Sip003, V2rayPluginModeIsCheckedByTheBuilderToo) {
  V2rayPluginOptions options;
  options.mode = "quic";
  auto plugin = v2ray_plugin(options);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "v2ray plugin does not support this mode");
}

// The upgrade request the plugin's WebSocket layer sends for `options`.
ws::UpgradeRequest request_of(std::string_view options) {
  auto read = v2ray_plugin_options(opts(options));
  EXPECT_TRUE(read) << read.error();
  auto request = ws::build_upgrade_request(v2ray_websocket_options(read ? *read : V2rayPluginOptions{}));
  EXPECT_TRUE(request) << request.error().message();
  return request ? *request : ws::UpgradeRequest{};
}

std::vector<std::string> host_headers(const ws::UpgradeRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    if (encoding::ascii_iequals(name, "host")) out.push_back(name + ": " + value);
  }
  return out;
}

TEST(Sip003, V2rayPluginWebSocketPortPathAndHost) {
  struct Case {
    std::string_view options;
    std::string_view uri;
    std::vector<std::string> host;
  };
  const Case cases[] = {
      {"{mode: websocket}", "ws://www.bing.com:80/", {"Host: www.bing.com"}},
      {"{mode: websocket, tls: true}", "ws://www.bing.com:443/", {"Host: www.bing.com"}},
      {"{mode: websocket, tls: true, port: 8443, host: cdn.example, path: /ray}",
       "ws://cdn.example:8443/ray",
       {"Host: cdn.example"}},
      {"{mode: websocket, host: cdn.example, headers: {Host: front.example}}",
       "ws://cdn.example:80/",
       {"Host: front.example"}},
      // Another spelling of the name is the Host header as well: no second one.
      {"{mode: websocket, host: cdn.example, headers: {host: front.example}}",
       "ws://cdn.example:80/",
       {"host: front.example"}},
      {"{mode: websocket, host: cdn.example, headers: {Host: ''}}", "ws://cdn.example:80/", {"Host: cdn.example"}},
  };
  for (const auto& c : cases) {
    const ws::UpgradeRequest request = request_of(c.options);
    EXPECT_EQ(request.uri, c.uri) << c.options;
    EXPECT_EQ(host_headers(request), c.host) << c.options;
  }
  EXPECT_EQ(request_of("{mode: websocket}").target, "/");
}

TEST(Sip003, V2rayPluginOptionsAreRead) {
  auto read = v2ray_plugin_options(
      opts("{mode: websocket, host: h.example, path: /p, tls: true, skip-cert-verify: true, mux: false, "
           "headers: {X-A: b}, fast-open: true}"));
  ASSERT_TRUE(read) << read.error();
  V2rayPluginOptions expected;
  expected.mode = "websocket";
  expected.host = "h.example";
  expected.path = "/p";
  expected.tls = true;
  expected.port = 443;
  expected.skip_cert_verify = true;
  expected.headers = {{"X-A", "b"}};
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003
