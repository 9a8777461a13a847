#include "engine/lib/protocols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::lib {
namespace {

using namespace schema;  // NOLINT
using ::testing::HasSubstr;

using test_support::yaml;

// `entry` with `key` set to a value no reader takes: a list holding a list
// holding a mapping.
YamlValue with_wrong_value(YamlValue entry, std::string_view key) {
  YamlValue bad = YamlValue::sequence({YamlValue::sequence({YamlValue::mapping()})});
  for (auto& e : entry.entries()) {
    if (e.key.is_scalar() && e.key.scalar_text() == key) {
      e.value = bad;
      return entry;
    }
  }
  entry.entries().push_back(YamlEntry{YamlValue::scalar(std::string(key)), bad});
  return entry;
}

// Every outbound kind reads its example, has a factory, and reads every
// key its record lists: a value of the wrong form under any of them is
// refused by that key's name.
TEST(Protocols, EveryOutboundKindReadsEveryKeyItLists) {
  register_protocols();
  const auto kinds = outbound_kinds();
  ASSERT_FALSE(kinds.empty());
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.type));
    ASSERT_NE(kind.read, nullptr);
    EXPECT_TRUE(proxy::registry::has_outbound_factory(kind.type));
    ASSERT_FALSE(kind.example.empty());
    auto example = read_outbound_definition(yaml(kind.example));
    ASSERT_TRUE(example) << example.error().message;
    EXPECT_EQ(example->type(), kind.type);
    ASSERT_FALSE(kind.keys.empty());
    for (const auto& key : kind.keys) {
      auto refused = read_outbound_definition(with_wrong_value(yaml(kind.example), key.key));
      ASSERT_FALSE(refused) << key.key;
      EXPECT_THAT(refused.error().message, HasSubstr(std::string(key.key))) << key.key;
    }
  }
}

TEST(Protocols, EveryListenerKindReadsEveryKeyItLists) {
  register_protocols();
  const auto kinds = inbound_kinds();
  EXPECT_EQ(kinds.size(), 6u);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(inbound_kind_text(kind.kind)));
    ASSERT_NE(kind.read, nullptr);
    ASSERT_FALSE(kind.example.empty());
    auto example = read_inbound_opts(yaml(kind.example));
    ASSERT_TRUE(example) << example.error().message;
    EXPECT_EQ(example->kind(), kind.kind);
    for (const auto& key : kind.keys) {
      auto refused = read_inbound_opts(with_wrong_value(yaml(kind.example), key.key));
      ASSERT_FALSE(refused) << key.key;
      EXPECT_THAT(refused.error().message, HasSubstr(std::string(key.key))) << key.key;
    }
  }
  // Every listener kind has its factory.
  const auto factories = proxy::registry::inbound_factories();
  for (auto kind : {InboundKind::Http, InboundKind::Socks, InboundKind::Mixed, InboundKind::Tunnel,
                    InboundKind::Shadowsocks, InboundKind::Anytls}) {
    EXPECT_TRUE(factories.contains(kind)) << inbound_kind_text(kind);
  }
}

}  // namespace
}  // namespace vexo::engine::lib
