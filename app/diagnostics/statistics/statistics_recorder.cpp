/*
 * Counts events into one stored record per day: a step loads the day, edits its counters and
 * stores it again through the preferences. The record methods wrap their change in an edit and
 * queue it on the recorder's chain, so that two of these read-change-write steps do not overlap
 * and lose a count. A step that finds a stored day other than today's clears it, hands it on
 * through enqueueDay and starts a fresh one. Errors go one step further: a newly added entry is
 * returned to the error recorder, which may pass on a sample. Pending event lines are parsed and
 * replayed through the same methods.
 */
#include "app/diagnostics/statistics/statistics_recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QString>

#include "app/diagnostics/scrub/error_signature.hpp"
#include "app/diagnostics/scrub/log_scrubber.hpp"
#include "app/shell/localized_texts.hpp"

namespace vexo::app::diagnostics {

// Held through a shared pointer, so a copy of a recorder queues on the same chain as the original.
struct StatisticsRecorder::State {
  shell::SerialQueue chain;
};

namespace statistics_recorder_detail {

using Parts = StatisticsRecorder::Parts;
using PartsPtr = std::shared_ptr<const Parts>;
using Shape = std::optional<StatisticsShape>;
using Edit = std::function<void(DayStatistics&, const Shape&)>;

constexpr std::uint64_t kFnv64Basis = 14695981039346656037ULL;
constexpr std::uint64_t kFnv64Prime = 1099511628211ULL;
constexpr std::uint32_t kFnv32Basis = 2166136261U;
constexpr std::uint32_t kFnv32Prime = 16777619U;
// One day in seconds, the most a single held-time report may add.
constexpr std::int64_t kMaxHeldSeconds = 86400;

// FNV-1a: xor first, then multiply, with the product wrapping modulo 2^64. Swapping the two steps
// gives another hash and so other error keys and crash markers.
std::uint64_t fnv64(std::string_view text) {
  std::uint64_t hash = kFnv64Basis;
  for (const char c : text) {
    // Through unsigned char, because a signed char of 0x80 or more would be sign-extended and flip
    // the upper 56 bits as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnv64Prime;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  // Sixteen hex digits for the largest 64-bit value, plus the terminating zero.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Fills with zeros on the left up to 16 characters. Longer text stays as it is, which happens for
// a minus sign followed by 16 digits.
std::string padded(std::string text) {
  if (text.size() < 16) text.insert(0, 16 - text.size(), '0');
  return text;
}

// The index of the first bound above the value, so a bound itself belongs to the next bucket. With
// bounds 1000, 3000, 10000 the value 999 gives 0, 1000 gives 1 and 10000 gives 3. The bounds must
// ascend, and the array indexed with the result needs N + 1 slots. Negative values land in bucket
// 0.
template <std::size_t N>
std::size_t bucketOf(std::int64_t value, const std::array<std::int64_t, N>& bounds) {
  for (std::size_t i = 0; i < N; ++i)
    if (value < bounds[i]) return i;
  return N;
}

// Writes the failure's type name and not its message, so text carried by the exception stays out
// of the log. Without a log callback nothing is written.
void logFailure(const PartsPtr& parts, const std::string& what, const std::exception_ptr& failure) {
  if (parts->log) parts->log("statistics: " + what + " was not recorded (" + shell::errorTypeName(failure) + ")");
}

// The step's own failure reaches its caller; the line in the log is for the
// callers that fire and forget.
template <class T>
bridge::Future<T> logged(PartsPtr parts, std::string what, std::function<bridge::Future<T>()> body) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      // The body is called inside the try, so a throw before it has returned a future is logged
      // like one that comes out of the await.
      auto running = body();
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logFailure(parts, what, failure);
      std::rethrow_exception(failure);
    }
  } else {
    // T may itself be an optional, as it is for recordError. The outer layer then says that the
    // body finished, and the inner one is its answer.
    std::optional<T> result;
    try {
      auto running = body();
      result = co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logFailure(parts, what, failure);
      std::rethrow_exception(failure);
    }
    co_return std::move(*result);
  }
}

// Gives the day to edit, or nothing when statistics are switched off, in which case the stored
// period is not even read. A fresh day exists only in memory until the caller stores it.
bridge::Future<std::optional<DayStatistics>> currentDayOf(PartsPtr parts) {
  auto asking = parts->prefs->isEnabled();
  const bool enabled = co_await asking;
  if (!enabled) co_return std::nullopt;
  const std::string today = dayStampOf(parts->clock->now());
  auto reading = parts->prefs->readPeriod();
  std::optional<DayStatistics> stored = co_await reading;
  std::optional<DayStatistics> day;
  // Compares for equality, not order, so a stored day that lies ahead of the clock, after the
  // clock was set back, is closed like a past one.
  if (stored && stored->periodDay == today) {
    day = std::move(stored);
  } else {
    if (stored) {
      // Cleared before it is queued: if queueing then fails, the old day is no longer stored and a
      // later step does not queue it a second time. An empty day is cleared without being queued.
      auto clearing = parts->prefs->clearPeriod();
      co_await clearing;
      if (!stored->isEmpty() && parts->enqueueDay) {
        auto queueing = parts->enqueueDay(std::move(*stored));
        co_await queueing;
      }
    }
    day.emplace(today);
  }
  // Tags are added each time the day is taken, so one that appears during the day is still caught
  // by the next event. Names outside kExperiments are left out, and repeats change nothing.
  if (parts->featureTagsNow)
    for (const std::string& name : parts->featureTagsNow())
      if (isListed(kExperiments, name)) day->experiments.insert(name);
  co_return day;
}

// A missing key, a missing resolver and a key the resolver does not know all end as "no shape";
// callers need not tell them apart.
bridge::Future<Shape> resolveShape(PartsPtr parts, std::optional<std::string> key) {
  if (!key || !parts->resolveShape) co_return std::nullopt;
  auto resolving = parts->resolveShape(*key);
  Shape shape = co_await resolving;
  co_return shape;
}

// Takes the day, resolves the shape when a key is given, edits and stores.
// Without a shape the day is stored all the same unless `storeOnlyWithShape`.
bridge::Future<void> editDay(PartsPtr parts, std::optional<std::string> shapeKey, Edit edit, bool storeOnlyWithShape) {
  auto taking = currentDayOf(parts);
  std::optional<DayStatistics> day = co_await taking;
  // Switched off: the edit does not run and nothing is stored.
  if (!day) co_return;
  auto resolving = resolveShape(parts, shapeKey);
  const Shape shape = co_await resolving;
  // Leaving here also drops a fresh day made by currentDayOf, which the next stored event will
  // make again.
  if (storeOnlyWithShape && !shape) co_return;
  edit(*day, shape);
  auto storing = parts->prefs->storePeriod(std::move(*day));
  co_await storing;
}

// One event of the automatic group. Kind, reason, member and time identify it for the duplicate
// check; resolveMember says whether the member's shape is looked up for the edit as well.
struct AutoEvent {
  std::int64_t atMs = 0;
  std::string kind;
  std::string reason;
  std::optional<std::string> memberKey;
  bool resolveMember = true;
  Edit edit;
};

// Counts an event at most once, even if it is reported again with the same time and id. The check
// comes before the day is taken, so a repeat leaves the stored period alone.
bridge::Future<void> recordAutoEvent(PartsPtr parts, AutoEvent event) {
  const std::string eventId = autoEventId(event.kind, event.reason, event.memberKey);
  auto reading = parts->prefs->read();
  const TelemetryMap prefs = co_await reading;
  if (autoEventCounted(prefs, event.atMs, eventId)) co_return;
  auto taking = currentDayOf(parts);
  std::optional<DayStatistics> day = co_await taking;
  if (!day) co_return;
  auto resolving = resolveShape(parts, event.resolveMember ? event.memberKey : std::nullopt);
  const Shape shape = co_await resolving;
  event.edit(*day, shape);
  // The day and the event's mark go to the preferences in one call. Stored separately, a failure
  // in between would leave an event counted but unmarked, or marked but uncounted.
  auto storing = parts->prefs->storePeriodAndMarkEvent(std::move(*day), event.atMs, eventId);
  co_await storing;
}

// Counts the error under its signature and returns it only when it opened a new entry. A repeat,
// an overflow and switched-off statistics all return nothing, so the caller samples an error once
// per entry.
bridge::Future<std::optional<NewError>> recordError(PartsPtr parts, std::string errorClass, std::string networkKind,
                                                    std::string message, std::string source,
                                                    std::optional<std::string> tunnelOrMember) {
  auto taking = currentDayOf(parts);
  std::optional<DayStatistics> day = co_await taking;
  if (!day) co_return std::nullopt;
  std::vector<bridge::RedactionTarget> targets;
  if (parts->redactionTargets) {
    auto collecting = parts->redactionTargets();
    targets = co_await collecting;
  }
  // Unlike the record methods that silently drop unlisted text, this throws. The exception is
  // logged by the chain step and reaches the caller.
  if (!isListed(kErrorSources, source)) throw std::invalid_argument("source: not in kErrorSources");
  LogScrubber scrubber(targets, true);
  const QString scrubbed = scrubber.scrubLine(QString::fromStdString(message)).text;
  // Cut last: shortening the raw message first could split a host or a redaction target in two and
  // leave a part that scrubbing no longer recognises. Counting code points keeps the cut from
  // falling inside a UTF-8 sequence.
  const std::string signature = firstCodePoints(normalizeErrorSignature(scrubbed).toStdString(), kErrorMessageMaxChars);
  // The key is built from the cut signature, so messages that differ only beyond the limit share
  // an entry. Network kind and shape are not part of it: the same error on two networks is one
  // entry with two network counts.
  ErrorKey key{errorKeyHash(source + "|" + errorClass + "|" + signature), source, errorClass, signature};
  auto resolving = resolveShape(parts, tunnelOrMember);
  const Shape shape = co_await resolving;
  const std::string kind = normalizeNetworkKind(networkKind);

  bool isNew = false;
  ErrorStatistics& errors = day->errors;
  // A repeat raises the counts and leaves the protocol and transport of the first occurrence in
  // place, even if this one came through another shape.
  if (ErrorEntry* entry = errors.entries.find(key.key)) {
    ++entry->count;
    // The count and the sum of the network counts rise together, here and in a new entry.
    ++entry->network.at(kind);
  } else if (errors.entries.size() < kErrorEntriesMax) {
    ErrorEntry added;
    added.source = source;
    added.errorClass = errorClass;
    added.message = signature;
    added.count = 1;
    if (shape) {
      added.protocol = shape->protocol;
      added.transport = shape->transport;
    }
    added.network.at(kind) = 1;
    errors.entries.at(key.key) = std::move(added);
    isNew = true;
  } else {
    // With the table full, known errors are still counted above; an unknown one only raises this
    // number, and its text is not kept.
    ++errors.overflow;
  }
  // Counted for all three outcomes, so this total also covers errors that overflowed.
  ++day->network.failuresByNetwork.at(kind);
  auto storing = parts->prefs->storePeriod(std::move(*day));
  co_await storing;
  if (!isNew) co_return std::nullopt;
  co_return NewError{shape, std::move(key)};
}

// Closes a stored day that is not today's without waiting for the next event. It makes no new day;
// currentDayOf does that when something is counted.
bridge::Future<void> rollOver(PartsPtr parts) {
  auto asking = parts->prefs->isEnabled();
  const bool enabled = co_await asking;
  if (!enabled) co_return;
  auto reading = parts->prefs->readPeriod();
  std::optional<DayStatistics> stored = co_await reading;
  if (!stored || stored->periodDay == dayStampOf(parts->clock->now())) co_return;
  auto clearing = parts->prefs->clearPeriod();
  co_await clearing;
  // The period has already been cleared here, so without an enqueueDay callback the old day is
  // dropped.
  if (stored->isEmpty() || !parts->enqueueDay) co_return;
  auto queueing = parts->enqueueDay(std::move(*stored));
  co_await queueing;
}

// Adds tags to today's stored day if there is one. It neither creates a day nor closes an old one,
// and it stores only if a name was really added.
bridge::Future<void> addExperiments(PartsPtr parts) {
  auto reading = parts->prefs->readPeriod();
  std::optional<DayStatistics> stored = co_await reading;
  if (!stored || stored->periodDay != dayStampOf(parts->clock->now()) || !parts->featureTagsNow) co_return;
  bool added = false;
  // The insert stands left of the || on purpose: with "added ||" first, the short circuit would
  // skip the inserts after the first new name.
  for (const std::string& name : parts->featureTagsNow())
    if (isListed(kExperiments, name)) added = stored->experiments.insert(name).second || added;
  if (!added) co_return;
  auto storing = parts->prefs->storePeriod(std::move(*stored));
  co_await storing;
}

}  // namespace statistics_recorder_detail

namespace srd = statistics_recorder_detail;

std::string errorKeyHash(std::string_view text) { return srd::padded(srd::hex(srd::fnv64(text))); }

// Writes the 64-bit hash as a signed number in hex. All bits set means -1 and gives "-1", padded
// to fourteen zeros followed by "-1", with the zeros in front of the sign. The smallest value
// gives "-8000000000000000", 17 characters, which padding leaves alone.
std::string crashMarkerHash(std::string_view text) {
  const std::uint64_t hash = srd::fnv64(text);
  // The signed value's magnitude by two's complement, also for the smallest.
  if ((hash >> 63) != 0) return srd::padded(std::string("-").append(srd::hex(~hash + 1)));
  return srd::padded(srd::hex(hash));
}

// Hashes UTF-16 units, not UTF-8 bytes, each xored in whole. For ASCII both would agree; for other
// text they would not, and event ids already marked would no longer match. The result is not
// padded, so it has one to eight digits.
std::string memberHash(std::string_view memberKey) {
  std::uint32_t hash = srd::kFnv32Basis;
  for (const char16_t unit :
       QString::fromUtf8(memberKey.data(), static_cast<qsizetype>(memberKey.size())).toStdU16String()) {
    hash ^= static_cast<std::uint32_t>(unit);
    hash *= srd::kFnv32Prime;
  }
  return srd::hex(hash);
}

// The separator after the kind stays even for an empty reason: a resume gives "resumed||" plus the
// member's hash, and an event without reason or member gives "nolive|". The member enters as a
// hash, not as its key.
std::string autoEventId(std::string_view kind, std::string_view reason, const std::optional<std::string>& memberKey) {
  std::string id = std::string(kind) + "|" + std::string(reason);
  if (memberKey) id.append("|").append(memberHash(*memberKey));
  return id;
}

StatisticsRecorder::StatisticsRecorder(Parts parts)
    : state_(std::make_shared<State>()), parts_(std::make_shared<const Parts>(std::move(parts))) {}

namespace {

// One step of the recorder's chain.
template <class T>
bridge::Future<T> inChain(shell::SerialQueue& chain, srd::PartsPtr parts, std::string what,
                          std::function<bridge::Future<T>()> body) {
  // The closure owns its parts, label and body, since it may run long after the caller has
  // returned. Logging happens inside the step, so the log line is written even if nobody awaits
  // the future.
  return shell::runSerialized(chain, [parts = std::move(parts), what = std::move(what), body = std::move(body)] {
    return srd::logged<T>(parts, what, body);
  });
}

}  // namespace

// Reads the day directly rather than as a step of the chain.
bridge::Future<std::optional<DayStatistics>> StatisticsRecorder::currentDay() const {
  return srd::currentDayOf(parts_);
}

bridge::Future<void> StatisticsRecorder::update(DayStatistics day) const {
  return parts_->prefs->storePeriod(std::move(day));
}

bridge::Future<void> StatisticsRecorder::rollOverAtStart() const {
  return inChain<void>(state_->chain, parts_, "the change of day", [parts = parts_] { return srd::rollOver(parts); });
}

bridge::Future<void> StatisticsRecorder::noteExperiments() const {
  return inChain<void>(state_->chain, parts_, "the experiments",
                       [parts = parts_] { return srd::addExperiments(parts); });
}

namespace {

// A change of the shape's connect counters; without a shape the day is
// stored unchanged.
srd::Edit onShape(std::function<void(ConnectStatistics&)> change) {
  return [change = std::move(change)](DayStatistics& day, const srd::Shape& shape) {
    if (shape) change(day.shape(*shape));
  };
}

srd::Edit onDay(std::function<void(DayStatistics&)> change) {
  return [change = std::move(change)](DayStatistics& day, const srd::Shape&) { change(day); };
}

}  // namespace

// A tunnel whose shape cannot be resolved counts no attempt, but the day is stored all the same.
bridge::Future<void> StatisticsRecorder::recordConnectStart(bool automatic, std::string tunnelId) const {
  auto edit = onShape([automatic](ConnectStatistics& s) { ++(automatic ? s.autoAttempts : s.manualAttempts); });
  return inChain<void>(state_->chain, parts_, "the attempt", [parts = parts_, tunnelId = std::move(tunnelId), edit] {
    return srd::editDay(parts, tunnelId, edit, false);
  });
}

bridge::Future<void> StatisticsRecorder::recordConnectFailure(bool automatic, std::string errorClass,
                                                              std::string tunnelId) const {
  // Trimmed so that padding does not split one class into two counters. A blank name still counts
  // the failure, just under no class.
  const std::string name = QString::fromStdString(errorClass).trimmed().toStdString();
  auto edit = onShape([automatic, name](ConnectStatistics& s) {
    ++(automatic ? s.autoFailures : s.manualFailures);
    if (!name.empty()) ++s.errorClasses.at(name);
  });
  return inChain<void>(state_->chain, parts_, "the failure", [parts = parts_, tunnelId = std::move(tunnelId), edit] {
    return srd::editDay(parts, tunnelId, edit, false);
  });
}

bridge::Future<void> StatisticsRecorder::recordConnectSuccess(std::optional<std::int64_t> ms,
                                                              std::string tunnelId) const {
  // With no time only the shape's row is made.
  auto edit = onShape([ms](ConnectStatistics& s) {
    if (ms) ++s.handshakeMs[handshakeBucket(*ms)];
  });
  return inChain<void>(
      state_->chain, parts_, "the handshake time",
      [parts = parts_, tunnelId = std::move(tunnelId), edit] { return srd::editDay(parts, tunnelId, edit, false); });
}

bridge::Future<void> StatisticsRecorder::recordAbandoned(bool automatic, std::string tunnelId) const {
  auto edit = onShape([automatic](ConnectStatistics& s) { ++(automatic ? s.autoAbandoned : s.manualAbandoned); });
  return inChain<void>(
      state_->chain, parts_, "the abandoned attempt",
      [parts = parts_, tunnelId = std::move(tunnelId), edit] { return srd::editDay(parts, tunnelId, edit, false); });
}

bridge::Future<void> StatisticsRecorder::recordDownloadCheck(bool cut, bool cellular, bool silent,
                                                             std::string tunnelId) const {
  // The narrower counters rise only together with the wider ones, so cuts never exceed checks, nor
  // silent cuts all cuts. A cut on cellular that was not silent raises four counters: checks,
  // cuts, cellular checks and cellular cuts. The silent flag is ignored when there was no cut.
  auto edit = onShape([cut, cellular, silent](ConnectStatistics& s) {
    ++s.downloadChecks;
    if (cut) {
      ++s.downloadCuts;
      if (silent) ++s.downloadCutsSilent;
    }
    if (cellular) {
      ++s.downloadChecksCellular;
      if (cut) ++s.downloadCutsCellular;
    }
  });
  return inChain<void>(
      state_->chain, parts_, "the download check",
      [parts = parts_, tunnelId = std::move(tunnelId), edit] { return srd::editDay(parts, tunnelId, edit, false); });
}

namespace {

// For counters that belong to the day as a whole. No key is passed, so no shape is resolved.
bridge::Future<void> dayStep(shell::SerialQueue& chain, srd::PartsPtr parts, std::string what,
                             std::function<void(DayStatistics&)> change) {
  srd::Edit edit = onDay(std::move(change));
  return inChain<void>(chain, parts, std::move(what),
                       [parts, edit] { return srd::editDay(parts, std::nullopt, edit, false); });
}

}  // namespace

bridge::Future<void> StatisticsRecorder::recordInboundDeath() const {
  return dayStep(state_->chain, parts_, "the inbound death", [](DayStatistics& day) { ++day.inboundDeaths; });
}

bridge::Future<void> StatisticsRecorder::recordCrash() const {
  return dayStep(state_->chain, parts_, "the crash", [](DayStatistics& day) { ++day.crashes; });
}

bridge::Future<void> StatisticsRecorder::recordRuleListError(std::string code) const {
  // Checked before queueing, so unlisted text cannot become a counter's name. The caller gets a
  // finished future and can await it as usual.
  if (!isListed(kRuleListProblemCodes, code)) return shell::settledFuture();
  return dayStep(state_->chain, parts_, "the rule-list problem",
                 [code](DayStatistics& day) { ++day.ruleSetErrors.at(code); });
}

bridge::Future<void> StatisticsRecorder::recordNetworkSwitch(std::string formerKind, std::string newKind) const {
  const std::string next = normalizeNetworkKind(newKind);
  // Losing the network is one counter whatever came before: "mobile" to "none" is counted as
  // "any>none". Otherwise both kinds are normalised, which bounds the number of possible keys.
  const std::string key = next == "none" ? std::string("any>none") : normalizeNetworkKind(formerKind) + ">" + next;
  return dayStep(state_->chain, parts_, "the network switch",
                 [key](DayStatistics& day) { ++day.network.switches.at(key); });
}

bridge::Future<void> StatisticsRecorder::recordReconnectAfterSwitch(bool ok, std::int64_t ms) const {
  return dayStep(state_->chain, parts_, "the reconnect", [ok, ms](DayStatistics& day) {
    ++(ok ? day.network.reconnectOk : day.network.reconnectFailed);
    // Four buckets: under 1 s, under 3 s, under 10 s, and the rest. A reconnect of exactly 3000 ms
    // falls into the third. Failed reconnects are timed here too.
    ++day.network.reconnectMsBuckets[srd::bucketOf<3>(ms, {1000, 3000, 10000})];
  });
}

bridge::Future<void> StatisticsRecorder::recordNoInternetPeriod(std::int64_t seconds) const {
  return dayStep(state_->chain, parts_, "the period without internet", [seconds](DayStatistics& day) {
    ++day.network.noInternetPeriods;
    // Bounds in seconds: 45 falls into the second bucket, 600 into the last.
    ++day.network.noInternetSecBuckets[srd::bucketOf<3>(seconds, {10, 60, 600})];
  });
}

namespace {

bridge::Future<void> autoStep(shell::SerialQueue& chain, srd::PartsPtr parts, srd::AutoEvent event) {
  return inChain<void>(chain, parts, "the automatic-group event",
                       [parts, event = std::move(event)] { return srd::recordAutoEvent(parts, event); });
}

}  // namespace

bridge::Future<void> StatisticsRecorder::recordAutoSwitch(std::int64_t atMs, std::string reason,
                                                          std::string memberKey) const {
  // An unlisted reason returns before the event is queued, so it is not marked as counted either.
  if (!isListed(kSwitchReasons, reason)) return shell::settledFuture();
  srd::AutoEvent event{
      atMs, "switched", reason, memberKey, true, [reason](DayStatistics& day, const srd::Shape& shape) {
        // The reason is counted even when the member's shape is unknown; only the per-shape row is
        // then left out.
        ++day.autoSelect.switches.at(reason);
        if (shape) ++day.autoSelect.members.at(*shape).picked;
      }};
  return autoStep(state_->chain, parts_, std::move(event));
}

bridge::Future<void> StatisticsRecorder::recordAutoPause(std::int64_t atMs, std::string reason,
                                                         std::string memberKey) const {
  if (!isListed(kPauseReasons, reason)) return shell::settledFuture();
  srd::AutoEvent event{atMs, "paused", reason, memberKey, true, [reason](DayStatistics& day, const srd::Shape& shape) {
                         ++day.autoSelect.pauses.at(reason);
                         if (!shape) return;
                         AutoMemberStatistics& member = day.autoSelect.members.at(*shape);
                         // Any listed reason other than "handshake" counts as a freeze for the
                         // member, so a reason added to kPauseReasons needs a decision here.
                         ++(reason == "handshake" ? member.pausedHandshake : member.pausedFreeze);
                       }};
  return autoStep(state_->chain, parts_, std::move(event));
}

bridge::Future<void> StatisticsRecorder::recordAutoResume(std::int64_t atMs, std::string memberKey) const {
  // The member only enters the event's id.
  srd::AutoEvent event{atMs,      "resumed", "",
                       memberKey, false,     [](DayStatistics& day, const srd::Shape&) { ++day.autoSelect.resumes; }};
  return autoStep(state_->chain, parts_, std::move(event));
}

bridge::Future<void> StatisticsRecorder::recordAutoNoLive(std::int64_t atMs) const {
  srd::AutoEvent event{atMs,         "nolive", "",
                       std::nullopt, false,    [](DayStatistics& day, const srd::Shape&) { ++day.autoSelect.noLive; }};
  return autoStep(state_->chain, parts_, std::move(event));
}

bridge::Future<void> StatisticsRecorder::recordAutoHeld(std::int64_t seconds, std::string memberKey) const {
  // Negative times become 0 and are dropped without touching the day; 100000 becomes 86400.
  const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, srd::kMaxHeldSeconds);
  if (clamped == 0) return shell::settledFuture();
  srd::Edit edit = [clamped](DayStatistics& day, const srd::Shape& shape) {
    // Dereferenced without a check because editDay is called below with storeOnlyWithShape set, so
    // the edit does not run without a shape. Passing false there would break this line.
    day.autoSelect.members.at(*shape).heldSec += clamped;
  };
  return inChain<void>(
      state_->chain, parts_, "the held time",
      [parts = parts_, memberKey = std::move(memberKey), edit] { return srd::editDay(parts, memberKey, edit, true); });
}

bridge::Future<void> StatisticsRecorder::recordCorporateSignIn() const {
  return dayStep(state_->chain, parts_, "the corporate sign-in", [](DayStatistics& day) { ++day.corporate.signIns; });
}

bridge::Future<void> StatisticsRecorder::recordCorporateSignedIn() const {
  return dayStep(state_->chain, parts_, "the corporate sign-in", [](DayStatistics& day) { ++day.corporate.signedIn; });
}

bridge::Future<void> StatisticsRecorder::recordCorporateSignInCancelled() const {
  return dayStep(state_->chain, parts_, "the cancelled corporate sign-in",
                 [](DayStatistics& day) { ++day.corporate.signInsCancelled; });
}

bridge::Future<void> StatisticsRecorder::recordCorporateSignInFailure(std::string kind) const {
  if (!isListed(kCorporateFailureKinds, kind)) return shell::settledFuture();
  return dayStep(state_->chain, parts_, "the corporate sign-in failure",
                 [kind](DayStatistics& day) { ++day.corporate.signInFailures.at(kind); });
}

bridge::Future<void> StatisticsRecorder::recordCorporateConnected() const {
  return dayStep(state_->chain, parts_, "the corporate connection",
                 [](DayStatistics& day) { ++day.corporate.connected; });
}

bridge::Future<void> StatisticsRecorder::recordCorporateReconnect() const {
  return dayStep(state_->chain, parts_, "the corporate reconnect",
                 [](DayStatistics& day) { ++day.corporate.reconnects; });
}

bridge::Future<void> StatisticsRecorder::recordCorporateEnd(std::string reason) const {
  if (!isListed(kCorporateEndReasons, reason)) return shell::settledFuture();
  return dayStep(state_->chain, parts_, "the corporate end",
                 [reason](DayStatistics& day) { ++day.corporate.ends.at(reason); });
}

bridge::Future<void> StatisticsRecorder::recordCorporateChannel(std::string channel) const {
  if (!isListed(kCorporateChannels, channel)) return shell::settledFuture();
  return dayStep(state_->chain, parts_, "the corporate channel",
                 [channel](DayStatistics& day) { ++day.corporate.channels.at(channel); });
}

bridge::Future<std::optional<NewError>> StatisticsRecorder::recordError(
    std::string errorClass, std::string networkKind, std::string message, std::string source,
    std::optional<std::string> tunnelOrMember) const {
  return inChain<std::optional<NewError>>(
      state_->chain, parts_, "the error",
      [parts = parts_, errorClass = std::move(errorClass), networkKind = std::move(networkKind),
       message = std::move(message), source = std::move(source), tunnelOrMember = std::move(tunnelOrMember)] {
        // Passed as copies: the coroutine keeps its own arguments while it is suspended.
        return srd::recordError(parts, errorClass, networkKind, message, source, tunnelOrMember);
      });
}

namespace {

// A free coroutine that holds the parts by shared pointer, so it does not depend on the
// ErrorRecorder staying alive.
bridge::Future<void> recordAndSample(std::shared_ptr<const ErrorRecorder::Parts> parts, std::string errorClass,
                                     std::string message, std::string source, std::optional<std::string> networkKind,
                                     std::optional<std::string> tunnelOrMember) {
  if (!parts->recorder) co_return;
  // The caller's kind wins, then the callback's current one, then "other".
  const std::string network = networkKind ? *networkKind : (parts->networkKind ? parts->networkKind() : "other");
  auto recording = parts->recorder->recordError(errorClass, network, message, source, tunnelOrMember);
  const std::optional<NewError> added = co_await recording;
  // Reached once the day with the new entry has been stored. Sampling runs outside the recorder's
  // chain, so a slow sample does not hold up later counts.
  if (!added || !parts->sample) co_return;
  std::optional<StatisticsJson> shape;
  if (added->shape) shape = added->shape->toJson();
  auto sampling = parts->sample(network, std::move(shape), added->key);
  co_await sampling;
}

}  // namespace

bridge::Future<void> ErrorRecorder::record(std::string errorClass, std::string message, std::string source,
                                           std::optional<std::string> networkKind,
                                           std::optional<std::string> tunnelOrMember) const {
  return recordAndSample(parts_, std::move(errorClass), std::move(message), std::move(source), std::move(networkKind),
                         std::move(tunnelOrMember));
}

namespace statistics_recorder_detail {

// A text member of a replayed line, or null.
struct LineTexts {
  const StatisticsJson& item;
  // A missing key and a value of another type both give null, so callers test once. The pointer
  // leads into the item and is valid as long as the item is.
  const StatisticsJson* operator()(const char* key) const {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? &*it : nullptr;
  }
};

}  // namespace statistics_recorder_detail

// Replays the lines one after another, awaiting each, so they are counted in their order. Both
// recorders are taken by reference and used after suspension, so they must outlive the returned
// future.
bridge::Future<void> replayPendingStatisticsEvents(const StatisticsRecorder& recorder, const ErrorRecorder& errors,
                                                   std::vector<std::string> lines,
                                                   std::function<std::string()> currentNetworkKind) {
  const StatisticsRecorder* r = &recorder;
  const ErrorRecorder* e = &errors;
  std::optional<std::string> network;
  for (const std::string& line : lines) {
    // Parsing without exceptions: a damaged line comes back as discarded and is skipped, and the
    // lines after it are still replayed.
    const StatisticsJson item = StatisticsJson::parse(line, nullptr, false);
    if (item.is_discarded() || !item.is_object()) continue;
    const srd::LineTexts text{item};
    const StatisticsJson* kind = text("t");
    if (kind == nullptr) continue;
    const std::string t = kind->get<std::string>();
    if (t == "switch" && text("from") && text("to")) {
      // Remembered so that later error lines are filed under the network they happened on, not the
      // one in use during the replay.
      network = normalizeNetworkKind(text("to")->get<std::string>());
      auto counting = r->recordNetworkSwitch(text("from")->get<std::string>(), text("to")->get<std::string>());
      co_await counting;
    } else if (t == "reconnect" && item.contains("ok") && item["ok"].is_boolean() && item.contains("ms") &&
               item["ms"].is_number()) {
      // Limited while still a double, because converting one outside the int64 range is undefined.
      // A value of 1e300 becomes 1e15 and lands in the last bucket; fractions are cut off.
      const double ms = std::clamp(item["ms"].get<double>(), -1e15, 1e15);
      auto counting = r->recordReconnectAfterSwitch(item["ok"].get<bool>(), static_cast<std::int64_t>(ms));
      co_await counting;
    } else if (t == "download" && text("zavira") && item.contains("cut") && item["cut"].is_boolean() && text("net")) {
      const bool cellular = normalizeNetworkKind(text("net")->get<std::string>()) == "mobile";
      // Optional, unlike the other fields: a line without it counts as not silent.
      const bool silent = item.contains("silent") && item["silent"].is_boolean() && item["silent"].get<bool>();
      auto counting = r->recordDownloadCheck(item["cut"].get<bool>(), cellular, silent,
                                             text("zavira")->get<std::string>());
      co_await counting;
    } else if (t == "error" && text("source") && isListed(kErrorSources, text("source")->get<std::string>()) &&
               text("errorClass") && text("message")) {
      // Errors before the first switch line have no recorded network, so the current kind is asked
      // for, with "other" when there is no callback.
      const std::string kindNow = network ? *network : (currentNetworkKind ? currentNetworkKind() : "other");
      auto recording = e->record(text("errorClass")->get<std::string>(), text("message")->get<std::string>(),
                                 text("source")->get<std::string>(), kindNow);
      co_await recording;
    }
  }
}

}  // namespace vexo::app::diagnostics
