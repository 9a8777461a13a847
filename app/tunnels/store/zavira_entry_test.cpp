/*
 * Checks the tunnel list's JSON text, the copying of entries, the rules for automatic entries and
 * the time form, each against literal expected values. Entries are built in memory and encoded, or
 * JSON text is decoded and its fields compared; one test goes both ways. The tests share no state
 * and can run in any order. Writing is held to exact bytes, while reading is more lenient in some
 * fields than in others, so the reading tests pin both what is accepted and what makes the whole
 * list fail.
 */
#include "app/tunnels/store/zavira_entry.hpp"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include "app/texts/app_localizations.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono;

// The count is microseconds since 1970 in UTC. Small values such as at(1) or at(5) are just
// distinct marks for tests that compare times without looking at the date.
EntryTime at(std::int64_t micros) { return EntryTime{microseconds{micros}}; }

// The comparison is byte for byte, so a reordered key, an added space or an unset field left out
// instead of written as null fails here.
TEST(ZaviraEntryTest, TheFileKeepsKeyOrderNullsAndTimeForm) {
  WireGuardZaviraEntry wg;
  wg.id = "a";
  wg.displayName = "Home \"wg\"";
  wg.createdAt = at(1767225600000000);  // 2026-01-01T00:00:00.000Z
  ClashZaviraEntry clash;
  clash.id = "auto-s1";
  clash.displayName = "Auto";
  // The last three digits, 456, are not zero, so six fraction digits are expected. The entry above
  // falls on a whole second and gets three.
  clash.createdAt = at(1767225600123456);
  clash.previewProxyNames = std::vector<std::string>{"p1"};
  clash.previewRuleCount = 3;
  clash.subscriptionItemKey = "vexo-auto";
  // The enumerator ends in an underscore because "operator" is a C++ keyword; its text in the JSON
  // has none.
  clash.autoGroup = AutoGroupInfo{AutoGroupKind::operator_, "Work", 1, {"x"}};
  EXPECT_EQ(
      encodeZaviraEntries({wg, clash}),
      R"([{"id":"a","kind":"wireguard","displayName":"Home \"wg\"","createdAt":"2026-01-01T00:00:00.000Z",)"
      R"("lastUsedAt":null,"previewEndpoint":null,"subscriptionId":null,"subscriptionItemKey":null,)"
      R"("removedFromSubAt":null,"customName":null},)"
      R"({"id":"auto-s1","kind":"clash","displayName":"Auto","createdAt":"2026-01-01T00:00:00.123456Z",)"
      R"("lastUsedAt":null,"previewProxyNames":["p1"],"previewRuleCount":3,"subscriptionId":null,)"
      R"("subscriptionItemKey":"vexo-auto","removedFromSubAt":null,"customName":null,)"
      R"("subscriptionEndpointKey":null,"autoGroup":{"kind":"operator","name":"Work","order":1,"members":["x"]}}])");
}

// With every field filled in, a value written under the wrong key shows up, which a row of nulls
// would hide.
TEST(ZaviraEntryTest, GoldenBytesOfEachKindWithEveryFieldSet) {
  WireGuardZaviraEntry wg;
  wg.id = "0b6f2c1e-8d2a-4f5e-9a7b-3c4d5e6f7a8b";
  // Cyrillic letters and the slash must come out as they are, not as escapes. The tab in the
  // custom name below must become \t.
  wg.displayName = "Офис/1";
  wg.createdAt = at(1767225600000000);
  // 250000 microseconds are exactly 250 milliseconds, so ".250" is enough. The removal time below
  // is 7 microseconds past the second and needs ".000007".
  wg.lastUsedAt = at(1767229200250000);
  wg.previewEndpoint = "vpn.example.com:51820";
  wg.subscriptionId = "s1";
  wg.subscriptionItemKey = "k1";
  wg.removedFromSubAt = at(1767232800000007);
  wg.customName = "Tab\there";
  EXPECT_EQ(encodeZaviraEntries({wg}),
            "[{\"id\":\"0b6f2c1e-8d2a-4f5e-9a7b-3c4d5e6f7a8b\",\"kind\":\"wireguard\",\"displayName\":\"Офис/1\","
            "\"createdAt\":\"2026-01-01T00:00:00.000Z\",\"lastUsedAt\":\"2026-01-01T01:00:00.250Z\","
            "\"previewEndpoint\":\"vpn.example.com:51820\",\"subscriptionId\":\"s1\",\"subscriptionItemKey\":\"k1\","
            "\"removedFromSubAt\":\"2026-01-01T02:00:00.000007Z\",\"customName\":\"Tab\\there\"}]");

  ClashZaviraEntry clash;
  clash.id = "c";
  clash.displayName = "yaml";
  clash.createdAt = at(1767225600001000);
  clash.lastUsedAt = at(1767225600002000);
  clash.previewProxyNames = std::vector<std::string>{"a", "b \"q\""};
  // Zero is a count in its own right and is written as 0; null is kept for a count that is not
  // set.
  clash.previewRuleCount = 0;
  clash.subscriptionId = "s";
  clash.subscriptionItemKey = "vexo-auto";
  clash.removedFromSubAt = at(1767225600003000);
  clash.customName = "n";
  clash.subscriptionEndpointKey = "trojan|h:443";
  // A present group keeps all four keys: the missing name becomes null, the empty member list
  // becomes [] and the negative order keeps its sign.
  clash.autoGroup = AutoGroupInfo{AutoGroupKind::balancer, std::nullopt, -3, {}};
  EXPECT_EQ(encodeZaviraEntries({clash}),
            R"([{"id":"c","kind":"clash","displayName":"yaml","createdAt":"2026-01-01T00:00:00.001Z",)"
            R"("lastUsedAt":"2026-01-01T00:00:00.002Z","previewProxyNames":["a","b \"q\""],"previewRuleCount":0,)"
            R"("subscriptionId":"s","subscriptionItemKey":"vexo-auto","removedFromSubAt":"2026-01-01T00:00:00.003Z",)"
            R"("customName":"n","subscriptionEndpointKey":"trojan|h:443",)"
            R"("autoGroup":{"kind":"balancer","name":null,"order":-3,"members":[]}}])");
  // An empty list still gives a JSON array, not an empty text, although reading accepts blank text
  // as an empty list too.
  EXPECT_EQ(encodeZaviraEntries({}), "[]");
}

TEST(ZaviraEntryTest, CopiesKeepWhatIsNotGivenAndTheClearFlagsWin) {
  WireGuardZaviraEntry wg;
  wg.id = "a";
  wg.displayName = "d";
  wg.createdAt = at(1);
  wg.previewEndpoint = "e:1";
  wg.subscriptionId = "s";
  wg.removedFromSubAt = at(2);
  wg.customName = "old";
  const auto same = wg.copyWith({});
  // The entry types have no equality operator, so the encoded texts stand in for a comparison of
  // every field.
  EXPECT_EQ(encodeZaviraEntries({same}), encodeZaviraEntries({wg}));
  // Both a value and its clear flag are given for the removal time and the custom name, to show
  // which one wins. Designated initialisers must follow the order in which EntryChanges declares
  // its members.
  const auto changed = wg.copyWith({.displayName = "d2",
                                    .lastUsedAt = at(3),
                                    .subscriptionItemKey = "k",
                                    .removedFromSubAt = at(4),
                                    .customName = "new",
                                    .clearRemovalMark = true,
                                    .clearCustomName = true});
  EXPECT_EQ(changed.id, "a");
  EXPECT_EQ(changed.createdAt, at(1));
  EXPECT_EQ(changed.previewEndpoint, "e:1");
  EXPECT_EQ(changed.subscriptionId, "s");
  EXPECT_EQ(changed.displayName, "d2");
  EXPECT_EQ(changed.lastUsedAt, at(3));
  EXPECT_EQ(changed.subscriptionItemKey, "k");
  EXPECT_EQ(changed.removedFromSubAt, std::nullopt);  // the flag wins over the value
  EXPECT_EQ(changed.customName, std::nullopt);
  EXPECT_EQ(wg.customName, "old");  // the original is untouched

  ClashZaviraEntry clash;
  clash.id = "c";
  clash.previewRuleCount = 7;
  const AutoGroupInfo group{AutoGroupKind::operator_, "Work", 1, {"m"}};
  // The changes common to both kinds sit in the nested part, and the two Clash fields stand beside
  // it. The rule count is not mentioned, so the 7 must carry over.
  const auto c2 = clash.copyWith({.shared = {.customName = "x"}, .subscriptionEndpointKey = "k", .autoGroup = group});
  EXPECT_EQ(c2.customName, "x");
  EXPECT_EQ(c2.subscriptionEndpointKey, "k");
  EXPECT_EQ(c2.autoGroup, group);
  EXPECT_EQ(c2.previewRuleCount, 7);
  // The variant form takes only the shared changes and must hand back the alternative it was
  // given.
  const ZaviraEntry asVariant = copyWith(ZaviraEntry{c2}, {.clearCustomName = true});
  EXPECT_EQ(entryCustomName(asVariant), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<ClashZaviraEntry>(asVariant));
}

TEST(ZaviraEntryTest, AutomaticEntriesTheirIdsLabelsAndTitles) {
  const auto english = texts::catalogueForLocale(QLocale(QStringLiteral("en")));
  // The expected titles are built from the catalogue's own text, so a new wording of it does not
  // break this test.
  const QString autoText = texts::auto_(*english);
  auto clash = [](std::optional<std::string> itemKey, std::optional<AutoGroupInfo> group,
                  std::optional<std::string> custom) {
    ClashZaviraEntry e;
    e.id = "x";
    e.displayName = "Server";
    e.subscriptionItemKey = std::move(itemKey);
    e.autoGroup = std::move(group);
    e.customName = std::move(custom);
    return ZaviraEntry{e};
  };
  WireGuardZaviraEntry wgAuto;
  wgAuto.displayName = "wg";
  wgAuto.subscriptionItemKey = "vexo-auto";
  // Label and title are listed separately because they follow different rules: the label depends
  // on the group alone, the title also on the item key.
  struct Case {
    ZaviraEntry entry;
    bool automatic;
    std::optional<std::string> label;
    QString title;
  };
  // The first case has the custom name "mine", which the title ignores because the entry is
  // automatic. The fifth has the label "Work" but the item key "k", so its title stays "Server".
  // "Vexo-Auto" differs from the marker in case only and does not count as automatic, so there the
  // custom name is shown.
  const std::vector<Case> cases = {
      {clash("vexo-auto", AutoGroupInfo{AutoGroupKind::operator_, "Work", 0, {}}, "mine"), true, "Work",
       autoText + QStringLiteral(" · Work")},
      {clash("vexo-auto", AutoGroupInfo{AutoGroupKind::all, "Named", 0, {}}, std::nullopt), true, std::nullopt,
       autoText},
      {clash("vexo-auto", AutoGroupInfo{AutoGroupKind::balancer, std::nullopt, 0, {}}, std::nullopt), true,
       std::nullopt, autoText},
      {clash("vexo-auto", std::nullopt, std::nullopt), true, std::nullopt, autoText},
      {clash("k", AutoGroupInfo{AutoGroupKind::operator_, "Work", 0, {}}, std::nullopt), false, "Work",
       QStringLiteral("Server")},
      {clash("Vexo-Auto", std::nullopt, "Mine"), false, std::nullopt, QStringLiteral("Mine")},
      {wgAuto, true, std::nullopt, autoText},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(isAutoEntry(cases[i].entry), cases[i].automatic);
    EXPECT_EQ(autoGroupLabel(cases[i].entry), cases[i].label);
    EXPECT_EQ(zaviraEntryTitle(*english, cases[i].entry), cases[i].title);
  }
  EXPECT_EQ(autoEntryId("sub-1"), "auto-sub-1");
  // A subscription's automatic entry and its variants; s1's is not s10's.
  const std::vector<std::tuple<std::optional<std::string>, const char*, bool>> keys = {
      {"auto-s1", "s1", true},   {"auto-s1~g2", "s1", true},  {"auto-s1~", "s1", true}, {"auto-s10", "s1", false},
      {"auto-s1", "s10", false}, {"auto-s1x~g", "s1", false}, {"s1", "s1", false},      {std::nullopt, "s1", false},
  };
  // A plain prefix test would not do: "auto-s10" begins with "auto-s1", but the next character is
  // "0" and not "~". After the id the text must end or go on with "~", and the group part after
  // that may be empty.
  for (const auto& [entry, subscription, expected] : keys)
    EXPECT_EQ(matchesItemKey(entry, subscription), expected) << entry.value_or("none") << " " << subscription;

  const AutoGroupInfo g{AutoGroupKind::operator_, "W", 2, {"a", "b"}};
  EXPECT_TRUE(AutoGroupInfo::sameAs(g, g));
  EXPECT_FALSE(AutoGroupInfo::sameAs(std::nullopt, g));
  // Each variant differs from g in a single field, so a field left out of the comparison is
  // caught. Members in another order count as a difference.
  for (const AutoGroupInfo& other : {AutoGroupInfo{AutoGroupKind::balancer, "W", 2, {"a", "b"}},
                                     AutoGroupInfo{AutoGroupKind::operator_, std::nullopt, 2, {"a", "b"}},
                                     AutoGroupInfo{AutoGroupKind::operator_, "W", 3, {"a", "b"}},
                                     AutoGroupInfo{AutoGroupKind::operator_, "W", 2, {"b", "a"}},
                                     AutoGroupInfo{AutoGroupKind::operator_, "W", 2, {"a"}}}) {
    EXPECT_FALSE(AutoGroupInfo::sameAs(g, other));
  }
}

// The text goes through a QString in between, so the Cyrillic name also checks the conversion from
// and to UTF-8.
TEST(ZaviraEntryTest, WrittenEntriesReadBackWithTheSameValues) {
  WireGuardZaviraEntry wg;
  wg.id = "a";
  wg.displayName = "Домой";
  // One microsecond past the second: reading through milliseconds would lose it.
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
  // The unset Clash fields were written as null and must come back as none, not as an empty list,
  // a zero or a default group.
  EXPECT_FALSE(c.previewProxyNames.has_value());
  EXPECT_FALSE(c.previewRuleCount.has_value());
  EXPECT_FALSE(c.autoGroup.has_value());
  // Uses the second, Clash entry, so the replaced time is checked on that alternative of the
  // variant and the id must survive the copy.
  EXPECT_EQ(entryId(withLastUsedAt(back[1], at(5))), "b");
  EXPECT_EQ(entryLastUsedAt(withLastUsedAt(back[1], at(5))), at(5));
}

// The keys required of either kind, without braces and without "kind", so that each case can
// choose its own kind or leave it out.
constexpr const char* kBase = R"("id":"i","displayName":"d","createdAt":"2026-01-01T00:00:00.000Z")";

// `fields` must not be empty: the comma is always added, and a trailing one is not valid JSON. A
// case with nothing to add builds its text from kBase directly.
std::string one(const std::string& fields) { return std::string("[{") + kBase + "," + fields + "}]"; }

TEST(ZaviraEntryTest, ReadingFollowsTheFieldRules) {
  // An unknown group kind reads as all; an order of 2.9 as 2.
  auto g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":{"kind":"nope"})")));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(std::get<ClashZaviraEntry>(g[0]).autoGroup, (AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, {}}));
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":{"kind":"balancer","order":2.9})")));
  EXPECT_EQ(std::get<ClashZaviraEntry>(g[0]).autoGroup->order, 2);
  // A group that is no object is no group.
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":[1])")));
  EXPECT_FALSE(std::get<ClashZaviraEntry>(g[0]).autoGroup.has_value());
  // Clash keys on a WireGuard entry are dropped at the next write.
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"wireguard","previewRuleCount":4)")));
  ASSERT_TRUE(std::holds_alternative<WireGuardZaviraEntry>(g[0]));
  // The reader ignores the foreign key instead of failing, and the record has no field to hold it,
  // so it is gone from the new text.
  EXPECT_EQ(encodeZaviraEntries(g).find("previewRuleCount"), std::string::npos);
  g = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","previewRuleCount":null)")));
  EXPECT_FALSE(std::get<ClashZaviraEntry>(g[0]).previewRuleCount.has_value());
  EXPECT_TRUE(decodeZaviraEntries(" \n").empty());

  // The group part's own rules, one object each.
  struct GroupCase {
    // JSON placed as the value of "autoGroup", so it need not be an object.
    std::string group;
    std::optional<AutoGroupInfo> expected;
  };
  // Order is cut towards zero, so -2.9 gives -2 and not -3, and 1e300, far outside 64 bits, gives
  // 0. An empty object is still a group with default values, while null or a string means no group
  // at all.
  const std::vector<GroupCase> groups = {
      {R"({"kind":"operator","name":"W","order":-2.9,"members":["a"]})",
       AutoGroupInfo{AutoGroupKind::operator_, "W", -2, {"a"}}},
      {R"({"kind":null,"name":null,"order":null,"members":null})", AutoGroupInfo{}},
      {R"({})", AutoGroupInfo{}},
      {R"({"kind":"All","order":7})", AutoGroupInfo{AutoGroupKind::all, std::nullopt, 7, {}}},
      {R"({"order":1e300})", AutoGroupInfo{}},
      {"null", std::nullopt},
      {R"("all")", std::nullopt},
  };
  for (const auto& c : groups) {
    SCOPED_TRACE(c.group);
    const auto read = decodeZaviraEntries(QString::fromStdString(one(R"("kind":"clash","autoGroup":)" + c.group)));
    EXPECT_EQ(std::get<ClashZaviraEntry>(read[0]).autoGroup, c.expected);
  }
  // Optional values written as null or left out read as none.
  const auto nulls = decodeZaviraEntries(QString::fromStdString(
      one(R"("kind":"wireguard","lastUsedAt":null,"previewEndpoint":null,"removedFromSubAt":null)")));
  const auto& w = std::get<WireGuardZaviraEntry>(nulls[0]);
  // The subscription id and the custom name are absent from the text and the other three are null;
  // both forms must read alike.
  EXPECT_FALSE(w.lastUsedAt || w.previewEndpoint || w.removedFromSubAt || w.subscriptionId || w.customName);
}

// Every text must raise ZaviraEntryFormatError itself, whatever the cause: broken JSON, a wrong
// type, a missing key or a bad time.
TEST(ZaviraEntryTest, ABadEntryFailsTheWholeList) {
  struct Case {
    std::string text;
    std::string message;  // empty: any message
  };
  // Kinds match exactly, so a capital letter or a trailing space is unknown, and a missing kind is
  // reported as null. The rule count is strict where the group order is not: even 3.0 fails, and
  // 9223372036854775808 is one more than a signed 64-bit number holds. In the case with kind "x"
  // the first entry is good, yet the list still fails.
  const std::vector<Case> cases = {
      {one(R"("kind":"Wireguard")"), "Unknown ZaviraKind: Wireguard"},
      {std::string("[{") + kBase + "}]", "Unknown ZaviraKind: null"},
      {one(R"("kind":null)"), "Unknown ZaviraKind: null"},
      {one(R"("kind":5)"), "Unknown ZaviraKind: 5"},
      {one(R"("kind":"clash ")"), "Unknown ZaviraKind: clash "},
      {one(R"("kind":"clash","previewRuleCount":3.5)"), ""},
      {one(R"("kind":"clash","previewRuleCount":3.0)"), ""},
      {one(R"("kind":"clash","previewRuleCount":"3")"), ""},
      {one(R"("kind":"clash","previewRuleCount":9223372036854775808)"), ""},
      {one(R"("kind":"clash","autoGroup":{"members":["a",2]})"), ""},
      {one(R"("kind":"clash","autoGroup":{"order":"1"})"), ""},
      {one(R"("kind":"clash","autoGroup":{"name":3})"), ""},
      {one(R"("kind":"wireguard","lastUsedAt":"soon")"), ""},
      {one(R"("kind":"wireguard","removedFromSubAt":0)"), ""},
      {R"([{"kind":"wireguard","displayName":"d","createdAt":"2026-01-01T00:00:00.000Z"}])", ""},
      {R"([{"id":"i","kind":"wireguard","createdAt":"2026-01-01T00:00:00.000Z"}])", ""},
      {R"([{"id":1,"kind":"wireguard","displayName":"d","createdAt":"2026-01-01T00:00:00.000Z"}])", ""},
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
      // Reached only when the text was read without an exception. An exception of another type is
      // not caught below, and the test framework reports it as a failure.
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
  // Once microseconds are needed all six digits are written, trailing zeros included: "123400",
  // not "1234".
  EXPECT_EQ(entryTimeText(at(1767225600123400)), "2026-01-01T00:00:00.123400Z");
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00.123400Z"), at(1767225600123400));
  // 02:00 at two hours ahead of UTC is midnight UTC, so the offset is subtracted.
  EXPECT_EQ(parseEntryTime("2026-01-01T02:00:00+02:00"), at(1767225600000000));
  // Fraction digits count from the left: ".5" is 500000 microseconds, not 5.
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00.5Z"), at(1767225600500000));
  const auto latest = parseEntryTime("9999-12-31T23:59:59.999999Z");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(entryTimeText(*latest), "9999-12-31T23:59:59.999999Z");
  // The expected value comes from the machine's own time zone, so the check holds wherever the
  // test runs.
  const QDateTime local(QDate(2026, 1, 1), QTime(0, 0, 0), Qt::LocalTime);
  EXPECT_EQ(parseEntryTime("2026-01-01T00:00:00"), EntryTime{milliseconds{local.toMSecsSinceEpoch()}});
  // Far years stay exact (no nanosecond overflow).
  EXPECT_EQ(entryTimeText(*parseEntryTime("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00.000Z");
  // The last group is judged after conversion to UTC: 0001-01-01T00:00 at +01:00 is 23:00 on the
  // last day of year 0, and 9999-12-31T23:30 at -01:00 is 00:30 in year 10000. Neither fits the
  // four-digit years 0001 to 9999.
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00Zx", "2026-01-01",
                          // outside what the file form can write back
                          "0001-01-01T00:00:00+01:00", "0000-06-01T00:00:00Z", "9999-12-31T23:30:00-01:00"}) {
    EXPECT_FALSE(parseEntryTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels
