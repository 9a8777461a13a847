#include "engine/proxy/transport/ws/ws_opts.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::engine::proxy::transport::ws {
namespace {

using ::testing::HasSubstr;
using namespace schema;  // NOLINT

using test_support::yaml;

TEST(WsOpts, FieldsAndForms) {
  auto only_path = read_ws_opt(yaml("path: /ws"));
  ASSERT_TRUE(only_path);
  WsOpt want;
  want.path = "/ws";
  EXPECT_EQ(*only_path, want);
  EXPECT_EQ(read_ws_opt(yaml("{}")).value(), WsOpt{});

  auto full = read_ws_opt(
      yaml("path: /p\nheaders: {Host: example.com, X-A: b}\nmax-early-data: -2048\n"
           "early-data-header-name: Sec-WebSocket-Protocol\nmode: ignored"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->headers->at("Host"), "example.com");
  EXPECT_EQ(full->max_early_data, -2048);
  EXPECT_EQ(full->early_data_header_name, "Sec-WebSocket-Protocol");

  auto list = read_ws_opt(yaml("[/p, null, 10, ~]"));
  ASSERT_TRUE(list) << list.error().message;
  WsOpt want_list;
  want_list.path = "/p";
  want_list.max_early_data = 10;
  EXPECT_EQ(*list, want_list);
}

TEST(WsOpts, Refusals) {
  const struct {
    const char* what;
    const char* text;
    const char* message;  // a part of the reader's message
  } cases[] = {
      {"header value a number", "headers: {X-A: 5}", "headers"},
      {"max-early-data as text", "max-early-data: '10'", "max-early-data"},
      {"max-early-data beyond 32 bits", "max-early-data: 2147483648", "max-early-data"},
      {"a scalar", "just-text", "invalid type"},
      {"list too short", "[/p, null, 10]", "early-data-header-name"},
      {"list too long", "[/p, null, 10, h, extra]", "invalid length 5"},
  };
  for (const auto& c : cases) {
    auto r = read_ws_opt(yaml(c.text));
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(r.error().mark.has_value()) << c.what;
  }
}

TEST(WsOpts, BuildWsOptions) {
  WsOpt record;
  record.path = "/ws";
  record.headers = std::map<std::string, std::string>{{"Host", "cdn.example"}};
  record.max_early_data = 2048;
  record.early_data_header_name = "Sec-WebSocket-Protocol";
  WebSocketOptions want;
  want.host = "server.example";
  want.path = "/ws";
  want.early_data_header = "Sec-WebSocket-Protocol";
  want.headers = {{"Host", "cdn.example"}};
  want.max_early_data = 2048;
  want.port = 443;
  EXPECT_EQ(build_ws_options(record, "server.example", 443), want);

  // Absent fields are empty, and so is early data below 0.
  WsOpt bare;
  bare.max_early_data = -1;
  const auto built = build_ws_options(bare, "::1", 80);
  EXPECT_EQ(built.path, "");
  EXPECT_EQ(built.early_data_header, "");
  EXPECT_TRUE(built.headers.empty());
  EXPECT_EQ(built.max_early_data, 0u);
  EXPECT_FALSE(built.protocol_settings.has_value());
  EXPECT_EQ(built.host, "::1");
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::ws
