/*
 * Turns the control interface's JSON and query pairs into typed records and back. The record
 * tables near the top drive the work: readers pass text through one size-capped parse and then a
 * table, while writers turn a record into an ordered document. Request bodies are then re-sorted
 * into text, and some answers lose their null keys instead. Range checks are separate calls that
 * return a refusal message, so reading a request does not yet mean its numbers are acceptable.
 * Nothing here keeps state between calls, and failures travel as error texts in the result.
 * Matching of delay results to asked names and the secret comparison work on plain values.
 */
#include "engine/app/api/records/controller_answers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "base/json/json_fields.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

using json::Result;
using json::Value;

namespace {

// Position is meaning here: index i must name the AutoMemberState enumerator with value i, because
// both lookups cast between the two. Unknown has the value 7, one past the end, so it has no name
// of its own.
constexpr std::array<std::string_view, 7> kStateNames = {"current", "ready",  "slow",          "probation",
                                                         "suspect", "paused", "awaiting-check"};
// Indexed by DownloadOutcome in the same way, so a new outcome needs its name at the matching
// position and a mention in the message of read_outcome.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"passed", "cut", "slow", "says_nothing"};

// A value kept as it stands, for blocks read later or passed on.
Result<Value> whole(const Value& v) { return v; }

// The "outcome" text; only a string, only the four names.
Result<DownloadOutcome> read_outcome(const Value& v) {
  auto text = json::read_string(v);
  if (!text) return std::unexpected(text.error());
  auto it = std::find(kOutcomeNames.begin(), kOutcomeNames.end(), std::string_view(*text));
  if (it == kOutcomeNames.end()) {
    return std::unexpected(
        fmt::format("unknown outcome {}, expected one of \"passed\", \"cut\", \"slow\", \"says_nothing\"",
                    encoding::debug_quoted(*text)));
  }
  // The distance from the start of the array is the enumerator: "slow" is found at index 2 and
  // becomes DownloadOutcome::Slow.
  return static_cast<DownloadOutcome>(it - kOutcomeNames.begin());
}

json::Ordered write_outcome(DownloadOutcome outcome) { return download_outcome_name(outcome); }
json::Ordered write_state(AutoMemberState state) { return auto_member_state_name(state); }

// "proxies" of the delay request: the mappings, each an object.
Result<std::vector<Value>> read_mappings(const Value& v) {
  // One entry that is not an object fails the whole list. What an object holds is not looked at
  // here.
  return json::read_list(v, [](const Value& item) -> Result<Value> {
    if (!item.is_object()) return std::unexpected(fmt::format("expected an object, found {}", json::describe(item)));
    return item;
  });
}

// Each mapping comes from the plain document type, so its own keys are already sorted, while the
// list keeps the order of the mappings.
json::Ordered write_mappings(const std::vector<Value>& mappings) {
  json::Ordered out = json::Ordered::array();
  for (const auto& m : mappings) out.push_back(json::Ordered(m));
  return out;
}

// The metadata is already an ordered document, so it is handed on with the key order its builder
// gave it.
json::Ordered write_whole(const json::Ordered& v) { return v; }

// "destinationPort": a number (read strictly), a decimal text (none when it
// is no such number), null (none); any other form fails.
Result<std::optional<std::uint32_t>> read_destination_port(const Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  if (v.is_string()) {
    // The limit is the 32-bit maximum, not the port range: "443" gives 443, "70000" gives 70000,
    // and "4294967296" gives none.
    auto port = engine::schema::parse_decimal_unsigned(v.get_ref<const std::string&>(),
                                                       std::numeric_limits<std::uint32_t>::max());
    // A text that does not parse costs only the port. Returning an error here would fail the
    // metadata, and with it the whole frame of connections.
    if (!port) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*port));
  }
  if (v.is_number()) {
    // Unlike a text, a number that does not fit is an error: 4294967296 as a number fails, while
    // the same digits in quotes give none.
    auto port = json::read_u32(v);
    if (!port) return std::unexpected(port.error());
    return std::optional<std::uint32_t>(*port);
  }
  return std::unexpected(fmt::format("expected a number or a text, found {}", json::describe(v)));
}

}  // namespace

// The order of entries in these tables matters twice: it is the order in which keys are written
// and the position of each field when a record arrives in array form. A missing "state" leaves the
// text empty, which member_states later maps to Unknown.
VEXO_JSON_RECORD(AutoMemberRaw, "AutoMemberRaw", json::required("name", &AutoMemberRaw::name),
                 json::defaulted("state", &AutoMemberRaw::state),
                 json::optional("paused_until_ms", &AutoMemberRaw::paused_until_ms),
                 json::optional("ping_ms", &AutoMemberRaw::ping_ms),
                 json::optional("ping_at_ms", &AutoMemberRaw::ping_at_ms),
                 json::optional("speed_bps", &AutoMemberRaw::speed_bps),
                 json::optional("speed_at_ms", &AutoMemberRaw::speed_at_ms));

VEXO_JSON_RECORD(AutoGroupRaw, "AutoGroupRaw", json::required("key", &AutoGroupRaw::key),
                 json::optional("current", &AutoGroupRaw::current), json::defaulted("members", &AutoGroupRaw::members));

// "vexo" goes through whole, so a malformed block cannot fail the list of proxies. It is
// interpreted only when read_auto_group is called on it.
VEXO_JSON_RECORD(ProxyRaw, "ProxyRaw", json::required("name", &ProxyRaw::name), json::required("type", &ProxyRaw::type),
                 json::defaulted("alive", &ProxyRaw::alive), json::optional("all", &ProxyRaw::all),
                 json::optional("now", &ProxyRaw::now), json::optional("vexo", &ProxyRaw::vexo).reading(whole));

VEXO_JSON_RECORD(ProxiesRaw, "ProxiesRaw", json::required("proxies", &ProxiesRaw::proxies));

// The state has only a writing hook, since values of this type are built by member_states and not
// read from JSON in this code. Unknown is written as the empty text, which auto_member_state_of
// maps back to Unknown.
VEXO_JSON_RECORD(MemberSnapshot, "MemberSnapshot", json::required("name", &MemberSnapshot::name),
                 json::required("state", &MemberSnapshot::state).writing(write_state),
                 json::optional("paused_until_ms", &MemberSnapshot::paused_until_ms),
                 json::optional("ping_ms", &MemberSnapshot::ping_ms),
                 json::optional("ping_at_ms", &MemberSnapshot::ping_at_ms),
                 json::optional("speed_bps", &MemberSnapshot::speed_bps),
                 json::optional("speed_at_ms", &MemberSnapshot::speed_at_ms));

VEXO_JSON_RECORD(GroupSnapshot, "GroupSnapshot", json::required("key", &GroupSnapshot::key),
                 json::optional("current", &GroupSnapshot::current),
                 json::required("members", &GroupSnapshot::members));

VEXO_JSON_RECORD(DelayResponse, "DelayResponse", json::required("delay", &DelayResponse::delay),
                 json::optional("overall", &DelayResponse::overall));

VEXO_JSON_RECORD(
    DetachedDelayRequest, "DetachedDelayRequest",
    json::required("proxies", &DetachedDelayRequest::proxies).reading(read_mappings).writing(write_mappings),
    json::required("url", &DetachedDelayRequest::url), json::required("timeout", &DetachedDelayRequest::timeout),
    json::optional("samples", &DetachedDelayRequest::samples));

VEXO_JSON_RECORD(DetachedDelayAnswer, "DetachedDelayAnswer", json::required("name", &DetachedDelayAnswer::name),
                 json::optional("delay", &DetachedDelayAnswer::delay),
                 json::optional("error", &DetachedDelayAnswer::error));

VEXO_JSON_RECORD(DownloadRequest, "DownloadRequest", json::required("proxy", &DownloadRequest::proxy),
                 json::required("url", &DownloadRequest::url), json::required("bytes", &DownloadRequest::bytes),
                 json::required("stall_ms", &DownloadRequest::stall_ms),
                 json::required("total_ms", &DownloadRequest::total_ms),
                 json::optional("member", &DownloadRequest::member), json::defaulted("pause", &DownloadRequest::pause),
                 json::optional("control_url", &DownloadRequest::control_url));

// read_download_answer borrows the name and the keys of this table but reads the fields by hand,
// so a change to a key here has to be repeated there.
VEXO_JSON_RECORD(DownloadAnswer, "DownloadAnswer",
                 json::required("outcome", &DownloadAnswer::outcome).reading(read_outcome).writing(write_outcome),
                 json::required("body_bytes", &DownloadAnswer::body_bytes),
                 json::optional("member", &DownloadAnswer::member), json::defaulted("paused", &DownloadAnswer::paused),
                 json::optional("error", &DownloadAnswer::error));

VEXO_JSON_RECORD(HandshakeRequest, "HandshakeRequest", json::required("proxy", &HandshakeRequest::proxy),
                 json::required("timeout_ms", &HandshakeRequest::timeout_ms));

VEXO_JSON_RECORD(HandshakeAnswer, "HandshakeAnswer", json::required("wireguard", &HandshakeAnswer::wireguard),
                 json::defaulted("timed_out", &HandshakeAnswer::timed_out),
                 json::optional("error", &HandshakeAnswer::error));

// The hook accepts null as well as a number or a text, and a missing key likewise leaves the port
// at none.
VEXO_JSON_RECORD(TrackerMetadata, "TrackerMetadata", json::optional("host", &TrackerMetadata::host),
                 json::defaulted("destinationPort", &TrackerMetadata::destination_port).reading(read_destination_port));

VEXO_JSON_RECORD(TrackerInfo, "TrackerInfo", json::required("id", &TrackerInfo::id),
                 json::required("upload", &TrackerInfo::upload), json::required("download", &TrackerInfo::download),
                 json::required("chains", &TrackerInfo::chains), json::required("rule", &TrackerInfo::rule),
                 json::defaulted("rulePayload", &TrackerInfo::rule_payload),
                 json::optional("metadata", &TrackerInfo::metadata), json::optional("start", &TrackerInfo::start));

VEXO_JSON_RECORD(ConnectionBytes, "ConnectionBytes", json::required("upload", &ConnectionBytes::upload),
                 json::required("download", &ConnectionBytes::download));

VEXO_JSON_RECORD(ConnectionSnapshot, "ConnectionSnapshot",
                 json::required("downloadTotal", &ConnectionSnapshot::download_total),
                 json::required("uploadTotal", &ConnectionSnapshot::upload_total),
                 json::required("memory", &ConnectionSnapshot::memory),
                 json::required("connections", &ConnectionSnapshot::connections));

// Has the same four keys as ConnectionSnapshot, but each connection is read through the
// ConnectionBytes table. The other keys of a connection are ignored, so their content cannot make
// this reading fail.
VEXO_JSON_RECORD(ConnectionTotals, "ConnectionTotals",
                 json::required("downloadTotal", &ConnectionTotals::download_total),
                 json::required("uploadTotal", &ConnectionTotals::upload_total),
                 json::required("memory", &ConnectionTotals::memory),
                 json::required("connections", &ConnectionTotals::connections));

// This table is for writing and its order differs from that of the TrackerInfo table used for
// reading. Objects are matched by key, so the two orders need not agree for them.
VEXO_JSON_RECORD(TrackerEntry, "TrackerInfo", json::required("id", &TrackerEntry::id),
                 json::required("metadata", &TrackerEntry::metadata).writing(write_whole),
                 json::required("upload", &TrackerEntry::upload), json::required("download", &TrackerEntry::download),
                 json::required("start", &TrackerEntry::start), json::required("chains", &TrackerEntry::chains),
                 json::required("rule", &TrackerEntry::rule),
                 json::required("rulePayload", &TrackerEntry::rule_payload));

VEXO_JSON_RECORD(Snapshot, "Snapshot", json::required("downloadTotal", &Snapshot::download_total),
                 json::required("uploadTotal", &Snapshot::upload_total),
                 json::required("connections", &Snapshot::connections), json::required("memory", &Snapshot::memory));

namespace {

Result<Value> parse_answer(std::string_view text, json::ParseOptions options = {}) {
  // The options are taken by value and the cap is set last, so it replaces whatever limit a caller
  // passed. Requests as well as answers are read through here and share the limit of 33554432
  // bytes.
  options.max_bytes = kMaxControllerAnswerBytes;
  return json::parse(text, options);
}

template <class T>
Result<T> read_answer(std::string_view text, const json::ParseOptions& options = {}) {
  auto doc = parse_answer(text, options);
  if (!doc) return std::unexpected(doc.error());
  return json::read_record<T>(*doc);
}

// The core's request bodies: compact, every object's keys in ascending byte
// order (the plain document type keeps its members sorted).
Result<std::string> sorted_text(const json::Ordered& doc) { return json::dump_text(Value(doc)); }

// Leaves out the keys written only when present.
void drop_absent(json::Ordered& doc, std::initializer_list<std::string_view> keys) {
  // Absent optionals leave write_record as null, and this removes them afterwards. A listed key
  // with a value stays, a key not in the document is skipped, and a null under a key that is not
  // listed is kept.
  for (auto key : keys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_null()) doc.erase(it);
  }
}

}  // namespace

// ---- "/proxies" ----

std::string_view auto_member_state_name(AutoMemberState state) {
  // The bounds check is what gives Unknown (7) its empty text; without it the array would be read
  // past its end.
  const auto i = static_cast<std::size_t>(state);
  return i < kStateNames.size() ? kStateNames[i] : std::string_view();
}

AutoMemberState auto_member_state_of(std::string_view text) {
  auto it = std::find(kStateNames.begin(), kStateNames.end(), text);
  return it == kStateNames.end() ? AutoMemberState::Unknown : static_cast<AutoMemberState>(it - kStateNames.begin());
}

Result<ProxiesRaw> read_proxies(std::string_view text) {
  json::ParseOptions options;
  // "proxies" (by name, or first in the array form) maps names to entries.
  options.is_map = [](json::Path path) {
    // Only a value directly under the root qualifies, so a key "proxies" deeper down, such as
    // inside one entry, is not treated as a map.
    return path.size() == 1 && (path[0].is_index ? path[0].index == 0 : path[0].key == "proxies");
  };
  return read_answer<ProxiesRaw>(text, options);
}

Result<AutoGroupRaw> read_auto_group(const Value& vexo) { return json::read_record<AutoGroupRaw>(vexo); }

GroupSnapshot member_states(const AutoGroupRaw& group) {
  GroupSnapshot out{group.key, group.current, {}};
  out.members.reserve(group.members.size());
  for (const auto& m : group.members) {
    // Filled by position. Four of these fields share the type optional<uint64_t>, so a change of
    // order in MemberSnapshot would still compile and silently swap, for example, a speed with a
    // time.
    out.members.push_back(MemberSnapshot{m.name, auto_member_state_of(m.state), m.paused_until_ms, m.ping_ms,
                                         m.ping_at_ms, m.speed_bps, m.speed_at_ms});
  }
  return out;
}

json::Ordered write_group_snapshot(const GroupSnapshot& group) { return json::write_record(group); }

// ---- Delay query and answer ----

namespace {

// A whole decimal number that fits in T; unlike other decimal texts, not
// even a "+" may come before it.
template <class T>
Result<T> query_number(std::string_view key, std::string_view text) {
  // parse_decimal_unsigned accepts a leading "+", so it is refused beforehand, with the wording
  // used for other bad digits. An empty value, as in "timeout=", gets the same message.
  if (text.empty() || text.starts_with('+')) {
    return std::unexpected(fmt::format("{}: invalid digit found in string", key));
  }
  // The limit comes from the target type, which makes the cast below lossless: 255 passes for an
  // 8-bit key and 256 fails.
  auto value = engine::schema::parse_decimal_unsigned(text, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(fmt::format("{}: {}", key, value.error().message));
  return static_cast<T>(*value);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

}  // namespace

Result<DelayQuery> read_delay_query(QueryPairs pairs) {
  // The optionals also record which keys were seen. That is how a repeated key is noticed, and why
  // a timeout of 0 still counts as given.
  std::optional<std::string> url;
  std::optional<std::uint16_t> timeout;
  std::optional<std::uint8_t> samples;
  for (const auto& [key, value] : pairs) {
    if (key == "url") {
      if (url) return std::unexpected(duplicate_field(key));
      url = value;
    } else if (key == "timeout") {
      // Checked before the value is parsed, so a second "timeout" is reported as a duplicate even
      // when its text is not a number.
      if (timeout) return std::unexpected(duplicate_field(key));
      auto n = query_number<std::uint16_t>(key, value);
      if (!n) return std::unexpected(n.error());
      timeout = *n;
    } else if (key == "samples") {
      if (samples) return std::unexpected(duplicate_field(key));
      auto n = query_number<std::uint8_t>(key, value);
      if (!n) return std::unexpected(n.error());
      samples = *n;
    }
  }
  // Missing keys are judged only after all pairs were read, "url" first: a query with neither key
  // names "url", and a bad value or a duplicate is reported ahead of both.
  if (!url) return std::unexpected(std::string("missing field `url`"));
  if (!timeout) return std::unexpected(std::string("missing field `timeout`"));
  return DelayQuery{std::move(*url), *timeout, samples};
}

Result<DelayResponse> read_delay_response(std::string_view text) { return read_answer<DelayResponse>(text); }

Result<DelayResponse> read_delay_response_short(std::string_view text) {
  auto doc = parse_answer(text);
  if (!doc) return std::unexpected(doc.error());
  // The full key list is given although only "delay" is read, so the record is still described by
  // the same keys as in the full form. "overall" stays none in the result.
  const auto& keys = json::Fields<DelayResponse>::table.keys;
  json::Record r(*doc, "DelayResponse", keys);
  DelayResponse out;
  r.required("delay", out.delay, json::read_u32);
  // The field calls return nothing that is checked here; their failures surface in finish(), so
  // `out` must not be used before it succeeds.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

json::Ordered write_delay_response(const DelayResponse& response) { return json::write_record(response); }

std::uint32_t saturated_delay_ms(std::uint64_t ms) {
  // The minimum is taken in 64 bits, before narrowing. 5000000000 becomes 4294967295, where a bare
  // cast would wrap it to 705032704.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// ---- "/vexo/delay" ----

Result<std::string> write_detached_delay_request(const DetachedDelayRequest& request) {
  // The table order proxies, url, timeout, samples becomes proxies, samples, timeout, url in the
  // text. Absent samples are sent as null, since nothing is dropped from this body.
  return sorted_text(json::write_record(request));
}

Result<DetachedDelayRequest> read_detached_delay_request(std::string_view text) {
  return read_answer<DetachedDelayRequest>(text);
}

std::optional<std::string_view> detached_delay_request_refusal(const DetachedDelayRequest& request) {
  // Judges the timeout alone; the number of samples passes through unjudged.
  if (request.timeout == 0) return "timeout must be above zero";
  return std::nullopt;
}

Result<std::vector<DetachedDelayAnswer>> read_detached_delay_answers(std::string_view text) {
  auto doc = parse_answer(text);
  if (!doc) return std::unexpected(doc.error());
  // The top level of this answer is a list and not a record, so it is read by the list's codec
  // instead of read_answer.
  return json::Codec<std::vector<DetachedDelayAnswer>>::read(*doc);
}

json::Ordered write_detached_delay_results(std::span<const DetachedDelayResult> results) {
  json::Ordered out = json::Ordered::array();
  for (const auto& r : results) {
    json::Ordered entry = json::write_record(r);
    // An entry with only an error ends up with "name" and "error", without a null "delay".
    drop_absent(entry, {"delay", "error"});
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<DelayResult> delay_results(std::span<const DetachedDelayAnswer> answers) {
  std::vector<DelayResult> out;
  out.reserve(answers.size());
  for (const auto& a : answers) {
    // The delay decides: an entry that carries both a delay and an error counts as a success and
    // its error is lost.
    if (a.delay) {
      out.push_back({a.name, saturated_delay_ms(*a.delay)});
    } else {
      out.push_back({a.name, std::unexpected(a.error.value_or("no delay in the answer"))});
    }
  }
  return out;
}

// Takes the results by value because it consumes them. Each result is handed out at most once, so
// a name asked twice needs two results. Moving the last one forward affects which duplicate comes
// next: with A1, A2, A3 all named A, asking for A twice gives A1 and then A3, because A3 took the
// first place.
std::vector<DelayResult> results_for(std::vector<DelayResult> results, std::span<const std::string> names) {
  std::vector<DelayResult> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = std::find_if(results.begin(), results.end(), [&](const DelayResult& r) { return r.name == name; });
    if (it == results.end()) {
      out.push_back({name, std::unexpected(std::string("no result from the delay test"))});
      continue;
    }
    // This leaves a moved-from result in the list, which has to be overwritten or popped before
    // the next search looks at names.
    out.push_back(std::move(*it));
    // The last result takes the freed place: the order the callers see.
    if (&*it != &results.back()) *it = std::move(results.back());
    // If the match was the last element, the move above is skipped and this alone removes it. The
    // iterator is not used after this point.
    results.pop_back();
  }
  return out;
}

// ---- "/vexo/download" ----

Result<std::string> write_download_request(const DownloadRequest& request) {
  // All eight keys are sent, from "bytes" first to "url" last; nothing is dropped, so an absent
  // "member" or "control_url" stays as null.
  return sorted_text(json::write_record(request));
}

Result<DownloadRequest> read_download_request(std::string_view text) { return read_answer<DownloadRequest>(text); }

Result<std::string> write_handshake_request(const HandshakeRequest& request) {
  return sorted_text(json::write_record(request));
}

Result<HandshakeRequest> read_handshake_request(std::string_view text) { return read_answer<HandshakeRequest>(text); }

json::Ordered write_handshake_answer(const HandshakeAnswer& answer) {
  json::Ordered out = json::write_record(answer);
  // Only "error" may disappear; "timed_out" is written even when false.
  drop_absent(out, {"error"});
  return out;
}

Result<HandshakeAnswer> read_handshake_answer(std::string_view text) { return read_answer<HandshakeAnswer>(text); }

std::optional<std::string_view> download_request_refusal(const DownloadRequest& request) {
  // total_ms needs no zero check of its own, because stall_ms is at least 1 and total_ms may not
  // be below it. Equal values, such as 5000 and 5000, are accepted.
  if (request.bytes == 0 || request.bytes > kMaxDownloadBytes || request.stall_ms == 0 ||
      request.total_ms < request.stall_ms) {
    return "bytes must be 1..=1048576 and total_ms at least stall_ms > 0";
  }
  return std::nullopt;
}

std::string_view download_outcome_name(DownloadOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  // A value outside the enumeration gives "?", a text that read_outcome refuses.
  return i < kOutcomeNames.size() ? kOutcomeNames[i] : std::string_view("?");
}

json::Ordered write_download_answer(const DownloadAnswer& answer) {
  json::Ordered out = json::write_record(answer);
  // "paused" is not in the list, so it is written whether true or false.
  drop_absent(out, {"member", "error"});
  return out;
}

Result<Answer> read_download_answer(std::string_view text) {
  auto doc = parse_answer(text);
  if (!doc) return std::unexpected(doc.error());
  // The engine's table, "error" included for the array form; the core does
  // not read "error".
  json::Record r(*doc, json::Fields<DownloadAnswer>::table.name, json::Fields<DownloadAnswer>::table.keys);
  Answer out;
  // Uses the same strict reader as the table, so an unknown outcome name fails the whole answer
  // instead of falling back to SaysNothing.
  r.required("outcome", out.outcome, read_outcome);
  r.required("body_bytes", out.body_bytes, json::read_u64);
  r.optional("member", out.member, json::read_string);
  r.defaulted("paused", out.paused, json::read_bool);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// ---- "/connections" ----

Result<ConnectionSnapshot> read_connection_snapshot(std::string_view frame) {
  return read_answer<ConnectionSnapshot>(frame);
}

Result<ConnectionTotals> read_connection_totals(std::string_view frame) { return read_answer<ConnectionTotals>(frame); }

json::Ordered write_tracker_entry(const TrackerEntry& entry) { return json::write_record(entry); }

json::Ordered write_snapshot(const Snapshot& snapshot) { return json::write_record(snapshot); }

// ---- "token" ----

Result<std::optional<std::string>> read_token_query(QueryPairs pairs) {
  // None and an empty token are different results: "token=" gives a present but empty text, which
  // a caller can tell from a missing key.
  std::optional<std::string> token;
  for (const auto& [key, value] : pairs) {
    if (key != "token") continue;
    // A repeat fails even when both values are equal, so no rule is needed for which one wins.
    if (token) return std::unexpected(duplicate_field(key));
    token = value;
  }
  return token;
}

namespace {

using Digest = std::array<unsigned char, 32>;

// False means the digest must not be used. EVP_Digest returns 1 on success, and the reported
// length must fill all 32 bytes.
bool sha256(std::string_view text, Digest& out) {
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 && length == out.size();
}

}  // namespace

bool secret_matches(std::string_view given, std::string_view secret) {
  // Without this line an empty `given` would match an empty secret, since both the digests and the
  // lengths would be equal.
  if (secret.empty()) return false;
  // Digests have one length whatever the inputs and are compared without an
  // early exit; the length check is folded in after the comparison.
  Digest a{};
  // Both buffers start as zeros, so two failed hashes could compare as equal. `hashed` in the
  // final result keeps that from counting as a match.
  Digest b{};
  // The single & evaluates both sides, so the secret is hashed even when hashing `given` failed;
  // && would skip it.
  const bool hashed = sha256(given, a) & sha256(secret, b);
  const bool same_digest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  const bool same_length = given.size() == secret.size();
  // Joined with & again, so all three values are combined without a branch that depends on which
  // of them was false.
  return hashed & same_digest & same_length;
}

}  // namespace vexo::core::records
