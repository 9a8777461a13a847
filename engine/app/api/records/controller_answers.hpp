#pragma once
// The JSON records of the engine's control interface: the "/proxies" answer
// with an automatic group's block, the delay query and answer, the bodies and
// answers of the added checks ("/vexo/delay", "/vexo/download",
// "/vexo/handshake"), the
// frames of "/connections", and the "token" query of the WebSocket routes.
//
// One table per record serves both sides: the core reads the answers and
// writes the two request bodies; the engine's handlers write the answers
// (json::Ordered, keys in table order) and read the requests. Readers follow
// json_strict.hpp: unknown keys ignored, the array form accepted, widths
// checked, a missing required key named. The core's two request bodies are
// written with their keys in ascending byte order.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/json_strict.hpp"

namespace vexo::core::records {

// An answer of the controller larger than this is not one the core reads.
inline constexpr std::size_t kMaxControllerAnswerBytes = 32u * 1024u * 1024u;

// ---- "/proxies" and the automatic group's block ----

// The state of one member of an automatic group. The engine writes the
// seven names; any other text (also the empty one) reads as Unknown.
enum class AutoMemberState : std::uint8_t {
  Current = 0,
  Ready = 1,
  Slow = 2,
  Probation = 3,
  Suspect = 4,
  Paused = 5,
  AwaitingCheck = 6,
  Unknown = 7,
};
// "current", ..., "awaiting-check"; the empty text for Unknown.
std::string_view auto_member_state_name(AutoMemberState state);
// Exact, case-sensitive match of the seven names.
AutoMemberState auto_member_state_of(std::string_view text);

// One member in "members" of the block, as read.
struct AutoMemberRaw {
  std::string name;
  std::string state;                             // the engine's text, mapped by member_states
  std::optional<std::uint64_t> paused_until_ms;  // Unix epoch milliseconds
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint64_t> ping_at_ms;
  std::optional<std::uint64_t> speed_bps;  // bytes per second
  std::optional<std::uint64_t> speed_at_ms;
  bool operator==(const AutoMemberRaw&) const = default;
};

// The "vexo" block of an automatic group's entry.
struct AutoGroupRaw {
  std::string key;  // the group's key; its measurements are filed under it
  std::optional<std::string> current;
  std::vector<AutoMemberRaw> members;
  bool operator==(const AutoGroupRaw&) const = default;
};

// One entry of "proxies".
struct ProxyRaw {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Shadowsocks", ...
  bool alive = false;
  std::optional<std::vector<std::string>> all;  // a group's members in order
  std::optional<std::string> now;               // the member a group uses
  // The automatic group's block, kept whole and unread: a block that does not
  // read as AutoGroupRaw costs only itself (read_auto_group).
  std::optional<json::Value> vexo;
  bool operator==(const ProxyRaw&) const = default;
};

// The answer of GET "/proxies".
struct ProxiesRaw {
  std::map<std::string, ProxyRaw> proxies;  // a name given twice keeps the later entry
  bool operator==(const ProxiesRaw&) const = default;
};

json::Result<ProxiesRaw> read_proxies(std::string_view text);
json::Result<AutoGroupRaw> read_auto_group(const json::Value& vexo);

// A member with its state mapped; also the engine's writing of a member
// (`MemberSnapshot`: all seven keys, absent numbers as null).
struct MemberSnapshot {
  std::string name;
  AutoMemberState state = AutoMemberState::Unknown;
  std::optional<std::uint64_t> paused_until_ms;
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint64_t> ping_at_ms;
  std::optional<std::uint64_t> speed_bps;
  std::optional<std::uint64_t> speed_at_ms;
  bool operator==(const MemberSnapshot&) const = default;
};

// A block with its members' states mapped; also the engine's writing of the
// block (`GroupSnapshot`: "key", "current" (null when none), "members").
struct GroupSnapshot {
  std::string key;
  std::optional<std::string> current;
  std::vector<MemberSnapshot> members;
  bool operator==(const GroupSnapshot&) const = default;
};

// Keeps "key" and "current", maps each member's state, keeps the rest, in
// list order.
GroupSnapshot member_states(const AutoGroupRaw& group);
json::Ordered write_group_snapshot(const GroupSnapshot& group);

// ---- GET "/proxies/{name}/delay" ----

// The query of the delay routes ("/proxies/{name}/delay",
// "/group/{name}/delay"), read by the engine.
struct DelayQuery {
  std::string url;
  std::uint16_t timeout = 0;  // milliseconds; 0 is passed on as it is
  std::optional<std::uint8_t> samples;
  bool operator==(const DelayQuery&) const = default;
};

// The query's pairs, already percent-decoded; other keys are ignored. A value
// that is not a whole decimal number of the key's width, a key given twice
// and a missing "url" or "timeout" fail, the message naming the key
// ("missing field `url`", "duplicate field `timeout`",
// "timeout: invalid digit found in string",
// "samples: number too large to fit in target type").
using QueryPairs = std::span<const std::pair<std::string, std::string>>;
json::Result<DelayQuery> read_delay_query(QueryPairs pairs);

struct DelayResponse {
  std::uint32_t delay = 0;               // milliseconds
  std::optional<std::uint64_t> overall;  // the whole test, milliseconds
  bool operator==(const DelayResponse&) const = default;
};

// The full form (the running engine's answer) and the short form ("delay"
// alone, "overall" ignored whatever it holds).
json::Result<DelayResponse> read_delay_response(std::string_view text);
json::Result<DelayResponse> read_delay_response_short(std::string_view text);
json::Ordered write_delay_response(const DelayResponse& response);

// A duration's whole milliseconds as the delay answers carry them, capped at
// the largest unsigned 32-bit value.
std::uint32_t saturated_delay_ms(std::uint64_t ms);

// ---- POST "/vexo/delay" ----

struct DetachedDelayRequest {
  // Each the engine proxy mapping of one outbound, tested under its "name".
  std::vector<json::Value> proxies;
  std::string url;
  std::uint16_t timeout = 0;            // milliseconds per test; 0 is refused
  std::optional<std::uint8_t> samples;  // 1 when absent or 0, at most 3
  bool operator==(const DetachedDelayRequest&) const = default;
};

// Written by the core: compact, keys in ascending byte order (those of the
// mappings too). Fails only on a text that is not valid UTF-8.
json::Result<std::string> write_detached_delay_request(const DetachedDelayRequest& request);
json::Result<DetachedDelayRequest> read_detached_delay_request(std::string_view text);
// "timeout must be above zero" for a timeout of 0.
std::optional<std::string_view> detached_delay_request_refusal(const DetachedDelayRequest& request);

// One tested outbound: written by the engine (`DetachedDelayResult`), read
// by the core (`DetachedDelayAnswer`). "delay" and "error" are written only
// when present.
struct DetachedDelayAnswer {
  std::string name;
  std::optional<std::uint64_t> delay;  // milliseconds
  std::optional<std::string> error;
  bool operator==(const DetachedDelayAnswer&) const = default;
};
using DetachedDelayResult = DetachedDelayAnswer;

json::Result<std::vector<DetachedDelayAnswer>> read_detached_delay_answers(std::string_view text);
json::Ordered write_detached_delay_results(std::span<const DetachedDelayResult> results);

// A delay in milliseconds, or why there is none.
using DelayOutcome = std::expected<std::uint32_t, std::string>;
struct DelayResult {
  std::string name;
  DelayOutcome outcome;
  bool operator==(const DelayResult&) const = default;
};

// One result per entry, in list order: the delay (capped at 4294967295, any
// "error" dropped), else the failure "error" or "no delay in the answer".
std::vector<DelayResult> delay_results(std::span<const DetachedDelayAnswer> answers);
// For each asked name, in the caller's order, the first result of that name
// still in `results`, taken out by moving the last result into its place;
// "no result from the delay test" when none is left.
std::vector<DelayResult> results_for(std::vector<DelayResult> results, std::span<const std::string> names);

// ---- POST "/vexo/download" ----

inline constexpr std::uint32_t kMaxDownloadBytes = 1u << 20;

struct DownloadRequest {
  std::string proxy;  // the outbound or group to download through
  std::string url;
  std::uint32_t bytes = 0;     // body bytes that make a pass, 1..=1048576
  std::uint32_t stall_ms = 0;  // longest time without a byte, above 0
  std::uint32_t total_ms = 0;  // at least stall_ms
  std::optional<std::string> member;
  bool pause = false;
  std::optional<std::string> control_url;
  bool operator==(const DownloadRequest&) const = default;
};

// Written by the core: compact, keys in ascending byte order, all eight
// ("member" and "control_url" as null when none).
json::Result<std::string> write_download_request(const DownloadRequest& request);
json::Result<DownloadRequest> read_download_request(std::string_view text);
// "bytes must be 1..=1048576 and total_ms at least stall_ms > 0" when a
// range is broken.
std::optional<std::string_view> download_request_refusal(const DownloadRequest& request);

enum class DownloadOutcome : std::uint8_t { Passed = 0, Cut = 1, Slow = 2, SaysNothing = 3 };
// "passed", "cut", "slow", "says_nothing".
std::string_view download_outcome_name(DownloadOutcome outcome);

// The engine's answer ("member" and "error" written only when present).
struct DownloadAnswer {
  DownloadOutcome outcome = DownloadOutcome::SaysNothing;
  std::uint64_t body_bytes = 0;
  std::optional<std::string> member;
  bool paused = false;
  std::optional<std::string> error;
  bool operator==(const DownloadAnswer&) const = default;
};

// The same answer as the core reads it: "error" is not read.
struct Answer {
  DownloadOutcome outcome = DownloadOutcome::SaysNothing;
  std::uint64_t body_bytes = 0;
  std::optional<std::string> member;
  bool paused = false;
  bool operator==(const Answer&) const = default;
};

json::Ordered write_download_answer(const DownloadAnswer& answer);
json::Result<Answer> read_download_answer(std::string_view text);

// ---- POST "/vexo/handshake" ----

// Waits for a tunnel's own handshake with its server (WireGuard), reached
// through the named outbound or group.
struct HandshakeRequest {
  std::string proxy;
  std::uint32_t timeout_ms = 0;  // above 0
  bool operator==(const HandshakeRequest&) const = default;
};

// "wireguard" false: the outbound reached has no handshake of its own and
// nothing was waited for. Otherwise "error" is present when no handshake
// came ("timed_out" true when the limit passed first).
struct HandshakeAnswer {
  bool wireguard = false;
  bool timed_out = false;
  std::optional<std::string> error;
  bool operator==(const HandshakeAnswer&) const = default;
};

json::Result<std::string> write_handshake_request(const HandshakeRequest& request);
json::Result<HandshakeRequest> read_handshake_request(std::string_view text);
json::Ordered write_handshake_answer(const HandshakeAnswer& answer);
json::Result<HandshakeAnswer> read_handshake_answer(std::string_view text);

// ---- "/connections" ----

struct TrackerMetadata {
  std::optional<std::string> host;
  // A number, or a text of decimal digits with an optional "+"; a text that
  // is no such number up to 4294967295 gives none.
  std::optional<std::uint32_t> destination_port;
  bool operator==(const TrackerMetadata&) const = default;
};

// One connection in full.
struct TrackerInfo {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::optional<TrackerMetadata> metadata;
  std::optional<std::string> start;
  bool operator==(const TrackerInfo&) const = default;
};

// One connection, counters only.
struct ConnectionBytes {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const ConnectionBytes&) const = default;
};

struct ConnectionSnapshot {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t memory = 0;
  std::vector<TrackerInfo> connections;
  bool operator==(const ConnectionSnapshot&) const = default;
};

// The same frame when only the byte counters are wanted.
struct ConnectionTotals {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t memory = 0;
  std::vector<ConnectionBytes> connections;
  bool operator==(const ConnectionTotals&) const = default;
};

json::Result<ConnectionSnapshot> read_connection_snapshot(std::string_view frame);
json::Result<ConnectionTotals> read_connection_totals(std::string_view frame);

// One connection as the engine writes it (its `TrackerInfo`): "id",
// "metadata" (the engine's whole object, "destinationPort" a number), "upload",
// "download", "start", "chains", "rule", "rulePayload".
struct TrackerEntry {
  std::string id;
  json::Ordered metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

// One frame as the engine writes it: "downloadTotal", "uploadTotal",
// "connections", "memory".
struct Snapshot {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::vector<TrackerEntry> connections;
  std::uint64_t memory = 0;
};

json::Ordered write_tracker_entry(const TrackerEntry& entry);
json::Ordered write_snapshot(const Snapshot& snapshot);

// ---- The "token" query of the WebSocket routes ----

// The value of "token" among the query's decoded pairs (none when absent);
// other keys are ignored, "token" given twice fails.
json::Result<std::optional<std::string>> read_token_query(QueryPairs pairs);

// Whether `given` is the controller's secret, in a time that depends on
// neither text's content nor on where they differ (both are hashed before
// the comparison, so a length mismatch takes the same path). An empty secret
// matches nothing.
bool secret_matches(std::string_view given, std::string_view secret);

}  // namespace vexo::core::records
