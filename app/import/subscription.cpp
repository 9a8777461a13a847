/*
 * Converts a subscription record to JSON and back, and its fetch time to ISO 8601 text and back.
 * Reading goes through small field helpers of two kinds: the required ones throw
 * SubscriptionFormatError, the optional ones answer none, so the helper chosen for a field decides
 * whether a bad value rejects the whole record. Writing puts out every key, which lets a reader
 * tell a none from a value. The functions keep no state between calls; copyWith returns a changed
 * copy and leaves its source alone.
 */
#include "app/import/subscription.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

namespace vexo::app::imports {

using Json = nlohmann::ordered_json;

namespace subscription_record_detail {

// Being noreturn, it lets callers use the checked value right after the call without a further
// branch. A record without an id gives: subscriptions.json: a record has no text "id".
[[noreturn]] void malformed(std::string_view what) {
  throw SubscriptionFormatError("subscriptions.json: " + std::string(what));
}

// The pointer refers into `object` and is good only while that lives unchanged. Null means the key
// is absent; a stored JSON null comes back as a non-null pointer to a null value, so callers test
// for both where it matters.
const Json* field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

// An empty text passes; a JSON null or a number fails like a missing key.
std::string requiredText(const Json& object, const char* key, std::string_view where) {
  const Json* v = field(object, key);
  if (v == nullptr || !v->is_string()) malformed(std::string(where) + " has no text \"" + key + "\"");
  return v->get<std::string>();
}

// A value of the wrong type reads as none, the same as an absent key, so it never rejects the
// record.
std::optional<std::string> optionalText(const Json& object, const char* key) {
  const Json* v = field(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A finite number truncated towards zero and held inside int64.
std::optional<std::int64_t> truncatedNumber(const Json& v) {
  // True for unsigned numbers too, hence the inner check: 18446744073709551615 read as int64 would
  // turn into -1, so it is held at the maximum instead.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the infinities have no whole part to keep.
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // The bound lies a little below the int64 maximum of about 9.223e18, because casting a double
    // outside the range is undefined. Values from 9.2e18 up go to the limit; 12.9 becomes 12 and
    // -12.9 becomes -12.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

std::optional<std::int64_t> optionalNumber(const Json& object, const char* key) {
  const Json* v = field(object, key);
  if (v == nullptr) return std::nullopt;
  return truncatedNumber(*v);
}

// A missing key, a text and a non-finite number all end up as none in `n` and fail alike.
std::int64_t requiredNumber(const Json& object, const char* key, std::string_view where) {
  const Json* v = field(object, key);
  const auto n = v == nullptr ? std::nullopt : truncatedNumber(*v);
  if (!n) malformed(std::string(where) + " has no number \"" + key + "\"");
  return *n;
}

const Json* listField(const Json& object, const char* key) {
  const Json* v = field(object, key);
  if (v == nullptr || !v->is_array()) return nullptr;
  return v;
}

const Json& requireObject(const Json& v, std::string_view where) {
  if (!v.is_object()) malformed(std::string(where) + " is not an object");
  return v;
}

// A default-built Json is null, which is how a none gets into the file.
Json optionalJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json optionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

// Reads exactly `count` digits and answers -1 when the text ends early or another character turns
// up, signs and blanks included. Digits alone cannot give a negative number, so callers need only
// test for < 0. In "2024-05-01", position 5 with count 2 gives 5.
int digitsAt(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace subscription_record_detail

namespace srd = subscription_record_detail;

// The two prefixes keep a subscription's address and its Telegram links in separate entries of the
// store. Changing either would leave values already stored out of reach.
std::string subscriptionUrlKey(std::string_view id) { return "sub_url_" + std::string(id); }
std::string subscriptionTelegramKey(std::string_view id) { return "sub_tg_" + std::string(id); }

std::string subscriptionTimeText(SubscriptionTime time) {
  using namespace std::chrono;
  // floor, not a cast, picks the day: a cast rounds towards zero and would make the time of day
  // negative before 1970. One microsecond before the epoch comes out as
  // 1969-12-31T23:59:59.999999Z.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss hms{time - day};
  const auto micros = static_cast<long long>(hms.subseconds().count());
  char buffer[48];
  // Three digits are enough when no microseconds would be lost: 250000 is written as .250, while
  // 250001 needs .250001. Either form reads back to the same instant.
  if (micros % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()),
                  micros / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()), micros);
  }
  return buffer;
}

std::optional<SubscriptionTime> parseSubscriptionTime(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][Z|±HH[:]MM]; without an offset the
  // time is taken as UTC.
  const int y = srd::digitsAt(s, 0, 4);
  // The length test comes before the first index, so the fixed positions up to 15 exist in all the
  // checks below.
  if (y < 0 || s.size() < 16 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int mo = srd::digitsAt(s, 5, 2);
  const int d = srd::digitsAt(s, 8, 2);
  if (mo < 0 || d < 0 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  const int h = srd::digitsAt(s, 11, 2);
  const int mi = srd::digitsAt(s, 14, 2);
  if (h < 0 || mi < 0 || s[13] != ':') return std::nullopt;
  std::size_t pos = 16;
  int sec = 0;
  long long micros = 0;
  // Seconds may be left out; a fraction is read only after seconds.
  if (pos < s.size() && s[pos] == ':') {
    sec = srd::digitsAt(s, pos + 1, 2);
    if (sec < 0) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int count = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the sixth are skipped over without rounding, so .1234567 gives 123456.
        if (count < 6) micros = micros * 10 + (s[pos] - '0');
        ++count;
        ++pos;
      }
      // A point or comma with no digit after it is refused.
      if (count == 0) return std::nullopt;
      // Scales a short fraction up to microseconds: .5 reads as 5 and is multiplied by ten five
      // times, giving 500000.
      for (int i = count; i < 6; ++i) micros *= 10;
    }
  }
  int offsetMinutes = 0;
  if (pos < s.size()) {
    // The Z must be the last character; with anything behind it the text falls through to the
    // refusal below.
    if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      const int oh = srd::digitsAt(s, pos + 1, 2);
      std::size_t mpos = pos + 3;
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      // Takes +05, +0530 and +05:30. Nothing may follow the two minute digits.
      const int om = mpos == s.size() ? 0 : srd::digitsAt(s, mpos, 2);
      if (oh < 0 || om < 0 || (mpos != s.size() && mpos + 2 != s.size())) return std::nullopt;
      offsetMinutes = sign * (oh * 60 + om);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  // The day's upper bound is left to ymd.ok(), which knows the month lengths and leap years and so
  // refuses 30 February. A leap second written as 60 is refused here.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted because the text holds local time: 2024-05-01T01:30+02:00 becomes
  // 2024-04-30T23:30 UTC.
  return SubscriptionTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) -
         minutes(offsetMinutes);
}

std::optional<std::int64_t> Subscription::refreshIntervalHours() const {
  // An unset optional does not equal 0, so only a stored 0 turns the refresh off. A negative value
  // passes both tests and counts as unset: -5 with a provider interval of 6 gives 6, and with a
  // provider interval of 0 gives 12.
  if (autoRefreshHours == 0) return std::nullopt;
  if (autoRefreshHours && *autoRefreshHours > 0) return *autoRefreshHours;
  if (serverUpdateIntervalHours && *serverUpdateIntervalHours >= 1) return *serverUpdateIntervalHours;
  return kDefaultRefreshHours;
}

// A clear flag wins over a value given for the same field. Fields without such a flag, for example
// quota and serverTitle, can be replaced here but not set back to none.
Subscription Subscription::copyWith(const Changes& c) const {
  Subscription s = *this;
  if (c.displayName) s.displayName = *c.displayName;
  // The outer optional says whether to change the field, the inner one is the new value, so an
  // engaged outer holding none clears it.
  if (c.ua) s.ua = *c.ua;
  // Clearing differs from setting 0: cleared hands the period to the provider or the default, 0
  // switches the automatic refresh off.
  if (c.clearAutoRefreshHours) {
    s.autoRefreshHours.reset();
  } else if (c.autoRefreshHours) {
    s.autoRefreshHours = c.autoRefreshHours;
  }
  if (c.lastFetchedAt) s.lastFetchedAt = c.lastFetchedAt;
  if (c.clearLastError) {
    s.lastError.reset();
  } else if (c.lastError) {
    s.lastError = c.lastError;
  }
  if (c.quota) s.quota = c.quota;
  if (c.serverTitle) s.serverTitle = c.serverTitle;
  if (c.serverUpdateIntervalHours) s.serverUpdateIntervalHours = c.serverUpdateIntervalHours;
  if (c.webPageUrl) s.webPageUrl = c.webPageUrl;
  if (c.sendDeviceId) s.sendDeviceId = *c.sendDeviceId;
  if (c.clearDeviceLimitAnnounce) {
    s.deviceLimitAnnounce.reset();
  } else if (c.deviceLimitAnnounce) {
    s.deviceLimitAnnounce = c.deviceLimitAnnounce;
  }
  if (c.telegramProxies) s.telegramProxies = *c.telegramProxies;
  if (c.routingAnswered) s.routingAnswered = c.routingAnswered;
  if (c.clearRoutingPreviousPreset) {
    s.routingPreviousPreset.reset();
  } else if (c.routingPreviousPreset) {
    s.routingPreviousPreset = c.routingPreviousPreset;
  }
  if (c.routingProfileSeen) s.routingProfileSeen = *c.routingProfileSeen;
  if (c.clearProviderMessage) {
    s.providerMessage.reset();
  } else if (c.providerMessage) {
    s.providerMessage = c.providerMessage;
  }
  if (c.skipped) s.skipped = *c.skipped;
  if (c.serverGroups) s.serverGroups = *c.serverGroups;
  if (c.knownGroupIds) s.knownGroupIds = *c.knownGroupIds;
  return s;
}

// ordered_json keeps keys as inserted, so the order of the statements is the order in the file. A
// new field needs a line here and one in fromJson, or it is lost at the next save.
Json Subscription::toJson() const {
  // Every key is written in the record's order; a none as JSON null.
  Json j = Json::object();
  j["id"] = id;
  j["displayName"] = displayName;
  j["mode"] = mode == SubscriptionMode::clashConfig ? "clashConfig" : "uriList";
  j["ua"] = srd::optionalJson(ua);
  j["autoRefreshHours"] = srd::optionalJson(autoRefreshHours);
  j["lastFetchedAt"] = lastFetchedAt ? Json(subscriptionTimeText(*lastFetchedAt)) : Json();
  j["lastError"] = srd::optionalJson(lastError);
  // Put in as null first, so the key holds its place even when there is no quota; the block below
  // only overwrites the value.
  j["quota"] = nullptr;
  if (quota) {
    Json q = Json::object();
    q["upload"] = quota->upload;
    q["download"] = quota->download;
    q["total"] = quota->total;
    q["expireEpochSec"] = srd::optionalJson(quota->expireEpochSec);
    j["quota"] = std::move(q);
  }
  j["serverTitle"] = srd::optionalJson(serverTitle);
  j["serverUpdateIntervalHours"] = srd::optionalJson(serverUpdateIntervalHours);
  j["webPageUrl"] = srd::optionalJson(webPageUrl);
  j["sendDeviceId"] = sendDeviceId;
  j["deviceLimitAnnounce"] = srd::optionalJson(deviceLimitAnnounce);
  // Only the proxy's description is written. Its link must stay out of this object, as it belongs
  // to the secure store.
  Json tg = Json::array();
  for (const auto& p : telegramProxies) {
    Json t = Json::object();
    t["kind"] = p.kind == TelegramProxyKind::socks ? "socks" : "mtproto";
    t["server"] = p.server;
    t["port"] = p.port;
    t["name"] = p.name;
    tg.push_back(std::move(t));
  }
  j["telegramProxies"] = std::move(tg);
  j["routingAnswered"] = nullptr;
  if (routingAnswered) {
    Json r = Json::object();
    r["lastUpdated"] = srd::optionalJson(routingAnswered->lastUpdated);
    r["fingerprint"] = routingAnswered->fingerprint;
    j["routingAnswered"] = std::move(r);
  }
  j["routingPreviousPreset"] = srd::optionalJson(routingPreviousPreset);
  j["routingProfileSeen"] = routingProfileSeen;
  j["providerMessage"] = srd::optionalJson(providerMessage);
  Json sk = Json::array();
  // The whole list is written; the limit applies on reading, so of 250 entries 200 come back.
  for (const auto& s : skipped) sk.push_back(Json{{"name", s.name}, {"code", s.code}, {"detail", s.detail}});
  j["skipped"] = std::move(sk);
  Json groups = Json::array();
  for (const auto& g : serverGroups) {
    Json o = Json::object();
    o["id"] = g.id;
    o["name"] = g.name;
    o["memberItemKeys"] = g.memberItemKeys;
    groups.push_back(std::move(o));
  }
  j["serverGroups"] = std::move(groups);
  j["knownGroupIds"] = knownGroupIds;
  return j;
}

// Keys it does not know are ignored and are gone after the next toJson.
Subscription Subscription::fromJson(const Json& j) {
  srd::requireObject(j, "a record");
  Subscription s;
  s.id = srd::requiredText(j, "id", "a record");
  s.displayName = srd::requiredText(j, "displayName", "a record");
  const auto mode = srd::optionalText(j, "mode");
  // Any other text, or no mode at all, reads as uriList.
  s.mode = mode && *mode == "clashConfig" ? SubscriptionMode::clashConfig : SubscriptionMode::uriList;
  s.ua = srd::optionalText(j, "ua");
  s.autoRefreshHours = srd::optionalNumber(j, "autoRefreshHours");
  // An absent or null time means never fetched, but a present one that does not parse rejects the
  // record.
  if (const Json* at = srd::field(j, "lastFetchedAt"); at != nullptr && !at->is_null()) {
    const auto parsed = at->is_string() ? parseSubscriptionTime(at->get<std::string>()) : std::nullopt;
    if (!parsed) srd::malformed("a record's \"lastFetchedAt\" is not an ISO 8601 date-time");
    s.lastFetchedAt = parsed;
  }
  s.lastError = srd::optionalText(j, "lastError");
  // Null is allowed, yet a quota that is present must be an object with all three figures; only
  // the expiry may be missing.
  if (const Json* q = srd::field(j, "quota"); q != nullptr && !q->is_null()) {
    srd::requireObject(*q, "a quota");
    s.quota = SubscriptionQuota{srd::requiredNumber(*q, "upload", "a quota"),
                                srd::requiredNumber(*q, "download", "a quota"),
                                srd::requiredNumber(*q, "total", "a quota"), srd::optionalNumber(*q, "expireEpochSec")};
  }
  s.serverTitle = srd::optionalText(j, "serverTitle");
  s.serverUpdateIntervalHours = srd::optionalNumber(j, "serverUpdateIntervalHours");
  s.webPageUrl = srd::optionalText(j, "webPageUrl");
  // A value that is not a boolean leaves the default of false.
  if (const Json* f = srd::field(j, "sendDeviceId"); f != nullptr && f->is_boolean()) s.sendDeviceId = f->get<bool>();
  s.deviceLimitAnnounce = srd::optionalText(j, "deviceLimitAnnounce");
  if (const Json* list = srd::listField(j, "telegramProxies")) {
    for (const Json& t : *list) {
      srd::requireObject(t, "a Telegram proxy");
      TelegramProxy p;
      const Json* kind = srd::field(t, "kind");
      // The key must exist, though an unknown kind is accepted and read as mtproto.
      if (kind == nullptr) srd::malformed("a Telegram proxy has no \"kind\"");
      p.kind = kind->is_string() && kind->get<std::string>() == "socks" ? TelegramProxyKind::socks
                                                                        : TelegramProxyKind::mtproto;
      p.server = srd::requiredText(t, "server", "a Telegram proxy");
      p.port = srd::requiredNumber(t, "port", "a Telegram proxy");
      p.name = srd::requiredText(t, "name", "a Telegram proxy");
      s.telegramProxies.push_back(std::move(p));
    }
  }
  // Kept only when the fingerprint is a text and lastUpdated is absent, null or a number.
  // Otherwise the answer is dropped as a whole and the rest of the record still loads.
  if (const Json* r = srd::field(j, "routingAnswered"); r != nullptr && r->is_object()) {
    const Json* fp = srd::field(*r, "fingerprint");
    const Json* lu = srd::field(*r, "lastUpdated");
    if (fp != nullptr && fp->is_string()) {
      if (lu == nullptr || lu->is_null()) {
        s.routingAnswered = SeenRoutingProfile{std::nullopt, fp->get<std::string>()};
      } else if (const auto n = srd::truncatedNumber(*lu)) {
        s.routingAnswered = SeenRoutingProfile{n, fp->get<std::string>()};
      }
    }
  }
  s.routingPreviousPreset = srd::optionalText(j, "routingPreviousPreset");
  if (const Json* f = srd::field(j, "routingProfileSeen"); f != nullptr && f->is_boolean())
    s.routingProfileSeen = f->get<bool>();
  s.providerMessage = srd::optionalText(j, "providerMessage");
  if (const Json* list = srd::listField(j, "skipped")) {
    // The limit counts entries looked at, not kept: with 5 non-objects among the first 200, 195
    // are read even if the list is longer.
    const std::size_t n = std::min(list->size(), kSkippedReadLimit);
    for (std::size_t i = 0; i < n; ++i) {
      const Json& e = (*list)[i];
      if (!e.is_object()) continue;
      s.skipped.push_back({srd::optionalText(e, "name").value_or(""), srd::optionalText(e, "code").value_or(""),
                           srd::optionalText(e, "detail").value_or("")});
    }
  }
  // Stricter than the skipped list: a group that is no object, lacks its id or name, or has a
  // member key that is not a text rejects the record. A missing member list just gives an empty
  // group.
  if (const Json* list = srd::listField(j, "serverGroups")) {
    for (const Json& g : *list) {
      srd::requireObject(g, "a server group");
      ServerGroup group{
          srd::requiredText(g, "id", "a server group"), srd::requiredText(g, "name", "a server group"), {}};
      if (const Json* keys = srd::listField(g, "memberItemKeys")) {
        for (const Json& k : *keys) {
          if (!k.is_string()) srd::malformed("a server group's member key is not a text");
          group.memberItemKeys.push_back(k.get<std::string>());
        }
      }
      s.serverGroups.push_back(std::move(group));
    }
  }
  if (const Json* list = srd::listField(j, "knownGroupIds")) {
    // Cuts at the end of the list, so with the newest ids in front it is the oldest that fall
    // away.
    const std::size_t n = std::min(list->size(), kKnownGroupIdsReadLimit);
    for (std::size_t i = 0; i < n; ++i) {
      if ((*list)[i].is_string()) s.knownGroupIds.push_back((*list)[i].get<std::string>());
    }
  }
  return s;
}

}  // namespace vexo::app::imports
