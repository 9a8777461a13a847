/*
 * Turns the core's group events into what the UI reads (day log, last switch, pause causes, pause
 * records) and carries mark changes to the running group, the stored memory and the YAML writer.
 * Events enter through routeEvent, which holds a balancer's events until its shape load ends, then
 * reach onEvent. Mark changes edit the loaded memory first, and commitMarks then spreads them.
 * Coroutines here keep a copy of alive_ and test it after waiting, before they touch the model
 * again.
 */
#include "app/tunnels/auto/auto_group_events.hpp"

#include <QDateTime>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

AutoTime autoTimeOfMs(std::uint64_t ms) {
  return AutoTime(std::chrono::duration_cast<AutoTime::duration>(std::chrono::milliseconds(ms)));
}

// The day depends on the machine's time zone: 23:30 UTC already belongs to the next day at UTC+1.
QDate dayOf(AutoTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
}

// Any reason other than freeze comes out as handshake.
AutoPauseCause pauseCauseOf(bridge::AutoPauseReason reason) {
  return reason == bridge::AutoPauseReason::freeze ? AutoPauseCause::freeze : AutoPauseCause::handshake;
}

// Compiles only while all alternatives of the variant have a field named `at`, so a new event type
// needs one too.
AutoTime dayEventTime(const AutoGroupDayEvent& item) {
  return std::visit([](const auto& e) { return e.at; }, item);
}

}  // namespace vexo::app::tunnels

// ---- the group model's side of the events and the marks ----

namespace vexo::app::tunnels {

namespace auto_group_events_detail {

constexpr std::string_view kOneServerPrefix = "server-";

}  // namespace auto_group_events_detail

// True only for a known balancer entry whose member list has not been recorded. One-server keys
// and unknown ids give false, so their events are never held back.
bool AutoGroupModel::awaitsBalancerMembers(const std::string& key) const {
  if (key.starts_with(auto_group_events_detail::kOneServerPrefix) || balancerLists_.contains(key)) return false;
  const auto entry = entryById(key);
  return entry && isBalancerEntry(*entry);
}

void AutoGroupModel::routeEvent(const bridge::AutoGroupEvent& event) {
  const std::string& key = event.group;
  // An existing queue means a load is under way. Later events must join it even if the list has
  // arrived meanwhile, or they would overtake the ones still waiting.
  if (const auto held = heldEvents_.find(key); held != heldEvents_.end()) {
    held->second.push_back(event);
    return;
  }
  if (!awaitsBalancerMembers(key)) {
    onEvent(event);
    return;
  }
  // The queue exists before the load starts, so runHeldEvents finds it however soon the load ends,
  // and only the first held event starts a load.
  heldEvents_[key].push_back(event);
  const auto entry = entryById(key);
  // Replayed whatever the load's outcome: a failed listing names members
  // by their own names rather than losing the events.
  loadShape(*entry).then([alive = std::weak_ptr<bool>(alive_), this, key](const bridge::Future<bool>&) {
    const auto live = alive.lock();
    if (live && *live) runHeldEvents(key);
  });
}

void AutoGroupModel::runHeldEvents(const std::string& key) {
  const auto held = heldEvents_.find(key);
  if (held == heldEvents_.end()) return;
  // Taken out of the map before the replay: an event routed meanwhile then takes its own path
  // instead of growing the vector being walked. After disposal the held events are dropped.
  const auto events = std::move(held->second);
  heldEvents_.erase(held);
  if (disposed_) return;
  for (const auto& event : events) onEvent(event);
}

// Order matters between events. A pause of "PROXY-a" files its cause under "a", a following switch
// with reason `paused` reads that cause into fromCause, and the resume erases it.
void AutoGroupModel::onEvent(const bridge::AutoGroupEvent& event) {
  const AutoTime at = autoTimeOfMs(event.at_ms);
  const std::string& key = event.group;
  if (key.starts_with(auto_group_events_detail::kOneServerPrefix)) {
    onOneServerEvent(key.substr(auto_group_events_detail::kOneServerPrefix.size()), event.kind, at);
    return;
  }
  bool noLive = false;
  // Filled inside the visit but emitted after it, so listeners of the signal find the last switch,
  // the memory and the day log already updated.
  std::optional<MemberSwitchEvent> told;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, bridge::AutoGroupEventKind::Switched>) {
          MemberSwitchEvent item;
          item.at = at;
          std::optional<std::string> left;
          if (kind.from) {
            left = suffixOrSelf(*kind.from);
            item.fromTitle = memberTitle(key, *left);
          }
          item.to = suffixOrSelf(kind.to);
          item.toTitle = memberTitle(key, item.to);
          item.reason = kind.reason;
          // Found only if the pause came first and has not been resumed since.
          if (kind.reason == AutoSwitchReason::paused && left) item.fromCause = pauseCause(key, *left);
          item.key = key;
          lastSwitch_.insert_or_assign(key, item);
          // Without loaded memory the last good member is simply not noted; the log and
          // lastSwitch_ still get the switch.
          if (auto* memory = mutableMemory(key)) memory->lastGood = item.to;
          recordDayEvent(key, item);
          // Connects, switches caused by marks and switches with no member left are logged but not
          // announced.
          if (left && kind.reason != AutoSwitchReason::connect && kind.reason != AutoSwitchReason::marked) told = item;
        } else if constexpr (std::is_same_v<Kind, bridge::AutoGroupEventKind::Paused>) {
          const std::string member = suffixOrSelf(kind.member);
          const AutoPauseCause cause = pauseCauseOf(kind.reason);
          pauseCauses_[key][member] = cause;
          recordDayEvent(key, MemberPauseEvent{at, memberTitle(key, member), autoTimeOfMs(kind.untilMs), cause});
        } else if constexpr (std::is_same_v<Kind, bridge::AutoGroupEventKind::Resumed>) {
          const std::string member = suffixOrSelf(kind.member);
          // Uses find because operator[] would leave an empty map behind for a group that never
          // had a pause.
          if (const auto causes = pauseCauses_.find(key); causes != pauseCauses_.end()) causes->second.erase(member);
          recordDayEvent(key, MemberResumeEvent{at, memberTitle(key, member)});
        } else {
          recordDayEvent(key, NoLiveMemberEvent{at});
          noLive = true;
        }
      },
      event.kind.value);
  // The switch stream closes with dispose().
  if (told && !disposed_) emit switched(*told);
  notify();
  // Runs last, so the handler already sees the event in the day log.
  if (noLive && noLiveHandler_) noLiveHandler_(key);
}

// Keeps just the latest pause per entry and no day log; kinds other than Paused and Resumed are
// ignored. The id comes without its prefix, so "server-a" arrives as "a".
void AutoGroupModel::onOneServerEvent(const std::string& entryId, const bridge::AutoGroupEventKind& kind, AutoTime at) {
  if (const auto* paused = std::get_if<bridge::AutoGroupEventKind::Paused>(&kind.value)) {
    const std::string key = std::string(auto_group_events_detail::kOneServerPrefix) + entryId;
    serverPauses_.insert_or_assign(
        entryId,
        MemberPauseEvent{at, memberTitle(key, entryId), autoTimeOfMs(paused->untilMs), pauseCauseOf(paused->reason)});
    notify();
  } else if (std::holds_alternative<bridge::AutoGroupEventKind::Resumed>(kind.value)) {
    // A resume with no pause on record changes nothing, so it does not notify.
    if (serverPauses_.erase(entryId) > 0) notify();
  }
}

void AutoGroupModel::recordDayEvent(const std::string& key, AutoGroupDayEvent item) {
  auto& log = dayLog_[key];
  const QDate today = dayOf(clock_->now());
  // Old days are dropped before the item is judged, so even an item that is itself too old to be
  // kept cleans the log.
  std::erase_if(log, [&](const AutoGroupDayEvent& e) { return dayOf(dayEventTime(e)) < today; });
  if (!(dayOf(dayEventTime(item)) < today)) log.push_back(std::move(item));
  // Items stay in order of arrival and the oldest go first: with 201 items, one is cut from the
  // front.
  if (log.size() > kDayLogLimit)
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kDayLogLimit));
}

// ---- marks ----

std::optional<std::vector<std::string>> AutoGroupModel::filterForMarks(const ZaviraEntry& entry,
                                                                       const AutoGroupMemory& memory) const {
  // No value means no filter, for instance when the members cannot be listed. An empty list is
  // something else: only marked members are wanted, but no mark matches a member.
  const auto members = membersOf(entry, entries_(), runningGroupOf(entryId(entry)));
  if (!members) return std::nullopt;
  std::vector<MemberMarkPair> pairs;
  pairs.reserve(members->size());
  // Marks are item keys while the filter lists member names, so both travel together: marks item-c
  // and item-a over members a, b, c give {a, c}.
  for (const auto& m : *members) pairs.push_back(MemberMarkPair{m.name, m.itemKey});
  bridge::KeyMemory marks;
  marks.only_marked = memory.onlyMarked;
  marks.marked.assign(memory.marked.begin(), memory.marked.end());
  return markedMembersFilter(marks, pairs);
}

// Hands the filter over only when the memory is loaded, the group is running and, for a balancer,
// the member list is known. A filter already on record as handed is not sent again.
bridge::Future<void> AutoGroupModel::pushMarks(const ZaviraEntry& entry) {
  const auto alive = alive_;
  const std::string key = entryId(entry);
  const auto* memory = this->memory(key);
  if (memory == nullptr || !runningGroupOf(key)) co_return;
  if (isBalancerEntry(entry) && !balancerLists_.contains(key)) {
    log(key + ": its members are not known; its group keeps its filter");
    co_return;
  }
  const auto filter = filterForMarks(entry, *memory);
  if (const auto handed = handedFilters_.find(key);
      handed != handedFilters_.end() && sameTextList(handed->second, filter))
    co_return;
  // Recorded before the wait, so a second push of the same filter during the call stops at the
  // check above.
  handedFilters_.insert_or_assign(key, filter);
  bool taken = false;
  std::exception_ptr error;
  try {
    auto pending = core_.autoSetOnly(key, filter);
    taken = co_await pending;
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  // The marks stay as they are; the next push tries again.
  if (!taken || error) forgetPushedFilter(key, filter);
  if (error) log(key + ": the marks could not be handed to its group: " + errorLine(error));
}

// Compares before erasing: if a newer filter was recorded while the call was pending, its record
// must survive the older call's failure.
void AutoGroupModel::forgetPushedFilter(const std::string& key, const std::optional<std::vector<std::string>>& filter) {
  const auto it = handedFilters_.find(key);
  if (it != handedFilters_.end() && it->second == filter) handedFilters_.erase(it);
}

// Restarts the wait with each change, so a burst ends in one write: changes at 0, 300 and 600 ms
// write at 1100 ms.
void AutoGroupModel::scheduleYamlMarks(const std::string& key) {
  if (!marksWriter_) return;
  if (const auto running = yamlTimers_.find(key); running != yamlTimers_.end()) {
    clock_->cancel(running->second);
    yamlTimers_.erase(running);
  }
  const auto timer = clock_->schedule(std::chrono::milliseconds(500), [alive = std::weak_ptr<bool>(alive_), this, key] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    // Removed before the write starts, so a change made during the write sets a new timer rather
    // than cancelling one that has fired.
    yamlTimers_.erase(key);
    writeYamlMarks(key);
  });
  yamlTimers_[key] = timer;
}

bridge::Future<void> AutoGroupModel::writeYamlMarks(const std::string& key) {
  const auto alive = alive_;
  const std::string id = key;
  // Waits on a copy, since marksChain_ may be replaced by a later store meanwhile. The entry is
  // looked up only afterwards because it may have gone by then.
  auto chain = marksChain_;
  co_await chain;  // the chain's stores never fail
  if (!*alive) co_return;
  const auto entry = entryById(id);
  if (disposed_ || !marksWriter_ || !entry || !isAutoEntry(*entry)) co_return;
  const auto subscription = std::visit([](const auto& e) { return e.subscriptionId; }, *entry);
  if (!subscription) co_return;
  std::exception_ptr error;
  try {
    auto writing = marksWriter_(*subscription);
    co_await writing;
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  if (error) log(id + ": its YAML could not take the marks: " + errorLine(error));
}

// The new store becomes the chain's tail before returning, so the next one queues behind it and
// stores reach the core in the order they were asked for.
bridge::Future<void> AutoGroupModel::queueMarksStore(const std::string& key) {
  auto store = storeMarksAfter(marksChain_, key);
  marksChain_ = store;
  return store;
}

// The key is taken by value because the coroutine can outlast its caller's string. Memory is read
// after the wait, so a queued store writes the marks as they are then. Errors are caught and
// logged, which lets the chain go on after a failure.
bridge::Future<void> AutoGroupModel::storeMarksAfter(bridge::Future<void> previous, std::string key) {
  const auto alive = alive_;
  co_await previous;
  if (!*alive) co_return;
  const auto* memory = this->memory(key);
  if (memory == nullptr) co_return;
  const std::vector<std::string> marked(memory->marked.begin(), memory->marked.end());
  std::exception_ptr error;
  try {
    auto storing = core_.autoMemorySetMarks(key, memory->onlyMarked, marked);
    co_await storing;
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  if (error) log(key + ": the marks could not be stored: " + errorLine(error));
}

bridge::Future<void> AutoGroupModel::commitMarks(const ZaviraEntry& entry) {
  const ZaviraEntry kept = entry;
  scheduleYamlMarks(entryId(kept));
  // Queued before the push is awaited, so a slow group does not delay this store's place in the
  // chain.
  auto store = queueMarksStore(entryId(kept));
  auto push = pushMarks(kept);
  co_await push;
  co_await store;
}

bridge::Future<void> AutoGroupModel::toggleMark(const ZaviraEntry& entry, const std::string& itemKey) {
  const auto alive = alive_;
  // Copied because the references may be gone once the coroutine resumes after the load.
  const ZaviraEntry kept = entry;
  const std::string mark = itemKey;
  auto loading = load(kept);
  co_await loading;
  if (!*alive) co_return;
  auto* memory = mutableMemory(entryId(kept));
  if (memory == nullptr) co_return;
  // An erase count of zero means the mark was absent, so it is added.
  if (memory->marked.erase(mark) == 0) memory->marked.insert(mark);
  notify();
  auto committing = commitMarks(kept);
  co_await committing;
}

bridge::Future<void> AutoGroupModel::setOnlyMarked(const ZaviraEntry& entry, bool value) {
  const auto alive = alive_;
  const ZaviraEntry kept = entry;
  auto loading = load(kept);
  co_await loading;
  if (!*alive) co_return;
  auto* memory = mutableMemory(entryId(kept));
  if (memory == nullptr || memory->onlyMarked == value) co_return;
  memory->onlyMarked = value;
  notify();
  auto committing = commitMarks(kept);
  co_await committing;
}

bridge::Future<void> AutoGroupModel::moveMarks(std::string key,
                                               std::vector<std::pair<std::string, std::string>> moved) {
  const auto alive = alive_;
  if (moved.empty()) co_return;
  auto loading = loadMemory(key);
  const bool loaded = co_await loading;
  if (!*alive) co_return;
  auto* memory = loaded ? mutableMemory(key) : nullptr;
  if (memory == nullptr) {
    log(key + ": its memory could not be read; the marks of " + std::to_string(moved.size()) +
        " server(s) moved to a new link stay on the old one");
    co_return;
  }
  // Built into a new set, so a mark is replaced once at most: with moves a to b and b to c, marks
  // {a, b} become {b, c}. Two marks that end on the same key merge.
  const std::map<std::string, std::string> to(moved.begin(), moved.end());
  std::set<std::string> marked;
  for (const auto& mark : memory->marked) {
    const auto it = to.find(mark);
    marked.insert(it == to.end() ? mark : it->second);
  }
  if (marked == memory->marked) co_return;
  memory->marked = std::move(marked);
  notify();
  // Only the stored memory follows; unlike commitMarks, no filter is pushed and no YAML write is
  // scheduled.
  auto storing = queueMarksStore(key);
  co_await storing;
}

bridge::Future<void> AutoGroupModel::recordPings(const ZaviraEntry& entry,
                                                 const std::vector<bridge::SubscriptionDelay>& results) {
  const auto alive = alive_;
  const ZaviraEntry kept = entry;
  // Taken before the load, so the time is that of the call, not of the load's end. The usable
  // results are also copied out before the first wait, as `results` is a reference.
  const AutoTime now = clock_->now();
  std::vector<std::pair<std::string, std::int32_t>> measured;
  for (const auto& result : results) {
    // The core's samples carry a signed delay: a larger value is no delay.
    if (!result.delay_ms || *result.delay_ms > std::uint32_t(std::numeric_limits<std::int32_t>::max())) continue;
    measured.emplace_back(result.name, std::int32_t(*result.delay_ms));
  }
  if (measured.empty()) co_return;
  auto loading = load(kept);
  co_await loading;
  if (!*alive) co_return;
  const std::string key = entryId(kept);
  // Missing memory skips only the model's copy; the core still gets the samples.
  if (auto* memory = mutableMemory(key)) {
    for (const auto& [name, delay] : measured) {
      MemberMeasurement& stored = memory->measured[name];
      stored.pingAt = now;
      stored.pingMs = delay;
    }
    notify();
  }
  // A clock before the epoch gives a negative count, which would turn into a huge unsigned number;
  // it becomes 0 instead.
  const auto atMs = std::uint64_t(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  std::vector<bridge::PingSample> samples;
  samples.reserve(measured.size());
  // The model's memory is keyed by the plain result name, the core's samples by proxyMemberName of
  // it.
  for (const auto& [name, delay] : measured) samples.push_back(bridge::PingSample{proxyMemberName(name), delay, atMs});
  std::exception_ptr error;
  try {
    auto storing = core_.autoMemoryRecordPings(key, samples);
    co_await storing;
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  if (error) log(key + ": the pings could not be stored: " + errorLine(error));
}

}  // namespace vexo::app::tunnels
