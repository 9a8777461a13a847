#pragma once
// One day of local usage counts, `DayStatistics`, and its two JSON forms:
// the stored form ("period" of telemetry.json) and the upload form (a day
// record of the report queue).
//
//   DayStatistics day(dayStampOf(clock->now()));
//   ++day.shape(shape).manualAttempts;
//   prefs["period"] = day.toJson();
//   auto back = DayStatistics::fromJson(prefs["period"]);   // validated
//
// Counter maps only ever hold keys of their fixed lists, written in list
// order with counts above 0; a part that holds nothing is left out. Reading
// back drops every value that fails its check and fails as a whole only on
// a wrong type where a whole record cannot be trusted (see fromJson).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/clock.hpp"

namespace vexo::app::diagnostics {

using StatisticsJson = nlohmann::ordered_json;

// The fixed lists, in their order.
inline constexpr std::array<std::string_view, 5> kNetworkKinds{"wifi", "mobile", "ethernet", "other", "none"};
inline constexpr std::array<std::string_view, 5> kSwitchReasons{"connect", "paused", "slow", "suspect", "marked"};
inline constexpr std::array<std::string_view, 2> kPauseReasons{"handshake", "freeze"};
inline constexpr std::array<std::string_view, 12> kCorporateFailureKinds{"auth",
                                                                         "unreachable",
                                                                         "untrusted_cert",
                                                                         "pin_mismatch",
                                                                         "client_rejected",
                                                                         "host_scan_required",
                                                                         "client_cert_required",
                                                                         "sso_required",
                                                                         "tun_required",
                                                                         "no_runtime",
                                                                         "protocol",
                                                                         "other"};
inline constexpr std::array<std::string_view, 4> kCorporateEndReasons{"switched_off", "session_expired", "gave_up",
                                                                      "failed"};
inline constexpr std::array<std::string_view, 5> kCorporateChannels{"dtls12", "dtls10", "tls_setting",
                                                                    "tls_not_offered", "tls_dtls_failed"};
inline constexpr std::array<std::string_view, 4> kRuleListProblemCodes{
    "rule_list_download_failed", "rule_list_missing_at_connect", "rule_list_empty_in_core", "preset_entry_skipped"};
inline constexpr std::array<std::string_view, 3> kExperiments{"auto", "ai-via-comss", "corporate"};
inline constexpr std::array<std::string_view, 6> kErrorSources{"connect",   "runtime",  "inbound_death",
                                                               "tun_death", "rule_set", "reconnect"};

template <std::size_t N>
bool isListed(const std::array<std::string_view, N>& list, std::string_view value) {
  for (const std::string_view item : list)
    if (item == value) return true;
  return false;
}

// A network kind as counted: a listed kind stays, anything else is "other".
std::string normalizeNetworkKind(std::string_view kind);

// A map that keeps its keys in insertion order (the days are small).
template <class K, class V>
class InsertionMap {
 public:
  using Entry = std::pair<K, V>;

  // The value of the key, added (value-initialised) when missing.
  V& at(const K& key) {
    for (auto& entry : entries_)
      if (entry.first == key) return entry.second;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  const V* find(const K& key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  V* find(const K& key) {
    for (auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

  bool operator==(const InsertionMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

using CounterMap = InsertionMap<std::string, std::int64_t>;

// What a connection looks like, never where it goes.
struct StatisticsShape {
  std::string protocol;
  std::string transport;
  std::string tlsMode;
  std::string fingerprint;

  // The aggregate row of the upload form: protocol "other", the rest empty.
  static StatisticsShape other() { return {"other", "", "", ""}; }
  // {"protocol", "transport", "tlsMode", "fingerprint"}.
  StatisticsJson toJson() const;
  // The stored form's key: the four fields joined by "|".
  std::string storageKey() const;

  bool operator==(const StatisticsShape&) const = default;
};

struct StatisticsShapeHash {
  std::size_t operator()(const StatisticsShape& shape) const;
};

struct ConnectStatistics {
  // Handshake buckets: below 100 ms, 300, 1000, 3000, and 3000 or above.
  static constexpr std::array<std::int64_t, 4> kHandshakeBounds{100, 300, 1000, 3000};

  std::int64_t manualAttempts = 0;
  std::int64_t manualFailures = 0;
  std::int64_t autoAttempts = 0;
  std::int64_t autoFailures = 0;
  std::int64_t manualAbandoned = 0;
  std::int64_t autoAbandoned = 0;
  std::int64_t downloadChecks = 0;
  std::int64_t downloadCuts = 0;
  std::int64_t downloadChecksCellular = 0;
  std::int64_t downloadCutsCellular = 0;
  std::int64_t downloadCutsSilent = 0;
  CounterMap errorClasses;
  std::array<std::int64_t, 5> handshakeMs{};

  bool operator==(const ConnectStatistics&) const = default;
};

// The bucket of a handshake time: the first bound above it, else the last.
std::size_t handshakeBucket(std::int64_t ms);

struct NetworkStatistics {
  // "<former>><new>": former a network kind or "any", new a network kind.
  CounterMap switches;
  std::int64_t reconnectOk = 0;
  std::int64_t reconnectFailed = 0;
  // "<1s", "1-3s", "3-10s", ">10s".
  std::array<std::int64_t, 4> reconnectMsBuckets{};
  std::int64_t noInternetPeriods = 0;
  // "<10s", "10-60s", "1-10m", ">10m".
  std::array<std::int64_t, 4> noInternetSecBuckets{};
  CounterMap failuresByNetwork;

  bool isEmpty() const;
  bool operator==(const NetworkStatistics&) const = default;
};

inline constexpr std::size_t kErrorMessageMaxChars = 200;
inline constexpr std::size_t kErrorEntriesMax = 50;

struct ErrorEntry {
  std::string source;
  std::string errorClass;
  // The error's signature (scrubbed, normalised), at most 200 characters.
  std::string message;
  std::int64_t count = 1;
  std::optional<std::string> protocol;
  std::optional<std::string> transport;
  CounterMap network;

  bool operator==(const ErrorEntry&) const = default;
};

struct ErrorStatistics {
  // By ErrorKey's key (16 lower-case hexadecimal digits); at most 50.
  InsertionMap<std::string, ErrorEntry> entries;
  std::int64_t overflow = 0;

  bool isEmpty() const { return entries.empty() && overflow == 0; }
  bool operator==(const ErrorStatistics&) const = default;
};

inline constexpr std::size_t kUploadShapeRows = 20;
inline constexpr std::size_t kUploadErrorClasses = 10;
inline constexpr std::size_t kUploadMemberRows = 10;

struct AutoMemberStatistics {
  std::int64_t picked = 0;
  std::int64_t pausedHandshake = 0;
  std::int64_t pausedFreeze = 0;
  std::int64_t heldSec = 0;

  bool isEmpty() const { return picked == 0 && pausedHandshake == 0 && pausedFreeze == 0 && heldSec == 0; }
  bool operator==(const AutoMemberStatistics&) const = default;
};

struct AutoSelectStatistics {
  CounterMap switches;
  CounterMap pauses;
  std::int64_t resumes = 0;
  std::int64_t noLive = 0;
  InsertionMap<StatisticsShape, AutoMemberStatistics> members;

  bool isEmpty() const;
  // The members as they are shown and sent: those with a count, by picks
  // then held seconds (both descending); the first kUploadMemberRows one by
  // one, then, when more are left, one "other" row with their sums.
  std::vector<std::pair<StatisticsShape, AutoMemberStatistics>> viewMembers() const;
  bool operator==(const AutoSelectStatistics&) const = default;
};

struct CorporateStatistics {
  std::int64_t signIns = 0;
  std::int64_t signedIn = 0;
  std::int64_t signInsCancelled = 0;
  CounterMap signInFailures;
  std::int64_t connected = 0;
  std::int64_t reconnects = 0;
  CounterMap ends;
  CounterMap channels;

  bool isEmpty() const;
  bool operator==(const CorporateStatistics&) const = default;
};

class DayStatistics {
 public:
  // A new day: zero counters, empty maps.
  explicit DayStatistics(std::string periodDay = {}) : periodDay(std::move(periodDay)) {}

  // "YYYY-MM-DD" of the UTC date this record counts.
  std::string periodDay;
  InsertionMap<StatisticsShape, ConnectStatistics> shapes;
  std::int64_t crashes = 0;
  std::int64_t inboundDeaths = 0;
  CounterMap ruleSetErrors;
  CorporateStatistics corporate;
  AutoSelectStatistics autoSelect;
  ErrorStatistics errors;
  NetworkStatistics network;
  std::set<std::string> experiments;

  // The shape's counters, made when missing.
  ConnectStatistics& shape(const StatisticsShape& shape) { return shapes.at(shape); }

  // Nothing counted; the experiments are not looked at.
  bool isEmpty() const;

  // The stored form.
  StatisticsJson toJson() const;
  // The upload form: capped rows, "heldMin" for members, "recordId" and
  // "app" added.
  StatisticsJson toUploadJson(const std::string& recordId, const StatisticsJson& app) const;
  // The stored form read back with validation; none when the record as a
  // whole cannot be read (a wrong type where the record's numbers live).
  static std::optional<DayStatistics> fromJson(const StatisticsJson& map);

  bool operator==(const DayStatistics&) const = default;
};

// The first `limit` code points of a UTF-8 text.
std::string firstCodePoints(const std::string& text, std::size_t limit);

// "YYYY-MM-DD" of the UTC date of the time (the scrubber's utcDayStamp on
// the injected clock's time).
std::string dayStampOf(common::Clock::TimePoint at);

}  // namespace vexo::app::diagnostics
