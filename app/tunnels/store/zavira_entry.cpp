#include "app/tunnels/store/zavira_entry.hpp"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTime>
#include <cmath>
#include <cstdio>

namespace vexo::app::tunnels {

using common::enumByName;
using common::enumName;

std::optional<EntryTime> parseEntryTimeAnyYear(std::string_view s);

namespace zavira_entry_detail {

using std::chrono::microseconds;

// A JSON string literal of `text` (Qt does the escaping).
std::string quoted(const std::string& text) {
  const QByteArray array =
      QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

std::string optText(const std::optional<std::string>& v) { return v ? quoted(*v) : "null"; }
std::string optTime(const std::optional<EntryTime>& v) { return v ? quoted(entryTimeText(*v)) : "null"; }

std::string textList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string encodeEntry(const WireGuardZaviraEntry& e) {
  return "{\"id\":" + quoted(e.id) + ",\"kind\":\"wireguard\",\"displayName\":" + quoted(e.displayName) +
         ",\"createdAt\":" + quoted(entryTimeText(e.createdAt)) + ",\"lastUsedAt\":" + optTime(e.lastUsedAt) +
         ",\"previewEndpoint\":" + optText(e.previewEndpoint) + ",\"subscriptionId\":" + optText(e.subscriptionId) +
         ",\"subscriptionItemKey\":" + optText(e.subscriptionItemKey) +
         ",\"removedFromSubAt\":" + optTime(e.removedFromSubAt) + ",\"customName\":" + optText(e.customName) + "}";
}

std::string encodeGroup(const std::optional<AutoGroupInfo>& g) {
  if (!g) return "null";
  return "{\"kind\":\"" + std::string(enumName(g->kind)) + "\",\"name\":" + optText(g->name) +
         ",\"order\":" + std::to_string(g->order) + ",\"members\":" + textList(g->members) + "}";
}

std::string encodeEntry(const ClashZaviraEntry& e) {
  return "{\"id\":" + quoted(e.id) + ",\"kind\":\"clash\",\"displayName\":" + quoted(e.displayName) +
         ",\"createdAt\":" + quoted(entryTimeText(e.createdAt)) + ",\"lastUsedAt\":" + optTime(e.lastUsedAt) +
         ",\"previewProxyNames\":" + (e.previewProxyNames ? textList(*e.previewProxyNames) : "null") +
         ",\"previewRuleCount\":" + (e.previewRuleCount ? std::to_string(*e.previewRuleCount) : "null") +
         ",\"subscriptionId\":" + optText(e.subscriptionId) +
         ",\"subscriptionItemKey\":" + optText(e.subscriptionItemKey) +
         ",\"removedFromSubAt\":" + optTime(e.removedFromSubAt) + ",\"customName\":" + optText(e.customName) +
         ",\"subscriptionEndpointKey\":" + optText(e.subscriptionEndpointKey) +
         ",\"autoGroup\":" + encodeGroup(e.autoGroup) + "}";
}

[[noreturn]] void bad(const std::string& key, const char* what) {
  throw ZaviraEntryFormatError("tunnel entry: \"" + key + "\" " + what);
}

std::string requiredText(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) bad(key, v.isUndefined() ? "is missing" : "is not a string");
  return v.toString().toStdString();
}

std::optional<std::string> optionalText(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isString()) bad(key, "is not a string");
  return v.toString().toStdString();
}

EntryTime timeOf(const QJsonValue& v, const char* key) {
  if (!v.isString()) bad(key, v.isUndefined() ? "is missing" : "is not a string");
  const auto t = parseEntryTime(v.toString().toStdString());
  if (!t) bad(key, "is not a date-time");
  return *t;
}

std::optional<EntryTime> optionalTime(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  return timeOf(v, key);
}

std::vector<std::string> texts(const QJsonValue& v, const char* key) {
  if (!v.isArray()) bad(key, "is not a list");
  std::vector<std::string> out;
  for (const QJsonValue& item : v.toArray()) {
    if (!item.isString()) bad(key, "holds a value that is not a string");
    out.push_back(item.toString().toStdString());
  }
  return out;
}

// A JSON number that is a whole number within range; QJsonValue keeps
// numbers as doubles, so 3.5 and 1e300 are refused here.
std::optional<std::int64_t> optionalInteger(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isDouble()) bad(key, "is not an integer");
  const double d = v.toDouble();
  if (d != std::trunc(d) || std::fabs(d) > 9.0e15) bad(key, "is not an integer");
  return static_cast<std::int64_t>(d);
}

AutoGroupInfo groupOf(const QJsonObject& o) {
  AutoGroupInfo g;
  const QJsonValue kind = o.value(QLatin1String("kind"));
  if (kind.isString()) {
    if (const auto k = enumByName<AutoGroupKind>(kind.toString().toStdString())) g.kind = *k;
  }
  g.name = optionalText(o, "name");
  const QJsonValue order = o.value(QLatin1String("order"));
  if (!order.isUndefined() && !order.isNull()) {
    if (!order.isDouble()) bad("order", "is not a number");
    const double d = std::trunc(order.toDouble());
    g.order = std::fabs(d) > 9.0e15 ? 0 : static_cast<std::int64_t>(d);
  }
  const QJsonValue members = o.value(QLatin1String("members"));
  if (!members.isUndefined() && !members.isNull()) g.members = texts(members, "members");
  return g;
}

// The fields both kinds have.
template <class E>
void readSharedFields(const QJsonObject& o, E& e) {
  e.id = requiredText(o, "id");
  e.displayName = requiredText(o, "displayName");
  e.createdAt = timeOf(o.value(QLatin1String("createdAt")), "createdAt");
  e.lastUsedAt = optionalTime(o, "lastUsedAt");
  e.subscriptionId = optionalText(o, "subscriptionId");
  e.subscriptionItemKey = optionalText(o, "subscriptionItemKey");
  e.removedFromSubAt = optionalTime(o, "removedFromSubAt");
  e.customName = optionalText(o, "customName");
}

ZaviraEntry entryOf(const QJsonObject& o) {
  const QJsonValue kindValue = o.value(QLatin1String("kind"));
  const std::string kind = kindValue.isString() ? kindValue.toString().toStdString()
                           : kindValue.isUndefined() || kindValue.isNull()
                               ? "null"
                               : QJsonDocument(QJsonArray{kindValue}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
  if (kindValue.isString() && kind == "wireguard") {
    WireGuardZaviraEntry e;
    readSharedFields(o, e);
    e.previewEndpoint = optionalText(o, "previewEndpoint");
    return e;
  }
  if (kindValue.isString() && kind == "clash") {
    ClashZaviraEntry e;
    readSharedFields(o, e);
    const QJsonValue names = o.value(QLatin1String("previewProxyNames"));
    if (!names.isUndefined() && !names.isNull()) e.previewProxyNames = texts(names, "previewProxyNames");
    e.previewRuleCount = optionalInteger(o, "previewRuleCount");
    e.subscriptionEndpointKey = optionalText(o, "subscriptionEndpointKey");
    const QJsonValue group = o.value(QLatin1String("autoGroup"));
    if (group.isObject()) e.autoGroup = groupOf(group.toObject());
    return e;
  }
  throw ZaviraEntryFormatError("Unknown ZaviraKind: " + kind);
}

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

ZaviraKind kindOf(const ZaviraEntry& entry) {
  return std::holds_alternative<WireGuardZaviraEntry>(entry) ? ZaviraKind::wireguard : ZaviraKind::clash;
}

const std::string& entryId(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, entry);
}

std::optional<EntryTime> entryLastUsedAt(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.lastUsedAt; }, entry);
}

ZaviraEntry withLastUsedAt(const ZaviraEntry& entry, EntryTime time) {
  return std::visit(
      [time](auto copy) -> ZaviraEntry {
        copy.lastUsedAt = time;
        return copy;
      },
      entry);
}

std::string encodeZaviraEntries(const std::vector<ZaviraEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += std::visit([](const auto& e) { return zavira_entry_detail::encodeEntry(e); }, entries[i]);
  }
  return out + "]";
}

std::vector<ZaviraEntry> decodeZaviraEntries(const QString& text) {
  if (text.trimmed().isEmpty()) return {};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    throw ZaviraEntryFormatError("tunnels.json is not JSON: " + error.errorString().toStdString());
  }
  if (!doc.isArray()) throw ZaviraEntryFormatError("tunnels.json does not hold a list");
  std::vector<ZaviraEntry> out;
  for (const QJsonValue& item : doc.array()) {
    if (!item.isObject()) throw ZaviraEntryFormatError("tunnels.json holds an entry that is not an object");
    out.push_back(zavira_entry_detail::entryOf(item.toObject()));
  }
  return out;
}

std::string entryTimeText(EntryTime time) {
  using namespace std::chrono;
  const auto us = time;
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
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    std::size_t n = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 6) micros = micros * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 6; ++k) micros *= 10;
  }
  const auto wall = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  if (at == s.size()) {
    // No zone: the local time of that day.
    const QDateTime local(QDate(y, mo, d), QTime(h, mi, sec), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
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
  if (rest < s.size() && s[rest] == ':') ++rest;
  if (rest < s.size()) {
    if (!digits(s, rest, 2, om) || rest + 2 != s.size()) return std::nullopt;
  }
  if (oh > 23 || om > 59) return std::nullopt;
  return EntryTime{wall} + microseconds{micros} - sign * (hours{oh} + minutes{om});
}

}  // namespace vexo::app::tunnels
