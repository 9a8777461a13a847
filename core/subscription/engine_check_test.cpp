#include "core/subscription/engine_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/lib/protocols.hpp"

namespace vexo::core::subscription {
namespace {

const bool kRegistered = (engine::lib::register_protocols(), true);

std::optional<std::string> check(std::string_view yaml) {
  auto value = engine::schema::parse_yaml(yaml);
  EXPECT_TRUE(value.has_value()) << yaml;
  return value ? check_proxy_with_engine(*value) : std::nullopt;
}

TEST(EngineCheck, TheEnginesOwnVerdict) {
  ASSERT_TRUE(kRegistered);
  EXPECT_EQ(check("{name: PROXY, type: ss, server: h.example, port: 1, cipher: aes-128-gcm, password: p}"),
            std::nullopt);
  EXPECT_EQ(check("{name: PROXY, type: vless, server: h.example, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}"),
            std::nullopt);

  const auto no_uuid = check("{name: PROXY, type: vless, server: h.example, port: 1}");
  ASSERT_TRUE(no_uuid.has_value());
  EXPECT_NE(no_uuid->find("missing field `uuid`"), std::string::npos) << *no_uuid;
  const auto unknown = check("{name: PROXY, type: snell, server: h.example, port: 1}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->find("snell"), std::string::npos) << *unknown;
  EXPECT_EQ(check("{type: ss}"), "invalid config: missing field `name` in outbound proxy protocol");
  EXPECT_TRUE(check("[1, 2]").has_value());
}

}  // namespace
}  // namespace vexo::core::subscription
