/*
 * Feeds literal JSON and query pairs to the readers and compares the records, refusals and error
 * texts that come back. The tests on the engine's writers pin their exact text, key order
 * included, and pass it to the matching reader, so both ends must keep agreeing on the wire form.
 * Group blocks take two steps after the answer is read: read_auto_group checks the shape and
 * member_states turns state texts into enum values. Failures come back as values with a message,
 * not as exceptions. The tests share no changing state; the last one runs a table of bad inputs
 * through the JSON readers.
 */
#include "engine/app/api/records/controller_answers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexo::core::records {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- "/proxies" ----

// An answer as the engine writes it, with the keys the core does not read.
constexpr std::string_view kProxies = R"({"proxies": {
  "DIRECT": {"name": "DIRECT", "type": "Direct", "alive": true, "history": [], "udp": true, "hidden": false},
  "GLOBAL": {"name": "GLOBAL", "type": "Selector", "all": ["vexo-auto", "DIRECT"], "now": "vexo-auto", "vexo": null},
  "plain": {"name": "plain", "type": "Shadowsocks", "all": null, "now": null},
  "headless": {"name": "headless", "type": "URLTest", "vexo": {"current": "a"}},
  "vexo-auto": {"name": "vexo-auto", "type": "URLTest", "all": ["a", "b", "c"], "now": "a", "extra": {"x": 1},
    "vexo": {"key": "auto-1", "current": "a", "members": [
      {"name": "a", "state": "current", "paused_until_ms": null, "ping_ms": 41, "ping_at_ms": 1700000000000,
       "speed_bps": 900000, "speed_at_ms": 1700000000500},
      {"name": "b", "state": "Paused", "paused_until_ms": 1700000060000},
      {"name": "c", "state": "awaiting-check", "ping_ms": 4294967295, "future": true},
      {"name": "d"}]}}}})";

// Follows one answer through all three steps: read_proxies, then read_auto_group on an entry's raw
// block, then member_states.
TEST(Proxies, ReadsEntriesWithExtraKeysAndKeepsTheBlockWhole) {
  auto answer = read_proxies(kProxies);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->proxies.size(), 5u);
  const ProxyRaw& direct = answer->proxies.at("DIRECT");
  // "history", "udp" and "hidden" are passed over, and the absent "all", "now" and "vexo" come
  // back as nullopt.
  EXPECT_EQ(direct, (ProxyRaw{"DIRECT", "Direct", true, std::nullopt, std::nullopt, std::nullopt}));
  const ProxyRaw& global = answer->proxies.at("GLOBAL");
  EXPECT_EQ(global.all, (std::vector<std::string>{"vexo-auto", "DIRECT"}));
  EXPECT_EQ(global.now, "vexo-auto");
  EXPECT_FALSE(global.vexo);  // null is no block
  EXPECT_FALSE(answer->proxies.at("plain").vexo);
  // A null list is the same as no list; it does not become an empty one.
  EXPECT_FALSE(answer->proxies.at("plain").all);

  // A block without "key" does not read; its entry stands.
  const ProxyRaw& headless = answer->proxies.at("headless");
  // read_proxies keeps the block as plain JSON without checking its shape. That is why this entry
  // reads although its block lacks "key": the fault shows only when read_auto_group is called.
  ASSERT_TRUE(headless.vexo);
  auto bad = read_auto_group(*headless.vexo);
  ASSERT_FALSE(bad);
  // The quotes are part of the searched text, so the message must cite the key itself and not just
  // contain the word.
  EXPECT_NE(bad.error().find("\"key\""), std::string::npos) << bad.error();

  const ProxyRaw& group = answer->proxies.at("vexo-auto");
  ASSERT_TRUE(group.vexo);
  auto block = read_auto_group(*group.vexo);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->key, "auto-1");
  EXPECT_EQ(block->current, "a");
  ASSERT_EQ(block->members.size(), 4u);
  // The fields run name, state, paused_until_ms, ping_ms, ping_at_ms, speed_bps, speed_at_ms. The
  // null pause reads as nullopt, not as zero.
  EXPECT_EQ(block->members[0], (AutoMemberRaw{"a", "current", std::nullopt, 41, 1700000000000, 900000, 1700000000500}));
  // A member needs only its name. A missing state stays an empty text here and becomes Unknown in
  // member_states.
  EXPECT_EQ(block->members[3], (AutoMemberRaw{"d", "", {}, {}, {}, {}, {}}));

  // The conversion keeps the order and number of members. A state text it does not know gives
  // Unknown and does not drop the member, so indexes match those of the raw block.
  const GroupSnapshot states = member_states(*block);
  EXPECT_EQ(states.key, "auto-1");
  EXPECT_EQ(states.current, "a");
  ASSERT_EQ(states.members.size(), 4u);
  EXPECT_EQ(states.members[0].state, AutoMemberState::Current);
  EXPECT_EQ(states.members[1].state, AutoMemberState::Unknown);  // "Paused" is not "paused"
  EXPECT_EQ(states.members[1].paused_until_ms, 1700000060000u);
  EXPECT_EQ(states.members[2].state, AutoMemberState::AwaitingCheck);
  // 4294967295 is 2^32 - 1, the largest value the field holds; one more is refused in
  // MemberFieldsAreReadByWidth.
  EXPECT_EQ(states.members[2].ping_ms, 4294967295u);
  EXPECT_EQ(states.members[3].state, AutoMemberState::Unknown);
}

// One bad entry makes the whole answer unreadable, unlike a bad "vexo" block, which leaves its
// entry standing.
TEST(Proxies, AnEntryWithoutNameOrTypeFailsTheAnswer) {
  struct Case {
    std::string_view text;
    std::string_view names;  // what the message must name
  };
  // For a missing key the message must hold the key in quotes. For a value of the wrong kind only
  // the bare word is looked for, so these rows leave the exact wording open.
  for (const Case& c : {
           Case{R"({"proxies": {"x": {"type": "Direct"}}})", "\"name\""},
           Case{R"({"proxies": {"x": {"name": "x"}}})", "\"type\""},
           Case{R"({"proxies": {"x": {"name": "x", "type": 5}}})", "type"},
           Case{R"({"proxies": {"x": {"name": "x", "type": "T", "alive": 1}}})", "alive"},
           Case{R"({"proxies": {"x": {"name": "x", "type": "T", "all": [1]}}})", "all"},
           Case{R"({})", "\"proxies\""},
           Case{R"({"proxies": []})", "proxies"},
       }) {
    auto answer = read_proxies(c.text);
    ASSERT_FALSE(answer) << c.text;
    EXPECT_NE(answer.error().find(c.names), std::string::npos) << c.text << " -> " << answer.error();
  }
  // The array form of the answer and of an entry.
  auto array = read_proxies(R"([{"x": ["x", "Direct", true, null, null, {"key": "k"}]}])");
  // Array elements map to fields by position: name, type, alive, all, now, vexo. The outer array
  // has one element, the proxies map itself. The block {"key": "k"} also shows that "current" and
  // "members" may be left out.
  ASSERT_TRUE(array) << array.error();
  ASSERT_TRUE(array->proxies.at("x").vexo);
  EXPECT_EQ(read_auto_group(*array->proxies.at("x").vexo)->key, "k");
  // A name given twice in the map keeps the later entry.
  auto twice = read_proxies(R"({"proxies": {"x": {"name": "1", "type": "T"}, "x": {"name": "2", "type": "T"}}})");
  // This holds for the map of proxies only. A key repeated inside a record, such as two "name"
  // keys in one entry, is an error, as EveryReaderFailsCleanly checks.
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->proxies.at("x").name, "2");
}

TEST(Proxies, MemberFieldsAreReadByWidth) {
  // 4294967296 is one past the 32-bit range, and -1 and 1.5 are not whole unsigned numbers. The
  // last row has four elements where the block has three fields, so surplus array elements are
  // refused although surplus object keys are not.
  for (std::string_view bad : {
           R"({"key": "k", "members": [{"name": "a", "ping_ms": 4294967296}]})",
           R"({"key": "k", "members": [{"name": "a", "ping_ms": -1}]})",
           R"({"key": "k", "members": [{"name": "a", "speed_bps": 1.5}]})",
           R"({"key": "k", "members": [{"name": "a", "state": 3}]})",
           R"({"key": "k", "members": [{"state": "ready"}]})",
           R"({"key": "k", "members": {}})",
           R"({"key": "k", "current": 1})",
           R"(["k", null, [], "extra"])",
       }) {
    // Parsing has to succeed first; this proves that the refusal below comes from the record
    // reader and not from broken JSON.
    auto value = json::parse(bad);
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(read_auto_group(*value)) << bad;
  }
}

TEST(AutoMemberState, TextsAreMatchedExactly) {
  struct Case {
    std::string_view text;
    AutoMemberState state;
  };
  // The first seven rows are the accepted spellings. The rest differ from one by case, separator
  // or a leading space, or are empty, and there is no trimming or case folding.
  for (const Case& c : {
           Case{"current", AutoMemberState::Current},
           Case{"ready", AutoMemberState::Ready},
           Case{"slow", AutoMemberState::Slow},
           Case{"probation", AutoMemberState::Probation},
           Case{"suspect", AutoMemberState::Suspect},
           Case{"paused", AutoMemberState::Paused},
           Case{"awaiting-check", AutoMemberState::AwaitingCheck},
           Case{"Paused", AutoMemberState::Unknown},
           Case{"READY", AutoMemberState::Unknown},
           Case{"awaiting_check", AutoMemberState::Unknown},
           Case{" ready", AutoMemberState::Unknown},
           Case{"", AutoMemberState::Unknown},
       }) {
    EXPECT_EQ(auto_member_state_of(c.text), c.state) << c.text;
    // Only known states go back to their text. Many texts end up as Unknown, so the original can't
    // be restored from it.
    if (c.state != AutoMemberState::Unknown) {
      EXPECT_EQ(auto_member_state_name(c.state), c.text);
    }
  }
  EXPECT_EQ(auto_member_state_name(AutoMemberState::Unknown), "");
}

// Absent values are written as null here, so every member has all seven keys. The delay results
// and download answers leave such keys out instead.
TEST(GroupSnapshot, TheEngineWritesEveryKeyInTableOrderAndTheCoreReadsItBack) {
  const GroupSnapshot group{
      "auto-1",
      std::nullopt,
      {{"a", AutoMemberState::Paused, 1700000060000, 41, 1700000000000, std::nullopt, std::nullopt},
       {"b", AutoMemberState::Ready, {}, {}, {}, 900000, 17}}};
  const std::string text = write_group_snapshot(group).dump();
  // The comparison is on the whole text, so moving a key in the writer fails this test even though
  // the reader would accept any order.
  EXPECT_EQ(text,
            R"({"key":"auto-1","current":null,"members":[)"
            R"({"name":"a","state":"paused","paused_until_ms":1700000060000,"ping_ms":41,"ping_at_ms":1700000000000,)"
            R"("speed_bps":null,"speed_at_ms":null},)"
            R"({"name":"b","state":"ready","paused_until_ms":null,"ping_ms":null,"ping_at_ms":null,)"
            R"("speed_bps":900000,"speed_at_ms":17}]})");
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  auto raw = read_auto_group(*value);
  ASSERT_TRUE(raw) << raw.error();
  // Closes the circle from record to text to raw block to record. The nullopt fields survive
  // because null reads back as absent.
  EXPECT_EQ(member_states(*raw), group);
}

// ---- Delay query and answer ----

TEST(DelayQuery, ReadsTheThreeKeysAndNamesWhatFails) {
  struct Case {
    Pairs pairs;
    std::string error;  // empty: reads
  };
  // timeout ends at 65535 and samples at 255, so 65536 and 256 are the first values refused. The
  // long row of nines exceeds 64 bits too and still gives the "too large" text. A leading plus is
  // an invalid digit here, while "destinationPort" accepts one. A repeated key fails even when
  // both values are equal, and an unknown key is ignored.
  const std::vector<Case> cases = {
      {{{"url", "http://x/"}, {"timeout", "5000"}, {"other", "zz"}}, ""},
      {{{"timeout", "0"}, {"url", ""}, {"samples", "255"}}, ""},
      {{{"timeout", "5000"}}, "missing field `url`"},
      {{{"url", "u"}}, "missing field `timeout`"},
      {{{"url", "u"}, {"url", "v"}, {"timeout", "1"}}, "duplicate field `url`"},
      {{{"url", "u"}, {"timeout", "1"}, {"timeout", "1"}}, "duplicate field `timeout`"},
      {{{"url", "u"}, {"timeout", "65536"}}, "timeout: number too large to fit in target type"},
      {{{"url", "u"}, {"timeout", "99999999999999999999999"}}, "timeout: number too large to fit in target type"},
      {{{"url", "u"}, {"timeout", "+5"}}, "timeout: invalid digit found in string"},
      {{{"url", "u"}, {"timeout", ""}}, "timeout: invalid digit found in string"},
      {{{"url", "u"}, {"timeout", "5 "}}, "timeout: invalid digit found in string"},
      {{{"url", "u"}, {"timeout", "1"}, {"samples", "256"}}, "samples: number too large to fit in target type"},
      {{{"url", "u"}, {"timeout", "1"}, {"samples", "-1"}}, "samples: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto query = read_delay_query(c.pairs);
    if (c.error.empty()) {
      EXPECT_TRUE(query) << query.error();
    } else {
      ASSERT_FALSE(query) << c.error;
      EXPECT_EQ(query.error(), c.error);
    }
  }
  // These two checks use rows 0 and 1 by index, so a row inserted above them in the table would
  // change what is compared. A missing samples stays nullopt and gets no default.
  EXPECT_EQ(read_delay_query(cases[0].pairs), (DelayQuery{"http://x/", 5000, std::nullopt}));
  EXPECT_EQ(read_delay_query(cases[1].pairs), (DelayQuery{"", 0, 255}));
}

TEST(DelayResponse, FullAndShortForms) {
  EXPECT_EQ(write_delay_response({12, 30}).dump(), R"({"delay":12,"overall":30})");
  EXPECT_EQ(read_delay_response(R"({"delay":12,"overall":30})"), (DelayResponse{12, 30}));
  // Key order does not matter, a null "overall" counts as absent and the unknown "x" is skipped.
  EXPECT_EQ(read_delay_response(R"({"overall":null,"delay":4294967295,"x":1})"), (DelayResponse{4294967295u, {}}));
  EXPECT_EQ(read_delay_response("[5, 7]"), (DelayResponse{5, 7}));
  // A number given as text is not converted.
  EXPECT_FALSE(read_delay_response(R"({"delay":12,"overall":"30"})"));
  EXPECT_FALSE(read_delay_response(R"({"delay":4294967296})"));
  EXPECT_FALSE(read_delay_response(R"({"delay":1.5})"));
  auto missing = read_delay_response(R"({"overall":3})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("\"delay\""), std::string::npos);
  // The short form reads "delay" alone.
  EXPECT_EQ(read_delay_response_short(R"({"delay":12,"overall":"anything"})"), (DelayResponse{12, {}}));
  // The second element is passed over whatever its kind, just as "overall" is in the object form.
  EXPECT_EQ(read_delay_response_short("[5, {}]"), (DelayResponse{5, {}}));
  EXPECT_FALSE(read_delay_response_short(R"({"delay":-1})"));
  EXPECT_FALSE(read_delay_response_short(R"({"overall":3})"));
  // Values above 32 bits are held at the maximum. A plain cast would wrap 5000000000 round to
  // 705032704 and make a very slow answer look like another delay.
  EXPECT_EQ(saturated_delay_ms(5'000'000'000u), 4294967295u);
  EXPECT_EQ(saturated_delay_ms(7), 7u);
}

// ---- "/vexo/delay" ----

TEST(DetachedDelayRequest, TheCoreWritesKeysInByteOrderAndTheEngineReadsThemBack) {
  DetachedDelayRequest request;
  // The proxy is free-form JSON. Its keys are added as name, type, server, port but come out as
  // name, port, server, type, since the sorting reaches nested objects too.
  request.proxies.push_back(json::Value{{"name", "a"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}});
  request.url = "http://cp.example/generate_204";
  request.timeout = 5000;
  request.samples = 2;
  auto text = write_detached_delay_request(request);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"proxies":[{"name":"a","port":1080,"server":"127.0.0.1","type":"socks5"}],"samples":2,"timeout":5000,)"
            R"("url":"http://cp.example/generate_204"})");
  EXPECT_EQ(read_detached_delay_request(*text), request);
  EXPECT_EQ(detached_delay_request_refusal(request), std::nullopt);

  request.samples.reset();
  // Zero is a matter for the refusal check, not for the writer: the request is still written, and
  // detached_delay_request_refusal turns it down with its own text.
  request.timeout = 0;
  EXPECT_EQ(*write_detached_delay_request(request),
            R"({"proxies":[{"name":"a","port":1080,"server":"127.0.0.1","type":"socks5"}],"samples":null,"timeout":0,)"
            R"("url":"http://cp.example/generate_204"})");
  EXPECT_EQ(detached_delay_request_refusal(request), "timeout must be above zero");
  // The byte 0xFF never occurs in UTF-8, so this name has no JSON text. The writer reports that as
  // a failed result, which is why callers must check it before using the text.
  request.proxies.front()["name"] = "bad\xFF";
  EXPECT_FALSE(write_detached_delay_request(request));

  // Elements of "proxies" must be objects, and "proxies" and "url" are required. The last two rows
  // go one past the 16-bit timeout and the 8-bit samples.
  for (std::string_view bad : {
           R"({"proxies": [1], "url": "u", "timeout": 1})",
           R"({"proxies": {}, "url": "u", "timeout": 1})",
           R"({"url": "u", "timeout": 1})",
           R"({"proxies": [], "timeout": 1})",
           R"({"proxies": [], "url": "u", "timeout": 65536})",
           R"({"proxies": [], "url": "u", "timeout": 1, "samples": 256})",
       }) {
    EXPECT_FALSE(read_detached_delay_request(bad)) << bad;
  }
}

TEST(DetachedDelayResult, DelayAndErrorAreWrittenOnlyWhenPresent) {
  const std::vector<DetachedDelayResult> results = {
      {"a", 12, std::nullopt}, {"b", std::nullopt, "refused"}, {"c", std::nullopt, std::nullopt}};
  const std::string text = write_detached_delay_results(results).dump();
  // "c" has neither a delay nor an error and still gets an entry with its name, so the number of
  // results matches the number of proxies.
  EXPECT_EQ(text, R"([{"name":"a","delay":12},{"name":"b","error":"refused"},{"name":"c"}])");
  EXPECT_EQ(read_detached_delay_answers(text), results);
  EXPECT_EQ(write_detached_delay_results({}).dump(), "[]");
  EXPECT_FALSE(read_detached_delay_answers(R"([{"delay": 1}])"));
  EXPECT_FALSE(read_detached_delay_answers(R"({"name": "a"})"));
  EXPECT_FALSE(read_detached_delay_answers(R"([{"name": "a", "delay": -1}])"));
}

// The answer's delay is wider than 32 bits, so 5000000000 reads and is then cut to 4294967295.
// When both keys are present the delay wins and the error is dropped. With neither, the entry
// becomes a failure with a fixed text.
TEST(DelayResults, EachEntryBecomesADelayOrAFailure) {
  auto answers = read_detached_delay_answers(
      R"([{"name": "huge", "delay": 5000000000}, {"name": "both", "delay": 7, "error": "dropped"},
          {"name": "err", "error": "dial failed"}, {"name": "bare"}])");
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(delay_results(*answers), (std::vector<DelayResult>{
                                         {"huge", 4294967295u},
                                         {"both", 7u},
                                         {"err", std::unexpected(std::string("dial failed"))},
                                         {"bare", std::unexpected(std::string("no delay in the answer"))},
                                     }));
}

TEST(DelayResults, AskedNamesTakeResultsOutBySwappingInTheLast) {
  // The failure given for an asked name that has no result left. It differs from "no delay in the
  // answer", which means that an entry came but was bare.
  const auto none = std::unexpected(std::string("no result from the delay test"));
  struct Case {
    std::vector<DelayResult> results;
    std::vector<std::string> names;
    std::vector<DelayResult> expected;
  };
  // Each name takes the first match, and the last result then fills the gap. In the third row,
  // asking "a" from a1 b2 c3 b4 leaves b4 b2 c3. Asking "b" gives 4 and leaves c3 b2, and the next
  // "b" gives 2. Repeated names therefore do not get their results in arrival order.
  const std::vector<Case> cases = {
      // Three of one name asked three times: first, third, second.
      {{{"x", 1u}, {"x", 2u}, {"x", 3u}}, {"x", "x", "x"}, {{"x", 1u}, {"x", 3u}, {"x", 2u}}},
      // One entry asked twice.
      {{{"x", 1u}}, {"x", "x"}, {{"x", 1u}, {"x", none}}},
      // Unasked results are dropped; the swap moves "c" in front of "b".
      {{{"a", 1u}, {"b", 2u}, {"c", 3u}, {"b", 4u}}, {"a", "b", "b"}, {{"a", 1u}, {"b", 4u}, {"b", 2u}}},
      {{}, {"a"}, {{"a", none}}},
      {{{"a", 1u}}, {}, {}},
  };
  // The output follows the asked names: one result for each, in their order, and nothing when no
  // names are asked.
  for (const Case& c : cases) EXPECT_EQ(results_for(c.results, c.names), c.expected);
}

// ---- "/vexo/download" ----

TEST(DownloadRequest, TheCoreWritesAllEightKeysInByteOrder) {
  // The record's own order is proxy, url, bytes, stall_ms, total_ms, member, pause, control_url.
  // The text below is sorted by key, while the array form read further down follows the record's
  // order.
  DownloadRequest request{"vexo-auto", "https://dl.example/file",       65536, 10000, 30000, std::nullopt,
                          true,        "http://cp.example/generate_204"};
  auto text = write_download_request(request);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"bytes":65536,"control_url":"http://cp.example/generate_204","member":null,"pause":true,)"
                   R"("proxy":"vexo-auto","stall_ms":10000,"total_ms":30000,"url":"https://dl.example/file"})");
  EXPECT_EQ(read_download_request(*text), request);
  request.member = "m";
  request.control_url.reset();
  // Swaps which optional field is absent, so both "member" and "control_url" are carried once as
  // null and once as text.
  EXPECT_EQ(read_download_request(*write_download_request(request)), request);
  // Only the first five are required.
  EXPECT_EQ(read_download_request(R"(["p", "u", 1, 2, 3])"), (DownloadRequest{"p", "u", 1, 2, 3, {}, false, {}}));
  // Four of the five required keys are there; without "total_ms" the request does not read.
  EXPECT_FALSE(read_download_request(R"({"proxy": "p", "url": "u", "bytes": 1, "stall_ms": 2})"));
  EXPECT_FALSE(read_download_request(R"({"proxy": "p", "url": "u", "bytes": 1, "stall_ms": 2, "total_ms": 3,
                                         "pause": "yes"})"));
}

TEST(DownloadRequest, RangesAreCheckedWithOneText) {
  // One text covers all three rules, so it does not tell which bound was broken.
  const std::string_view refusal = "bytes must be 1..=1048576 and total_ms at least stall_ms > 0";
  struct Case {
    std::uint32_t bytes, stall_ms, total_ms;
    bool refused;
  };
  // The rows sit on the edges: 0 and 1048577 bytes are just outside, and 1 and 1048576 are the
  // ends of the range. total_ms may equal stall_ms, as in 10 and 10, but 9 against 10 is refused.
  // A stall of zero is refused whatever the total is.
  for (const Case& c : {
           Case{0, 1, 1, true},
           Case{1048577, 1, 1, true},
           Case{1, 0, 0, true},
           Case{1, 0, 5, true},
           Case{1, 10, 9, true},
           Case{1, 1, 1, false},
           Case{1048576, 10, 10, false},
           Case{65536, 10000, 30000, false},
       }) {
    DownloadRequest request{"p", "u", c.bytes, c.stall_ms, c.total_ms, {}, false, {}};
    EXPECT_EQ(download_request_refusal(request), c.refused ? std::optional(refusal) : std::nullopt)
        << c.bytes << " " << c.stall_ms << " " << c.total_ms;
  }
}

TEST(DownloadAnswer, TheEngineLeavesOutAbsentKeysAndTheCoreReadsWithoutError) {
  const DownloadAnswer full{DownloadOutcome::Cut, 10, "m1", true, "the body stalled"};
  const std::string text = write_download_answer(full).dump();
  EXPECT_EQ(text, R"({"outcome":"cut","body_bytes":10,"member":"m1","paused":true,"error":"the body stalled"})");
  // The engine's record has five fields and the core's has four: the error text is written but not
  // kept on reading.
  EXPECT_EQ(read_download_answer(text), (Answer{DownloadOutcome::Cut, 10, "m1", true}));
  // A false "paused" is still written; only "member" and "error" are left out when absent.
  EXPECT_EQ(write_download_answer({DownloadOutcome::SaysNothing, 0, {}, false, {}}).dump(),
            R"({"outcome":"says_nothing","body_bytes":0,"paused":false})");
  for (auto outcome :
       {DownloadOutcome::Passed, DownloadOutcome::Cut, DownloadOutcome::Slow, DownloadOutcome::SaysNothing}) {
    const std::string written = write_download_answer({outcome, 5, {}, false, {}}).dump();
    EXPECT_EQ(read_download_answer(written), (Answer{outcome, 5, {}, false})) << written;
  }

  // A missing "paused" reads as false.
  EXPECT_EQ(read_download_answer(R"({"outcome": "passed", "body_bytes": 65536})"),
            (Answer{DownloadOutcome::Passed, 65536, std::nullopt, false}));
  // "error" is not the core's: any form passes.
  EXPECT_EQ(read_download_answer(R"({"outcome": "slow", "body_bytes": 1, "error": 5})"),
            (Answer{DownloadOutcome::Slow, 1, {}, false}));
  EXPECT_EQ(read_download_answer(R"(["cut", 2, null, true, "why"])"), (Answer{DownloadOutcome::Cut, 2, {}, true}));
  // The array may carry the error as a fifth element, which is passed over, but a sixth is
  // refused.
  EXPECT_FALSE(read_download_answer(R"(["cut", 2, null, true, "why", 6])"));

  // An outcome has no Unknown value to fall back on, unlike a member state. A spelling that does
  // not match exactly fails the answer, and the message lists the four accepted names.
  auto unknown = read_download_answer(R"({"outcome": "Passed", "body_bytes": 1})");
  ASSERT_FALSE(unknown);
  for (auto name : {"\"passed\"", "\"cut\"", "\"slow\"", "\"says_nothing\""}) {
    EXPECT_NE(unknown.error().find(name), std::string::npos) << unknown.error();
  }
  EXPECT_FALSE(read_download_answer(R"({"outcome": {"passed": null}, "body_bytes": 1})"));
  EXPECT_FALSE(read_download_answer(R"({"outcome": "passed"})"));
  // "paused" may be left out but not be null, because it is a plain bool and not an optional
  // value.
  EXPECT_FALSE(read_download_answer(R"({"outcome": "passed", "body_bytes": 1, "paused": null})"));
}

// ---- "/connections" ----

TEST(Connections, TheEngineFrameReadsInBothForms) {
  Snapshot frame{1000, 200, {}, 4096};
  // The ordered type keeps keys as they were added. The text below has network, host,
  // destinationPort; sorting would put destinationPort first.
  json::Ordered metadata = json::Ordered::object();
  metadata["network"] = "tcp";
  metadata["host"] = "a.example";
  metadata["destinationPort"] = 443;
  frame.connections.push_back(TrackerEntry{"c1", metadata, 5, 6, "2024-05-01T12:30:05.250Z", {"p", "g"}, "Match", ""});
  const std::string text = write_snapshot(frame).dump();
  EXPECT_EQ(
      text,
      R"({"downloadTotal":1000,"uploadTotal":200,"connections":[{"id":"c1",)"
      R"("metadata":{"network":"tcp","host":"a.example","destinationPort":443},"upload":5,"download":6,)"
      R"("start":"2024-05-01T12:30:05.250Z","chains":["p","g"],"rule":"Match","rulePayload":""}],"memory":4096})");

  // The core keeps only part of what the engine sends: of the metadata, host and port remain and
  // "network" is dropped.
  auto full = read_connection_snapshot(text);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(
      *full,
      (ConnectionSnapshot{
          1000,
          200,
          4096,
          {TrackerInfo{
              "c1", 5, 6, {"p", "g"}, "Match", "", TrackerMetadata{"a.example", 443}, "2024-05-01T12:30:05.250Z"}}}));
  // The same text read for its counters alone: each connection shrinks to its upload and download
  // pair, here 5 and 6.
  EXPECT_EQ(read_connection_totals(text), (ConnectionTotals{1000, 200, 4096, {{5, 6}}}));

  // The core's own table order in the array form; optional keys left out.
  EXPECT_EQ(read_connection_snapshot(R"([1, 2, 3, [["id", 4, 5, [], "R"]]])"),
            (ConnectionSnapshot{1, 2, 3, {TrackerInfo{"id", 4, 5, {}, "R", "", {}, {}}}}));
  // In this form a connection given as an array has just the two counters, upload first.
  EXPECT_EQ(read_connection_totals(R"({"downloadTotal":1,"uploadTotal":2,"memory":3,"connections":[[7, 8]]})"),
            (ConnectionTotals{1, 2, 3, {{7, 8}}}));
  // Both readers must refuse each row: no "memory", a negative total, a connection without
  // "download", and null in place of the list.
  for (std::string_view bad : {
           R"({"downloadTotal":1,"uploadTotal":2,"connections":[]})",
           R"({"downloadTotal":-1,"uploadTotal":2,"memory":3,"connections":[]})",
           R"({"downloadTotal":1,"uploadTotal":2,"memory":3,"connections":[{"upload":1}]})",
           R"({"downloadTotal":1,"uploadTotal":2,"memory":3,"connections":null})",
       }) {
    EXPECT_FALSE(read_connection_totals(bad)) << bad;
    EXPECT_FALSE(read_connection_snapshot(bad)) << bad;
  }
}

TEST(Connections, DestinationPortTakesANumberOrADecimalText) {
  struct Case {
    std::string_view value;  // JSON of "destinationPort"; empty: the key is absent
    bool reads;
    std::optional<std::uint32_t> port;
  };
  // Text and numbers are treated differently. Text that is no 32-bit decimal just leaves the port
  // empty and the connection stands, so "4294967296" in quotes reads. The same value as a bare
  // number fails the whole snapshot, as do booleans, arrays and objects. The limit is 32 bits, not
  // the range of real ports.
  for (const Case& c : {
           Case{"443", true, 443},
           Case{R"("443")", true, 443},
           Case{R"("+443")", true, 443},
           Case{R"("4294967295")", true, 4294967295u},
           Case{R"("https")", true, {}},
           Case{R"("")", true, {}},
           Case{R"("+")", true, {}},
           Case{R"("-1")", true, {}},
           Case{R"(" 443")", true, {}},
           Case{R"("4294967296")", true, {}},
           Case{"null", true, {}},
           Case{"", true, {}},
           Case{"true", false, {}},
           Case{"[443]", false, {}},
           Case{"{}", false, {}},
           Case{"4294967296", false, {}},
           Case{"-1", false, {}},
           Case{"443.5", false, {}},
       }) {
    // The value is pasted in as raw JSON, so quotes in a row decide whether the port is sent as
    // text or as a number.
    const std::string meta = c.value.empty()
                                 ? std::string(R"({"host":"h"})")
                                 : std::string(R"({"host":"h","destinationPort":)") + std::string(c.value) + "}";
    const std::string frame = R"({"downloadTotal":0,"uploadTotal":0,"memory":0,"connections":[)"
                              R"({"id":"i","upload":0,"download":0,"chains":[],"rule":"r","metadata":)" +
                              meta + "}]}";
    auto read = read_connection_snapshot(frame);
    // The mismatch can go either way, so error() is called only if the read really failed.
    ASSERT_EQ(read.has_value(), c.reads) << c.value << (read ? "" : " -> " + read.error());
    if (read) {
      EXPECT_EQ(read->connections.at(0).metadata->destination_port, c.port) << c.value;
    }
    // The counters-only form reads no metadata at all.
    EXPECT_TRUE(read_connection_totals(frame)) << c.value;
  }
}

// ---- "token" ----

TEST(TokenQuery, OneTokenIsReadAndComparedAsTheSecret) {
  EXPECT_EQ(read_token_query(Pairs{{"a", "1"}, {"token", "s3cret"}}).value(), "s3cret");
  // Keys are matched with case, so "Token" is an unrelated key. A query without a token is a valid
  // read with nullopt, not an error; the caller has to tell the two apart.
  EXPECT_EQ(read_token_query(Pairs{{"Token", "x"}}).value(), std::nullopt);
  // Two tokens are refused even when they are equal, so there is no question of which one counts.
  EXPECT_EQ(read_token_query(Pairs{{"token", "x"}, {"token", "x"}}).error(), "duplicate field `token`");

  struct Case {
    std::string_view given, secret;
    bool matches;
  };
  // An empty secret matches nothing, not even an empty token. The last row passes its length
  // explicitly, so the bytes after the NUL take part: the texts differ only in their third byte,
  // and a comparison that stopped at the NUL would call them equal.
  for (const Case& c : {
           Case{"s3cret", "s3cret", true},
           Case{"s3cres", "s3cret", false},
           Case{"s3cre", "s3cret", false},
           Case{"s3crett", "s3cret", false},
           Case{"", "s3cret", false},
           Case{"", "", false},
           Case{"x", "", false},
           Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
       }) {
    EXPECT_EQ(secret_matches(c.given, c.secret), c.matches) << c.given << " / " << c.secret;
  }
}

// ---- Hostile input ----

TEST(HostileInput, EveryReaderFailsCleanly) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Puts the deep arrays inside a block that read_proxies would otherwise keep unread, to show
  // that the depth limit covers raw parts too.
  const std::string deep_in_block = R"({"proxies":{"x":{"name":"x","type":"T","vexo":)" + std::string(200, '[') +
                                    std::string(200, ']') + "}}}";
  // Each input must fail in every reader below, so a text that is valid for any one of them does
  // not belong here. The rows include cut-off text, repeated keys, two values in a row, a byte
  // order mark and a trailing NUL; the length 12 counts the 11 characters of the object plus that
  // NUL.
  const std::vector<std::string> inputs = {
      "",
      "{",
      R"({"proxies": {"x": {"name": "x", "type": "T"}})",
      R"({"delay": 1, "delay": 2})",
      R"({"outcome": "passed", "outcome": "cut", "body_bytes": 1})",
      R"({"proxies": {"x": {"name": "x", "name": "y", "type": "T"}}})",
      R"({"downloadTotal":0,"uploadTotal":0,"memory":0,"memory":0,"connections":[]})",
      "[[]]",
      R"([{"name": "a"}, 5])",
      R"({"proxies": [[]]})",
      "\"text\"",
      "nul",
      "{} {}",
      "\xEF\xBB\xBF{}",
      std::string("{\"delay\":1}\0", 12),
      deep,
      deep_in_block,
  };
  // Wraps readers with different result types as plain yes-or-no functions so that one loop can
  // run them all. A new reader is covered only once it is added here.
  const std::vector<std::pair<std::string_view, std::function<bool(std::string_view)>>> readers = {
      {"proxies", [](std::string_view t) { return read_proxies(t).has_value(); }},
      {"delay", [](std::string_view t) { return read_delay_response(t).has_value(); }},
      {"delay short", [](std::string_view t) { return read_delay_response_short(t).has_value(); }},
      {"detached", [](std::string_view t) { return read_detached_delay_answers(t).has_value(); }},
      {"detached request", [](std::string_view t) { return read_detached_delay_request(t).has_value(); }},
      {"download", [](std::string_view t) { return read_download_answer(t).has_value(); }},
      {"download request", [](std::string_view t) { return read_download_request(t).has_value(); }},
      {"snapshot", [](std::string_view t) { return read_connection_snapshot(t).has_value(); }},
      {"totals", [](std::string_view t) { return read_connection_totals(t).has_value(); }},
  };
  // Only the first 60 bytes go into the message, which keeps the deeply nested inputs from
  // flooding the output.
  for (const auto& input : inputs) {
    for (const auto& [name, read] : readers) EXPECT_FALSE(read(input)) << name << ": " << input.substr(0, 60);
  }
  // Checks the reason as well: the text must name the nesting, since a refusal for some other
  // cause would also have passed the loop.
  auto deep_error = read_proxies(deep_in_block);
  ASSERT_FALSE(deep_error);
  EXPECT_NE(deep_error.error().find("nesting"), std::string::npos) << deep_error.error();
  auto repeated = read_delay_response(R"({"delay": 1, "delay": 2})");
  // The message has to cite the repeated key, not just say that the text is bad.
  EXPECT_NE(repeated.error().find("\"delay\""), std::string::npos) << repeated.error();
}

}  // namespace
}  // namespace vexo::core::records
