// Records that cross the bridge, and the UI's own shape records, compare by
// value: a list field compares by its elements, so two values decoded from
// two messages that hold the same list are equal and models that hold one
// notify only when a new value really differs.
#include <gtest/gtest.h>

#include <concepts>

#include "app/bridge/types_corporate.hpp"
#include "app/bridge/types_subscriptions.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/bridge/value_codec.hpp"
#include "app/tunnels/store/connection_shape.hpp"

namespace vexo::app::tunnels {
namespace {

// A value through its own message and back: a list of its own, decoded.
template <class T>
T decodedCopy(const T& value) {
  bridge::Encoder e;
  e.put(value);
  const auto bytes = e.finish();
  bridge::Decoder d(bytes);
  return bridge::read_value<T>(d);
}

bridge::ConnectionInfo connection(const std::string& id) {
  bridge::ConnectionInfo c;
  c.id = id;
  c.upload = 10;
  c.chains = {"proxy", "auto"};
  c.host = "example.com";
  return c;
}

TEST(ValueEqualityTest, SeparatelyDecodedEqualListsCompareEqual) {
  bridge::ZaviraStats plain{1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(plain, decodedCopy(plain));
  bridge::ZaviraStats withConnections{1, 2, 3, bridge::ConnectionsSnapshot{7, {connection("a"), connection("b")}}};
  EXPECT_EQ(decodedCopy(withConnections), decodedCopy(withConnections));
  bridge::ZaviraStats reordered = withConnections;
  // Read through value(): GCC 12 at -O3 takes the copied optional for unset.
  auto& list = reordered.connections.value().connections;
  std::swap(list[0], list[1]);
  EXPECT_NE(reordered, withConnections);
  bridge::ZaviraStats fewer = withConnections;
  fewer.connections.value().connections.pop_back();
  EXPECT_NE(fewer, withConnections);
}

TEST(ValueEqualityTest, EdgeCasesOfTheRule) {
  // A server group's members: same keys in the same order, however built.
  const bridge::ServerGroup group{"g", "Work", {"k1", "k2"}};
  EXPECT_EQ(group, decodedCopy(group));
  EXPECT_NE(group, (bridge::ServerGroup{"g", "Work", {"k2", "k1"}}));
  EXPECT_NE(group, (bridge::ServerGroup{"g", "Work", {"k1"}}));

  // A union's payload list compares element by element; a variant without
  // payload equals any value of that variant.
  auto field = [](bridge::CorpFieldKind kind) {
    return bridge::CorpFormField{"group", "Group", std::move(kind), std::nullopt};
  };
  const auto select = field({bridge::CorpFieldKind::Select{{{"a", "A"}, {"b", "B"}}}});
  EXPECT_EQ(select, field({bridge::CorpFieldKind::Select{{{"a", "A"}, {"b", "B"}}}}));
  EXPECT_EQ(select, decodedCopy(select));
  EXPECT_NE(select, field({bridge::CorpFieldKind::Select{{{"b", "B"}, {"a", "A"}}}}));
  EXPECT_EQ(field({bridge::CorpFieldKind::Text{}}), field({bridge::CorpFieldKind::Text{}}));
  EXPECT_NE(field({bridge::CorpFieldKind::Text{}}), field({bridge::CorpFieldKind::Password{}}));

  // Absent equals only absent.
  const ReportShape none{};
  EXPECT_NE(none, (ReportShape{std::nullopt, ""}));
  EXPECT_EQ((ShapeSummary{"vless", "", "", ""}), shapeSummaryOf(ReportShape{"vless"}));
  EXPECT_NE((ShapeSummary{"vless", "", "", ""}), (ShapeSummary{"vless", "", "", " "}));

  // A value never equals one of another record type, even with the same
  // fields: there is no such comparison at all.
  static_assert(!std::equality_comparable_with<ShapeSummary, ReportShape>);
  static_assert(!std::equality_comparable_with<bridge::ServerGroup, bridge::CorpFormField>);
}

}  // namespace
}  // namespace vexo::app::tunnels
