/*
 * Converts one day's counters to JSON and back. Two written forms share the same row and part
 * writers: the stored form keeps all shapes and error classes, while the upload form sorts, caps
 * and folds the remainder into "other". Reading the stored form back has two levels of strictness:
 * a wrong type among the crash counters or shapes rejects the whole record through ReadFailure,
 * while the remaining parts drop just the values that do not fit. Fixed key lists filter both
 * writing and reading, and the emptiness checks that decide whether a part is written mostly look
 * through the same lists.
 */
#include "app/diagnostics/statistics/day_statistics.hpp"

#include "app/diagnostics/scrub/log_times.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <QString>

namespace vexo::app::diagnostics {

namespace day_statistics_detail {

// Labels pair with bucket slots by position, in labelled and in readLabelled. They are also the
// stored keys: after a change of text, buckets stored under the former label read back as 0.
constexpr std::array<std::string_view, 4> kReconnectLabels{"<1s", "1-3s", "3-10s", ">10s"};
constexpr std::array<std::string_view, 4> kNoInternetLabels{"<10s", "10-60s", "1-10m", ">10m"};
constexpr std::array<std::string_view, 4> kShapeKeys{"protocol", "transport", "tlsMode", "fingerprint"};

// The record's counters beside the shape, in the order both forms write them.
using CounterField = std::int64_t ConnectStatistics::*;
// This table drives writing, strict reading and the summing of the upload's "other" row, so a
// counter that is missing here is lost in all three. The array size must match the entries: a
// surplus slot would hold an empty name and a null member pointer.
constexpr std::array<std::pair<std::string_view, CounterField>, 11> kConnectCounters{{
    {"manualAttempts", &ConnectStatistics::manualAttempts},
    {"manualFailures", &ConnectStatistics::manualFailures},
    {"autoAttempts", &ConnectStatistics::autoAttempts},
    {"autoFailures", &ConnectStatistics::autoFailures},
    {"manualAbandoned", &ConnectStatistics::manualAbandoned},
    {"autoAbandoned", &ConnectStatistics::autoAbandoned},
    {"downloadChecks", &ConnectStatistics::downloadChecks},
    {"downloadCuts", &ConnectStatistics::downloadCuts},
    {"downloadChecksCellular", &ConnectStatistics::downloadChecksCellular},
    {"downloadCutsCellular", &ConnectStatistics::downloadCutsCellular},
    {"downloadCutsSilent", &ConnectStatistics::downloadCutsSilent},
}};

using CorporateField = std::int64_t CorporateStatistics::*;
// "connected" and "reconnects" are not in the table; corporateJson and readCorporate handle them
// by name.
constexpr std::array<std::pair<std::string_view, CorporateField>, 3> kCorporateSignInCounters{{
    {"signIns", &CorporateStatistics::signIns},
    {"signedIn", &CorporateStatistics::signedIn},
    {"signInsCancelled", &CorporateStatistics::signInsCancelled},
}};

using MemberField = std::int64_t AutoMemberStatistics::*;
// heldSec stays out because its key and unit depend on the form being written; see memberRow.
constexpr std::array<std::pair<std::string_view, MemberField>, 3> kMemberCounters{{
    {"picked", &AutoMemberStatistics::picked},
    {"pausedHandshake", &AutoMemberStatistics::pausedHandshake},
    {"pausedFreeze", &AutoMemberStatistics::pausedFreeze},
}};

// Invalid shape of the stored record as a whole.
struct ReadFailure {};

// A key that is not in the map counts as 0.
std::int64_t countOf(const CounterMap& map, std::string_view key) {
  const std::int64_t* value = map.find(std::string(key));
  return value != nullptr ? *value : 0;
}

// Counts under unlisted keys are ignored, so a map that holds nothing else is treated as empty,
// matching what listedCounts would write.
template <std::size_t N>
bool hasListedCount(const CounterMap& map, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view key) { return countOf(map, key) > 0; });
}

// The listed keys with a count above 0, in list order.
template <std::size_t N>
StatisticsJson listedCounts(const CounterMap& map, const std::array<std::string_view, N>& list) {
  StatisticsJson out = StatisticsJson::object();
  for (const std::string_view key : list)
    if (const std::int64_t count = countOf(map, key); count > 0) out[std::string(key)] = count;
  return out;
}

// Zero buckets are written too, unlike in listedCounts, so the object has the full set of labels.
template <std::size_t N>
StatisticsJson labelled(const std::array<std::int64_t, N>& buckets, const std::array<std::string_view, N>& labels) {
  StatisticsJson out = StatisticsJson::object();
  for (std::size_t i = 0; i < N; ++i) out[std::string(labels[i])] = buckets[i];
  return out;
}

// The order of the switch keys: former kind (the network kinds, then
// "any"), then new kind.
std::size_t switchRank(const std::string& key) {
  // Expects a key that isSwitchKey has accepted, with its single '>'.
  const std::size_t cut = key.find('>');
  const auto index = [](std::string_view kind) {
    for (std::size_t i = 0; i < kNetworkKinds.size(); ++i)
      if (kNetworkKinds[i] == kind) return i;
    // An unlisted kind ranks after the listed ones; for an accepted key that is "any" as the
    // former kind.
    return kNetworkKinds.size();
  };
  // The factor 8 lets the former kind decide first as long as the new kind's index stays below 8.
  // Former index 1 and new index 2 give 10, which sorts before former index 2 and new index 0 with
  // 16.
  return index(std::string_view(key).substr(0, cut)) * 8 + index(std::string_view(key).substr(cut + 1));
}

// Accepts one '>' with a listed network kind on its right. The word "any" is accepted by name on
// the left side alone, where it stands for the former kind.
bool isSwitchKey(const std::string& key) {
  const std::size_t cut = key.find('>');
  if (cut == std::string::npos || key.find('>', cut + 1) != std::string::npos) return false;
  const std::string_view former = std::string_view(key).substr(0, cut);
  const std::string_view next = std::string_view(key).substr(cut + 1);
  return (former == "any" || isListed(kNetworkKinds, former)) && isListed(kNetworkKinds, next);
}

// Filtered before sorting, because switchRank gives a meaningful order just for well-formed keys.
// Zero counts and malformed keys are left out of the result.
StatisticsJson switchCounts(const CounterMap& switches) {
  std::vector<std::pair<std::string, std::int64_t>> kept;
  for (const auto& [key, count] : switches)
    if (count > 0 && isSwitchKey(key)) kept.emplace_back(key, count);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return switchRank(a.first) < switchRank(b.first); });
  StatisticsJson out = StatisticsJson::object();
  for (const auto& [key, count] : kept) out[key] = count;
  return out;
}

StatisticsJson errorClassesWhole(const CounterMap& classes) {
  StatisticsJson out = StatisticsJson::object();
  for (const auto& [name, count] : classes) out[name] = count;
  return out;
}

// At most ten classes; beyond them the most frequent ten and "other" with
// the rest's sum.
StatisticsJson errorClassesCapped(const CounterMap& classes) {
  // Up to the limit the classes keep the map's own order; sorting by frequency starts beyond it.
  // With twelve classes, the two least frequent are summed into "other". Equal counts keep their
  // map order, so the map decides which of them falls past the limit.
  if (classes.size() <= kUploadErrorClasses) return errorClassesWhole(classes);
  std::vector<std::pair<std::string, std::int64_t>> sorted(classes.begin(), classes.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  StatisticsJson out = StatisticsJson::object();
  for (std::size_t i = 0; i < kUploadErrorClasses; ++i) out[sorted[i].first] = sorted[i].second;
  std::int64_t rest = 0;
  for (std::size_t i = kUploadErrorClasses; i < sorted.size(); ++i) rest += sorted[i].second;
  out["other"] = rest;
  return out;
}

// The error classes come from the caller because they differ by use: whole for the stored form,
// capped for the upload, and an empty object for the folded "other" row.
StatisticsJson shapeRow(const StatisticsShape& shape, const ConnectStatistics& counts, StatisticsJson errorClasses) {
  StatisticsJson row = shape.toJson();
  for (const auto& [name, field] : kConnectCounters) row[std::string(name)] = counts.*field;
  row["errorClasses"] = std::move(errorClasses);
  row["handshakeMs"] = counts.handshakeMs;
  return row;
}

// Members without any counts are dropped. The most often picked come first, and equal picks are
// ordered by the longer time held. This order also decides which members viewMembers folds
// together.
std::vector<std::pair<StatisticsShape, AutoMemberStatistics>> sortedMembers(const AutoSelectStatistics& auto_) {
  std::vector<std::pair<StatisticsShape, AutoMemberStatistics>> members;
  for (const auto& entry : auto_.members)
    if (!entry.second.isEmpty()) members.push_back(entry);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.second.picked != b.second.picked) return a.second.picked > b.second.picked;
    return a.second.heldSec > b.second.heldSec;
  });
  return members;
}

StatisticsJson memberRow(const StatisticsShape& shape, const AutoMemberStatistics& member, bool minutes) {
  StatisticsJson row = shape.toJson();
  for (const auto& [name, field] : kMemberCounters) row[std::string(name)] = member.*field;
  // Whole minutes, rounded down: 119 seconds give 1 and 59 seconds give 0. The stored form needs
  // the exact seconds, and readAutoSelect looks for "heldSec" alone.
  if (minutes) row["heldMin"] = member.heldSec / 60;
  else row["heldSec"] = member.heldSec;
  return row;
}

// The upload flag changes two things: which members are listed (capped with a sum row, or all that
// are not empty) and whether their time is in minutes or seconds.
StatisticsJson autoSelectJson(const AutoSelectStatistics& auto_, bool upload) {
  StatisticsJson out = StatisticsJson::object();
  out["switches"] = listedCounts(auto_.switches, kSwitchReasons);
  out["pauses"] = listedCounts(auto_.pauses, kPauseReasons);
  out["resumes"] = auto_.resumes;
  out["noLive"] = auto_.noLive;
  StatisticsJson rows = StatisticsJson::array();
  for (const auto& [shape, member] : upload ? auto_.viewMembers() : sortedMembers(auto_))
    rows.push_back(memberRow(shape, member, upload));
  out["members"] = std::move(rows);
  return out;
}

// Written when at least one counter or listed key is above 0; writeParts checks this through
// isEmpty before calling.
StatisticsJson corporateJson(const CorporateStatistics& corporate) {
  StatisticsJson out = StatisticsJson::object();
  for (const auto& [name, field] : kCorporateSignInCounters) out[std::string(name)] = corporate.*field;
  out["signInFailures"] = listedCounts(corporate.signInFailures, kCorporateFailureKinds);
  out["connected"] = corporate.connected;
  out["reconnects"] = corporate.reconnects;
  out["ends"] = listedCounts(corporate.ends, kCorporateEndReasons);
  out["channels"] = listedCounts(corporate.channels, kCorporateChannels);
  return out;
}

StatisticsJson errorsJson(const ErrorStatistics& errors) {
  StatisticsJson out = StatisticsJson::object();
  for (const auto& [key, entry] : errors.entries) {
    StatisticsJson value = StatisticsJson::object();
    value["source"] = entry.source;
    value["errorClass"] = entry.errorClass;
    value["message"] = entry.message;
    value["count"] = entry.count;
    // Left out when unset, so that reading back can tell an entry without a protocol from one with
    // an empty text. The same holds for the transport.
    if (entry.protocol) value["protocol"] = *entry.protocol;
    if (entry.transport) value["transport"] = *entry.transport;
    value["network"] = listedCounts(entry.network, kNetworkKinds);
    out[key] = std::move(value);
  }
  return out;
}

StatisticsJson networkJson(const NetworkStatistics& network) {
  StatisticsJson out = StatisticsJson::object();
  out["switches"] = switchCounts(network.switches);
  // The JSON library turns a braced list of pairs that each start with a string into an object, so
  // each element here must keep its text key first.
  out["reconnectAfterSwitch"] = {{"ok", network.reconnectOk},
                                 {"failed", network.reconnectFailed},
                                 {"msBuckets", labelled(network.reconnectMsBuckets, kReconnectLabels)}};
  out["noInternet"] = {{"periods", network.noInternetPeriods},
                       {"secBuckets", labelled(network.noInternetSecBuckets, kNoInternetLabels)}};
  out["failuresByNetwork"] = listedCounts(network.failuresByNetwork, kNetworkKinds);
  return out;
}

// Names that are not in kExperiments are skipped. If none remains, the array is empty and
// writeParts leaves the key out.
StatisticsJson experimentsJson(const std::set<std::string>& experiments) {
  StatisticsJson out = StatisticsJson::array();
  // std::set keeps them in ascending text order.
  for (const std::string& name : experiments)
    if (isListed(kExperiments, name)) out.push_back(name);
  return out;
}

// The parts both forms write after the shapes' place, under the same rules.
void writeParts(const DayStatistics& day, StatisticsJson& out, bool upload) {
  // These first three keys are written even when nothing was counted. The parts after them appear
  // when they hold something, and fromJson reads a missing part as an empty one.
  out["crashes"] = day.crashes;
  out["inboundDeaths"] = day.inboundDeaths;
  out["ruleSetErrors"] = listedCounts(day.ruleSetErrors, kRuleListProblemCodes);
  if (!day.corporate.isEmpty()) out["corporate"] = corporateJson(day.corporate);
  if (!day.autoSelect.isEmpty()) out["autoSelect"] = autoSelectJson(day.autoSelect, upload);
  // Tests the entries and not errors.isEmpty(), because the overflow count has a key of its own
  // and is written even if there are no entries.
  if (!day.errors.entries.empty()) out["errors"] = errorsJson(day.errors);
  if (day.errors.overflow > 0) out["errorsOverflow"] = day.errors.overflow;
  if (!day.network.isEmpty()) out["network"] = networkJson(day.network);
  if (const StatisticsJson names = experimentsJson(day.experiments); !names.empty()) out["experiments"] = names;
}

// ---- reading back ----

// A JSON number made whole and kept inside 64 bits.
std::int64_t wholeNumber(const StatisticsJson& value) {
  // Callers must have checked is_number, since get on another type throws. An unsigned value above
  // the signed maximum is capped here; a cast would make it negative, and the counters would then
  // read it as 0.
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. The limit 9.2e18 lies just
  // below 2^63, so the final cast stays in range. The negated comparison also catches NaN, which
  // ends up as the maximum.
  const double d = std::trunc(value.get<double>());
  if (!(d < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(d > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A number above 0 made whole, else 0.
std::int64_t positiveOr0(const StatisticsJson* value) {
  // The lenient counterpart of strictCounter: a missing value, a wrong type and a negative number
  // all give 0, and the record stays usable.
  if (value == nullptr || !value->is_number()) return 0;
  return std::max<std::int64_t>(0, wholeNumber(*value));
}

// The pointer refers into the given object and is valid while that object lives unchanged. A key
// with a JSON null is present, so the result is not nullptr; the strict readers then reject it for
// its type.
const StatisticsJson* member(const StatisticsJson& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A counter that must be a number when present; a negative count reads as 0.
std::int64_t strictCounter(const StatisticsJson& object, std::string_view key) {
  // For "crashes", a missing key gives 0, -3 gives 0, and the text "3" throws, which makes
  // fromJson reject the record.
  const StatisticsJson* value = member(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number()) throw ReadFailure{};
  return std::max<std::int64_t>(0, wholeNumber(*value));
}

// A missing text reads as empty, while a present value of another type rejects the whole record.
std::string strictText(const StatisticsJson& object, std::string_view key) {
  const StatisticsJson* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw ReadFailure{};
  return value->get<std::string>();
}

// The lenient form of strictText, used for auto-select members: a wrong type gives empty text
// instead of ReadFailure.
std::string textOrEmpty(const StatisticsJson& object, std::string_view key) {
  const StatisticsJson* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Walks the list and not the source, so unknown stored keys never reach the map. Counts of 0 are
// not stored, which keeps a map without real counts empty.
template <std::size_t N>
void readListedCounts(const StatisticsJson* source, const std::array<std::string_view, N>& list, CounterMap& into) {
  if (source == nullptr || !source->is_object()) return;
  for (const std::string_view key : list)
    if (const std::int64_t count = positiveOr0(member(*source, key)); count > 0) into.at(std::string(key)) = count;
}

template <std::size_t N>
void readLabelled(const StatisticsJson* source, const std::array<std::string_view, N>& labels,
                  std::array<std::int64_t, N>& into) {
  // If the source is an object, each slot is assigned, and a missing label gives 0; otherwise the
  // array stays as it was.
  if (source == nullptr || !source->is_object()) return;
  for (std::size_t i = 0; i < N; ++i) into[i] = positiveOr0(member(*source, labels[i]));
}

StatisticsShape strictShape(const StatisticsJson& object) {
  return {strictText(object, "protocol"), strictText(object, "transport"), strictText(object, "tlsMode"),
          strictText(object, "fingerprint")};
}

void readShapes(const StatisticsJson& shapes, DayStatistics& day) {
  if (!shapes.is_object()) throw ReadFailure{};
  // The stored key is ignored and the shape is rebuilt from the row's own four texts, so the
  // format of storageKey does not matter for reading. One bad row throws and thereby rejects the
  // whole day.
  for (const auto& [ignoredKey, value] : shapes.items()) {
    if (!value.is_object()) throw ReadFailure{};
    ConnectStatistics counts;
    for (const auto& [name, field] : kConnectCounters) counts.*field = strictCounter(value, name);
    if (const StatisticsJson* classes = member(value, "errorClasses")) {
      if (!classes->is_object()) throw ReadFailure{};
      for (const auto& [name, count] : classes->items()) {
        // A class whose count is no number rejects the record, while a count of 0 or less just
        // drops that class.
        if (!count.is_number()) throw ReadFailure{};
        if (const std::int64_t n = wholeNumber(count); n > 0) counts.errorClasses.at(name) = n;
      }
    }
    if (const StatisticsJson* buckets = member(value, "handshakeMs")) {
      if (!buckets->is_array()) throw ReadFailure{};
      for (std::size_t i = 0; i < buckets->size(); ++i) {
        // The type is checked for surplus buckets too, before they are dropped by the size test
        // below. A shorter array leaves the remaining slots untouched.
        if (!(*buckets)[i].is_number()) throw ReadFailure{};
        if (i < counts.handshakeMs.size())
          counts.handshakeMs[i] = std::max<std::int64_t>(0, wholeNumber((*buckets)[i]));
      }
    }
    // A shape read twice keeps its last value.
    day.shape(strictShape(value)) = std::move(counts);
  }
}

void readCorporate(const StatisticsJson& source, CorporateStatistics& corporate) {
  // All fields here are read leniently, so a damaged corporate part costs its own bad values and
  // nothing else of the day.
  for (const auto& [name, field] : kCorporateSignInCounters) corporate.*field = positiveOr0(member(source, name));
  corporate.connected = positiveOr0(member(source, "connected"));
  corporate.reconnects = positiveOr0(member(source, "reconnects"));
  readListedCounts(member(source, "signInFailures"), kCorporateFailureKinds, corporate.signInFailures);
  readListedCounts(member(source, "ends"), kCorporateEndReasons, corporate.ends);
  readListedCounts(member(source, "channels"), kCorporateChannels, corporate.channels);
}

void readAutoSelect(const StatisticsJson& source, AutoSelectStatistics& auto_) {
  readListedCounts(member(source, "switches"), kSwitchReasons, auto_.switches);
  readListedCounts(member(source, "pauses"), kPauseReasons, auto_.pauses);
  auto_.resumes = positiveOr0(member(source, "resumes"));
  auto_.noLive = positiveOr0(member(source, "noLive"));
  const StatisticsJson* members = member(source, "members");
  // The members are the last thing read, so returning early loses none of the counters above.
  if (members == nullptr || !members->is_array()) return;
  for (const StatisticsJson& row : *members) {
    if (!row.is_object()) continue;
    // The protocol is the one text a row must have; the other three fall back to empty text.
    const StatisticsJson* protocol = member(row, "protocol");
    if (protocol == nullptr || !protocol->is_string()) continue;
    const StatisticsShape shape{protocol->get<std::string>(), textOrEmpty(row, "transport"),
                                textOrEmpty(row, "tlsMode"), textOrEmpty(row, "fingerprint")};
    AutoMemberStatistics& counts = auto_.members.at(shape);
    // Added and not assigned, so rows of the same shape are merged: picked counts of 2 and 3 give
    // 5. Shapes in readShapes behave differently, as the later row replaces the earlier one there.
    for (const auto& [name, field] : kMemberCounters) counts.*field += positiveOr0(member(row, name));
    counts.heldSec += positiveOr0(member(row, "heldSec"));
  }
}

void readErrors(const StatisticsJson& source, ErrorStatistics& errors) {
  // Static, so the patterns are built once and not for each stored day.
  static const QRegularExpression keyPattern(QStringLiteral("^[0-9a-f]{16}$"));
  static const QRegularExpression classPattern(QStringLiteral("^[A-Za-z0-9_]{1,40}$"));
  const auto matches = [](const QRegularExpression& pattern, const std::string& text) {
    return pattern.match(QString::fromStdString(text)).hasMatch();
  };
  for (const auto& [key, value] : source.items()) {
    // Checked against the accepted entries, so skipped ones use up no room. Entries past the limit
    // are dropped without adding to the overflow count, which fromJson reads from its own key.
    if (errors.entries.size() >= kErrorEntriesMax) break;
    if (!matches(keyPattern, key) || !value.is_object()) continue;
    const StatisticsJson* sourceName = member(value, "source");
    const StatisticsJson* errorClass = member(value, "errorClass");
    const StatisticsJson* message = member(value, "message");
    const StatisticsJson* count = member(value, "count");
    // From here on, a missing or unfitting required field skips this entry and the loop goes on
    // with the next.
    if (sourceName == nullptr || !sourceName->is_string() || !isListed(kErrorSources, sourceName->get<std::string>()))
      continue;
    if (errorClass == nullptr || !errorClass->is_string() || !matches(classPattern, errorClass->get<std::string>()))
      continue;
    if (message == nullptr || !message->is_string()) continue;
    // The count is made whole before the comparison, so 0.5 becomes 0 and the entry is skipped.
    if (count == nullptr || !count->is_number() || wholeNumber(*count) < 1) continue;
    ErrorEntry entry;
    entry.source = sourceName->get<std::string>();
    entry.errorClass = errorClass->get<std::string>();
    // Shortened again on reading, so a stored message longer than the limit does not enter the day
    // at full length.
    entry.message = diagnostics::firstCodePoints(message->get<std::string>(), kErrorMessageMaxChars);
    entry.count = wholeNumber(*count);
    // The protocol and transport are optional: a wrong type leaves them unset and keeps the entry.
    if (const StatisticsJson* p = member(value, "protocol"); p != nullptr && p->is_string())
      entry.protocol = p->get<std::string>();
    if (const StatisticsJson* t = member(value, "transport"); t != nullptr && t->is_string())
      entry.transport = t->get<std::string>();
    readListedCounts(member(value, "network"), kNetworkKinds, entry.network);
    errors.entries.at(key) = std::move(entry);
  }
}

void readNetwork(const StatisticsJson& source, NetworkStatistics& network) {
  // The switch keys are pairs and have no list to walk, so the source's own keys are gone through
  // and each is tested with isSwitchKey.
  if (const StatisticsJson* switches = member(source, "switches"); switches != nullptr && switches->is_object())
    for (const auto& [key, count] : switches->items())
      if (const std::int64_t n = positiveOr0(&count); n > 0 && isSwitchKey(key)) network.switches.at(key) = n;
  // The groups are independent: if this one is missing or no object, its counters keep their
  // initial values and the next group is still read.
  if (const StatisticsJson* reconnect = member(source, "reconnectAfterSwitch");
      reconnect != nullptr && reconnect->is_object()) {
    network.reconnectOk = positiveOr0(member(*reconnect, "ok"));
    network.reconnectFailed = positiveOr0(member(*reconnect, "failed"));
    readLabelled(member(*reconnect, "msBuckets"), kReconnectLabels, network.reconnectMsBuckets);
  }
  if (const StatisticsJson* offline = member(source, "noInternet"); offline != nullptr && offline->is_object()) {
    network.noInternetPeriods = positiveOr0(member(*offline, "periods"));
    readLabelled(member(*offline, "secBuckets"), kNoInternetLabels, network.noInternetSecBuckets);
  }
  readListedCounts(member(source, "failuresByNetwork"), kNetworkKinds, network.failuresByNetwork);
}

}  // namespace day_statistics_detail

namespace dsd = day_statistics_detail;

// Keeps counters within the listed kinds, since a count under an unlisted kind would be left out
// by listedCounts.
std::string normalizeNetworkKind(std::string_view kind) {
  return isListed(kNetworkKinds, kind) ? std::string(kind) : std::string("other");
}

StatisticsJson StatisticsShape::toJson() const {
  return {{"protocol", protocol}, {"transport", transport}, {"tlsMode", tlsMode}, {"fingerprint", fingerprint}};
}

// Serves as the row's name in the stored "shapes" object; it is not split into fields again.
std::string StatisticsShape::storageKey() const {
  return protocol + "|" + transport + "|" + tlsMode + "|" + fingerprint;
}

std::size_t StatisticsShapeHash::operator()(const StatisticsShape& shape) const {
  std::size_t hash = 0;
  // Multiplying before each XOR makes the position count, so the same texts in swapped fields
  // normally give different hashes.
  for (const std::string* field : {&shape.protocol, &shape.transport, &shape.tlsMode, &shape.fingerprint})
    hash = hash * 1000003u ^ std::hash<std::string>{}(*field);
  return hash;
}

// The bounds are exclusive: a time equal to a bound belongs to the next bucket. Times at or above
// the last bound give bounds.size(), so an array indexed by the result needs one slot more than
// there are bounds.
std::size_t handshakeBucket(std::int64_t ms) {
  const auto& bounds = ConnectStatistics::kHandshakeBounds;
  for (std::size_t i = 0; i < bounds.size(); ++i)
    if (ms < bounds[i]) return i;
  return bounds.size();
}

// The bucket arrays are not looked at; the reconnect and period counters decide for them. The two
// maps are tested as they are, without the key lists.
bool NetworkStatistics::isEmpty() const {
  return switches.empty() && failuresByNetwork.empty() && reconnectOk == 0 && reconnectFailed == 0 &&
         noInternetPeriods == 0;
}

// Members with no counts do not make the part non-empty, which agrees with sortedMembers leaving
// them out.
bool AutoSelectStatistics::isEmpty() const {
  if (resumes != 0 || noLive != 0) return false;
  if (dsd::hasListedCount(switches, kSwitchReasons) || dsd::hasListedCount(pauses, kPauseReasons)) return false;
  return std::all_of(members.begin(), members.end(), [](const auto& entry) { return entry.second.isEmpty(); });
}

// With three members more than kUploadMemberRows, those three are summed into one "other" row at
// the end, so the result has at most kUploadMemberRows + 1 rows.
std::vector<std::pair<StatisticsShape, AutoMemberStatistics>> AutoSelectStatistics::viewMembers() const {
  auto members = dsd::sortedMembers(*this);
  if (members.size() <= kUploadMemberRows) return members;
  AutoMemberStatistics rest;
  for (std::size_t i = kUploadMemberRows; i < members.size(); ++i) {
    rest.picked += members[i].second.picked;
    rest.pausedHandshake += members[i].second.pausedHandshake;
    rest.pausedFreeze += members[i].second.pausedFreeze;
    rest.heldSec += members[i].second.heldSec;
  }
  // The sums must be complete before this line, as it removes the rows they are taken from.
  members.resize(kUploadMemberRows);
  members.emplace_back(StatisticsShape::other(), rest);
  return members;
}

bool CorporateStatistics::isEmpty() const {
  if (signIns != 0 || signedIn != 0 || signInsCancelled != 0 || connected != 0 || reconnects != 0) return false;
  return !dsd::hasListedCount(signInFailures, kCorporateFailureKinds) &&
         !dsd::hasListedCount(ends, kCorporateEndReasons) && !dsd::hasListedCount(channels, kCorporateChannels);
}

// The experiment names are not considered: a day that holds nothing but names counts as empty.
bool DayStatistics::isEmpty() const {
  return shapes.empty() && crashes == 0 && inboundDeaths == 0 &&
         !dsd::hasListedCount(ruleSetErrors, kRuleListProblemCodes) && corporate.isEmpty() && autoSelect.isEmpty() &&
         errors.isEmpty() && network.isEmpty();
}

// The form that fromJson reads back: shapes are an object keyed by storageKey, with their error
// classes uncapped and held time in seconds.
StatisticsJson DayStatistics::toJson() const {
  StatisticsJson out = StatisticsJson::object();
  out["periodDay"] = periodDay;
  dsd::writeParts(*this, out, false);
  StatisticsJson rows = StatisticsJson::object();
  for (const auto& [shape, counts] : shapes)
    rows[shape.storageKey()] = dsd::shapeRow(shape, counts, dsd::errorClassesWhole(counts.errorClasses));
  out["shapes"] = std::move(rows);
  return out;
}

StatisticsJson DayStatistics::toUploadJson(const std::string& recordId, const StatisticsJson& app) const {
  StatisticsJson out = StatisticsJson::object();
  out["recordId"] = recordId;
  out["periodDay"] = periodDay;
  out["app"] = app;
  std::vector<std::pair<StatisticsShape, ConnectStatistics>> sorted(shapes.begin(), shapes.end());
  // The shapes with the most attempts, manual and automatic together, come first and keep rows of
  // their own. Five manual and two automatic attempts rank as 7, ahead of six manual ones.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.manualAttempts + a.second.autoAttempts > b.second.manualAttempts + b.second.autoAttempts;
  });
  StatisticsJson rows = StatisticsJson::array();
  const std::size_t shown = std::min(sorted.size(), kUploadShapeRows);
  for (std::size_t i = 0; i < shown; ++i)
    rows.push_back(
        dsd::shapeRow(sorted[i].first, sorted[i].second, dsd::errorClassesCapped(sorted[i].second.errorClasses)));
  if (shown < sorted.size()) {
    // The table's counters are summed for the shapes past the limit. Their error classes and
    // handshake buckets are not carried over: the row gets an empty object and the initial
    // buckets.
    ConnectStatistics rest;
    for (std::size_t i = shown; i < sorted.size(); ++i)
      for (const auto& [name, field] : dsd::kConnectCounters) rest.*field += sorted[i].second.*field;
    rows.push_back(dsd::shapeRow(StatisticsShape::other(), rest, StatisticsJson::object()));
  }
  out["shapes"] = std::move(rows);
  dsd::writeParts(*this, out, true);
  return out;
}

// Gives no day when the value is no object, has no text "periodDay", or fails one of the strict
// reads.
std::optional<DayStatistics> DayStatistics::fromJson(const StatisticsJson& map) {
  if (!map.is_object()) return std::nullopt;
  const StatisticsJson* periodDay = dsd::member(map, "periodDay");
  if (periodDay == nullptr || !periodDay->is_string()) return std::nullopt;
  DayStatistics day(periodDay->get<std::string>());
  // The strict readers all run inside this block. The lenient ones after it do not throw
  // ReadFailure, so a damaged optional part cannot reject the record.
  try {
    day.crashes = dsd::strictCounter(map, "crashes");
    day.inboundDeaths = dsd::strictCounter(map, "inboundDeaths");
    if (const StatisticsJson* shapes = dsd::member(map, "shapes")) dsd::readShapes(*shapes, day);
  } catch (const dsd::ReadFailure&) {
    return std::nullopt;
  }
  dsd::readListedCounts(dsd::member(map, "ruleSetErrors"), kRuleListProblemCodes, day.ruleSetErrors);
  if (const StatisticsJson* part = dsd::member(map, "corporate"); part != nullptr && part->is_object())
    dsd::readCorporate(*part, day.corporate);
  if (const StatisticsJson* part = dsd::member(map, "autoSelect"); part != nullptr && part->is_object())
    dsd::readAutoSelect(*part, day.autoSelect);
  if (const StatisticsJson* part = dsd::member(map, "errors"); part != nullptr && part->is_object())
    dsd::readErrors(*part, day.errors);
  if (const StatisticsJson* part = dsd::member(map, "network"); part != nullptr && part->is_object())
    dsd::readNetwork(*part, day.network);
  day.errors.overflow = dsd::positiveOr0(dsd::member(map, "errorsOverflow"));
  // The names are checked against the list again, and the set drops repeated ones.
  if (const StatisticsJson* names = dsd::member(map, "experiments"); names != nullptr && names->is_array())
    for (const StatisticsJson& name : *names)
      if (name.is_string() && isListed(kExperiments, name.get<std::string>()))
        day.experiments.insert(name.get<std::string>());
  return day;
}

std::string firstCodePoints(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls in front of a
    // character's first byte. With limit 2, "héllo" is cut at byte 3 and gives "hé", although the
    // "é" takes two bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// The day is the UTC one, whatever the local time zone, so the record changes at UTC midnight.
std::string dayStampOf(common::Clock::TimePoint at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return utcDayStamp(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())).toStdString();
}


}  // namespace vexo::app::diagnostics
