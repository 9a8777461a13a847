/*
 * Checks the conversions between shapes on a table of cases, then the lookup of a tunnel id from
 * end to end. The fixture serves entries, stored texts and member texts from plain containers and
 * lets a fake core answer the shape question. Its tests look at the summary and also at which
 * sources were asked, through the recorded content reads and the fake's call counts and arguments.
 */
#include "app/tunnels/store/connection_shape.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/bridge/core_api.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;

TEST(ConnectionShapeTest, SummariesAndTheReportObject) {
  struct Case {
    bridge::ConnectionShape core;
    std::optional<ShapeSummary> summary;
    std::string json;
  };
  // The third case has a transport and a TLS mode but no protocol, which is enough to give no
  // report at all. Its JSON text is therefore never compared.
  const std::vector<Case> cases = {
      {{"vless", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       ShapeSummary{"vless", "", "", ""},
       R"({"protocol":"vless","transport":null,"tlsMode":null,"fingerprint":null,"flow":null,"alpn":null})"},
      {{"vless", "grpc", "reality", "chrome", "xtls-rprx-vision", "h2"},
       ShapeSummary{"vless", "grpc", "reality", "chrome"},
       R"({"protocol":"vless","transport":"grpc","tlsMode":"reality","fingerprint":"chrome","flow":"xtls-rprx-vision","alpn":"h2"})"},
      {{std::nullopt, "ws", "tls", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto report = reportShapeOf(c.core);
    // An assertion that ends the test, because the lines below dereference the expected summary
    // whenever there is a report.
    ASSERT_EQ(report.has_value(), c.summary.has_value());
    if (!report) continue;
    EXPECT_EQ(shapeSummaryOf(*report), *c.summary);
    EXPECT_EQ(connectionShapeToJson(*report).dump(), c.json);
  }
  EXPECT_EQ(automaticShape(), (ShapeSummary{"auto", "", "", ""}));
  // One differing part, here the fingerprint, is enough to make two summaries unequal.
  EXPECT_NE(automaticShape(), (ShapeSummary{"auto", "", "", "chrome"}));
}

class ShapeOfTunnelIdTest : public ::testing::Test {
 protected:
  static ZaviraEntry entry(const std::string& entryId, std::optional<std::string> itemKey = std::nullopt) {
    ClashZaviraEntry e;
    e.id = entryId;
    e.displayName = entryId;
    e.subscriptionItemKey = std::move(itemKey);
    return e;
  }
  // Runs the lookup to its end. The future must be ready before get() is called, and a failed one
  // is reported as a test failure of its own.
  std::optional<ShapeSummary> shapeOf(const std::string& tunnelId) {
    auto f = shapeOfTunnelId(sources(), core.api(), tunnelId);
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    EXPECT_FALSE(f.failed());
    return f.get();
  }
  TunnelShapeSources sources() {
    return TunnelShapeSources{[this] {
                                bridge::Promise<std::vector<ZaviraEntry>> p;
                                // The promise is fulfilled before its future is handed out, so the
                                // fake sources add no waiting of their own.
                                p.set_value(entries);
                                return p.future();
                              },
                              [this](std::string tunnelId) {
                                // Recorded before the lookup, so a read that finds no text is
                                // counted too.
                                contentReads.push_back(tunnelId);
                                bridge::Promise<std::optional<std::string>> p;
                                const auto it = texts.find(tunnelId);
                                p.set_value(it == texts.end() ? std::nullopt : std::optional<std::string>(it->second));
                                return p.future();
                              },
                              [this](const std::string& key) {
                                const auto it = memberTexts.find(key);
                                return it == memberTexts.end() ? std::nullopt : std::optional<std::string>(it->second);
                              }};
  }

  FakeCoreApi core;
  // The first entry differs from the others by its item key, and the test of the automatic shape
  // depends on that key.
  std::vector<ZaviraEntry> entries{entry("auto-s", "vexo-auto"), entry("saved"), entry("blank")};
  std::map<std::string, std::string> texts{{"saved", "proxies: [saved]"}, {"blank", " \n "}};
  // "saved" has a stored text as well, so "not this" would show up if the member text were taken
  // first. "member-1" has neither an entry nor a stored text and can be found here alone.
  std::map<std::string, std::string> memberTexts{{"member-1", "proxies: [member]"}, {"saved", "not this"}};
  std::vector<std::string> contentReads;
};

TEST_F(ShapeOfTunnelIdTest, AnAutomaticEntryHasTheAutomaticShapeWithoutReadingAText) {
  EXPECT_EQ(shapeOf("auto-s"), automaticShape());
  EXPECT_TRUE(contentReads.empty());
  EXPECT_EQ(core.calls(id::extract_connection_shape), 0);
}

TEST_F(ShapeOfTunnelIdTest, TheStoredTextComesFirstThenTheGroupMembersText) {
  // Both lookups get the same answer from the core, so it is the recorded argument that tells
  // which text was used.
  core.answer(id::extract_connection_shape,
              bridge::ConnectionShape{"trojan", "ws", "tls", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(shapeOf("saved"), (ShapeSummary{"trojan", "ws", "tls", ""}));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::extract_connection_shape)), "proxies: [saved]");
  EXPECT_EQ(shapeOf("member-1"), (ShapeSummary{"trojan", "ws", "tls", ""}));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::extract_connection_shape)), "proxies: [member]");
  EXPECT_EQ(core.calls(id::extract_connection_shape), 2);
}

TEST_F(ShapeOfTunnelIdTest, NoTextABlankTextOrNoProtocolGiveNoShape) {
  // "unknown" is missing from both text maps, while "blank" has a stored text made of white space.
  // Both run before an answer is set, with the call count still at zero.
  EXPECT_EQ(shapeOf("unknown"), std::nullopt);
  EXPECT_EQ(shapeOf("blank"), std::nullopt);
  EXPECT_EQ(core.calls(id::extract_connection_shape), 0);  // blank texts never reach the core
  // The core is asked this time, and its empty shape names no protocol.
  core.answer(id::extract_connection_shape, bridge::ConnectionShape{});
  EXPECT_EQ(shapeOf("saved"), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::tunnels
