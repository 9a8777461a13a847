/*
 * Keeps a preset's geo sources downloaded. The trigger decides when a pass runs; the scheduler
 * asks the core what is stale, fetches the missing sources first and the old ones after them.
 * Passes and direct requests share one download path, which joins a running download of the same
 * address, obeys the holds left by earlier failures, and turns each outcome into issues and holds.
 * A generation counter, raised with each stored copy, tells a pass that a source arrived after its
 * mark was taken. Holds are read once at the start and written through a chain of saves, and a
 * connect can wait a limited time for the work in progress.
 */
#include "app/routing/geo_fetch_scheduler.hpp"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/common/core_call_guard.hpp"
#include "app/common/state_files.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/geo_fetch_holds.hpp"

namespace vexo::app::routing {

namespace geo_fetch_scheduler_detail {

// Keeps preset checks apart from downloads, whose issue key is the address itself. retryIssues
// cuts this prefix off to get the preset id back, so the two must change together.
std::string staleCheckKey(const std::string& presetId) { return "stale-check:" + presetId; }

std::string logText(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

// UTC with milliseconds, the form parseTime reads. Anything finer is cut off.
QString timeText(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs);
}

std::optional<TimePoint> parseTime(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QDateTime t = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return TimePoint(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// The moment of the last failure, worked back from the end of the hold: recordFailure sets `until`
// to that moment plus holdBackoff(count). A change to holdBackoff therefore also shifts this for
// holds already saved.
TimePoint holdStart(const GeoFetchScheduler::FailureHold& hold) {
  return hold.until - holdBackoff(hold.consecutiveFailures);
}

// Keeps the kGeoMaxHoldsPerTable entries with the latest times; one sort,
// so a large saved file costs no more than its read.
template <class Map, class TimeOf>
void capTable(Map& table, TimeOf timeOf) {
  if (table.size() <= kGeoMaxHoldsPerTable) return;
  std::vector<std::pair<TimePoint, std::string>> byTime;
  byTime.reserve(table.size());
  for (const auto& [url, value] : table) byTime.emplace_back(timeOf(value), url);
  // Oldest first, and by address where the times are equal, so the entries to drop are at the
  // front.
  std::sort(byTime.begin(), byTime.end());
  const std::size_t drop = table.size() - kGeoMaxHoldsPerTable;
  for (std::size_t i = 0; i < drop; ++i) table.erase(byTime[i].second);
}

// `generation` is the mark a stored copy is compared with: a copy with a higher number makes the
// fetch unnecessary.
struct MissingEntry {
  std::string url;
  bridge::SourceRole role;
  std::int64_t generation;
};

std::vector<MissingEntry>::iterator findEntry(std::vector<MissingEntry>& entries, const std::string& url) {
  return std::find_if(entries.begin(), entries.end(), [&url](const MissingEntry& e) { return e.url == url; });
}

bool isCorrupt(const std::exception_ptr& error) { return common::guardedCoreFailure(error).corrupt(); }

}  // namespace geo_fetch_scheduler_detail

namespace gfs = geo_fetch_scheduler_detail;

// One failure gives kGeoFirstBackoff, two give twice that, three four times, up to kGeoHoldLimit.
// The loop ends once the limit is reached, so a large count cannot overflow the duration.
Duration holdBackoff(int consecutiveFailures) {
  Duration d = kGeoFirstBackoff;
  for (int i = 1; i < consecutiveFailures && d < kGeoHoldLimit; ++i) d *= 2;
  return std::min(d, kGeoHoldLimit);
}

// Whole hours are written as hours, anything else as minutes: 120 minutes give "2 h", 90 give "90
// min". Seconds are cut off.
std::string formatHoldDuration(Duration d) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + " h";
  return std::to_string(minutes) + " min";
}

// A hold with less than a minute left counts as over; one with exactly a minute left still holds.
bool isHoldActive(TimePoint end, TimePoint now) { return end >= now + std::chrono::minutes(1); }

std::string sourceRoleName(bridge::SourceRole role) {
  switch (role) {
    case bridge::SourceRole::geoip:
      return "geoip";
    case bridge::SourceRole::geosite:
      return "geosite";
    case bridge::SourceRole::list:
      return "list";
    case bridge::SourceRole::geoipDat:
      return "geoipDat";
  }
  return "source";
}

// The functions keep a reference to `api`, which must outlive them. tunnelPort stays unset, and
// until the caller sets it every download goes direct; the constructor supplies the hold functions
// when it is given a file.
GeoFetchScheduler::Services GeoFetchScheduler::coreServices(const bridge::CoreApi& api) {
  Services s;
  s.staleSources = [&api](const std::string& presetId) { return common::guardCoreCall(api.staleSources(presetId)); };
  s.downloadSource = [&api](const std::string& url, bridge::SourceRole role, Port port) {
    return common::guardCoreCall(api.downloadSource(url, role, port));
  };
  return s;
}

GeoFetchScheduler::GeoFetchScheduler(RoutingIssuesModel& issues, Services services,
                                     std::shared_ptr<common::Clock> clock, std::filesystem::path holdsFile,
                                     shell::LogSink log)
    : issues_(issues),
      services_(std::move(services)),
      clock_(clock ? std::move(clock) : common::systemClock()),
      holdsFile_(std::move(holdsFile)),
      log_(log ? std::move(log) : shell::defaultLogSink()) {
  // Functions passed in take precedence over the file. With neither, the holds live in memory
  // alone.
  if (!services_.readHolds && !holdsFile_.empty()) {
    const auto file = holdsFile_;
    services_.readHolds = [file] { return common::readTextWithRecovery(file); };
  }
  if (!services_.writeHolds && !holdsFile_.empty()) {
    const auto file = holdsFile_;
    services_.writeHolds = [file](const QString& text) {
      std::error_code ignored;
      std::filesystem::create_directories(file.parent_path(), ignored);
      return common::writeTextAtomically(file, text);
    };
  }
  if (services_.readHolds) {
    shell::GeoHoldsRead with;
    with.read = services_.readHolds;
    // Writes into this object's tables, so the scheduler must still exist when the saved holds
    // arrive.
    with.load = [this](const QJsonValue& value) { loadHolds(value); };
    with.clock = clock_;
    with.log = log_;
    holdsLoaded_ = shell::readGeoFetchHoldsAtStart(holdsFile_, std::move(with));
  } else {
    holdsLoaded_ = shell::settledFuture();
  }
  // No write before the saved holds were read.
  saveChain_ = holdsLoaded_;
}

// Asked anew at each use, since the tunnel can come or go while a coroutine waits. No value means
// a direct download.
GeoFetchScheduler::Port GeoFetchScheduler::tunnelPort() const {
  return services_.tunnelPort ? services_.tunnelPort() : std::nullopt;
}

// Work listed here is what waitForMissingSources waits for. The entry goes in before the callback
// that removes it is attached, so work that has already settled leaves nothing behind.
std::uint64_t GeoFetchScheduler::addWork(bridge::Future<void> work) {
  const std::uint64_t id = ++lastId_;
  runningWork_.emplace(id, work);
  work.then([this, id](const bridge::Future<void>&) { runningWork_.erase(id); });
  return id;
}

// ---- the pass ----

bridge::Future<void> GeoFetchScheduler::run(std::string presetId, std::string reason,
                                            std::vector<bridge::MissingSource> connectGaps) {
  // Read before the first wait, so a copy stored while the stale check runs counts as newer than
  // this pass.
  const std::int64_t passMark = generation_;
  const TimePoint passTime = clock_->now();
  bridge::Promise<void> completion;
  // From here a connect can see the pass. It is released when the missing sources have been tried,
  // while runningPasses_ stays raised until the old ones are done too.
  addWork(completion.future());
  ++runningPasses_;
  std::exception_ptr failure;
  try {
    auto checking = staleCheck(presetId, reason, std::move(connectGaps), passMark, passTime, completion);
    co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("geo-fetch (" + reason + "): " + gfs::logText(failure));
  // Serves the passes that ended before staleCheck got to it, with nothing to fetch or with an
  // error.
  completion.set_value();
  --runningPasses_;
}

bridge::Future<void> GeoFetchScheduler::staleCheck(std::string presetId, std::string reason,
                                                   std::vector<bridge::MissingSource> gaps, std::int64_t passMark,
                                                   TimePoint passTime, bridge::Promise<void> completion) {
  std::vector<bridge::StaleSource> stale;
  std::exception_ptr failure;
  try {
    if (!services_.staleSources) throw std::logic_error("no stale-source check");
    auto checking = services_.staleSources(presetId);
    stale = co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string key = gfs::staleCheckKey(presetId);
  // Success and a deleted preset both clear the check's issue; another error raises it. The
  // connect's gaps are fetched in all three cases, after a failure with an empty stale list beside
  // them.
  if (!failure) {
    issues_.resolve(RoutingIssueKind::checkFailed, key);
  } else if (common::guardedCoreFailure(failure).presetMissing()) {
    log_("geo-fetch (" + reason + "): \"" + presetId + "\" no longer exists; nothing to check");
    issues_.resolve(RoutingIssueKind::checkFailed, key);
  } else {
    const std::string text = gfs::logText(failure);
    log_("geo-fetch (" + reason + "): checking \"" + presetId + "\" failed: " + text);
    issues_.add(RoutingIssue{RoutingIssueKind::checkFailed, key, presetId, std::nullopt, text});
  }

  // Missing sources in insertion order; a connect's gaps count from the
  // connect mark, so a copy stored after the connect is "stored meanwhile".
  std::vector<gfs::MissingEntry> missing;
  // Example: the connect was marked at generation 4, a download then stored its copy as 5, and
  // this pass began at 5. The gap keeps 4, and since 5 > 4 it is not fetched again. The minimum
  // matters when another connect moved the mark on while the check ran.
  const std::int64_t gapMark = std::min(connectMark_.value_or(passMark), passMark);
  for (const auto& gap : gaps)
    if (gfs::findEntry(missing, gap.url) == missing.end()) missing.push_back({gap.url, gap.role, gapMark});
  for (const auto& s : stale) {
    // The check is newer than the gap, so its answer replaces the gap's entry and counts from this
    // pass: a copy stored between the connect and the pass no longer excuses the fetch.
    const auto it = gfs::findEntry(missing, s.url);
    if (it != missing.end()) *it = {s.url, s.role, passMark};
    else if (s.missing) missing.push_back({s.url, s.role, passMark});
  }
  std::vector<bridge::StaleSource> old;
  for (const auto& s : stale)
    if (gfs::findEntry(missing, s.url) == missing.end()) old.push_back(s);
  if (missing.empty() && old.empty()) co_return;
  log_("geo-fetch (" + reason + "): " + std::to_string(missing.size()) + " missing and " + std::to_string(old.size()) +
       " old source(s) for \"" + presetId + "\"");
  // One after another. fetchUnlessHeld turns errors into false, so one failing source does not
  // stop the rest.
  for (const auto& e : missing) {
    auto fetching = fetchUnlessHeld(e.url, e.role, e.generation, passTime, false);
    co_await fetching;
  }
  // A waiting connect goes on; the old copies still work meanwhile.
  completion.set_value();
  for (const auto& s : old) {
    auto fetching = fetchUnlessHeld(s.url, s.role, passMark, passTime, false);
    co_await fetching;
  }
}

// Puts an error barrier around the body: an exception becomes a log line and false. The address is
// taken by value because the coroutine can outlast the caller's string.
bridge::Future<bool> GeoFetchScheduler::fetchUnlessHeld(std::string url, bridge::SourceRole role,
                                                        std::int64_t generation, TimePoint time, bool force) {
  std::exception_ptr failure;
  try {
    auto body = fetchUnlessHeldBody(url, role, generation, time, force);
    const bool stored = co_await body;
    co_return stored;
  } catch (...) {
    failure = std::current_exception();
  }
  log_("geo-fetch: " + sourceRoleName(role) + " from " + tunnels::displayHost(url) + ": " + gfs::logText(failure));
  co_return false;
}

// Decides in a fixed order: join a running download, accept a copy newer than `generation`, obey
// the holds, start a download. True means that a copy was stored, not that this call fetched it.
bridge::Future<bool> GeoFetchScheduler::fetchUnlessHeldBody(std::string url, bridge::SourceRole role,
                                                            std::int64_t generation, TimePoint time, bool force) {
  const std::string what = sourceRoleName(role) + " from " + tunnels::displayHost(url);
  // One download per address: later callers wait for the running one.
  for (auto it = inFlight_.find(url); it != inFlight_.end(); it = inFlight_.find(url)) {
    // Copied before the wait, because the entry is erased when the download ends and the iterator
    // goes with it.
    const bridge::Future<bool> running = it->second.future;
    const Port port = it->second.port;
    const bool stored = co_await running;
    if (stored) co_return true;
    // Only a failed direct download is worth another round, and only if a tunnel is up by now and
    // the format was not refused. The loop then looks again, since another waiter may already have
    // started the download through the tunnel.
    if (port) co_return false;
    if (!tunnelPort()) co_return false;
    if (isFormatRefused(url)) co_return false;
  }
  if (const auto at = storedAt_.find(url); at != storedAt_.end() && at->second > generation) {
    log_("geo-fetch: " + what + " was stored meanwhile");
    co_return true;
  }
  // Force passes over the holds only; the joining and the newer-copy test above apply to forced
  // fetches as well.
  if (!force) {
    if (isFormatRefused(url)) {
      log_("geo-fetch: " + what + " held after a format refusal");
      co_return false;
    }
    if (isHeldAfterFailure(url)) {
      log_("geo-fetch: " + what + " held after a failed download");
      co_return false;
    }
  }
  auto fetching = startFetch(url, role, time);
  const bool stored = co_await fetching;
  co_return stored;
}

bridge::Future<bool> GeoFetchScheduler::startFetch(const std::string& url, bridge::SourceRole role, TimePoint time) {
  const Port port = tunnelPort();
  const std::uint64_t id = ++lastId_;
  bridge::Promise<bool> outcome;
  // Registered before the download starts, so that a caller arriving at any point during it joins
  // in.
  inFlight_.insert_or_assign(url, InFlight{port, outcome.future(), id});
  auto fetching = fetchSource(url, role, port, time);
  fetching.then([this, url, id, outcome](const bridge::Future<bool>& f) mutable {
    // The id keeps an older download from removing a newer entry for the same address. The entry
    // goes before the outcome is set, so a waiter that looks again does not meet the finished
    // download.
    const auto it = inFlight_.find(url);
    if (it != inFlight_.end() && it->second.id == id) inFlight_.erase(it);
    outcome.set_value(!f.failed() && f.get());
  });
  return outcome.future();
}

bridge::Future<bool> GeoFetchScheduler::fetchSource(std::string url, bridge::SourceRole role, Port port,
                                                    TimePoint /*time*/) {
  // The session at the start; recordFailure compares it with the one current at the end.
  const int session = sessionCounter_;
  std::exception_ptr failure;
  try {
    if (!services_.downloadSource) throw std::logic_error("no download");
    auto downloading = services_.downloadSource(url, role, port);
    co_await downloading;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string host = tunnels::displayHost(url);
  try {
    if (!failure) {
      // The raised number is higher than every mark taken so far, so passes already under way see
      // this copy as stored meanwhile.
      storedAt_[url] = ++generation_;
      forgetHolds(url);
      log_("geo-fetch: " + sourceRoleName(role) + " from " + host + " stored (" +
           (port ? "through the tunnel" : "direct") + ")");
      issues_.resolve(RoutingIssueKind::downloadFailed, url);
      issues_.resolve(RoutingIssueKind::missingAtConnect, url);
      co_return true;
    }
    recordFailure(url, role, port, session, failure);
  } catch (...) {
    log_("geo-fetch: recording the outcome for " + host + " failed: " + gfs::logText(std::current_exception()));
  }
  co_return false;
}

void GeoFetchScheduler::recordFailure(const std::string& url, bridge::SourceRole role, Port port, int session,
                                      const std::exception_ptr& error) {
  const std::string host = tunnels::displayHost(url);
  const std::string what = sourceRoleName(role) + " from " + host;
  // The tunnel closed or changed its port during the download, so the failure says nothing about
  // the source: no hold and no issue.
  if (port && tunnelPort() != port) {
    log_("geo-fetch: " + what + " cut by the tunnel going away");
    return;
  }
  const TimePoint now = clock_->now();
  std::string suffix;
  bool held = false;
  // A corrupt source gets the full kGeoHoldLimit at the first refusal, whatever the route or
  // session, and leaves the count of failures alone.
  if (gfs::isCorrupt(error)) {
    formatRefused_[url] = now + kGeoHoldLimit;
    suffix = ", held for " + formatHoldDuration(kGeoHoldLimit);
    held = true;
  } else if (!port || session == sessionCounter_) {
    int count = 1;
    // The row goes on if the previous failure lies within kGeoFailureMemory, even when its hold
    // has run out. With a remembered count of 2 this failure is the third and holds for four times
    // kGeoFirstBackoff, or for kGeoHoldLimit if that is shorter. After an older failure the count
    // starts at 1 again.
    if (const auto prev = failed_.find(url);
        prev != failed_.end() && gfs::holdStart(prev->second) >= now - kGeoFailureMemory)
      count = prev->second.consecutiveFailures + 1;
    const Duration backoff = holdBackoff(count);
    failed_[url] = FailureHold{!port, count, now + backoff};
    suffix = ", held for " + formatHoldDuration(backoff);
    held = true;
  } else {
    // newZaviraSession dropped the holds of the earlier session, and a late failure must not bring
    // one back. The issue is still raised.
    suffix = ", not held: its session has ended";
  }
  if (held) {
    // Pruning first keeps the saved file within the table limit too.
    pruneHolds();
    saveHolds();
  }
  const std::string text = gfs::logText(error);
  log_("geo-fetch: " + what + " failed (" + (port ? "through the tunnel" : "direct") + "): " + text + suffix);
  issues_.add(RoutingIssue{RoutingIssueKind::downloadFailed, url, host, role, text});
}

// Fetches in spite of holds. With `track` the download joins the running work, so a connect waits
// for it; without it the connect goes ahead.
bridge::Future<bool> GeoFetchScheduler::fetchNow(std::string url, bridge::SourceRole role, bool track) {
  ++runningPasses_;
  auto fetching = fetchUnlessHeld(url, role, generation_, clock_->now(), true);
  if (track) {
    bridge::Promise<void> done;
    addWork(done.future());
    fetching.then([done](const bridge::Future<bool>&) mutable { done.set_value(); });
  }
  fetching.then([this](const bridge::Future<bool>&) { --runningPasses_; });
  return fetching;
}

// Holds earned through the old tunnel say little about the new one, so they go, while direct ones
// stay. The raised counter stops downloads still running from the old session from adding theirs
// later.
void GeoFetchScheduler::newZaviraSession() {
  ++sessionCounter_;
  const auto removed = std::erase_if(failed_, [](const auto& entry) { return !entry.second.direct; });
  if (removed > 0) saveHolds();
}

// Waits for the work running at the moment of the call; work added later is not counted. The
// result settles when the last of it ends or after kGeoConnectWait, whichever comes first, and
// failed work counts as ended.
bridge::Future<void> GeoFetchScheduler::waitForMissingSources() {
  bridge::Promise<void> done;
  auto remaining = std::make_shared<std::size_t>(runningWork_.size());
  auto log = log_;
  common::Clock::TimerId timer = 0;
  if (*remaining > 0) {
    timer = clock_->schedule(kGeoConnectWait, [done, log]() mutable {
      if (done.settled()) return;
      log("geo-fetch: stopped waiting for missing sources after 10000 ms");
      done.set_value();
    });
    const auto clock = clock_;
    for (const auto& [id, work] : runningWork_) {
      work.then([done, remaining, clock, timer](const bridge::Future<void>&) mutable {
        // The count goes down even after the timeout has settled the result; the settled test then
        // keeps it from being set twice.
        if (--*remaining > 0 || done.settled()) return;
        clock->cancel(timer);
        done.set_value();
      });
    }
  } else {
    done.set_value();
  }
  auto finished = done.future();
  // Marks the end of the wait. Gaps handed to a later pass are compared with this number, so a
  // source stored after it is not downloaded again.
  finished.then([this](const bridge::Future<void>&) { connectMark_ = generation_; });
  return finished;
}

// Lets a connect wait for work started elsewhere. A failure is logged and the entry ends normally,
// so it cannot block the connect until the timeout.
void GeoFetchScheduler::registerStartupWork(bridge::Future<void> work) {
  bridge::Promise<void> done;
  addWork(done.future());
  auto log = log_;
  work.then([done, log](const bridge::Future<void>& f) mutable {
    if (f.failed()) log("geo-fetch: startup work failed: " + gfs::logText(f.error()));
    done.set_value();
  });
}

// Collects everything first and starts it afterwards, because passes and downloads add and resolve
// issues in the list being read. The active preset is checked even when it has no issue.
void GeoFetchScheduler::retryIssues(const std::optional<std::string>& activePresetId,
                                    const std::string& countryDatabaseAddress) {
  std::vector<std::string> presets;
  if (activePresetId) presets.push_back(*activePresetId);
  // Address → (role, whether one of its issues is missingAtConnect).
  std::vector<std::pair<std::string, std::pair<bridge::SourceRole, bool>>> sources;
  for (const auto& issue : issues_.issues()) {
    if (issue.kind == RoutingIssueKind::checkFailed && issue.key.starts_with("stale-check:")) {
      std::string id = issue.key.substr(std::string("stale-check:").size());
      if (std::find(presets.begin(), presets.end(), id) == presets.end()) presets.push_back(std::move(id));
      continue;
    }
    const bool missing = issue.kind == RoutingIssueKind::missingAtConnect;
    if ((issue.kind != RoutingIssueKind::downloadFailed && !missing) || !issue.role) continue;
    if (issue.key == countryDatabaseAddress) continue;
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.first == issue.key; });
    // An address with two issues is fetched once, and it is tracked if either of them is
    // missingAtConnect.
    if (it == sources.end()) sources.push_back({issue.key, {*issue.role, missing}});
    else it->second.second = it->second.second || missing;
  }
  for (const auto& id : presets) run(id, "retry");
  for (const auto& [url, how] : sources) fetchNow(url, how.first, how.second);
}

// ---- the holds ----

bool GeoFetchScheduler::isFormatRefused(const std::string& url) const {
  const auto it = formatRefused_.find(url);
  return it != formatRefused_.end() && isHoldActive(it->second, clock_->now());
}

bool GeoFetchScheduler::isHeldAfterFailure(const std::string& url) const {
  return isHeldAfterFailureAt(url, clock_->now());
}

// A failure through a tunnel holds both routes until a new session drops it; a direct failure
// holds only while no tunnel is up.
bool GeoFetchScheduler::isHeldAfterFailureAt(const std::string& url, TimePoint now) const {
  const auto it = failed_.find(url);
  if (it == failed_.end() || !isHoldActive(it->second.until, now)) return false;
  // A failure on the direct path does not hold a download through a tunnel.
  return !(it->second.direct && tunnelPort());
}

// Only a value that is not an object is an error. Unusable entries are skipped one by one, and
// try_emplace lets a hold already recorded in this run win over the saved one.
void GeoFetchScheduler::loadHolds(const QJsonValue& value) {
  if (!value.isObject()) throw shell::GeoHoldsFormatError("not an object");
  const QJsonObject root = value.toObject();
  const QJsonObject refused = root.value(QStringLiteral("formatRefused")).toObject();
  for (auto it = refused.begin(); it != refused.end(); ++it) {
    if (const auto until = gfs::parseTime(it.value())) formatRefused_.try_emplace(it.key().toStdString(), *until);
  }
  const QJsonObject failed = root.value(QStringLiteral("failed")).toObject();
  for (auto it = failed.begin(); it != failed.end(); ++it) {
    if (!it.value().isObject()) continue;
    const QJsonObject entry = it.value().toObject();
    const auto until = gfs::parseTime(entry.value(QStringLiteral("until")));
    const QJsonValue count = entry.value(QStringLiteral("consecutiveFailures"));
    const QString route = entry.value(QStringLiteral("route")).toString();
    // Needs a whole count of at least 1 and a known route: 2.5, 0 or another route name drops the
    // entry.
    if (!until || !count.isDouble() || count.toDouble() != static_cast<double>(count.toInteger()) ||
        count.toInteger() < 1 || (route != QLatin1String("direct") && route != QLatin1String("zavira")))
      continue;
    // The cap keeps the count within int. It costs nothing, as the backoff has long reached its
    // limit by then.
    const int failures = static_cast<int>(std::min<qint64>(count.toInteger(), 1000));
    failed_.try_emplace(it.key().toStdString(), FailureHold{route == QLatin1String("direct"), failures, *until});
  }
  pruneHolds();
}

QJsonObject GeoFetchScheduler::holdsToJson() const {
  QJsonObject refused;
  for (const auto& [url, until] : formatRefused_) refused.insert(QString::fromStdString(url), gfs::timeText(until));
  QJsonObject failed;
  for (const auto& [url, hold] : failed_) {
    QJsonObject entry;
    entry.insert(QStringLiteral("until"), gfs::timeText(hold.until));
    entry.insert(QStringLiteral("consecutiveFailures"), hold.consecutiveFailures);
    entry.insert(QStringLiteral("route"), hold.direct ? QStringLiteral("direct") : QStringLiteral("zavira"));
    failed.insert(QString::fromStdString(url), entry);
  }
  QJsonObject root;
  root.insert(QStringLiteral("formatRefused"), refused);
  root.insert(QStringLiteral("failed"), failed);
  return root;
}

void GeoFetchScheduler::pruneHolds() {
  const TimePoint now = clock_->now();
  std::erase_if(formatRefused_, [now](const auto& e) { return !isHoldActive(e.second, now); });
  // Failed entries go by the age of the failure, not by the end of the hold: the count must
  // survive the hold so that the next failure can continue the row.
  std::erase_if(failed_, [now](const auto& e) { return gfs::holdStart(e.second) < now - kGeoFailureMemory; });
  gfs::capTable(formatRefused_, [](TimePoint t) { return t; });
  gfs::capTable(failed_, [](const FailureHold& h) { return gfs::holdStart(h); });
}

void GeoFetchScheduler::forgetHolds(const std::string& url) {
  const bool removed = formatRefused_.erase(url) + failed_.erase(url) > 0;
  if (removed) saveHolds();
}

void GeoFetchScheduler::saveHolds() {
  // A queued write takes the latest state when it runs.
  if (savePending_ || !services_.writeHolds) return;
  // Set before the chain is extended, so further changes made while the write is queued add no
  // second one.
  savePending_ = true;
  saveChain_ = saveAfter(saveChain_);
}

bridge::Future<void> GeoFetchScheduler::saveAfter(bridge::Future<void> previous) {
  try {
    // A failed earlier link must not stop later saves, so its error is dropped here.
    co_await previous;
  } catch (...) {
  }
  // Cleared before the tables are turned into text: a change made while the write is running
  // queues another save instead of being lost.
  savePending_ = false;
  std::exception_ptr failure;
  try {
    const QString text = QString::fromUtf8(QJsonDocument(holdsToJson()).toJson(QJsonDocument::Indented));
    auto writing = services_.writeHolds(text);
    co_await writing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("geo-fetch: could not save the holds: " + gfs::logText(failure));
}

// ---- the triggers ----

GeoFetchTrigger::GeoFetchTrigger(GeoFetchScheduler& scheduler, Inputs inputs, std::shared_ptr<common::Clock> clock,
                                 shell::LogSink log, Duration period)
    : scheduler_(scheduler),
      inputs_(std::move(inputs)),
      clock_(clock ? std::move(clock) : common::systemClock()),
      log_(log ? std::move(log) : shell::defaultLogSink()),
      period_(period) {}

GeoFetchTrigger::~GeoFetchTrigger() {
  // The callback holds a pointer to this trigger, so it must not fire after the trigger is gone.
  if (timer_) clock_->cancel(*timer_);
}

void GeoFetchTrigger::start() {
  if (started_) return;
  started_ = true;
  // The current values are recorded before the first pass, so the next state change is compared
  // with them and does not repeat the startup pass.
  presetId_ = inputs_.activePresetId ? inputs_.activePresetId() : std::nullopt;
  routingOn_ = inputs_.routingEnabled && inputs_.routingEnabled();
  armPeriodic();
  runPass("startup");
}

// A single-shot timer that arms its successor before running the pass, so the period goes on even
// when the pass is skipped.
void GeoFetchTrigger::armPeriodic() {
  timer_ = clock_->schedule(period_, [this] {
    timer_.reset();
    armPeriodic();
    runPass("periodic");
  });
}

// Only a changed preset or routing going from off to on starts a pass. The new values are stored
// either way: a preset chosen while routing is off is fetched later, when routing comes on.
void GeoFetchTrigger::onAppStateChanged() {
  if (!started_) return;
  const auto preset = inputs_.activePresetId ? inputs_.activePresetId() : std::nullopt;
  const bool routing = inputs_.routingEnabled && inputs_.routingEnabled();
  const bool presetChanged = preset != presetId_;
  const bool switchedOn = routing && !routingOn_;
  presetId_ = preset;
  routingOn_ = routing;
  if (presetChanged) runPass("preset-changed");
  else if (switchedOn) runPass("routing-on");
}

void GeoFetchTrigger::onLifecycle(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) return;
  // No pass yet (routing was off at start) is no reason to wait: the
  // return to the foreground fetches what is missing.
  using std::chrono::microseconds;
  // With a period of 6 h, a return 5 h after the last pass does nothing and one after exactly 6 h
  // runs a pass.
  if (lastPassAt_ && std::chrono::duration_cast<microseconds>(clock_->now() - *lastPassAt_) <
                         std::chrono::duration_cast<microseconds>(period_))
    return;
  runPass("resume");
}

void GeoFetchTrigger::runPass(const std::string& reason) {
  if (!started_) return;
  if (!inputs_.routingEnabled || !inputs_.routingEnabled()) return;
  const auto preset = inputs_.activePresetId ? inputs_.activePresetId() : std::nullopt;
  if (!preset) return;
  // Set only when a pass really starts, so calls turned away above do not delay the pass on the
  // next return to the foreground.
  lastPassAt_ = clock_->now();
  auto log = log_;
  // An exception thrown by the call itself becomes a failed future, so both kinds of failure reach
  // the one log line below. That callback holds copies and does not need the trigger to be alive.
  auto passing = [&]() -> bridge::Future<void> {
    try {
      return scheduler_.run(*preset, reason);
    } catch (...) {
      return bridge::Future<void>::failure(std::current_exception());
    }
  }();
  passing.then([log, reason](const bridge::Future<void>& f) {
    if (f.failed()) log("geo-fetch scheduler (" + reason + "): " + gfs::logText(f.error()));
  });
}

}  // namespace vexo::app::routing
