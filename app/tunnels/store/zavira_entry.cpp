/*
 * Converts saved tunnel entries to JSON text and back, and gives one way to reach the fields that
 * both entry kinds share. Reading runs from decodeZaviraEntries through zaviraEntryFromJson to the
 * small field readers, which throw ZaviraEntryFormatError at the first bad value, so a list is
 * read whole or refused whole. Writing runs from encodeZaviraEntries to the entryJson overload of
 * the kind. Times pass through entryTimeText and parseEntryTime, which must agree on the text
 * form. The functions share no mutable state, and changes to an entry are made on a copy.
 */
#include "app/tunnels/store/zavira_entry.hpp"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/texts/settings_texts.hpp"

namespace vexo::app::tunnels {

using common::enumByName;
using common::enumName;
using Json = nlohmann::ordered_json;

// Declared ahead because parseEntryTime calls it before its body appears. Its result is not
// checked against the writable range, so year 0000 still comes back from it.
std::optional<EntryTime> parseEntryTimeAnyYear(std::string_view s);

namespace zavira_entry_detail {

using std::chrono::microseconds;

// An unset value is written as null, so the key is present in each entry; the optional readers
// take null and a missing key alike.
Json optText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optTime(const std::optional<EntryTime>& v) { return v ? Json(entryTimeText(*v)) : Json(nullptr); }

// Starting from an explicit array makes an empty list come out as []; a default Json value would
// stay null.
Json textList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The keys both kinds write first, in the file's order.
template <class E>
Json head(const E& e, const char* kind) {
  // ordered_json keeps keys in the order they are first assigned, so moving these lines changes
  // the written text.
  Json o = Json::object();
  o["id"] = e.id;
  o["kind"] = kind;
  o["displayName"] = e.displayName;
  o["createdAt"] = entryTimeText(e.createdAt);
  o["lastUsedAt"] = optTime(e.lastUsedAt);
  return o;
}

// Appends to the object in place, after the kind's own preview keys; the call's position in
// entryJson fixes where these keys stand in the file.
template <class E>
void subscriptionPart(Json& o, const E& e) {
  o["subscriptionId"] = optText(e.subscriptionId);
  o["subscriptionItemKey"] = optText(e.subscriptionItemKey);
  o["removedFromSubAt"] = optTime(e.removedFromSubAt);
  o["customName"] = optText(e.customName);
}

Json entryJson(const WireGuardZaviraEntry& e) {
  Json o = head(e, "wireguard");
  o["previewEndpoint"] = optText(e.previewEndpoint);
  subscriptionPart(o, e);
  return o;
}

Json entryJson(const ClashZaviraEntry& e) {
  Json o = head(e, "clash");
  // Unset and empty stay distinct through the file: no list is null, an empty one is [], and each
  // reads back as it was.
  o["previewProxyNames"] = e.previewProxyNames ? textList(*e.previewProxyNames) : Json(nullptr);
  o["previewRuleCount"] = e.previewRuleCount ? Json(*e.previewRuleCount) : Json(nullptr);
  subscriptionPart(o, e);
  o["subscriptionEndpointKey"] = optText(e.subscriptionEndpointKey);
  o["autoGroup"] = e.autoGroup ? autoGroupToJson(*e.autoGroup) : Json(nullptr);
  return o;
}

// Never returns, so the readers may use their pointer right after a failed check. The message
// names the key and the problem but not the value, as in: tunnel entry: "createdAt" is not a
// date-time.
[[noreturn]] void bad(const std::string& key, const char* what) {
  throw ZaviraEntryFormatError("tunnel entry: \"" + key + "\" " + what);
}

// The value under `key`, none when the key is missing.
const Json* find(const Json& o, const char* key) {
  // The pointer leads into `o` itself and must not outlive it.
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool absent(const Json* v) { return v == nullptr || v->is_null(); }

// A null value is refused here as not a string, while an empty string is accepted.
std::string requiredText(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (v == nullptr) bad(key, "is missing");
  if (!v->is_string()) bad(key, "is not a string");
  return v->get<std::string>();
}

// A value of the wrong type is an error and is not treated as unset.
std::optional<std::string> optionalText(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (absent(v)) return std::nullopt;
  if (!v->is_string()) bad(key, "is not a string");
  return v->get<std::string>();
}

// Takes the result of find(), where nullptr means a missing key. A JSON null fails as not a
// string, so optionalTime has to filter it out first.
EntryTime timeOf(const Json* v, const char* key) {
  if (v == nullptr) bad(key, "is missing");
  if (!v->is_string()) bad(key, "is not a string");
  const auto t = parseEntryTime(v->get_ref<const std::string&>());
  if (!t) bad(key, "is not a date-time");
  return *t;
}

std::optional<EntryTime> optionalTime(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (absent(v)) return std::nullopt;
  return timeOf(v, key);
}

// One item that is not a string refuses the whole list, and with it the whole file.
std::vector<std::string> textItems(const Json& v, const char* key) {
  if (!v.is_array()) bad(key, "is not a list");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) bad(key, "holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A JSON integer (3.0 and 3.5 are not) within the signed 64-bit range.
std::optional<std::int64_t> optionalInteger(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (absent(v)) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this check must come first. Otherwise 9223372036854775808, one above the signed
  // maximum, would turn negative instead of being refused.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad(key, "is out of range");
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) bad(key, "is not an integer");
  return v->get<std::int64_t>();
}

// Any number, a fraction truncated toward zero; one beyond what an order
// can be (or not finite) reads as 0, as a missing one does.
std::int64_t orderOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // 2.9 gives 2 and -2.9 gives -2, while 1e300 gives 0. The bound lies well inside the 64-bit
  // range, which keeps the cast defined. Integers have returned above and are not held to it.
  const double d = std::trunc(v.get<double>());
  return !std::isfinite(d) || std::fabs(d) > 9.0e15 ? 0 : static_cast<std::int64_t>(d);
}

// The fields both kinds have.
template <class E>
void readSharedFields(const Json& o, E& e) {
  // The id, display name and creation time are required; the other fields may be missing or null.
  e.id = requiredText(o, "id");
  e.displayName = requiredText(o, "displayName");
  e.createdAt = timeOf(find(o, "createdAt"), "createdAt");
  e.lastUsedAt = optionalTime(o, "lastUsedAt");
  e.subscriptionId = optionalText(o, "subscriptionId");
  e.subscriptionItemKey = optionalText(o, "subscriptionItemKey");
  e.removedFromSubAt = optionalTime(o, "removedFromSubAt");
  e.customName = optionalText(o, "customName");
}

// The shared changes of a copy, onto either kind.
template <class E>
void applyShared(E& e, const EntryChanges& c) {
  // An unset change means "keep the old value", so it cannot empty a field; that is what the two
  // clear flags are for.
  if (c.displayName) e.displayName = *c.displayName;
  if (c.lastUsedAt) e.lastUsedAt = c.lastUsedAt;
  if (c.subscriptionItemKey) e.subscriptionItemKey = c.subscriptionItemKey;
  if (c.removedFromSubAt) e.removedFromSubAt = c.removedFromSubAt;
  if (c.customName) e.customName = c.customName;
  // The flags are applied last, so a customName of "x" given together with clearCustomName leaves
  // no custom name.
  if (c.clearRemovalMark) e.removedFromSubAt.reset();
  if (c.clearCustomName) e.customName.reset();
}

// Reads exactly n ASCII digits at `at`; a sign or a space fails. The length is checked first, so a
// position near or past the end is refused without reading. After a failure `out` may hold part of
// the number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace zavira_entry_detail

// Whatever is not a WireGuard entry counts as clash, so a further kind would need its own branch
// here.
ZaviraKind kindOf(const ZaviraEntry& entry) {
  return std::holds_alternative<WireGuardZaviraEntry>(entry) ? ZaviraKind::wireguard : ZaviraKind::clash;
}

const std::string& entryId(const ZaviraEntry& entry) {
  // The spelled-out return type keeps this a reference into the entry; a deduced one would return
  // a copy and leave the reference dangling. The result lives as long as the entry does.
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, entry);
}

std::optional<EntryTime> entryLastUsedAt(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.lastUsedAt; }, entry);
}

ZaviraEntry withLastUsedAt(const ZaviraEntry& entry, EntryTime time) {
  // The by-value parameter is the copy, so the entry passed in stays unchanged and the kind is
  // kept.
  return std::visit(
      [time](auto copy) -> ZaviraEntry {
        copy.lastUsedAt = time;
        return copy;
      },
      entry);
}

// Covers the shared fields for either kind; the clash-only fields change through
// ClashZaviraEntry::copyWith.
ZaviraEntry copyWith(const ZaviraEntry& entry, const EntryChanges& changes) {
  return std::visit(
      [&](auto copy) -> ZaviraEntry {
        zavira_entry_detail::applyShared(copy, changes);
        return copy;
      },
      entry);
}

WireGuardZaviraEntry WireGuardZaviraEntry::copyWith(const EntryChanges& changes) const {
  WireGuardZaviraEntry copy = *this;
  zavira_entry_detail::applyShared(copy, changes);
  return copy;
}

ClashZaviraEntry ClashZaviraEntry::copyWith(const ClashEntryChanges& changes) const {
  ClashZaviraEntry copy = *this;
  zavira_entry_detail::applyShared(copy, changes.shared);
  // These two have no clear flag: unset keeps the old value, and a copy cannot remove it.
  if (changes.subscriptionEndpointKey) copy.subscriptionEndpointKey = changes.subscriptionEndpointKey;
  if (changes.autoGroup) copy.autoGroup = changes.autoGroup;
  return copy;
}

bool AutoGroupInfo::sameAs(const std::optional<AutoGroupInfo>& left, const AutoGroupInfo& right) {
  return left.has_value() && *left == right;
}

const std::string& entryDisplayName(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.displayName; }, entry);
}
EntryTime entryCreatedAt(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.createdAt; }, entry);
}
const std::optional<std::string>& entrySubscriptionId(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.subscriptionId; }, entry);
}
const std::optional<std::string>& entrySubscriptionItemKey(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.subscriptionItemKey; }, entry);
}
std::optional<EntryTime> entryRemovedFromSubAt(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.removedFromSubAt; }, entry);
}
const std::optional<std::string>& entryCustomName(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.customName; }, entry);
}

// An entry without an item key compares unequal and so is not an auto entry.
bool isAutoEntry(const ZaviraEntry& entry) { return entrySubscriptionItemKey(entry) == kAutoItemKey; }

std::string autoEntryId(std::string_view subscriptionId) {
  return std::string(kAutoEntryIdPrefix) + std::string(subscriptionId);
}

bool matchesItemKey(const std::optional<std::string>& entryId, std::string_view subscriptionId) {
  if (!entryId) return false;
  const std::string own = autoEntryId(subscriptionId);
  // The "~" keeps ids with a common start apart: for subscription "sub1" the own id and own id +
  // "~2" match, but the id of "sub12" does not.
  return *entryId == own || entryId->starts_with(own + "~");
}

std::optional<std::string> autoGroupLabel(const ZaviraEntry& entry) {
  const auto* clash = std::get_if<ClashZaviraEntry>(&entry);
  // A group of kind `all` has no label even when it carries a name. For other kinds the name
  // itself may be unset, which also gives none.
  if (clash == nullptr || !clash->autoGroup || clash->autoGroup->kind == AutoGroupKind::all) return std::nullopt;
  return clash->autoGroup->name;
}

QString zaviraEntryTitle(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry) {
  // An auto entry takes its title from the catalogue and ignores its stored names; a label "DE"
  // adds " · DE". For other entries a custom name wins over the display name, even an empty one.
  if (isAutoEntry(entry)) {
    const QString title = texts::auto_(catalogue);
    const auto label = autoGroupLabel(entry);
    return label ? title + QStringLiteral(" · ") + QString::fromStdString(*label) : title;
  }
  const auto& custom = entryCustomName(entry);
  return QString::fromStdString(custom ? *custom : entryDisplayName(entry));
}

Json zaviraEntryToJson(const ZaviraEntry& entry) {
  // The overload is picked by the entry's type, so a kind without an entryJson does not compile.
  return std::visit([](const auto& e) { return zavira_entry_detail::entryJson(e); }, entry);
}

Json autoGroupToJson(const AutoGroupInfo& g) {
  Json o = Json::object();
  o["kind"] = std::string(enumName(g.kind));
  o["name"] = zavira_entry_detail::optText(g.name);
  o["order"] = g.order;
  o["members"] = zavira_entry_detail::textList(g.members);
  return o;
}

AutoGroupInfo autoGroupFromJson(const Json& o) {
  using namespace zavira_entry_detail;
  if (!o.is_object()) throw ZaviraEntryFormatError("tunnel entry: \"autoGroup\" is not an object");
  AutoGroupInfo g;
  const Json* kind = find(o, "kind");
  // A missing or unknown kind leaves the default of AutoGroupInfo in place, whereas a name, order
  // or member list of the wrong type throws.
  if (kind != nullptr && kind->is_string()) {
    if (const auto k = enumByName<AutoGroupKind>(kind->get_ref<const std::string&>())) g.kind = *k;
  }
  g.name = optionalText(o, "name");
  const Json* order = find(o, "order");
  if (!absent(order)) {
    if (!order->is_number()) bad("order", "is not a number");
    g.order = orderOf(*order);
  }
  const Json* members = find(o, "members");
  if (!absent(members)) g.members = textItems(*members, "members");
  return g;
}

// The kind must match exactly, including case. Keys that are not read here are ignored and so
// disappear at the next write.
ZaviraEntry zaviraEntryFromJson(const Json& o) {
  using namespace zavira_entry_detail;
  if (!o.is_object()) throw ZaviraEntryFormatError("tunnels.json holds an entry that is not an object");
  const Json* kind = find(o, "kind");
  if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "wireguard") {
    WireGuardZaviraEntry e;
    readSharedFields(o, e);
    e.previewEndpoint = optionalText(o, "previewEndpoint");
    return e;
  }
  if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "clash") {
    ClashZaviraEntry e;
    readSharedFields(o, e);
    const Json* names = find(o, "previewProxyNames");
    if (!absent(names)) e.previewProxyNames = textItems(*names, "previewProxyNames");
    e.previewRuleCount = optionalInteger(o, "previewRuleCount");
    e.subscriptionEndpointKey = optionalText(o, "subscriptionEndpointKey");
    // Only an object is a group part; null, a list or a text is none.
    const Json* group = find(o, "autoGroup");
    if (group != nullptr && group->is_object()) e.autoGroup = autoGroupFromJson(*group);
    return e;
  }
  // A missing kind and a null one both show as "null"; a number 5 gives "Unknown ZaviraKind: 5".
  // Replacing invalid bytes keeps dump() from throwing an error of another type here.
  const std::string shown = absent(kind) ? "null"
                            : kind->is_string()
                                ? kind->get<std::string>()
                                : kind->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  throw ZaviraEntryFormatError("Unknown ZaviraKind: " + shown);
}

std::string encodeZaviraEntries(const std::vector<ZaviraEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(zaviraEntryToJson(entry));
  // Compact; texts of ours are UTF-8 already, a stray byte is replaced
  // rather than losing the whole write.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<ZaviraEntry> decodeZaviraEntries(const QString& text) {
  // Blank text counts as an empty list and not as a format error.
  if (text.trimmed().isEmpty()) return {};
  const QByteArray bytes = text.toUtf8();
  // Without exceptions a syntax error yields a discarded value, which the next line turns into the
  // error type that callers catch.
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw ZaviraEntryFormatError("tunnels.json is not JSON");
  if (!doc.is_array()) throw ZaviraEntryFormatError("tunnels.json does not hold a list");
  std::vector<ZaviraEntry> out;
  out.reserve(doc.size());
  for (const Json& item : doc) out.push_back(zaviraEntryFromJson(item));
  return out;
}

std::string entryTimeText(EntryTime time) {
  using namespace std::chrono;
  const auto us = time;
  // floor rounds toward the past, which times before 1970 need: one microsecond before the epoch
  // falls on 1969-12-31 with 23:59:59.999999 left over. Truncation would give 1970-01-01 and a
  // negative time of day.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  const auto sub = hms.subseconds().count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(sub / 1000));
  std::string out = buf;
  // Microseconds are added just when they are not zero: 123000 is written as .123 and 123456 as
  // .123456.
  if (sub % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(sub % 1000));
    out += buf;
  }
  return out + "Z";
}

namespace zavira_entry_detail {

// Times the file form can write: years 1 to 9999 in UTC. A zone or the local
// offset can push a read time out of that range; refusing it keeps every
// stored time readable after the next write.
std::optional<EntryTime> inWritableRange(EntryTime t) {
  using namespace std::chrono;
  // The upper bound is exclusive, so the last microsecond of 9999 passes.
  // "0001-01-01T00:00:00+01:00" is one hour before the first bound and is refused.
  const EntryTime first{sys_days{year{1} / January / 1}};
  const EntryTime last{sys_days{year{10000} / January / 1}};
  if (t < first || t >= last) return std::nullopt;
  return t;
}

}  // namespace zavira_entry_detail

std::optional<EntryTime> parseEntryTime(std::string_view s) {
  const auto t = parseEntryTimeAnyYear(s);
  return t ? zavira_entry_detail::inWritableRange(*t) : std::nullopt;
}

std::optional<EntryTime> parseEntryTimeAnyYear(std::string_view s) {
  using namespace std::chrono;
  using zavira_entry_detail::digits;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size check has to precede the indexed reads. A date and time to the second, such as
  // 2026-01-01T00:00:00, takes exactly 19 characters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the month does not have, such as 2026-02-30; a leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    std::size_t n = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the sixth are skipped but still counted. ".5" gives 5, then five
      // multiplications make it 500000; ".1234567" gives 123456. A separator without digits is
      // refused.
      if (n < 6) micros = micros * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 6; ++k) micros *= 10;
  }
  // The fields are taken as if they were UTC; a written offset is subtracted at the end.
  const auto wall = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  if (at == s.size()) {
    // No zone: the local time of that day.
    const QDateTime local(QDate(y, mo, d), QTime(h, mi, sec), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    // Qt has already converted to UTC here, so `wall` is not used. The result depends on the
    // machine's time zone.
    return EntryTime{microseconds{local.toMSecsSinceEpoch() * 1000 + micros}};
  }
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
    return EntryTime{wall} + microseconds{micros};
  }
  if (s[at] != '+' && s[at] != '-') return std::nullopt;
  const int sign = s[at] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!digits(s, at + 1, 2, oh)) return std::nullopt;
  std::size_t rest = at + 3;
  // The colon is optional and so are the minutes: +02, +0200 and +02:00 mean the same.
  if (rest < s.size() && s[rest] == ':') ++rest;
  if (rest < s.size()) {
    if (!digits(s, rest, 2, om) || rest + 2 != s.size()) return std::nullopt;
  }
  if (oh > 23 || om > 59) return std::nullopt;
  // A positive offset is ahead of UTC and is taken away: 12:00 at +02:00 is 10:00 UTC, and 12:00
  // at -05:30 is 17:30 UTC.
  return EntryTime{wall} + microseconds{micros} - sign * (hours{oh} + minutes{om});
}

}  // namespace vexo::app::tunnels
