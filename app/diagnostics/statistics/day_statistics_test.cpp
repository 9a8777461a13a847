/*
 * Exercises DayStatistics with GoogleTest by building days in memory or from JSON literals and
 * checking what toJson, fromJson and toUploadJson make of them. A filled day goes out to the
 * stored form and back, damaged records show which faults drop one value and which fail the whole
 * read, and an oversized day shows the caps of the upload form. StatisticsJson is an ordered_json,
 * so comparing two objects also compares the order of their keys. The tests share only the helpers
 * at the top and no state, so they can run in any order.
 */
#include "app/diagnostics/statistics/day_statistics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::app::diagnostics {
namespace {

// Only the protocol varies, so two calls give the same shape exactly when their protocols are
// equal.
StatisticsShape shapeOf(const std::string& protocol) { return {protocol, "tcp", "tls", "chrome"}; }

// A day with something in every part.
DayStatistics fullDay() {
  DayStatistics day("2026-01-02");
  // This reference points into the vector behind InsertionMap. Adding another shape may reallocate
  // that vector, so all writes through `vless` have to come before the next call of day.shape with
  // a new shape.
  ConnectStatistics& vless = day.shape(shapeOf("vless"));
  vless.manualAttempts = 3;
  vless.autoFailures = 1;
  vless.downloadCutsSilent = 2;
  vless.errorClasses.at("ConnectFailed") = 2;
  // One handshake below 100 ms, two from 300 to 999 ms and one of 3000 ms or more.
  vless.handshakeMs = {1, 0, 2, 0, 1};
  day.shape(StatisticsShape{"auto", "", "", ""}).autoAttempts = 1;
  day.crashes = 1;
  day.inboundDeaths = 2;
  day.ruleSetErrors.at("rule_list_empty_in_core") = 4;
  day.corporate.signIns = 2;
  day.corporate.signInFailures.at("auth") = 1;
  day.corporate.ends.at("gave_up") = 1;
  day.corporate.channels.at("dtls12") = 1;
  day.autoSelect.switches.at("slow") = 2;
  day.autoSelect.pauses.at("freeze") = 1;
  day.autoSelect.resumes = 1;
  // The fields in order are picked, pausedHandshake, pausedFreeze and heldSec: two picks, one
  // freeze pause, 300 seconds held.
  day.autoSelect.members.at(shapeOf("trojan")) = {2, 0, 1, 300};
  ErrorEntry entry;
  entry.source = "connect";
  entry.errorClass = "ConnectFailed";
  entry.message = "dial tcp <host>:<n>: i/o timeout";
  entry.count = 3;
  // The transport stays unset, so the round trip also covers an entry with only one of its two
  // optional fields.
  entry.protocol = "vless";
  entry.network.at("wifi") = 3;
  day.errors.entries.at("0123456789abcdef") = entry;
  day.errors.overflow = 1;
  day.network.switches.at("wifi>mobile") = 1;
  day.network.switches.at("any>none") = 2;
  day.network.reconnectOk = 1;
  day.network.reconnectMsBuckets = {0, 1, 0, 0};
  day.network.noInternetPeriods = 1;
  day.network.noInternetSecBuckets = {0, 0, 1, 0};
  day.network.failuresByNetwork.at("wifi") = 3;
  // Given in reverse on purpose of order: the std::set sorts them, so "auto" is written first.
  day.experiments = {"corporate", "auto"};
  return day;
}

// items() walks an ordered_json in insertion order, so comparing the result with a vector checks
// the order of the keys as well as their presence.
std::vector<std::string> keysOf(const StatisticsJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DayStatisticsTest, TheStoredFormReadsBackAsTheSameDayAndKeepsItsKeyOrder) {
  const DayStatistics day = fullDay();
  const StatisticsJson stored = day.toJson();
  EXPECT_EQ(keysOf(stored),
            (std::vector<std::string>{"periodDay", "crashes", "inboundDeaths", "ruleSetErrors", "corporate",
                                      "autoSelect", "errors", "errorsOverflow", "network", "experiments", "shapes"}));
  EXPECT_EQ(stored["experiments"], StatisticsJson::array({"auto", "corporate"}));
  EXPECT_EQ(stored["shapes"]["vless|tcp|tls|chrome"]["handshakeMs"], StatisticsJson::array({1, 0, 2, 0, 1}));
  EXPECT_EQ(keysOf(stored["network"]["switches"]), (std::vector<std::string>{"wifi>mobile", "any>none"}));
  // Going through dump and parse makes the reader see what a text file would give it, not the
  // number types toJson happened to store.
  const std::optional<DayStatistics> back = DayStatistics::fromJson(StatisticsJson::parse(stored.dump()));
  ASSERT_TRUE(back.has_value());
  // The comparison uses the written form because InsertionMap equality depends on insertion order,
  // while counter maps are written in list order whatever order they were filled in.
  EXPECT_EQ(back->toJson(), stored);
}

TEST(DayStatisticsTest, AnEmptyDayWritesOnlyItsAlwaysPresentKeys) {
  DayStatistics day("2026-01-02");
  day.experiments = {"auto"};
  EXPECT_TRUE(day.isEmpty());  // experiments alone count nothing
  DayStatistics bare("2026-01-02");
  EXPECT_EQ(bare.toJson(), StatisticsJson::parse(R"({"periodDay":"2026-01-02","crashes":0,"inboundDeaths":0,
                                                    "ruleSetErrors":{},"shapes":{}})"));
  // at() adds the missing member with zero counts, so the map is no longer empty although nothing
  // was counted. The day still has to report itself empty, which means isEmpty looks at the counts
  // and not at the size of the map.
  bare.autoSelect.members.at(shapeOf("vless"));  // a member with no counts
  // A key outside the fixed list does not make the day non-empty, even with a count of 3.
  bare.corporate.ends.at("not_listed") = 3;
  EXPECT_TRUE(bare.isEmpty());
  bare.network.reconnectFailed = 1;
  EXPECT_FALSE(bare.isEmpty());
}

TEST(DayStatisticsTest, ValuesThatFailTheirCheckAreDroppedOnReadBack) {
  const std::string longMessage(300, 'm');
  const StatisticsJson stored = StatisticsJson::parse(R"({
    "periodDay": "2026-01-02",
    "ruleSetErrors": {"rule_list_download_failed": 2, "made_up": 5, "preset_entry_skipped": 0},
    "errors": {
      "0123456789abcdef": {"source": "connect", "errorClass": "Ok_1", "message": "M", "count": 2,
                           "protocol": 5, "transport": "ws", "network": {"wifi": 2, "lan": 1}},
      "1123456789abcdef": {"source": "connect", "errorClass": "Ok", "message": "m", "count": 0},
      "2123456789abcdef": {"source": "connect", "errorClass": "Has-Hyphen", "message": "m", "count": 1},
      "023456789abcdef": {"source": "connect", "errorClass": "Ok", "message": "m", "count": 1},
      "3123456789ABCDEF": {"source": "connect", "errorClass": "Ok", "message": "m", "count": 1},
      "4123456789abcdef": {"source": "elsewhere", "errorClass": "Ok", "message": "m", "count": 1},
      "5123456789abcdef": {"source": "runtime", "errorClass": "Long", "message": "LONG", "count": 1.9}
    },
    "network": {"switches": {"wifi>": 1, "lan>wifi": 1, "any>none": 2, "wifi>mobile>none": 1, "other>wifi": -1,
                             "mobile>wifi": 3},
                "reconnectAfterSwitch": {"ok": 2, "failed": "x", "msBuckets": {"<1s": 1, "1-3s": -4}},
                "failuresByNetwork": {"mobile": 1, "any": 2}},
    "autoSelect": {"switches": {"slow": 1, "other": 1}, "members": [
      {"protocol": "vless", "picked": 1, "heldSec": 60}, {"protocol": "vless", "picked": 2, "pausedFreeze": -1},
      {"transport": "ws", "picked": 9}, "not an object"]},
    "experiments": ["auto", "not-an-experiment", "corporate", 7],
    "errorsOverflow": -2
  })");
  StatisticsJson withLong = stored;
  // The placeholder text is swapped for 300 characters, which the reader cuts to 200.
  withLong["errors"]["5123456789abcdef"]["message"] = longMessage;
  const std::optional<DayStatistics> day = DayStatistics::fromJson(withLong);
  ASSERT_TRUE(day.has_value());

  EXPECT_EQ(day->toJson()["ruleSetErrors"], StatisticsJson::parse(R"({"rule_list_download_failed": 2})"));
  // Two of the seven entries survive. The others fall to a count of 0, a hyphen in the class, a
  // key of 15 digits, a key in upper case and an unlisted source.
  ASSERT_EQ(day->errors.entries.size(), 2u);
  const ErrorEntry* kept = day->errors.entries.find("0123456789abcdef");
  ASSERT_NE(kept, nullptr);
  // A protocol of the wrong type costs the entry only that field. In a shape the same mistake
  // fails the whole record.
  EXPECT_EQ(kept->protocol, std::nullopt);
  EXPECT_EQ(kept->transport, "ws");
  EXPECT_EQ(day->toJson()["errors"]["0123456789abcdef"]["network"], StatisticsJson::parse(R"({"wifi": 2})"));
  const ErrorEntry* cut = day->errors.entries.find("5123456789abcdef");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->message, std::string(200, 'm'));
  // The stored 1.9 is truncated to 1, which still passes as a count above 0.
  EXPECT_EQ(cut->count, 1);

  // Dropped are an empty or unlisted side, a second ">" and a negative count. "mobile>wifi" comes
  // first although the input has "any>none" before it, since "any" is written after the network
  // kinds.
  EXPECT_EQ(day->toJson()["network"]["switches"], StatisticsJson::parse(R"({"mobile>wifi": 3, "any>none": 2})"));
  EXPECT_EQ(day->network.reconnectOk, 2);
  EXPECT_EQ(day->network.reconnectFailed, 0);
  EXPECT_EQ(day->network.reconnectMsBuckets, (std::array<std::int64_t, 4>{1, 0, 0, 0}));
  // "any" is valid only as the former side of a switch, so it is dropped here.
  EXPECT_EQ(day->toJson()["network"]["failuresByNetwork"], StatisticsJson::parse(R"({"mobile": 1})"));

  // Members of one shape merge; a row without a text protocol is skipped.
  ASSERT_EQ(day->autoSelect.members.size(), 1u);
  // Picks add up to 1 + 2 = 3, and the negative pausedFreeze counts as 0 without losing its row.
  EXPECT_EQ(*day->autoSelect.members.find({"vless", "", "", ""}), (AutoMemberStatistics{3, 0, 0, 60}));
  EXPECT_EQ(day->toJson()["autoSelect"]["switches"], StatisticsJson::parse(R"({"slow": 1})"));

  EXPECT_EQ(day->experiments, (std::set<std::string>{"auto", "corporate"}));
  EXPECT_EQ(day->toJson()["experiments"], StatisticsJson::array({"auto", "corporate"}));
  EXPECT_EQ(day->errors.overflow, 0);
}

TEST(DayStatisticsTest, AWrongTypeWhereTheCountsLiveFailsTheWholeRead) {
  const std::vector<std::string> broken = {
      R"({"crashes": 1})",
      R"({"periodDay": 20260102})",
      R"({"periodDay": "2026-01-02", "crashes": "1"})",
      R"({"periodDay": "2026-01-02", "inboundDeaths": null})",
      R"({"periodDay": "2026-01-02", "shapes": []})",
      R"({"periodDay": "2026-01-02", "shapes": {"k": 1}})",
      R"({"periodDay": "2026-01-02", "shapes": {"k": {"protocol": 1}}})",
      R"({"periodDay": "2026-01-02", "shapes": {"k": {"manualAttempts": "2"}}})",
      R"({"periodDay": "2026-01-02", "shapes": {"k": {"errorClasses": {"A": "1"}}}})",
      R"({"periodDay": "2026-01-02", "shapes": {"k": {"handshakeMs": [1, "2"]}}})",
  };
  // An absent count is accepted, as the successful read below shows, but one that is present with
  // a wrong type, null included, fails the record.
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DayStatistics::fromJson(StatisticsJson::parse(text)).has_value());
  }
  // Parts other than the shapes are read only when they are objects.
  const auto day = DayStatistics::fromJson(StatisticsJson::parse(
      R"({"periodDay": "2026-01-02", "corporate": [], "network": 3, "errors": "x", "shapes": {
          "a": {"protocol": "vless", "manualAttempts": 1.7, "handshakeMs": [1, 2, 3, 4, 5, 6]},
          "b": {"protocol": "vless", "manualAttempts": 4}}})"));
  ASSERT_TRUE(day.has_value());
  ASSERT_EQ(day->shapes.size(), 1u);  // the same shape twice keeps its last value
  // The shape comes from the fields and not from the keys "a" and "b", so both rows name the same
  // one. The later row replaces the earlier, giving 4 and not 1 + 4, unlike auto-select members,
  // which are summed.
  EXPECT_EQ(day->shapes.find({"vless", "", "", ""})->manualAttempts, 4);
}

TEST(DayStatisticsTest, TheUploadFormCapsShapesClassesAndMembersAndWritesMinutes) {
  DayStatistics day("2026-01-02");
  for (int i = 0; i < 25; ++i) {
    // The reference is good only within its own pass, because the next new shape may move the
    // stored entries.
    ConnectStatistics& s = day.shape(shapeOf(std::string("p").append(std::to_string(i))));
    s.manualAttempts = 100 - i;  // p0 is tried most
    s.downloadChecks = 1;
    s.errorClasses.at("E") = 1;
  }
  // Taken again after all 25 shapes exist, so nothing added later can move it. It already holds
  // class "E" from the loop.
  ConnectStatistics& busy = day.shape(shapeOf("p0"));
  for (int i = 0; i < 12; ++i) busy.errorClasses.at("C" + std::to_string(i)) = 20 - i;
  busy.errorClasses.at("other") = 30;
  // Twelve members with 12 down to 1 picks, two more than the upload form lists one by one.
  for (int i = 0; i < 12; ++i) day.autoSelect.members.at(shapeOf("m" + std::to_string(i))) = {12 - i, 0, 0, 119};

  const StatisticsJson upload = day.toUploadJson("rid", StatisticsJson{{"version", "1"}});
  // Corporate, errors, network and experiments hold nothing here and are left out, while the
  // counts and ruleSetErrors are written even when zero or empty.
  EXPECT_EQ(keysOf(upload), (std::vector<std::string>{"recordId", "periodDay", "app", "shapes", "crashes",
                                                      "inboundDeaths", "ruleSetErrors", "autoSelect"}));
  const StatisticsJson& rows = upload["shapes"];
  // Twenty single rows, p0 to p19, plus one row that sums p20 to p24.
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0]["protocol"], "p0");
  const StatisticsJson& rest = rows[20];
  EXPECT_EQ(rest["protocol"], "other");
  EXPECT_EQ(rest["transport"], "");
  EXPECT_EQ(rest["manualAttempts"], 80 + 79 + 78 + 77 + 76);
  EXPECT_EQ(rest["downloadChecks"], 5);
  // Each of the five summed shapes has one "E", yet the aggregate row carries no error classes,
  // only an empty object.
  EXPECT_EQ(rest["errorClasses"], StatisticsJson::object());
  EXPECT_EQ(rest["handshakeMs"], StatisticsJson::array({0, 0, 0, 0, 0}));

  // 14 classes: the ten most frequent ("other" 30 and C0..C8), then
  // "other" replaced by the sum of C9..C11 and "E".
  const StatisticsJson& classes = rows[0]["errorClasses"];
  EXPECT_EQ(classes.size(), 10u);
  EXPECT_EQ(classes["other"], 11 + 10 + 9 + 1);
  EXPECT_EQ(classes["C8"], 12);
  EXPECT_FALSE(classes.contains("E"));
  EXPECT_EQ(rows[1]["errorClasses"], StatisticsJson::parse(R"({"E": 1})"));

  const StatisticsJson& members = upload["autoSelect"]["members"];
  ASSERT_EQ(members.size(), 11u);
  EXPECT_EQ(members[0]["picked"], 12);
  EXPECT_EQ(members[0]["heldMin"], 1);  // 119 s
  EXPECT_FALSE(members[0].contains("heldSec"));
  EXPECT_EQ(members[10]["protocol"], "other");
  EXPECT_EQ(members[10]["picked"], 2 + 1);
  // Seconds are summed before the division: 119 + 119 = 238 gives 3 minutes, where adding the
  // rounded minutes would give 2.
  EXPECT_EQ(members[10]["heldMin"], 238 / 60);

  // The stored form keeps all of them.
  EXPECT_EQ(day.toJson()["shapes"].size(), 25u);
  EXPECT_EQ(day.toJson()["autoSelect"]["members"][0]["heldSec"], 119);
}

TEST(DayStatisticsTest, HandshakeBucketsAndDayStamps) {
  EXPECT_EQ(handshakeBucket(99), 0u);
  // A time equal to a bound belongs to the next bucket, so 100 is already in the second and 3000
  // in the last.
  EXPECT_EQ(handshakeBucket(100), 1u);
  EXPECT_EQ(handshakeBucket(2999), 3u);
  EXPECT_EQ(handshakeBucket(3000), 4u);
  // The two times are one second apart, on either side of midnight UTC, so a stamp made in local
  // time would fail in most zones.
  EXPECT_EQ(dayStampOf(common::Clock::TimePoint(std::chrono::seconds(1767225599))), "2025-12-31");
  EXPECT_EQ(dayStampOf(common::Clock::TimePoint(std::chrono::seconds(1767225600))), "2026-01-01");
  EXPECT_EQ(normalizeNetworkKind("lan"), "other");
  EXPECT_EQ(normalizeNetworkKind("none"), "none");
}

}  // namespace
}  // namespace vexo::app::diagnostics
