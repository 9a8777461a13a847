/*
 * Turns the members of an automatic group, the core's live state and the stored measurements into
 * display rows, row texts and endpoint details. memberRows collects the sources from the model and
 * hands them to memberRow one member at a time; the text functions then work only from a row, a
 * language and a time formatter. Details take a slower path: loadDetailsCached shares one load per
 * group, loadDetails reads the members and has HostCountryLookup find each host's country. Their
 * results go back into the model only if the group's epoch is unchanged after the waits.
 */
#include "app/tunnels/auto/auto_member_rows.hpp"

#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>

#include <cmath>
#include <exception>
#include <variant>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/model_support.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/auto_group_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"

namespace vexo::app::tunnels {

namespace member_rows_detail {

// The result refers into the entry, so it is valid only as long as the entry lives. The lambda
// spells out its reference return type because a deduced one would return a copy, and the
// reference would then dangle.
const std::optional<std::string>& itemKeyOf(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.subscriptionItemKey; }, entry);
}

std::optional<AutoTime> timeOfMs(const std::optional<std::uint64_t>& ms) {
  if (!ms) return std::nullopt;
  return autoTimeOfMs(*ms);
}

// A host of blanks alone ends with b == e and gives an empty string. The casts are needed because
// std::isspace is undefined for negative values, which a plain char can hold for bytes above 127.
std::string trimmedHost(const std::string& host) {
  std::size_t b = 0, e = host.size();
  while (b < e && std::isspace(static_cast<unsigned char>(host[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(host[e - 1]))) --e;
  return host.substr(b, e - b);
}

// Wraps a known answer in a settled future, so countryOfHost can return cached and fresh answers
// in the same way.
bridge::Future<std::optional<HostCountry>> readyCountry(std::optional<HostCountry> value) {
  bridge::Promise<std::optional<HostCountry>> done;
  done.set_value(std::move(value));
  return done.future();
}

// An error text can quote a whole address together with its query, so addresses are removed before
// the text goes to the log.
std::string redactedError(const std::exception_ptr& error) {
  return diagnostics::redactUrls(QString::fromStdString(shell::errorText(error))).toStdString();
}

}  // namespace member_rows_detail

// A status of unknown counts as ready, not as a failure. The switch has no default branch, which
// lets a compiler warn when an enumerator is added; the last return covers values outside the
// enumeration.
AutoServerState serverStateOf(bridge::AutoMemberStatus status) {
  switch (status) {
    case bridge::AutoMemberStatus::current:
      return AutoServerState::working;
    case bridge::AutoMemberStatus::ready:
      return AutoServerState::ready;
    case bridge::AutoMemberStatus::slow:
      return AutoServerState::slow;
    case bridge::AutoMemberStatus::probation:
      return AutoServerState::probation;
    case bridge::AutoMemberStatus::suspect:
      return AutoServerState::notAnswering;
    case bridge::AutoMemberStatus::paused:
      return AutoServerState::paused;
    case bridge::AutoMemberStatus::awaitingCheck:
      return AutoServerState::awaitingCheck;
    case bridge::AutoMemberStatus::unknown:
      return AutoServerState::ready;
  }
  return AutoServerState::ready;
}

// There are two levels of optional. With no start on record nothing is known to be left out; a
// start without a set counts each name as left out; otherwise the set itself holds the names that
// were left out.
bool leftOutAtStart(const std::optional<StartMembers>& start, const std::string& name) {
  if (!start) return false;
  if (!*start) return true;
  return (*start)->contains(name);
}

// Live values win over stored ones, separately for ping and speed, so a row can pair a live ping
// with a stored speed. Each number takes its time from the same source as itself, so a fresh value
// is not shown with an old time.
AutoMemberRow memberRow(const AutoGroupMember& member, bool extra, const MemberRowSources& sources) {
  AutoMemberRow row;
  row.name = member.name;
  row.entryId = member.entryId;
  row.itemKey = member.itemKey;
  row.title = member.title;
  row.extra = extra;

  // Both the pointer and the optional behind it may be empty, and either case means that the group
  // is not running.
  const RunningGroup* running = sources.running && *sources.running ? &**sources.running : nullptr;
  const bridge::AutoMemberState* live = sources.runningMember;
  if (!running) {
    row.state = AutoServerState::ready;
  } else if (!running->memberNames.contains(proxyMemberName(member.name))) {
    // The running group does not contain this member, so there is no live state to read. It shows
    // as noAddress only if the start left it out, and as ready otherwise.
    row.state = leftOutAtStart(sources.start, member.name) ? AutoServerState::noAddress : AutoServerState::ready;
  } else if (!live) {
    row.state = AutoServerState::ready;
  } else {
    row.state = serverStateOf(live->state);
  }

  const MemberMeasurement* stored = nullptr;
  if (sources.memory) {
    const auto it = sources.memory->measured.find(member.name);
    if (it != sources.memory->measured.end()) stored = &it->second;
  }
  if (live && live->ping_ms) {
    row.pingMs = *live->ping_ms;
    row.pingAt = member_rows_detail::timeOfMs(live->ping_at_ms);
  } else if (stored) {
    row.pingMs = stored->pingMs;
    row.pingAt = stored->pingAt;
  }
  if (live && live->speed_bps) {
    row.speedBps = static_cast<std::int64_t>(*live->speed_bps);
    row.speedAt = member_rows_detail::timeOfMs(live->speed_at_ms);
  } else if (stored) {
    row.speedBps = stored->speedBps;
    row.speedAt = stored->speedAt;
  }

  if (live) row.pausedUntil = member_rows_detail::timeOfMs(live->paused_until_ms);
  // Copied for a paused row only, so a cause the model still holds cannot appear beside another
  // state.
  if (row.state == AutoServerState::paused) row.pauseCause = sources.pauseCause;
  // Marks are kept by item key, so a member without one is never shown as marked.
  row.marked = member.itemKey && sources.memory && sources.memory->marked.contains(*member.itemKey);
  return row;
}

// The rows for the group's current members come first, in their order, followed by extra rows for
// members that still run but are no longer listed. Without a member list the result is empty, even
// if the group runs. The call also updates the model's labels, so it is not a pure read.
std::vector<AutoMemberRow> memberRows(AutoGroupModel& model, const ZaviraEntry& entry) {
  const std::string& key = entryId(entry);
  // Kept as a local copy for the whole call, because byFullName and the sources of each row point
  // into it.
  const std::optional<RunningGroup> running = model.runningGroupOf(key);
  const AutoGroupMemory* memory = model.memory(key);
  const std::vector<ZaviraEntry> saved = model.savedEntries();
  const auto members = model.membersOf(entry, saved, running);
  if (!members) return {};

  std::map<std::string, const bridge::AutoMemberState*> byFullName;
  if (running)
    for (const auto& m : running->block.members) byFullName.emplace(m.name, &m);
  const std::optional<StartMembers> start = model.startMembers(key);
  const auto sourcesFor = [&](const std::string& name, const bridge::AutoMemberState* live) {
    MemberRowSources sources;
    sources.running = &running;
    sources.runningMember = live;
    sources.memory = memory;
    sources.start = start;
    sources.pauseCause = model.pauseCause(key, name);
    return sources;
  };

  std::vector<AutoMemberRow> rows;
  std::set<std::string> seen;
  for (const auto& member : *members) {
    seen.insert(member.name);
    // Remembers title and item key while the member is still listed. If it later leaves the list
    // but keeps running, the second loop of a later call can still name it.
    model.setLabel(member.name, MemberLabel{member.title, member.itemKey});
    const auto it = byFullName.find(proxyMemberName(member.name));
    rows.push_back(memberRow(member, false, sourcesFor(member.name, it == byFullName.end() ? nullptr : it->second)));
  }
  if (!running) return rows;

  const bool balancer = isBalancerEntry(entry);
  for (const auto& live : running->block.members) {
    const std::string name = suffixOrSelf(live.name);
    // The insert both tests and records the name: members that already have a row are skipped, and
    // so is a name that the block repeats.
    if (!seen.insert(name).second) continue;
    std::optional<ZaviraEntry> savedEntry;
    if (!balancer)
      for (const auto& e : saved)
        if (entryId(e) == name) {
          savedEntry = e;
          break;
        }
    const std::optional<MemberLabel> label = model.label(name);
    // Balancer members are not looked up among the saved entries, so the label is the only source
    // of a title. Without it the member is left out; in other groups the bare name serves as the
    // last resort.
    if (balancer && !label) continue;
    AutoGroupMember member;
    member.name = name;
    if (savedEntry) member.title = entryTitle(*savedEntry);
    else if (label) member.title = label->title;
    else member.title = name;
    // The key of the saved entry goes first and the remembered label second, so a mark can still
    // be shown after the entry itself is gone.
    member.itemKey = savedEntry && member_rows_detail::itemKeyOf(*savedEntry)
                         ? member_rows_detail::itemKeyOf(*savedEntry)
                         : (label ? label->itemKey : std::nullopt);
    // Outside a balancer the member name is the entry id. It is set even when the saved entry no
    // longer exists, and toggleRowMark relies on it to accept such an extra row.
    if (!balancer) member.entryId = name;
    rows.push_back(memberRow(member, true, sourcesFor(name, &live)));
  }
  return rows;
}

// When two groups have a member of the same name, the group whose key sorts first decides. The
// member is returned as a copy, so it does not depend on the list staying in the model.
std::optional<AutoGroupMember> balancerMemberByName(const AutoGroupModel& model, const std::string& name) {
  // The kept lists in key order, as the model keeps them.
  std::set<std::string> keys;
  for (const auto& e : model.savedEntries()) keys.insert(entryId(e));
  for (const auto& key : keys)
    if (const BalancerMemberList* list = model.balancerList(key))
      for (const auto& m : list->members)
        if (m.name == name) return m;
  return std::nullopt;
}

// Extra rows are left out, so only current members are named. Configs exist for groups with a
// balancer list alone, and a member without one is still named, so the map can be smaller than the
// list.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> namesAndConfigs(AutoGroupModel& model,
                                                                                        const ZaviraEntry& entry) {
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> out;
  const BalancerMemberList* list = model.balancerList(entryId(entry));
  for (const auto& row : memberRows(model, entry)) {
    if (row.extra) continue;
    out.first.push_back(row.name);
    if (!list) continue;
    if (const auto it = list->configs.find(row.name); it != list->configs.end())
      out.second.emplace(row.name, it->second);
  }
  return out;
}

// A row without an item key has nothing to mark, and an extra row without an entry id is a former
// balancer member. Both give a settled future and leave the model untouched.
bridge::Future<void> toggleRowMark(AutoGroupModel& model, const ZaviraEntry& entry, const AutoMemberRow& row) {
  if (!row.itemKey || (row.extra && !row.entryId)) return shell::settledFuture();
  return model.toggleMark(entry, *row.itemKey);
}

// The first source that applies decides. An entry in the running group's delays is returned as it
// stands. Once test results exist, the row's older ping is no longer used: with a pingMs of 40 but
// no result yet for this member, nothing is shown rather than 40. A failed or negative result also
// shows nothing.
std::optional<std::int64_t> memberDelayToShow(const AutoMemberRow& row, const GroupDelays& delays,
                                              const LatencyResults* results) {
  if (const auto it = delays.find(proxyMemberName(row.name)); it != delays.end()) return it->second;
  if (results) {
    const auto it = results->find(row.name);
    if (it == results->end() || !it->second.delayMs || *it->second.delayMs < 0) return std::nullopt;
    return it->second.delayMs;
  }
  return row.pingMs;
}

bool isConnectedEntry(const std::string& panelEntryId, const std::optional<std::string>& activeZaviraId,
                      bool connected) {
  return connected && activeZaviraId && *activeZaviraId == panelEntryId;
}

// ---- texts ----

namespace member_rows_detail {

// The patterns of the date skeletons "Hm" (24-hour hours and minutes) and
// "MMMd" (abbreviated month and day) in each UI language, as the
// languages' own calendars write them.
struct SkeletonPatterns {
  const char* language;
  const char* hm;
  const char* mmmd;
};
// The order matters in one place: skeletonPatternsOf falls back to index 4, so "en" must stay the
// fifth row. In the "pt" pattern the quotes keep "de" as plain text, because a bare d would be
// read as the day.
constexpr SkeletonPatterns kSkeletonPatterns[] = {
    {"ar", "HH:mm", "d MMM"},      {"az", "HH:mm", "d MMM"}, {"be", "HH:mm", "d MMM"},  {"de", "HH:mm", "d. MMM"},
    {"en", "HH:mm", "MMM d"},      {"es", "H:mm", "d MMM"},  {"fa", "H:mm", "d MMM"},   {"fr", "HH:mm", "d MMM"},
    {"it", "HH:mm", "d MMM"},      {"ja", "H:mm", "M月d日"}, {"kk", "HH:mm", "d MMM"},  {"ko", "HH:mm", "MMM d일"},
    {"pt", "HH:mm", "d 'de' MMM"}, {"ru", "HH:mm", "d MMM"}, {"tk", "HH:mm", "d MMM"},  {"tr", "HH:mm", "d MMM"},
    {"uk", "HH:mm", "d MMM"},      {"uz", "HH:mm", "d-MMM"}, {"zh", "HH:mm", "M月d日"},
};

const SkeletonPatterns& skeletonPatternsOf(const QLocale& locale) {
  const QString code = texts::languageCode(locale);
  for (const auto& p : kSkeletonPatterns)
    if (code == QLatin1String(p.language)) return p;
  return kSkeletonPatterns[4];  // English
}

}  // namespace member_rows_detail

// Whether the date is shown depends on the local calendar day, not on the distance in time: 23:59
// seen from 00:01 gets its date although two minutes have passed. In English the same day gives
// "14:05" and another day "Mar 3 14:05". The year is not shown, however far apart the times are.
QString timeRangeText(AutoTime time, AutoTime reference, const QLocale& locale) {
  const auto ms = [](AutoTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms(time));
  const QDateTime ref = QDateTime::fromMSecsSinceEpoch(ms(reference));
  const auto& patterns = member_rows_detail::skeletonPatternsOf(locale);
  const QString clock = locale.toString(at.time(), QString::fromUtf8(patterns.hm));
  if (at.date() == ref.date()) return clock;
  // Another day: the month and day first, in the language's order.
  return locale.toString(at.date(), QString::fromUtf8(patterns.mmmd)) + QLatin1Char(' ') + clock;
}

QString timeRangeText(const texts::AppLocalizations& l, AutoTime time, AutoTime now) {
  return timeRangeText(time, now, QLocale(l.localeName()));
}

QString speedText(const texts::AppLocalizations& l, double bitsPerSecond, const QLocale& locale) {
  // Tenths of a megabit decide: under 10.0 one decimal, else whole
  // megabits, so 9.96 Mbps reads "10", never "10.0".
  const double tenths = std::round(bitsPerSecond / 100'000.0);
  // 9,940,000 bit/s is 99.4 tenths, rounds to 99 and reads 9.9; 9,960,000 rounds to 100 tenths and
  // takes the whole-number branch, which gives 10. Below 50,000 the tenths round to 0 and the text
  // shows 0.0.
  if (tenths < 100) return texts::mbps(l, locale.toString(tenths / 10.0, 'f', 1));
  return texts::mbps(l, locale.toString(std::round(bitsPerSecond / 1'000'000.0), 'f', 0));
}

QString speedText(const texts::AppLocalizations& l, double bitsPerSecond) {
  return speedText(l, bitsPerSecond, QLocale(l.localeName()));
}

// An extra row says that it was removed whatever its state, because this is tested before the
// switch.
QString memberStateText(const texts::AppLocalizations& l, const AutoMemberRow& row,
                        const std::optional<AutoTime>& inUseSince, const TimeText& timeText) {
  if (row.extra) return texts::removedFromTheSubscription(l);
  switch (row.state) {
    case AutoServerState::working:
      return inUseSince ? texts::inUseSince(l, timeText(*inUseSince)) : texts::inUse(l);
    case AutoServerState::ready:
      // The missing speed is reported before the ping is looked at, so a server that answered a
      // ping but has no speed yet still reads as not measured. The time in the next text is that
      // of the ping.
      if (!row.speedBps) return texts::speedNotMeasuredYet(l);
      if (row.pingAt) return texts::readyTested(l, timeText(*row.pingAt));
      return texts::readyAlt(l);
    case AutoServerState::slow:
      return texts::readySlow(l);
    case AutoServerState::paused:
      // Without an end time there is nothing to count down to, so the row reads like a server that
      // does not answer. With one, the cause chooses the wording, and an absent or other cause
      // gets the general text.
      if (!row.pausedUntil) return texts::notAnsweringCheckFailed(l);
      if (row.pauseCause == AutoPauseCause::handshake)
        return texts::pausedUntilHandshakeFails(l, timeText(*row.pausedUntil));
      if (row.pauseCause == AutoPauseCause::freeze)
        return texts::pausedUntilConnectionsStall(l, timeText(*row.pausedUntil));
      return texts::pausedUntil(l, timeText(*row.pausedUntil));
    case AutoServerState::awaitingCheck:
      return texts::pauseOverWaiting(l);
    case AutoServerState::probation:
      return texts::backWaitingForTraffic(l);
    case AutoServerState::notAnswering:
      return texts::notAnsweringCheckFailed(l);
    case AutoServerState::noAddress:
      return texts::addressNotFound(l);
  }
  return texts::readyAlt(l);
}

// Gives no line at all unless explanations are on. While the entry runs, or when no speed is
// known, the line tells the state; for an entry at rest with a known speed it tells when that was
// measured.
std::optional<QString> memberRowLine(const texts::AppLocalizations& l, const AutoMemberRow& row, bool explained,
                                     bool entryIsRunning, const std::optional<AutoTime>& inUseSince, AutoTime now,
                                     const TimeText& timeText) {
  if (!explained) return std::nullopt;
  if (entryIsRunning || !row.speedBps) return memberStateText(l, row, inUseSince, timeText);
  // The speed's own time is preferred, then that of the ping. With neither stored, the current
  // time stands in, so the text always has a time to show.
  return texts::measured(l, timeText(row.speedAt.value_or(row.pingAt.value_or(now))));
}

// ---- details ----

QString countryFlag(const HostCountry& country) {
  // Each letter is shifted into Unicode's regional indicator symbols, which start at U+1F1E6 for
  // A: 127462 - 65 = 127397. For "DE", 68 and 69 become 127465 and 127466, and a font draws the
  // pair as one flag. Anything but two capital ASCII letters gives an empty string, which
  // withCountry takes as no flag.
  const std::string& c = country.code;
  if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z') return {};
  const char32_t flag[2] = {char32_t(c[0]) + 127397, char32_t(c[1]) + 127397};
  return QString::fromUcs4(flag, 2);
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its last group apart
// from the port: "a:b" with port 5 becomes "[a:b]:5". Without a port the host stays bare.
std::string endpointText(const std::string& host, std::optional<std::int64_t> port) {
  if (!port) return host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(*port);
  return host + ":" + std::to_string(*port);
}

// Built on the first call, and it keeps a reference to the core given then, so that core must
// outlive it. The argument of later calls is not used.
HostCountryLookup& HostCountryLookup::shared(const bridge::CoreApi& core) {
  static HostCountryLookup instance([&core, lookup = systemAddressLookup()](const std::string& host) {
    return resolveHostCountry(host, core, lookup);
  });
  return instance;
}

// Hosts are compared after trimming, so " h" and "h" share one answer. A blank host, or a call
// while loaded_ is false, gives no country and leaves the cache alone, so a later call can still
// look the host up. Callers who ask while a lookup is under way get the same future.
bridge::Future<std::optional<HostCountry>> HostCountryLookup::countryOfHost(const std::string& host) {
  const std::string key = member_rows_detail::trimmedHost(host);
  if (key.empty() || !loaded_) return member_rows_detail::readyCountry(std::nullopt);
  if (const auto it = cache_.find(key); it != cache_.end()) return member_rows_detail::readyCountry(it->second);
  if (const auto it = inProgress_.find(key); it != inProgress_.end()) return it->second;
  auto lookup = lookUp(key);
  // A lookup that answered at once has already left the table.
  if (!lookup.ready()) inProgress_.emplace(key, lookup);
  return lookup;
}

// The key is taken by value so that the coroutine owns it across the wait; the caller's string is
// a local that may be gone by then.
bridge::Future<std::optional<HostCountry>> HostCountryLookup::lookUp(std::string key) {
  std::optional<HostCountry> answer;
  std::exception_ptr failure;
  auto pending = resolve_(key);
  try {
    answer = co_await pending;
  } catch (...) {
    // Held back rather than thrown on at once, because the entry in inProgress_ must go in either
    // case. Otherwise later callers would keep joining a lookup that has already failed.
    failure = std::current_exception();
  }
  inProgress_.erase(key);
  if (failure) std::rethrow_exception(failure);
  // An empty answer is cached as well, so a host without a country is not looked up again. A
  // failure leaves before this line and is not kept.
  cache_[key] = answer;
  co_return answer;
}

// A literal address is returned in Qt's normal form without any lookup. Other hosts go through
// QHostInfo, whose result and the deferred deletes need a running event loop in the calling
// thread.
AddressLookup systemAddressLookup(std::shared_ptr<common::Clock> clock) {
  return [clock](const std::string& host, std::chrono::milliseconds limit) {
    bridge::Promise<std::optional<std::string>> done;
    QHostAddress literal;
    if (literal.setAddress(QString::fromStdString(host))) {
      done.set_value(literal.toString().toStdString());
      return done.future();
    }
    // Ties the result to an object that can be deleted. A result cancels the timer; a timeout
    // answers with nothing and schedules this object for deletion, and Qt does not deliver a
    // result whose context is gone.
    auto* context = new QObject();
    const auto timer = clock->schedule(limit, [done, context]() mutable {
      done.set_value(std::nullopt);
      context->deleteLater();
    });
    QHostInfo::lookupHost(QString::fromStdString(host), context,
                          [done, clock, timer, context](const QHostInfo& info) mutable {
                            clock->cancel(timer);
                            std::optional<std::string> first;
                            // The first IPv4 address wins even if an IPv6 address stands before
                            // it. If there is none, the first address of any kind is used.
                            for (const QHostAddress& a : info.addresses()) {
                              if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                                first = a.toString().toStdString();
                                break;
                              }
                              if (!first) first = a.toString().toStdString();
                            }
                            done.set_value(info.error() == QHostInfo::NoError ? first : std::nullopt);
                            context->deleteLater();
                          });
    return done.future();
  };
}

// Trouble with the address becomes an empty answer instead of an exception: a failed lookup, no
// address within 1500 ms and an address without a known country all end the same way. The core is
// used after the wait, so it must outlive the call.
bridge::Future<std::optional<HostCountry>> resolveHostCountry(const std::string& host, const bridge::CoreApi& core,
                                                              const AddressLookup& lookup) {
  std::optional<std::string> address;
  auto pending = lookup(host, std::chrono::milliseconds(1500));
  try {
    address = co_await pending;
  } catch (...) {
    address.reset();
  }
  if (!address) co_return std::nullopt;
  const auto country = core.geoLookupCountry(*address);
  if (!country) co_return std::nullopt;
  co_return HostCountry{country->code, country->name};
}

// On success the location is overwritten with the country, such as a flag, a space and "Germany",
// or just the name if the code makes no flag. Without a country the summary comes back as it was,
// and callers compare locations to tell the two apart.
bridge::Future<EndpointSummary> withCountry(const ZaviraEntry& entry, const std::optional<std::string>& text,
                                            HostCountryLookup& countries) {
  EndpointSummary summary = clashProxySummary(entry, text);
  if (!summary.location || summary.location->empty()) co_return summary;
  std::optional<HostCountry> country;
  auto pending = countries.countryOfHost(*summary.location);
  try {
    country = co_await pending;
  } catch (...) {
    // A failed lookup shows the host as it is; the next request asks again.
    country.reset();
  }
  if (!country) co_return summary;
  const QString flag = countryFlag(*country);
  const QString name = QString::fromStdString(country->name);
  summary.location = (flag.isEmpty() ? name : flag + QLatin1Char(' ') + name).toStdString();
  if (!flag.isEmpty()) summary.flag = flag.toStdString();
  co_return summary;
}

bridge::Future<std::optional<MemberDetails>> detailsForEntry(AutoGroupModel& model, const ZaviraEntry& member,
                                                             HostCountryLookup& countries) {
  const ZaviraEntry entry = member;  // the caller's copy may not outlive the first wait
  const std::string id = entryId(entry);
  std::optional<std::string> text;
  std::exception_ptr failure;
  auto pending = model.store().readContent(id);
  try {
    text = co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  // One unreadable member costs only its own details: it is logged and answered with nullopt,
  // which loadDetails skips while it goes on with the rest.
  if (failure) {
    model.log(id + ": its content could not be read: " + member_rows_detail::redactedError(failure));
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  // Kept apart from the located summary, since withCountry may replace the location with a country
  // name and the endpoint text needs the bare host.
  const EndpointSummary summary = clashProxySummary(entry, text);
  auto locating = withCountry(entry, text, countries);
  const EndpointSummary located = co_await locating;
  MemberDetails details;
  details.protocolLabel = summary.protocolLabel;
  details.mtu = summary.mtu;
  if (summary.location) details.endpointText = endpointText(*summary.location, summary.port);
  details.flag = located.flag;
  // A changed location is the sign that a country was found. If it is still the host, there is no
  // label to set.
  if (located.location != summary.location) details.countryLabel = located.location;
  co_return details;
}

bridge::Future<MemberDetails> balancerMemberDetails(const ZaviraEntry& entry, const AutoGroupMember& member,
                                                    const std::optional<std::string>& text,
                                                    HostCountryLookup& countries) {
  const ZaviraEntry owner = entry;
  // A copy is needed because loadDetails passes a temporary optional, which is gone as soon as its
  // loop moves on, while this coroutine still uses the text after its wait.
  const std::optional<std::string> config = text;
  MemberDetails details;
  details.protocolLabel = member.protocolLabel;
  details.endpointText = member.endpointText;
  // Protocol and endpoint are ready in the member, so the config serves only to find the host.
  // Without a config or a host those two details are returned alone, with no lookup.
  const std::optional<std::string> host = config ? clashProxySummary(owner, config).location : std::nullopt;
  if (!host || host->empty()) co_return details;
  auto locating = withCountry(owner, config, countries);
  const EndpointSummary located = co_await locating;
  details.flag = located.flag;
  if (located.location != host) details.countryLabel = located.location;
  co_return details;
}

bridge::Future<void> loadDetails(AutoGroupModel& model, const ZaviraEntry& entry, HostCountryLookup& countries) {
  const ZaviraEntry owner = entry;
  const std::string key = entryId(owner);
  // Read before the first wait. If the epoch differs when the loads are done, the group has moved
  // on in the meantime and the results are thrown away.
  const std::int64_t epoch = model.epochOf(key);
  auto shape = model.loadShape(owner);
  try {
    co_await shape;
  } catch (...) {
    // The shape load logs its own failures; the details go on with what is kept.
  }

  if (isBalancerEntry(owner)) {
    const BalancerMemberList* list = model.balancerList(key);
    if (!list) {
      // Nothing to show yet: let the next request try again.
      if (model.epochOf(key) == epoch) model.dropDetailLoad(key);
      co_return;
    }
    // A copy, because the list belongs to the model and may be replaced while this coroutine
    // waits.
    const BalancerMemberList kept = *list;
    std::vector<std::pair<std::string, bridge::Future<MemberDetails>>> loads;
    for (const auto& m : kept.members) {
      const auto config = kept.configs.find(m.name);
      // All loads are started before any is awaited, so the lookups run side by side and a slow
      // host does not hold up the start of the next.
      loads.emplace_back(
          m.name,
          balancerMemberDetails(owner, m, config == kept.configs.end() ? std::nullopt : std::optional(config->second),
                                countries));
    }
    std::vector<std::pair<std::string, MemberDetails>> done;
    for (auto& [name, load] : loads) {
      MemberDetails details = co_await load;
      done.emplace_back(name, std::move(details));
    }
    // Checked after the last wait and before the first store. The details are then stored together
    // and announced with a single notify, so listeners do not see a half-filled group.
    if (model.disposed() || model.epochOf(key) != epoch) co_return;
    for (auto& [name, details] : done) model.storeDetails(name, std::move(details));
    model.notify();
    co_return;
  }

  const auto members = model.entriesInGroup(owner, model.savedEntries(), model.runningGroupOf(key));
  std::vector<std::pair<std::string, bridge::Future<std::optional<MemberDetails>>>> loads;
  for (const auto& m : members) loads.emplace_back(entryId(m), detailsForEntry(model, m, countries));
  std::vector<std::pair<std::string, MemberDetails>> done;
  for (auto& [id, load] : loads) {
    std::optional<MemberDetails> details = co_await load;
    // Members whose content could not be read are skipped, so nothing is stored for them.
    if (details) done.emplace_back(id, std::move(*details));
  }
  if (model.disposed() || model.epochOf(key) != epoch) co_return;
  for (auto& [id, details] : done) model.storeDetails(id, std::move(details));
  model.notify();
}

bridge::Future<void> loadDetailsCached(AutoGroupModel& model, const ZaviraEntry& entry, HostCountryLookup& countries) {
  const std::string& key = entryId(entry);
  // A finished load is returned as well, so the details are not loaded again until the model drops
  // the kept future.
  if (auto kept = model.detailLoad(key)) return *kept;
  // Kept before it starts, so that a load that gives up can drop itself.
  bridge::Promise<void> done;
  model.keepDetailLoad(key, done.future());
  // Passes the outcome on to the promise behind the kept future. f.get() throws if the load
  // failed, and the catch hands that error to each caller that shares the future, who would
  // otherwise wait forever.
  loadDetails(model, entry, countries).then([done](const bridge::Future<void>& f) mutable {
    try {
      f.get();
      done.set_value();
    } catch (...) {
      done.set_error(std::current_exception());
    }
  });
  return done.future();
}

}  // namespace vexo::app::tunnels
