/*
 * Keeps the state of the automatic server groups and the small YAML reader that state depends on.
 * A shape load reads an entry's stored text, takes the member names from its main group and, for a
 * balancer entry, also asks the core for the member list; a memory load asks the core for marks,
 * measurements and the last good member. Both go through one keeper that shares a load per key,
 * and a per-key epoch makes a shape load that a refresh overtook drop its result. Running
 * snapshots are merged into the loaded memory and start the first load and marks push of a
 * session. After each suspension the loads check a shared alive flag before they touch a member
 * again.
 */
#include "app/tunnels/auto/auto_group_model.hpp"

#include <QString>

#include <algorithm>
#include <exception>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"

namespace vexo::app::tunnels {

namespace auto_group_model_detail {

// Members appear with this prefix in the YAML, in running snapshots and in the core's memory,
// while the model's own maps use the bare name. Names are converted where data enters.
constexpr std::string_view kProxyPrefix = "PROXY-";
constexpr std::string_view kMainGroup = "PROXY";
constexpr std::string_view kServerKeyPrefix = "server-";

// Returns a view into the same text, so the result lives only as long as the source. The carriage
// return is cut at the end only, which is enough for text with CRLF line ends.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string scalarText(std::string_view s) { return unquoteYamlScalar(s); }

// "proxy-groups:" at the start of a line with nothing after it but blanks.
bool isGroupsBlockLine(std::string_view line) {
  if (!line.starts_with("proxy-groups:")) return false;
  // 13 is the length of "proxy-groups:"; the two must change together.
  line.remove_prefix(13);
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// One line split into its columns and its text. For "  - name: PROXY" dashColumn is 2, indent is 4
// and body is "name: PROXY". The body is a view into the source line.
struct YamlLine {
  std::size_t indent = 0;  // column of the first character after any "- "
  bool item = false;       // the line starts a sequence item
  std::size_t dashColumn = 0;
  std::string_view body;  // after the indentation and the "- "
};

YamlLine readLine(std::string_view line) {
  YamlLine out;
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  // A dash opens an item only when a space or the end of the line follows, so "-5" and "---" stay
  // plain text.
  if (i < line.size() && line[i] == '-' && (i + 1 == line.size() || line[i + 1] == ' ')) {
    out.item = true;
    out.dashColumn = i;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  // For an item this is the column after the dash and its spaces, which is the column where the
  // further keys of the same mapping stand.
  out.indent = i;
  out.body = trimmed(line.substr(std::min(i, line.size())));
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The condition allows start == size, so text that ends in a newline yields one last empty line,
  // and empty text yields a single empty line.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "key: value" of a line body; none when the body is no such pair.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view body) {
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (colon + 1 < body.size() && body[colon + 1] != ' ') return std::nullopt;
  return std::pair{trimmed(body.substr(0, colon)), trimmed(body.substr(colon + 1))};
}

bool blankOrComment(std::string_view line) {
  const auto t = trimmed(line);
  return t.empty() || t.front() == '#';
}

// Hands out a reference into the entry, so the entry must outlive its use. The lambda spells out
// its return type because a deduced one would return a copy and leave a dangling reference.
const std::optional<std::string>& itemKeyOf(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.subscriptionItemKey; }, entry);
}

// The protocol label of a member's own configuration text, or none.
std::optional<std::string> protocolLabelOfText(std::string_view config) {
  // Text that does not parse and a proxy without a label both give none; storeBalancerMembers then
  // falls back to the type the core reports.
  const auto proxy = parseFirstClashProxy(config);
  return proxy ? clashProtocolLabel(*proxy) : std::nullopt;
}

}  // namespace auto_group_model_detail

namespace detail = auto_group_model_detail;

// ---- names ----

std::optional<std::string> proxyGroupSuffix(std::string_view name) {
  // The length test demands at least one character after the prefix: "PROXY-a" gives "a", while
  // "PROXY-" and "PROXY" give none.
  if (name.size() <= detail::kProxyPrefix.size() || !name.starts_with(detail::kProxyPrefix)) return std::nullopt;
  return std::string(name.substr(detail::kProxyPrefix.size()));
}

std::string suffixOrSelf(const std::string& name) { return proxyGroupSuffix(name).value_or(name); }

std::string proxyMemberName(std::string_view member) { return std::string(detail::kProxyPrefix) + std::string(member); }

// Finds the block, cuts the lines down to it, looks for the main group's name line and then for
// the list at the same column. The lines are views into yaml; the returned names are copies.
std::optional<std::vector<std::string>> clashGroupMembers(std::string_view yaml) {
  auto lines = detail::splitLines(yaml);
  // Only the "proxy-groups:" block counts: a group "PROXY" elsewhere (a
  // proxy of that name, a later section) is not the automatic group.
  std::size_t blockStart = 0;
  while (blockStart < lines.size() && !detail::isGroupsBlockLine(lines[blockStart])) ++blockStart;
  if (blockStart == lines.size()) return std::nullopt;
  std::size_t blockEnd = blockStart + 1;
  while (blockEnd < lines.size()) {
    const std::string_view line = lines[blockEnd];
    // A dash in column 0 still belongs to the block, since YAML allows a sequence to stand at the
    // column of its parent key.
    if (!detail::trimmed(line).empty() && line.front() != ' ' && line.front() != '-') break;
    ++blockEnd;
  }
  // The tail goes first so that blockStart still points at the right line when the head is cut.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(blockEnd), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(blockStart + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (detail::blankOrComment(lines[i])) continue;
    const auto line = detail::readLine(lines[i]);
    const auto kv = detail::keyValue(line.body);
    if (!kv || kv->first != "name" || detail::scalarText(kv->second) != detail::kMainGroup) continue;
    // The group's mapping: its keys stand at this column.
    const std::size_t keys = line.indent;
    // The search runs forward from the name line only, so a group that puts its list ahead of its
    // name yields none.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (detail::blankOrComment(lines[j])) continue;
      const auto next = detail::readLine(lines[j]);
      // With "  - name: PROXY" keys is 4. The next group's "  - name: X" has its dash at 2 and
      // ends the mapping, while a member line with its dash at 4 or 6 does not.
      if (next.item ? next.dashColumn < keys : next.indent < keys) break;  // the mapping ended
      if (next.item || next.indent != keys) continue;
      const auto field = detail::keyValue(next.body);
      if (!field || field->first != "proxies") continue;
      if (field->second == "[]") return std::vector<std::string>{};
      // A filled inline list such as "[a, b]" is not read and counts as an unknown shape, which
      // callers treat differently from an empty list.
      if (!field->second.empty()) return std::nullopt;
      std::vector<std::string> names;
      for (std::size_t k = j + 1; k < lines.size(); ++k) {
        if (detail::blankOrComment(lines[k])) continue;
        const auto member = detail::readLine(lines[k]);
        // Members may stand at the key's own column or up to two further in: for keys 4, dashes at
        // 4 to 6 are accepted. The first other line that is neither blank nor a comment closes the
        // list.
        if (!member.item || member.dashColumn < keys || member.dashColumn > keys + 2) break;
        // Items without the prefix, such as "DIRECT", are passed over and do not make the result
        // none.
        if (const auto suffix = proxyGroupSuffix(detail::scalarText(member.body))) names.push_back(*suffix);
      }
      return names;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool sameTextList(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
  return a == b;
}

bool isBalancerEntry(const ZaviraEntry& entry) {
  const auto* clash = std::get_if<ClashZaviraEntry>(&entry);
  return clash != nullptr && clash->autoGroup && clash->autoGroup->kind == AutoGroupKind::balancer;
}

std::string entryTitle(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) { return e.customName.value_or(e.displayName); }, entry);
}

// ---- the controller's core calls ----

namespace auto_group_model_detail {

// Takes the text by value so that it lives in the coroutine's frame across the await. As a free
// function it also does not depend on the lifetime of the lambda that calls it.
bridge::Future<std::int64_t> countProxiesThrough(const bridge::CoreBridge* bridge, std::string yaml) {
  auto counting = bridge->api().countProxiesInYaml(yaml);
  const std::uint64_t count = co_await counting;
  co_return static_cast<std::int64_t>(count);
}

}  // namespace auto_group_model_detail

ControllerCoreCalls defaultControllerCoreCalls(const bridge::CoreBridge& bridge) {
  // The returned functions hold this bare pointer, so the bridge must outlive every copy of them.
  const bridge::CoreBridge* core = &bridge;
  ControllerCoreCalls calls;
  calls.countProxies = [core](const std::string& yaml) { return detail::countProxiesThrough(core, yaml); };
  calls.buildOneServerGroup = [core](const std::string& key, const bridge::SubscriptionEntry& member) {
    return core->api().buildOneServerGroupYaml(key, member);
  };
  calls.noteReachCheck = [core](bool reached, std::optional<bool> second) {
    if (!core->started()) return;
    // The core's answer carries nothing; a failure changes nothing here.
    core->api().noteReachCheck(reached, second).then([](const bridge::Future<void>&) {});
  };
  return calls;
}

// ---- the model ----

AutoGroupModel::AutoGroupModel(const bridge::CoreApi& core, ZaviraStore& store, EntriesGetter entries,
                               std::shared_ptr<common::Clock> clock, shell::LogSink log, QObject* parent)
    : QObject(parent),
      core_(core),
      store_(store),
      entries_(std::move(entries)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

// Clears the shared flag that suspended loads hold a copy of, so they return before touching a
// member once they resume. Timers are cancelled because they would otherwise outlive the model.
AutoGroupModel::~AutoGroupModel() {
  *alive_ = false;
  for (const auto& [key, timer] : yamlTimers_) clock_->cancel(timer);
}

// The alive flag stays set here, so pending loads still resume; it is disposed_ that keeps notify
// and setRunningSnapshot quiet. The map is cleared so that the destructor does not cancel the same
// timers again.
void AutoGroupModel::dispose() {
  disposed_ = true;
  for (const auto& [key, timer] : yamlTimers_) clock_->cancel(timer);
  yamlTimers_.clear();
}

std::string AutoGroupModel::errorLine(const std::exception_ptr& error) {
  return diagnostics::redactUrls(QString::fromStdString(shell::errorText(error))).toStdString();
}

void AutoGroupModel::log(const std::string& line) const {
  if (log_) log_("[AutoGroupModel] " + line);
}

void AutoGroupModel::notify() {
  if (!disposed_) emit changed();
}

// Asks the getter for a fresh list each time and returns a copy, so the result stays usable after
// the list changes. With duplicate ids the first entry wins.
std::optional<ZaviraEntry> AutoGroupModel::entryById(const std::string& id) const {
  for (auto& entry : entries_())
    if (entryId(entry) == id) return entry;
  return std::nullopt;
}

// A key without a record counts as epoch 0, and the lookup does not create one. The first refresh
// raises it to 1, which a load that noted 0 sees as a change.
std::int64_t AutoGroupModel::epochOf(const std::string& key) const {
  const auto it = epochs_.find(key);
  return it == epochs_.end() ? 0 : it->second;
}

// ---- loads ----

bridge::Future<bool> AutoGroupModel::keepLoad(std::map<std::string, KeptLoad>& loads, const std::string& key,
                                              const std::function<bridge::Future<bool>()>& start) {
  // Pending and finished loads are both shared, so a load that returned true is not repeated until
  // its record is erased.
  if (const auto it = loads.find(key); it != loads.end()) return it->second.load;
  // The token identifies this load. If load 5 fails after a refresh has put load 6 under the same
  // key, the numbers differ and load 6 stays.
  const std::uint64_t token = ++loadTokens_;
  bridge::Future<bool> load = start();
  // Stored before the continuation is attached, so that the continuation can find and erase the
  // record.
  loads.insert_or_assign(key, KeptLoad{token, load});
  // A load that kept nothing is forgotten so that the next request repeats it.
  load.then([alive = std::weak_ptr<bool>(alive_), &loads, key, token](const bridge::Future<bool>& done) {
    const auto live = alive.lock();
    if (!live || !*live) return;
    // The failed test must come first, because get is meant for a load that ended without an
    // error.
    if (!done.failed() && done.get()) return;
    const auto it = loads.find(key);
    if (it != loads.end() && it->second.token == token) loads.erase(it);
  });
  return load;
}

bridge::Future<bool> AutoGroupModel::loadShape(const ZaviraEntry& entry) {
  return keepLoad(shapeLoads_, entryId(entry), [this, entry] { return loadShapeNow(entry); });
}

bridge::Future<bool> AutoGroupModel::loadMemory(const std::string& key) {
  return keepLoad(memoryLoads_, key, [this, key] { return loadMemoryNow(key); });
}

// Both loads are started before the first await so that they overlap, and the entry reference is
// not read after it. The two results are ignored: completion does not mean that anything was
// loaded.
bridge::Future<void> AutoGroupModel::load(const ZaviraEntry& entry) {
  auto shape = loadShape(entry);
  auto memory = loadMemory(entryId(entry));
  co_await shape;
  co_await memory;
}

// Takes the entry by value because it must survive the awaits. The result tells keepLoad what to
// do: true keeps the load, false lets the next request repeat it.
bridge::Future<bool> AutoGroupModel::loadShapeNow(ZaviraEntry entry) {
  // This copy keeps the flag itself readable even when the model is destroyed during an await.
  const auto alive = alive_;
  const std::string key = entryId(entry);
  const std::int64_t epoch = epochOf(key);
  std::optional<std::string> text;
  std::exception_ptr readError;
  try {
    auto pending = store_.readContent(key);
    text = co_await pending;
  } catch (...) {
    // The error is only stored here; logging it uses members and has to wait for the check of the
    // alive flag.
    readError = std::current_exception();
  }
  if (!*alive) co_return false;
  if (readError) {
    log(key + ": its content could not be read: " + errorLine(readError));
    // A running group whose text cannot be had gets its start set recorded as not known, so
    // readers can tell that from not recorded yet.
    recordStartMembers(key, std::nullopt);
    co_return false;
  }
  if (!text) {
    recordStartMembers(key, std::nullopt);
    co_return false;
  }
  // A stale result is dropped but reported as true, since a failure would only ask for a repeat
  // that the refresh already arranges.
  if (disposed_ || epochOf(key) != epoch) co_return true;

  bool result = true;
  bool listChanged = false;
  // Looked up again because the saved entry may have changed or gone while its content was being
  // read.
  const auto current = entryById(key);
  if (current && isBalancerEntry(*current)) {
    std::optional<std::vector<bridge::AutoBalancerMember>> listed;
    std::exception_ptr listError;
    try {
      auto pending = core_.autoBalancerMembers(*text);
      listed = co_await pending;
    } catch (...) {
      listError = std::current_exception();
    }
    if (!*alive) co_return false;
    if (listError) log(key + ": its members could not be listed: " + errorLine(listError));
    if (disposed_ || epochOf(key) != epoch) co_return true;
    if (listed) {
      listChanged = storeBalancerMembers(key, *listed);
    } else {
      // The failed list makes the whole shape load repeatable, yet the text already read is still
      // used for the member set below.
      result = false;
    }
  }

  const auto names = clashGroupMembers(*text);
  if (!names) {
    log(key + ": its group is not in the shape the core writes; every server of the subscription counts as a member");
    recordStartMembers(key, std::nullopt);
    if (listChanged) notify();
    // An unknown shape does not count as a failure, so for an entry that is not a balancer the
    // same text is not read again until a refresh drops the load.
    co_return result;
  }
  std::set<std::string> members(names->begin(), names->end());
  // Has to run before the set is moved away below. A known set is recorded without a notification,
  // and the returned flag lets one notification cover all the changes.
  const bool recorded = recordStartMembers(key, members);
  const auto kept = textMembers_.find(key);
  if (kept == textMembers_.end() || kept->second != members) {
    textMembers_[key] = std::move(members);
    notify();
  } else if (recorded || listChanged) {
    notify();
  }
  co_return result;
}

// Rebuilds the key's list from the core's answer and returns whether it differs from the kept one;
// notifying is left to the caller. The members get no entryId, as they come from the core's list
// and not from saved entries.
bool AutoGroupModel::storeBalancerMembers(const std::string& key,
                                          const std::vector<bridge::AutoBalancerMember>& members) {
  BalancerMemberList list;
  for (const auto& m : members) {
    AutoGroupMember member;
    member.name = m.id;
    member.title = m.label;
    member.itemKey = m.endpoint_key;
    member.protocolLabel = detail::protocolLabelOfText(m.config).value_or(m.type);
    member.endpointText = m.label;
    // Labels are keyed by member alone, not by group, so one stays available to memberTitle after
    // the member has left the list.
    labels_[m.id] = MemberLabel{m.label, m.endpoint_key};
    list.configs[m.id] = m.config;
    list.members.push_back(std::move(member));
  }
  const auto before = balancerLists_.find(key);
  // Compared before the new list is moved into place; afterwards there would be nothing left to
  // compare.
  const bool changed = before == balancerLists_.end() || before->second != list;
  balancerLists_[key] = std::move(list);
  return changed;
}

// The first record of a session wins, even one that is not known: after a failed read stored none,
// a later {a, b} is refused and false comes back. Keys that have not been seen running are refused
// too.
bool AutoGroupModel::recordStartMembers(const std::string& key, std::optional<std::set<std::string>> members) {
  if (disposed_ || !seenRunning_.contains(key) || startMembers_.contains(key)) return false;
  const bool unknown = !members.has_value();
  startMembers_[key] = std::move(members);
  if (unknown) notify();
  return true;
}

// Needs two core answers. Without the memory the load fails and can be repeated; without the last
// good server it still succeeds, and that field stays empty.
bridge::Future<bool> AutoGroupModel::loadMemoryNow(std::string key) {
  const auto alive = alive_;
  bridge::KeyMemory loaded;
  std::exception_ptr loadError;
  try {
    auto pending = core_.autoMemoryLoad(key);
    loaded = co_await pending;
  } catch (...) {
    loadError = std::current_exception();
  }
  if (!*alive) co_return false;
  if (loadError) {
    log(key + ": its memory could not be read: " + errorLine(loadError));
    co_return false;
  }
  std::optional<std::string> lastGood;
  std::exception_ptr lastGoodError;
  try {
    auto pending = core_.autoLastGood(key);
    lastGood = co_await pending;
  } catch (...) {
    lastGoodError = std::current_exception();
  }
  if (!*alive) co_return false;
  if (lastGoodError) log(key + ": its last good server could not be read: " + errorLine(lastGoodError));

  AutoGroupMemory memory;
  memory.onlyMarked = loaded.only_marked;
  memory.marked.insert(loaded.marked.begin(), loaded.marked.end());
  for (const auto& m : loaded.measured) {
    const auto name = proxyGroupSuffix(m.member);
    if (!name) continue;
    MemberMeasurement kept;
    // Each value and its time are copied on their own, so a missing one stays none and does not
    // turn into zero.
    if (m.ping_at_ms) kept.pingAt = autoTimeOfMs(*m.ping_at_ms);
    if (m.ping_ms) kept.pingMs = static_cast<std::int64_t>(*m.ping_ms);
    if (m.speed_at_ms) kept.speedAt = autoTimeOfMs(*m.speed_at_ms);
    if (m.speed_bps) kept.speedBps = static_cast<std::int64_t>(*m.speed_bps);
    memory.measured[*name] = kept;
  }
  if (lastGood) memory.lastGood = proxyGroupSuffix(*lastGood);
  // Replaces the whole record, including measurements merged from snapshots. The map node stays,
  // so pointers handed out by memory() remain valid.
  memory_[key] = std::move(memory);
  notify();
  co_return true;
}

// ---- the running tunnel ----

void AutoGroupModel::setRunningSnapshot(std::optional<bridge::ProxiesSnapshot> snapshot) {
  if (disposed_) return;
  snapshot_ = std::move(snapshot);
  onRunningGroupsChanged();
}

std::optional<RunningGroup> AutoGroupModel::mainGroupSelection() const {
  if (!snapshot_) return std::nullopt;
  const auto group = std::ranges::find_if(snapshot_->groups,
                                          [](const auto& g) { return g.name == detail::kMainGroup; });
  // The end test must come before the dereference. A main group without an automatic block gives
  // none as well.
  if (group == snapshot_->groups.end() || !group->auto_) return std::nullopt;
  // These names keep their prefix; entriesInGroup strips it before comparing them with entry ids.
  return RunningGroup{std::set<std::string>(group->members.begin(), group->members.end()), *group->auto_};
}

std::optional<RunningGroup> AutoGroupModel::selectionFor(const std::string& key) const {
  auto selection = mainGroupSelection();
  // Only one main group runs at a time, so a key that is not the running one gets none even when
  // its own data is loaded.
  if (!selection || selection->block.key != key) return std::nullopt;
  return selection;
}

std::optional<std::string> AutoGroupModel::cachedLastGood(const std::string& key) const {
  const auto it = memory_.find(key);
  return it == memory_.end() ? std::nullopt : it->second.lastGood;
}

void AutoGroupModel::onRunningGroupsChanged() {
  // The end of a session clears only what belongs to that connection, so the next one records a
  // new start set and pushes marks again. Memory, member sets, labels and the day log stay.
  if (!snapshot_) {
    serverPauses_.clear();
    seenRunning_.clear();
    startMembers_.clear();
    handedFilters_.clear();
    notify();
    return;
  }
  const bridge::AutoGroupState* block = nullptr;
  for (const auto& group : snapshot_->groups) {
    if (group.name == detail::kMainGroup && group.auto_) {
      block = &*group.auto_;
      break;
    }
  }
  if (block != nullptr) {
    const bridge::AutoGroupState running = *block;  // the snapshot may change under the loads below
    onFirstRunningSnapshot(running.key);
    std::map<std::string, ZaviraEntry> byId;
    // The index is built once so that the entry list is not fetched again for each member.
    // try_emplace keeps the first of two equal ids, as entryById does.
    for (auto& entry : entries_()) byId.try_emplace(entryId(entry), entry);
    auto memory = memory_.find(running.key);
    for (const auto& member : running.members) {
      const std::string name = suffixOrSelf(member.name);
      if (const auto it = byId.find(name); it != byId.end()) rememberMemberLabel(it->second);
      // Measurements go only into memory that is already loaded. Members without any are skipped
      // so that the index operator below does not create empty records.
      if (memory == memory_.end() || (!member.ping_ms && !member.speed_bps)) continue;
      MemberMeasurement& stored = memory->second.measured[name];
      if (member.ping_ms) {
        stored.pingMs = static_cast<std::int64_t>(*member.ping_ms);
        // The time is replaced together with the value and cleared when the snapshot has none;
        // otherwise a new delay would carry the time of an older one.
        stored.pingAt = member.ping_at_ms ? std::optional(autoTimeOfMs(*member.ping_at_ms)) : std::nullopt;
      }
      if (member.speed_bps) {
        stored.speedBps = static_cast<std::int64_t>(*member.speed_bps);
        stored.speedAt = member.speed_at_ms ? std::optional(autoTimeOfMs(*member.speed_at_ms)) : std::nullopt;
      }
    }
  }
  notify();
}

void AutoGroupModel::onFirstRunningSnapshot(const std::string& key) {
  if (key.starts_with(detail::kServerKeyPrefix) || seenRunning_.contains(key)) return;
  // Marked before anything is loaded, because recordStartMembers accepts only keys in this set. It
  // also keeps the next snapshot from starting the work again.
  seenRunning_.insert(key);
  const auto entry = entryById(key);
  if (!entry) return;
  // A member set that is already loaded becomes the start set at once; otherwise the shape load
  // records it when it finishes.
  if (const auto it = textMembers_.find(key); it != textMembers_.end()) startMembers_[key] = it->second;
  pushAfterLoad(*entry);
  if (detailLoader_) detailLoader_(*entry);
}

// The marks push comes after the load because it works from the loaded memory. The entry is held
// by value, since callers start this without waiting for it.
bridge::Future<void> AutoGroupModel::pushAfterLoad(ZaviraEntry entry) {
  const auto alive = alive_;
  auto loading = load(entry);
  co_await loading;
  if (!*alive) co_return;
  auto pushing = pushMarks(entry);
  co_await pushing;
}

void AutoGroupModel::rememberMemberLabel(const ZaviraEntry& entry) {
  labels_[entryId(entry)] = MemberLabel{entryTitle(entry), detail::itemKeyOf(entry)};
}

// ---- members ----

std::vector<ZaviraEntry> AutoGroupModel::entriesInGroup(const ZaviraEntry& entry,
                                                        const std::vector<ZaviraEntry>& entries,
                                                        const std::optional<RunningGroup>& running) const {
  auto members = autoEntryMembers(entries, entry);
  const auto text = textMembers_.find(entryId(entry));
  // Without a kept member set no entry is filtered out; unknown is not the same as empty.
  if (text == textMembers_.end()) return members;
  std::set<std::string> allowed = text->second;
  // A running group can still hold members that the newer text no longer names. With text {a, b}
  // and "PROXY-c" running, a, b and c are allowed, though c appears only if it is also among the
  // entry's members.
  if (running)
    for (const auto& name : running->memberNames) allowed.insert(suffixOrSelf(name));
  std::erase_if(members, [&](const ZaviraEntry& e) { return !allowed.contains(entryId(e)); });
  return members;
}

std::optional<std::vector<AutoGroupMember>> AutoGroupModel::membersOf(
    const ZaviraEntry& entry, const std::vector<ZaviraEntry>& entries,
    const std::optional<RunningGroup>& running) const {
  // A balancer's members are not saved entries, so they come from the core's list, and none means
  // that it is not loaded yet. Other entries always give a list, possibly an empty one.
  if (isBalancerEntry(entry)) {
    const auto it = balancerLists_.find(entryId(entry));
    if (it == balancerLists_.end()) return std::nullopt;
    return it->second.members;
  }
  std::vector<AutoGroupMember> out;
  for (const auto& member : entriesInGroup(entry, entries, running)) {
    AutoGroupMember m;
    m.name = entryId(member);
    m.title = entryTitle(member);
    m.itemKey = detail::itemKeyOf(member);
    m.entryId = entryId(member);
    out.push_back(std::move(m));
  }
  return out;
}

// Tries the saved entry, then the group's balancer list, then the last known label, and ends with
// the bare member name, so the result is empty only when that name is. It is not const because it
// refreshes the label on the way.
std::string AutoGroupModel::memberTitle(const std::string& key, const std::string& member) {
  if (const auto entry = entryById(member)) {
    std::string title = entryTitle(*entry);
    rememberMemberLabel(*entry);
    if (!title.empty()) return title;
  }
  if (const auto list = balancerLists_.find(key); list != balancerLists_.end())
    for (const auto& m : list->second.members)
      if (m.name == member) {
        if (!m.title.empty()) return m.title;
        break;
      }
  if (const auto it = labels_.find(member); it != labels_.end() && !it->second.title.empty()) return it->second.title;
  return member;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> AutoGroupModel::memberTestInput(
    const ZaviraEntry& entry) const {
  std::vector<std::string> names;
  // A balancer whose list is not loaded yields no names here, which looks the same to the caller
  // as a group without members.
  if (const auto members = membersOf(entry, entries_(), runningGroupOf(entryId(entry))))
    for (const auto& m : *members) names.push_back(m.name);
  std::map<std::string, std::string> texts;
  if (const auto list = balancerLists_.find(entryId(entry)); list != balancerLists_.end()) texts = list->second.configs;
  return {std::move(names), std::move(texts)};
}

std::optional<std::string> AutoGroupModel::memberTextByKey(const std::string& member) const {
  // Searches the lists of all groups in key order, so when two groups share a member name the
  // first one supplies the text.
  for (const auto& [key, list] : balancerLists_)
    if (const auto it = list.configs.find(member); it != list.configs.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> AutoGroupModel::runningMemberOf(const std::string& key) const {
  const auto running = runningGroupOf(key);
  if (!running || !running->block.current) return std::nullopt;
  return suffixOrSelf(*running->block.current);
}

bool AutoGroupModel::hasCurrentMember(const std::string& key) const {
  const auto running = runningGroupOf(key);
  if (!running) return false;
  // Looks at the state of each member and not at block.current, so it can answer differently from
  // runningMemberOf.
  return std::ranges::any_of(running->block.members,
                             [](const auto& m) { return m.state == bridge::AutoMemberStatus::current; });
}

bool AutoGroupModel::onlyMarked(const std::string& key) const {
  const auto it = memory_.find(key);
  return it != memory_.end() && it->second.onlyMarked;
}

std::set<std::string> AutoGroupModel::markedKeys(const std::string& key) const {
  const auto it = memory_.find(key);
  return it == memory_.end() ? std::set<std::string>{} : it->second.marked;
}

std::optional<MemberSwitchEvent> AutoGroupModel::switchNoticeFor(const std::string& key) const {
  const auto it = lastSwitch_.find(key);
  if (it == lastSwitch_.end()) return std::nullopt;
  const auto current = runningMemberOf(key);
  // Both sides are bare names here, because runningMemberOf has already removed the prefix.
  if (!current || *current != it->second.to) return std::nullopt;
  return it->second;
}

// ---- subscription refresh ----

void AutoGroupModel::subscriptionRefreshed(const std::string& subscriptionId, bool serversChanged) {
  // The getter returns its list by value, so the loop is not disturbed if the saved entries change
  // while loads are started.
  for (const auto& entry : entries_()) {
    if (!isAutoEntry(entry) || entrySubscriptionId(entry) != subscriptionId) continue;
    const std::string key = entryId(entry);
    recordDayEvent(key, SubscriptionRefreshEvent{clock_->now(), serversChanged});
    notify();
    // Loads still under way keep nothing once the epoch moved on.
    ++epochs_[key];
    // The kept loads must be erased first, or the new request would get the old finished one back.
    // Only what had been requested before is loaded again, and a memory load that succeeded stays
    // kept.
    const bool hadDetails = detailLoads_.erase(key) > 0;
    const bool hadShape = shapeLoads_.erase(key) > 0;
    if (hadDetails && detailLoader_) {
      detailLoader_(entry);
    } else if (hadShape) {
      loadShape(entry);
    }
    // A running group also needs its marks pushed again after the reload; the load inside shares a
    // shape load started just above.
    if (runningGroupOf(key)) pushAfterLoad(entry);
  }
}

// ---- state read by the rows and the no-live flow ----

const std::vector<AutoGroupDayEvent>& AutoGroupModel::dayLog(const std::string& key) const {
  // The function returns a reference, so an unknown key needs an empty list that outlives the
  // call.
  static const std::vector<AutoGroupDayEvent> none;
  const auto it = dayLog_.find(key);
  return it == dayLog_.end() ? none : it->second;
}

std::optional<MemberSwitchEvent> AutoGroupModel::lastSwitch(const std::string& key) const {
  const auto it = lastSwitch_.find(key);
  if (it == lastSwitch_.end()) return std::nullopt;
  return it->second;
}

std::optional<AutoPauseCause> AutoGroupModel::pauseCause(const std::string& key, const std::string& member) const {
  const auto group = pauseCauses_.find(key);
  if (group == pauseCauses_.end()) return std::nullopt;
  const auto it = group->second.find(member);
  if (it == group->second.end()) return std::nullopt;
  return it->second;
}

std::optional<MemberPauseEvent> AutoGroupModel::serverPause(const std::string& entryId) const {
  const auto it = serverPauses_.find(entryId);
  if (it == serverPauses_.end()) return std::nullopt;
  return it->second;
}

const AutoGroupMemory* AutoGroupModel::memory(const std::string& key) const {
  const auto it = memory_.find(key);
  return it == memory_.end() ? nullptr : &it->second;
}

// Gives direct access to the kept record, or null before the memory is loaded. Changes made
// through it are not announced, so the caller has to call notify.
AutoGroupMemory* AutoGroupModel::mutableMemory(const std::string& key) {
  const auto it = memory_.find(key);
  return it == memory_.end() ? nullptr : &it->second;
}

bool AutoGroupModel::clearServerPause(const std::string& entryId) {
  if (serverPauses_.erase(entryId) == 0) return false;
  notify();
  return true;
}

std::optional<int> AutoGroupModel::usableMemberCount(const std::string& autoEntryId) const {
  // Held in a local because the iterator found below points into it.
  const std::vector<ZaviraEntry> entries = entries_();
  const auto saved = std::find_if(entries.begin(), entries.end(),
                                  [&](const ZaviraEntry& e) { return entryId(e) == autoEntryId; });
  if (saved == entries.end()) return std::nullopt;
  const auto* clash = std::get_if<ClashZaviraEntry>(&*saved);
  if (clash != nullptr && clash->autoGroup && clash->autoGroup->kind == AutoGroupKind::balancer) {
    const BalancerMemberList* list = balancerList(autoEntryId);
    if (list == nullptr) return std::nullopt;
    // A loaded list without members gives 0, which is a known answer; none means that the count
    // cannot be told yet.
    return static_cast<int>(list->members.size());
  }
  const std::set<std::string>* set = textMembers(autoEntryId);
  if (set == nullptr) return std::nullopt;
  int count = 0;
  // Counts entries that are both saved and named in the text: with {a, b, c} in the text and only
  // a and b saved the result is 2. Running members are not added here, unlike in entriesInGroup.
  for (const ZaviraEntry& member : autoEntryMembers(entries, *saved))
    if (set->contains(entryId(member))) ++count;
  return count;
}

const std::set<std::string>* AutoGroupModel::textMembers(const std::string& key) const {
  const auto it = textMembers_.find(key);
  return it == textMembers_.end() ? nullptr : &it->second;
}

const BalancerMemberList* AutoGroupModel::balancerList(const std::string& key) const {
  const auto it = balancerLists_.find(key);
  return it == balancerLists_.end() ? nullptr : &it->second;
}

std::optional<StartMembers> AutoGroupModel::startMembers(const std::string& key) const {
  const auto it = startMembers_.find(key);
  if (it == startMembers_.end()) return std::nullopt;
  // Wraps the stored optional in another one, so a start set recorded as not known comes back as a
  // value that holds none.
  return it->second;
}

std::optional<MemberLabel> AutoGroupModel::label(const std::string& member) const {
  const auto it = labels_.find(member);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

std::optional<MemberDetails> AutoGroupModel::details(const std::string& member) const {
  const auto it = details_.find(member);
  if (it == details_.end()) return std::nullopt;
  return it->second;
}

std::optional<bridge::Future<void>> AutoGroupModel::detailLoad(const std::string& entryId) const {
  const auto it = detailLoads_.find(entryId);
  if (it == detailLoads_.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier load of the entry. Unlike keepLoad, it does not forget a load that failed;
// dropDetailLoad or a subscription refresh removes it.
void AutoGroupModel::keepDetailLoad(const std::string& entryId, bridge::Future<void> load) {
  detailLoads_.insert_or_assign(entryId, std::move(load));
}

// Three answers are possible: none when no filter is recorded, a value holding none when the
// recorded filter sets no restriction, and a value holding a list of names. Testing only the outer
// optional mixes up the last two.
std::optional<std::optional<std::vector<std::string>>> AutoGroupModel::handedFilter(const std::string& key) const {
  const auto it = handedFilters_.find(key);
  if (it == handedFilters_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vexo::app::tunnels
