#include "engine/proxy/tun/device_id.hpp"

#include <gtest/gtest.h>

#include "base/encoding/uuid.hpp"

namespace vexo::engine::proxy::tun {
namespace {

Guid guid(std::string_view text) { return encoding::parse_uuid(text)->bytes; }

TEST(DeviceId, NamesAnAdapter) {
  struct Case {
    std::string id;
    AdapterTarget target;
  };
  const std::vector<Case> cases{
      {"VexoWGRouting", {"VexoWGRouting", std::nullopt}},
      {"dev://VexoWGRouting", {"VexoWGRouting", std::nullopt}},
      {"DEV://VexoWGRouting?mode=x&guid=0f8c6f2e-3a5b-4c1d-9e7f-112233445566&guid=nope",
       {"VexoWGRouting", guid("0f8c6f2e-3a5b-4c1d-9e7f-112233445566")}},
      {"utun1989", {"utun1989", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto target = parse_device_id(c.id);
    ASSERT_TRUE(target.has_value()) << c.id << ": " << target.error().display();
    EXPECT_EQ(*target, c.target) << c.id;
  }
}

TEST(DeviceId, Refusals) {
  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases{
      {"fd://7", "invalid config: tun fd(7) is only supported on Unix-like systems"},
      {"fd://+7", "invalid config: tun fd(7) is only supported on Unix-like systems"},
      {"fd://x", "invalid config: tun fd invalid digit found in string"},
      {"fd://4294967296", "invalid config: tun fd number too large to fit in target type"},
      {"dev://tun0?guid=nope", "invalid config: invalid guid: nope is not a UUID in text form"},
      {"wg:0", "invalid config: invalid device id: wg:0"},
      {"http://example.com/tun", "invalid config: invalid device id: http://example.com/tun"},
      {"fd://", "invalid config: tun device id fd:// names no descriptor"},
      {"dev:tun0", "invalid config: tun device id dev:tun0 names no adapter"},
  };
  for (const auto& c : cases) {
    auto target = parse_device_id(c.id);
    ASSERT_FALSE(target.has_value()) << c.id;
    EXPECT_EQ(target.error().kind(), EngineErrorKind::InvalidConfig) << c.id;
    EXPECT_EQ(target.error().display(), c.error) << c.id;
  }
}

TEST(DeviceId, PacketBridgeKey) {
  EXPECT_EQ(packet_bridge_key("packet-bridge://abc"), std::optional<std::string_view>("abc"));
  EXPECT_EQ(packet_bridge_key("dev://abc"), std::nullopt);
}

TEST(DeviceId, TheSameNameGivesTheSameGuid) {
  // The well-known example of a name-based UUID in the DNS namespace.
  EXPECT_EQ(uuid_v5(kDnsNamespace, "python.org"), guid("886313e1-3b8a-5372-9b90-0c9aee199e5d"));
  const AdapterTarget plain{"VexoWGRouting", std::nullopt};
  EXPECT_EQ(adapter_guid(plain), adapter_guid(*parse_device_id("dev://VexoWGRouting")));
  EXPECT_NE(adapter_guid(plain), adapter_guid(AdapterTarget{"VexoWGRouting2", std::nullopt}));
  const Guid given = guid("0f8c6f2e-3a5b-4c1d-9e7f-112233445566");
  EXPECT_EQ(adapter_guid(AdapterTarget{"VexoWGRouting", given}), given);
}

}  // namespace
}  // namespace vexo::engine::proxy::tun
