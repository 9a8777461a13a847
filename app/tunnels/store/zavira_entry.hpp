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
#include <nlohmann/json_fwd.hpp>

#include "app/common/enums.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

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
  std::optional<std::string> name{};
  std::int64_t order = 0;
  std::vector<std::string> members{};
  bool operator==(const AutoGroupInfo&) const = default;

  // Whether `left` is present and agrees with `right` in every field; the
  // automatic-entry sync skips rewriting an unchanged group by it.
  static bool sameAs(const std::optional<AutoGroupInfo>& left, const AutoGroupInfo& right);
};

// The changes of a copy of an entry, for either kind. A value not given
// keeps the old one; a set clear flag empties its field and wins over a
// value given in the same call. Id, creation time, previews and the
// subscription id never change.
struct EntryChanges {
  std::optional<std::string> displayName{};
  std::optional<EntryTime> lastUsedAt{};
  std::optional<std::string> subscriptionItemKey{};
  std::optional<EntryTime> removedFromSubAt{};
  std::optional<std::string> customName{};
  bool clearRemovalMark = false;
  bool clearCustomName = false;
};

// The changes of a copy of a Clash entry: the shared ones and its own two.
struct ClashEntryChanges {
  EntryChanges shared{};
  std::optional<std::string> subscriptionEndpointKey{};
  std::optional<AutoGroupInfo> autoGroup{};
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

  WireGuardZaviraEntry copyWith(const EntryChanges& changes) const;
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

  ClashZaviraEntry copyWith(const ClashEntryChanges& changes) const;
};

// Entries are values, changed only through copyWith; the store finds them
// by id, never by equality.
using ZaviraEntry = std::variant<WireGuardZaviraEntry, ClashZaviraEntry>;

// The item key that marks an automatic entry, and the display name and id
// prefix such entries carry.
inline constexpr std::string_view kAutoItemKey = "vexo-auto";
inline constexpr std::string_view kAutoEntryDisplayName = "Auto";
inline constexpr std::string_view kAutoEntryIdPrefix = "auto-";

ZaviraKind kindOf(const ZaviraEntry& entry);
const std::string& entryId(const ZaviraEntry& entry);
std::optional<EntryTime> entryLastUsedAt(const ZaviraEntry& entry);
// A copy of either kind with the last-connected time replaced.
ZaviraEntry withLastUsedAt(const ZaviraEntry& entry, EntryTime time);
// A copy of either kind with the shared changes.
ZaviraEntry copyWith(const ZaviraEntry& entry, const EntryChanges& changes);

// The fields both kinds answer alike.
const std::string& entryDisplayName(const ZaviraEntry& entry);
EntryTime entryCreatedAt(const ZaviraEntry& entry);
const std::optional<std::string>& entrySubscriptionId(const ZaviraEntry& entry);
const std::optional<std::string>& entrySubscriptionItemKey(const ZaviraEntry& entry);
std::optional<EntryTime> entryRemovedFromSubAt(const ZaviraEntry& entry);
const std::optional<std::string>& entryCustomName(const ZaviraEntry& entry);

// An automatic entry: item key "vexo-auto", of either kind.
bool isAutoEntry(const ZaviraEntry& entry);
// The id of a subscription's automatic entry over all its servers.
std::string autoEntryId(std::string_view subscriptionId);
// Whether `entryId` is the subscription's automatic entry or one of its
// group variants ("auto-<subscription>~<group>"); "auto-s10" is not s1's.
bool matchesItemKey(const std::optional<std::string>& entryId, std::string_view subscriptionId);
// The group's name of a Clash entry whose group part is not of kind all.
std::optional<std::string> autoGroupLabel(const ZaviraEntry& entry);
// What lists, cards and searches show: for an automatic entry the `auto`
// text, with " · " and its group label when there is one (its custom name
// plays no part); else the custom name, else the display name.
QString zaviraEntryTitle(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry);

// A stored list that does not read: not JSON, not an array, a wrong type,
// a missing required key, a time that does not parse, an unknown kind
// ("Unknown ZaviraKind: <value>"). The whole list fails, never one entry.
class ZaviraEntryFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry's JSON object in the file's key order, and its reading (the
// "kind" key chooses; anything else fails "Unknown ZaviraKind: <value>").
nlohmann::ordered_json zaviraEntryToJson(const ZaviraEntry& entry);
ZaviraEntry zaviraEntryFromJson(const nlohmann::ordered_json& object);
nlohmann::ordered_json autoGroupToJson(const AutoGroupInfo& group);
AutoGroupInfo autoGroupFromJson(const nlohmann::ordered_json& object);

// The "tunnels.json" text of the list.
std::string encodeZaviraEntries(const std::vector<ZaviraEntry>& entries);
// The list of a stored text; a blank text is the empty list.
std::vector<ZaviraEntry> decodeZaviraEntries(const QString& text);

// The time stamp form of the file, and its reading (a text without a zone is
// local time); none for a text that is no date-time.
std::string entryTimeText(EntryTime time);
std::optional<EntryTime> parseEntryTime(std::string_view text);

}  // namespace vexo::app::tunnels
