#pragma once
// The saved tunnels as records: one WireGuard or Clash entry each, and the
// "tunnels.json" text that holds them in list order. The configuration text
// of a tunnel is never part of its record (it lives in the secure store).
//
// The file is one compact JSON array; every key of an entry's kind is
// written in a fixed order, absent values as null, times in UTC as
// "2026-01-02T03:04:05.678Z" (microseconds only when not zero).
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QString>

#include "app/common/enums.hpp"

namespace vexo::app::tunnels {

// The two kinds are enumerations of the UI with text forms (app/common).
using common::AutoGroupKind;
using common::ZaviraKind;

// Microseconds, the file's finest unit; the range covers every year the file
// form can write (the clock's own nanosecond points end in 2262).
using EntryTime = std::chrono::sys_time<std::chrono::microseconds>;

// The automatic-group part of a Clash entry.
struct AutoGroupInfo {
  AutoGroupKind kind = AutoGroupKind::all;
  std::optional<std::string> name;
  std::int64_t order = 0;
  std::vector<std::string> members;
  bool operator==(const AutoGroupInfo&) const = default;
};

struct WireGuardZaviraEntry {
  std::string id;
  std::string displayName;
  EntryTime createdAt;
  std::optional<EntryTime> lastUsedAt;
  std::optional<std::string> previewEndpoint;
  std::optional<std::string> subscriptionId;
  std::optional<std::string> subscriptionItemKey;
  std::optional<EntryTime> removedFromSubAt;
  std::optional<std::string> customName;
};

struct ClashZaviraEntry {
  std::string id;
  std::string displayName;
  EntryTime createdAt;
  std::optional<EntryTime> lastUsedAt;
  std::optional<std::vector<std::string>> previewProxyNames;
  std::optional<std::int64_t> previewRuleCount;
  std::optional<std::string> subscriptionId;
  std::optional<std::string> subscriptionItemKey;
  std::optional<EntryTime> removedFromSubAt;
  std::optional<std::string> customName;
  std::optional<std::string> subscriptionEndpointKey;
  std::optional<AutoGroupInfo> autoGroup;
};

// Entries are values; the store finds them by id, never by equality.
using ZaviraEntry = std::variant<WireGuardZaviraEntry, ClashZaviraEntry>;

ZaviraKind kindOf(const ZaviraEntry& entry);
const std::string& entryId(const ZaviraEntry& entry);
std::optional<EntryTime> entryLastUsedAt(const ZaviraEntry& entry);
// A copy of either kind with the last-connected time replaced.
ZaviraEntry withLastUsedAt(const ZaviraEntry& entry, EntryTime time);

// A stored list that does not read: not JSON, not an array, a wrong type,
// a missing required key, a time that does not parse, an unknown kind
// ("Unknown ZaviraKind: <value>"). The whole list fails, never one entry.
class ZaviraEntryFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The "tunnels.json" text of the list.
std::string encodeZaviraEntries(const std::vector<ZaviraEntry>& entries);
// The list of a stored text; a blank text is the empty list.
std::vector<ZaviraEntry> decodeZaviraEntries(const QString& text);

// The time stamp form of the file, and its reading (a text without a zone is
// local time); none for a text that is no date-time.
std::string entryTimeText(EntryTime time);
std::optional<EntryTime> parseEntryTime(std::string_view text);

}  // namespace vexo::app::tunnels
