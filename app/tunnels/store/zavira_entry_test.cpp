#include "app/tunnels/store/zavira_entry.hpp"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono;

EntryTime at(std::int64_t micros) { return EntryTime{microseconds{micros}}; }

TEST(ZaviraEntryTest, TheFileKeepsKeyOrderNullsAndTimeForm) {
  WireGuardZaviraEntry wg;
  wg.id = "a";
  wg.displayName = "Home \"wg\"";
  wg.createdAt = at(1767225600000000);  // 2026-01-01T00:00:00.000Z
  ClashZaviraEntry clash;
  clash.id = "auto-s1";
  clash.displayName = "Auto";
  clash.createdAt = at(1767225600123456);
  clash.previewProxyNames = std::vector<std::string>{"p1"};
  clash.previewRuleCount = 3;
  clash.subscriptionItemKey = "vexo-auto";
  clash.autoGroup = AutoGroupInfo{AutoGroupKind::operator_, "Work", 1, {"x"}};
  EXPECT_EQ(encodeZaviraEntries({wg, clash}),
            R"([{"id":"a","kind":"wireguard","displayName":"Home \"wg\"","createdAt":"2026-01-01T00:00:00.000Z",)"
            R"("lastUsedAt":null,"previewEndpoint":null,"subscriptionId":null,"subscriptionItemKey":null,)"
            R"("removedFromSubAt":null,"customName":null},)"
            R"({"id":"auto-s1","kind":"clash","displayName":"Auto","createdAt":"2026-01-01T00:00:00.123456Z",)"
            R"("lastUsedAt":null,"previewProxyNames":["p1"],"previewRuleCount":3,"subscriptionId":null,)"
            R"("subscriptionItemKey":"vexo-auto","removedFromSubAt":null,"customName":null,)"
            R"("subscriptionEndpointKey":null,"autoGroup":{"kind":"operator","name":"Work","order":1,"members":["x"]}}])");
}

TEST(ZaviraEntryTest, WrittenEntriesReadBackWithTheSameValues) {
  WireGuardZaviraEntry wg;
  wg.id = "a";
  wg.displayName = "Домой";
  wg.createdAt = at(1767225600000001);
  wg.lastUsedAt = at(1767225700500000);
  wg.previewEndpoint = "1.2.3.4:51820";
  wg.customName = "mine";
  ClashZaviraEntry clash;
  clash.id = "b";
  clash.displayName = "c";
  clash.createdAt = at(1767225600000000);
  const auto back = decodeZaviraEntries(QString::fromStdString(encodeZaviraEntries({wg, clash})));
  ASSERT_EQ(back.size(), 2u);
  const auto& w = std::get<WireGuardZaviraEntry>(back[0]);
  EXPECT_EQ(w.displayName, "Домой");
  EXPECT_EQ(w.createdAt, wg.createdAt);
  EXPECT_EQ(w.lastUsedAt, wg.lastUsedAt);
  EXPECT_EQ(w.previewEndpoint, wg.previewEndpoint);
  EXPECT_EQ(w.customName, wg.customName);
  EXPECT_FALSE(w.subscriptionId.has_value());
  const auto& c = std::get<ClashZaviraEntry>(back[1]);
  EXPECT_FALSE(c.previewProxyNames.has_value());
  EXPECT_FALSE(c.previewRuleCount.has_value());
  EXPECT_FALSE(c.autoGroup.has_value());
  EXPECT_EQ(entryId(withLastUsedAt(back[1], at(5))), "b");
  EXPECT_EQ(entryLastUsedAt(withLastUsedAt(back[1], at(5))), at(5));
}

constexpr const char* kBase = R"("id":"i","displayName":"d","createdAt":"2026-01-01T00:00:00.000Z")";

std::string one(const std::string& fields) { return std::string("[{") + kBase + "," + fields + "}]"; }

TEST(ZaviraEntryTest, ReadingFollowsTheFieldRules) {
  // An unknown group kind reads as all; an order of 2.9 as 2.
  auto g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":{"kind":"nope"})")));
  EXPECT_EQ(std::get<ClashZaviraEntry>(g[0]).autoGroup, (AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, {}}));
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":{"kind":"balancer","order":2.9})")));
  EXPECT_EQ(std::get<ClashZaviraEntry>(g[0]).autoGroup->order, 2);
  // A group that is no object is no group.
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":[1])")));
  EXPECT_FALSE(std::get<ClashZaviraEntry>(g[0]).autoGroup.has_value());
  // Clash keys on a WireGuard entry are dropped at the next write.
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"wireguard","previewRuleCount":4)")));
  ASSERT_TRUE(std::holds_alternative<WireGuardZaviraEntry>(g[0]));
  EXPECT_EQ(encodeZaviraEntries(g).find("previewRuleCount"), std::string::npos);
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","previewRuleCount":null)")));
  EXPECT_FALSE(std::get<ClashZaviraEntry>(g[0]).previewRuleCount.has_value());
  EXPECT_TRUE(decodeZaviraEntries(" \n").empty());
}

TEST(ZaviraEntryTest, ABadEntryFailsTheWholeList) {
  struct Case {
    std::string text;
    std::string message;  // empty: any message
  };
  const std::vector<Case> cases = {
      {one(R"("kind":"Wireguard")"), "Unknown ZaviraKind: Wireguard"},
      {std::string("[{") + kBase + "}]", "Unknown ZaviraKind: null"},
      {one(R"("kind":"clash","previewRuleCount":3.5)"), ""},
      {one(R"("kind":"clash","previewProxyNames":["a",1])"), ""},
      {R"([{"id":"i","kind":"wireguard","displayName":"d"}])", ""},
      {R"([{"id":"i","kind":"wireguard","displayName":"d","createdAt":"yesterday"}])", ""},
      {one(R"("kind":"wireguard","customName":5)"), ""},
      {std::string("[{") + kBase + R"(,"kind":"wireguard"},{"id":"j","kind":"x"}])", "Unknown ZaviraKind: x"},
      {R"({"id":"i"})", ""},
      {"[1]", ""},
      {"[{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      decodeZaviraEntries(QString::fromStdString(c.text));
      ADD_FAILURE() << "read";
    } catch (const ZaviraEntryFormatError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(ZaviraEntryTest, TimeTexts) {
  EXPECT_EQ(entryTimeText(at(1767225600000000)), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(entryTimeText(at(1767225600123400)), "2026-01-01T00:00:00.123400Z");
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00.123400Z"), at(1767225600123400));
  EXPECT_EQ(parseEntryTime("2026-01-01T02:00:00+02:00"), at(1767225600000000));
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00.5Z"), at(1767225600500000));
  const auto latest = parseEntryTime("9999-12-31T23:59:59.999999Z");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(entryTimeText(*latest), "9999-12-31T23:59:59.999999Z");
  const QDateTime local(QDate(2026, 1, 1), QTime(0, 0, 0), Qt::LocalTime);
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00"), EntryTime{milliseconds{local.toMSecsSinceEpoch()}});
  // Far years stay exact (no nanosecond overflow).
  EXPECT_EQ(entryTimeText(*parseEntryTime("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00.000Z");
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00Zx", "2026-01-01",
                          // outside what the file form can write back
                          "0001-01-01T00:00:00+01:00", "0000-06-01T00:00:00Z", "9999-12-31T23:30:00-01:00"}) {
    EXPECT_FALSE(parseEntryTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels
