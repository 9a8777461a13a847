/*
 * Checks the JSON text and key order that API clients receive. The snapshot tests share
 * sample_connection, whose upload and download differ so that swapped fields would show. One test
 * writes a frame and reads it back with the record readers, which ties writer and readers
 * together.
 */
#include "engine/app/dispatcher/statistics_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::engine::dispatcher {
namespace {

using namespace std::chrono;

TEST(StatisticsJson, Rfc3339Utc) {
  const struct {
    // The nanosecond case converts to this type implicitly, so the table compiles where the system
    // clock counts in nanoseconds.
    system_clock::duration since_epoch;
    const char* text;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00Z"},
      {seconds(1'700'000'000), "2023-11-14T22:13:20Z"},
      {seconds(1'700'000'000) + milliseconds(250), "2023-11-14T22:13:20.250Z"},
      {seconds(1'700'000'000) + microseconds(1), "2023-11-14T22:13:20.000001Z"},
      {seconds(1'700'000'000) + nanoseconds(123'456'789), "2023-11-14T22:13:20.123456789Z"},
      {seconds(951'782'400), "2000-02-29T00:00:00Z"},
  };
  // The cases cover no fraction and fractions of 3, 6 and 9 digits, plus a leap day in a century
  // year.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(system_clock::time_point(c.since_epoch)), c.text);
}

TrackerInfo sample_connection() {
  TrackerInfo info;
  // parse returns an optional; the fixed text is a valid hyphenated id, so it can be dereferenced
  // directly.
  info.id = *ConnectionId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  info.session.destination = *session::SocksAddr::domain("example.com", 443);
  info.upload = 1000;
  info.download = 5000;
  // The 5 ms part checks zero padding: the expected fraction is .005, not .5.
  info.start = system_clock::time_point(seconds(1'700'000'000) + milliseconds(5));
  info.chains = {"proxy-a", "GLOBAL"};
  // rule_payload is left empty on purpose of the tests below, which expect the key to be present
  // with an empty string.
  info.rule = "Match";
  return info;
}

TEST(StatisticsJson, SnapshotKeysInOrder) {
  const TrackerInfo info = sample_connection();

  Snapshot snap{.download_total = 5000, .upload_total = 1000, .connections = {info}, .memory = 123456};
  const nlohmann::ordered_json j = snapshot_json(snap);

  // Keys are collected in iteration order, which ordered_json keeps as insertion order. Comparing
  // whole vectors catches a missing, extra or moved key alike.
  std::vector<std::string> top;
  for (const auto& [k, v] : j.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  EXPECT_EQ(j["downloadTotal"], 5000);
  EXPECT_EQ(j["uploadTotal"], 1000);
  EXPECT_EQ(j["memory"], 123456);

  const auto& c = j["connections"].at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "rule",
                                            "rulePayload"}));
  EXPECT_EQ(c["id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(c["metadata"], session::session_metadata_map(info.session));
  EXPECT_EQ(c["metadata"]["host"], "example.com");
  EXPECT_EQ(c["upload"], 1000);
  EXPECT_EQ(c["download"], 5000);
  EXPECT_EQ(c["start"], "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"proxy-a", "GLOBAL"}));
  EXPECT_EQ(c["rule"], "Match");
  EXPECT_EQ(c["rulePayload"], "");

  // An empty snapshot must still write connections as an empty array, not as null or a missing
  // key.
  EXPECT_EQ(snapshot_json(Snapshot{}).dump(), R"({"downloadTotal":0,"uploadTotal":0,"connections":[],"memory":0})");
}

// The frame is the controller's record: the core reads it in both forms.
TEST(StatisticsJson, TheCoreReadsTheFrame) {
  // Positional order is download total, upload total, connections, memory, so 5000 is the download
  // figure here.
  const std::string frame = snapshot_json(Snapshot{5000, 1000, {sample_connection()}, 42}).dump();
  namespace records = core::records;
  auto full = records::read_connection_snapshot(frame);
  // Stops the test on a read failure, since the next check dereferences the result.
  ASSERT_TRUE(full) << full.error();
  // Totals are listed download first, but the connection's own counts upload first, hence 5000,
  // 1000 above and 1000, 5000 inside.
  EXPECT_EQ(*full, (records::ConnectionSnapshot{5000,
                                                1000,
                                                42,
                                                {records::TrackerInfo{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                                                      1000,
                                                                      5000,
                                                                      {"proxy-a", "GLOBAL"},
                                                                      "Match",
                                                                      "",
                                                                      records::TrackerMetadata{"example.com", 443},
                                                                      "2023-11-14T22:13:20.005Z"}}}));
  // The shorter form keeps the totals, the memory figure and one upload and download pair for each
  // connection.
  EXPECT_EQ(records::read_connection_totals(frame), (records::ConnectionTotals{5000, 1000, 42, {{1000, 5000}}}));
}

TEST(StatisticsJson, UserStats) {
  EXPECT_EQ(user_stats_json({}).dump(), "{}");
  // bob has uploaded nothing, yet both of his keys are expected: zero counts are written, not
  // skipped.
  EXPECT_EQ(user_stats_json({{"alice", {30, 7}}, {"bob", {0, 1}}}).dump(),
            R"({"alice":{"upload":30,"download":7},"bob":{"upload":0,"download":1}})");
}

}  // namespace
}  // namespace vexo::engine::dispatcher
