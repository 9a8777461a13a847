/*
 * Turns a stored preset into an editable model and back, and runs its saves as coroutines.
 * `fromPreset` splits the preset into a base plus separate name, default action, rules and hosts,
 * and `toPreset` joins them again. Edits check `readOnly()`, store the new value and end in
 * `markChanged`, which raises the change counter, sets dirty and emits `changed`. `save` compares
 * that counter before and after its store step to decide whether the model is clean again. Both
 * coroutines watch the model through a `QPointer`, since it can be destroyed while they wait.
 */
#include "app/routing/preset_editor_model.hpp"

#include <QPointer>
#include <QString>

#include <utility>

#include "app/common/rule_move.hpp"

namespace vexo::app::routing {

namespace preset_editor_model_detail {

// Goes through `QString` so that Unicode white space is cut as well, not just ASCII blanks.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

bool inRange(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

// A copy of `list` without the element at `index` (known to be in range).
template <class T>
std::vector<T> without(const std::vector<T>& list, int index) {
  std::vector<T> out = list;
  out.erase(out.begin() + index);
  return out;
}

}  // namespace preset_editor_model_detail

namespace pemd = preset_editor_model_detail;

std::optional<RuleAction> ruleActionNamed(std::string_view name) { return common::enumByName<RuleAction>(name); }
std::optional<DefaultAction> defaultActionNamed(std::string_view name) {
  return common::enumByName<DefaultAction>(name);
}
std::string actionName(RuleAction action) { return std::string(common::enumName(action)); }
std::string actionName(DefaultAction action) { return std::string(common::enumName(action)); }

PresetEditorModel::PresetEditorModel(std::shared_ptr<common::Clock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

// Cancels a pending "saved" timer, so the clock doesn't keep a callback for a model that is gone.
PresetEditorModel::~PresetEditorModel() { dispose(); }

// Parses the default action and each rule action before building anything, so a refused preset
// leaves no half-filled model behind.
std::expected<std::unique_ptr<PresetEditorModel>, std::string> PresetEditorModel::fromPreset(
    const bridge::Preset& preset, std::shared_ptr<common::Clock> clock, QObject* parent) {
  const auto defaultAction = defaultActionNamed(preset.default_action);
  if (!defaultAction) return std::unexpected(std::string("the default action is neither direct nor proxy"));
  std::vector<RuleItem> rules;
  rules.reserve(preset.rules.size());
  for (const auto& rule : preset.rules) {
    const auto action = ruleActionNamed(rule.action);
    // `rules` holds only the rules accepted so far, so its size plus one is the 1-based position
    // of the bad rule: with two accepted, the message says "rule 3".
    if (!action)
      return std::unexpected("rule " + std::to_string(rules.size() + 1) +
                             " has an action other than block, direct or proxy");
    rules.push_back(RuleItem{static_cast<int>(rules.size()), rule.entry, *action});
  }
  // The constructor is private, so `std::make_unique` can't reach it.
  std::unique_ptr<PresetEditorModel> model(new PresetEditorModel(std::move(clock), parent));
  model->base_ = preset;
  // Held in their own fields; the base keeps the carried values only.
  model->base_.rules.clear();
  // `toPreset` copies the base and appends to these lists, so entries left here would come out
  // twice.
  model->base_.dns_hosts.clear();
  model->name_ = preset.id;
  model->storedName_ = preset.id;
  model->defaultAction_ = *defaultAction;
  // Loaded rules carry ids 0 to n-1, so three rules take 0, 1 and 2 and the next one added gets 3.
  model->nextRuleId_ = static_cast<int>(rules.size());
  model->rules_ = std::move(rules);
  model->hosts_.reserve(preset.dns_hosts.size());
  for (const auto& host : preset.dns_hosts) model->hosts_.push_back(HostEntry{host.host, host.ip});
  return model;
}

bridge::Preset PresetEditorModel::toPreset() const {
  bridge::Preset out = base_;
  out.id = name_;
  out.default_action = actionName(defaultAction_);
  out.rules.reserve(rules_.size());
  for (const auto& rule : rules_) out.rules.push_back(bridge::PresetRule{rule.text, actionName(rule.action)});
  out.dns_hosts.reserve(hosts_.size());
  for (const auto& host : hosts_) out.dns_hosts.push_back(bridge::PresetHostEntry{host.host, host.address});
  return out;
}

// Counts lazily and caches the result. The cache is dropped only in `rulesChanged`, so each later
// change to `rules_` has to go through that method or the count goes stale.
int PresetEditorModel::invalidRuleCount() const {
  if (!invalidRuleCount_) {
    int count = 0;
    for (const auto& rule : rules_)
      if (!parseRuleInput(QString::fromStdString(rule.text)).valid) ++count;
    invalidRuleCount_ = count;
  }
  return *invalidRuleCount_;
}

void PresetEditorModel::notify() {
  if (!disposed_) emit changed();
}

void PresetEditorModel::cancelJustSavedTimer() {
  if (!justSavedTimer_) return;
  clock_->cancel(*justSavedTimer_);
  justSavedTimer_.reset();
}

// All state is updated before `notify`, because listeners read the model while `changed` is being
// emitted. Dropping the timer along with the "saved" mark keeps an old timer from firing into a
// later save.
void PresetEditorModel::markChanged() {
  ++changeCount_;
  dirty_ = true;
  justSaved_ = false;
  cancelJustSavedTimer();
  notify();
}

void PresetEditorModel::rulesChanged(std::vector<RuleItem> rules) {
  rules_ = std::move(rules);
  // Must come before `markChanged`: a listener asking for the invalid count during the signal
  // would otherwise get the count of the old rules.
  invalidRuleCount_.reset();
  markChanged();
}

bool PresetEditorModel::hasRuleIndex(int index) const { return pemd::inRange(index, rules_.size()); }

// Local ids stay with a rule while its index shifts, so callers translate at the moment of use.
// The -1 for an unknown id is an index the rule edits refuse.
int PresetEditorModel::indexOfRule(int localId) const {
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (rules_[i].localId == localId) return static_cast<int>(i);
  return -1;
}

void PresetEditorModel::addRule(const std::string& text, RuleAction action) {
  const std::string rule = pemd::trimmed(text);
  if (readOnly() || rule.empty()) return;
  std::vector<RuleItem> next;
  next.reserve(rules_.size() + 1);
  // The id is taken only after the checks above, so a refused text uses none up.
  next.push_back(RuleItem{nextRuleId_++, rule, action});
  next.insert(next.end(), rules_.begin(), rules_.end());
  rulesChanged(std::move(next));
}

// Sorts the lines into valid and refused ones, then stores all valid ones as a single change.
// Blank lines are dropped without being reported, and duplicates are kept. A read-only model
// answers an empty list, which does not mean that the lines were added.
std::vector<std::string> PresetEditorModel::addRules(const std::vector<std::string>& lines, RuleAction action,
                                                     const OnAdded& onAdded) {
  std::vector<std::string> refused;
  if (readOnly()) return refused;
  std::vector<RuleItem> added;
  std::vector<RuleInputKind> kinds;
  for (const auto& line : lines) {
    const std::string text = pemd::trimmed(line);
    if (text.empty()) continue;
    const RuleInputCheck check = parseRuleInput(QString::fromStdString(text));
    if (!check.valid) {
      refused.push_back(text);
      continue;
    }
    added.push_back(RuleItem{nextRuleId_++, text, action});
    // `kinds` runs parallel to `added`: the same index means the same line.
    kinds.push_back(check.kind);
  }
  if (added.empty()) return refused;
  std::vector<RuleItem> next = added;
  next.insert(next.end(), rules_.begin(), rules_.end());
  rulesChanged(std::move(next));
  // Runs after the change is stored and announced, so a callback already finds the new rules in
  // the model. It reads `added`, which was copied into `next` for this reason.
  if (onAdded)
    for (std::size_t i = 0; i < added.size(); ++i) onAdded(added[i].text, kinds[i]);
  return refused;
}

void PresetEditorModel::setRuleAction(int index, RuleAction action) {
  // The index check has to stand before `rules_[index]`, which does no bounds check of its own.
  if (readOnly() || !hasRuleIndex(index) || rules_[index].action == action) return;
  std::vector<RuleItem> next = rules_;
  next[index].action = action;
  rulesChanged(std::move(next));
}

void PresetEditorModel::setRuleText(int index, const std::string& text) {
  const std::string rule = pemd::trimmed(text);
  if (readOnly() || !hasRuleIndex(index) || rule.empty() || rules_[index].text == rule) return;
  std::vector<RuleItem> next = rules_;
  next[index].text = rule;
  rulesChanged(std::move(next));
}

void PresetEditorModel::removeRuleAt(int index) {
  if (readOnly() || !hasRuleIndex(index)) return;
  rulesChanged(pemd::without(rules_, index));
}

void PresetEditorModel::moveRule(int from, int to) {
  // The move is tried on a copy, so a refused move leaves the rules untouched and announces
  // nothing.
  std::vector<RuleItem> next = rules_;
  if (common::moveRule(next, from, to, !readOnly(), {})) rulesChanged(std::move(next));
}

// Takes the text as it is, without trimming or a check for conflicts. `storedName_` keeps the old
// name until a save succeeds, so a store step can see both.
void PresetEditorModel::rename(const std::string& newName) {
  if (readOnly() || newName == name_) return;
  name_ = newName;
  markChanged();
}

namespace preset_editor_model_detail {

// Stores `value` in `field` and marks the model changed, unless read-only
// or equal.
template <class T>
void setField(PresetEditorModel& model, T& field, const T& value) {
  if (model.readOnly() || field == value) return;
  // `field` refers to a member of `model` itself, so the new value is in place before
  // `markChanged` notifies.
  field = value;
  model.markChanged();
}

}  // namespace preset_editor_model_detail

void PresetEditorModel::setDescription(const std::string& text) { pemd::setField(*this, base_.description, text); }
void PresetEditorModel::setGeoipUrl(const std::string& text) { pemd::setField(*this, base_.geoip_url, text); }
void PresetEditorModel::setGeositeUrl(const std::string& text) { pemd::setField(*this, base_.geosite_url, text); }
void PresetEditorModel::setDefaultAction(DefaultAction action) { pemd::setField(*this, defaultAction_, action); }
void PresetEditorModel::setPreferConnectionDns(bool on) { pemd::setField(*this, base_.prefer_connection_dns, on); }
void PresetEditorModel::setAiViaComss(bool on) { pemd::setField(*this, base_.ai_via_comss, on); }

void PresetEditorModel::addHost(const std::string& host, const std::string& address) {
  HostEntry entry{pemd::trimmed(host), pemd::trimmed(address)};
  if (readOnly() || entry.host.empty() || entry.address.empty()) return;
  std::vector<HostEntry> next = hosts_;
  next.push_back(std::move(entry));
  hosts_ = std::move(next);
  markChanged();
}

// Doesn't compare with the old entry, so replacing a host by the same texts still marks the model
// dirty.
void PresetEditorModel::replaceHost(int index, const std::string& host, const std::string& address) {
  if (readOnly() || !pemd::inRange(index, hosts_.size())) return;
  std::vector<HostEntry> next = hosts_;
  next[index] = HostEntry{pemd::trimmed(host), pemd::trimmed(address)};
  hosts_ = std::move(next);
  markChanged();
}

void PresetEditorModel::removeHost(int index) {
  if (readOnly() || !pemd::inRange(index, hosts_.size())) return;
  hosts_ = pemd::without(hosts_, index);
  markChanged();
}

// Returns a reference into `base_`, so what is assigned through it reaches `toPreset` with the
// copy of the base.
std::vector<std::string>& PresetEditorModel::dnsList(DnsList list) {
  return list == DnsList::remote ? base_.dns_remote : base_.dns_direct;
}

void PresetEditorModel::addDnsServer(DnsList list, const std::string& text) {
  const std::string server = pemd::trimmed(text);
  if (readOnly() || server.empty()) return;
  std::vector<std::string> next = dnsList(list);
  next.push_back(server);
  dnsList(list) = std::move(next);
  markChanged();
}

void PresetEditorModel::replaceDnsServer(DnsList list, int index, const std::string& text) {
  if (readOnly() || !pemd::inRange(index, dnsList(list).size())) return;
  std::vector<std::string> next = dnsList(list);
  next[index] = pemd::trimmed(text);
  dnsList(list) = std::move(next);
  markChanged();
}

void PresetEditorModel::removeDnsServer(DnsList list, int index) {
  if (readOnly() || !pemd::inRange(index, dnsList(list).size())) return;
  dnsList(list) = pemd::without(dnsList(list), index);
  markChanged();
}

void PresetEditorModel::startJustSavedTimer() {
  cancelJustSavedTimer();
  // The callback holds a `QPointer` rather than `this`, so it does nothing if the model is gone.
  // It clears the timer id first, as a timer that has fired must not be cancelled later.
  justSavedTimer_ = clock_->schedule(kJustSavedFor, [self = QPointer<PresetEditorModel>(this)] {
    if (!self) return;
    self->justSavedTimer_.reset();
    self->justSaved_ = false;
    self->notify();
  });
}

bridge::Future<bool> PresetEditorModel::save(StoreStep step) {
  if (readOnly() || saving_) co_return false;
  saving_ = true;
  lastSaveError_ = nullptr;
  // With a count of 4 here and 5 after the store, an edit came in between that the stored preset
  // may lack, so the model stays dirty.
  const std::uint64_t changesBefore = changeCount_;
  // Remembered because a rename during the wait changes `name_`, while the store was started under
  // this name.
  const std::string savedName = name_;
  notify();
  QPointer<PresetEditorModel> self(this);
  std::exception_ptr failure;
  try {
    // A step that throws at once and one whose future fails later both end in the handler below.
    auto storing = step(*this);
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  // The page may have gone with its model while the core worked.
  if (!self) co_return !failure;
  saving_ = false;
  if (failure) {
    lastSaveError_ = failure;
    notify();
    co_return false;
  }
  // Updated even when edits came meanwhile: the core now holds the preset under this name,
  // whatever the model has become since.
  storedName_ = savedName;
  if (changeCount_ == changesBefore && !disposed_) {
    dirty_ = false;
    justSaved_ = true;
    startJustSavedTimer();
  }
  notify();
  co_return true;
}

// The counterpart of `save` for read-only presets, and the two exclude each other through
// `readOnly()`. It hands over `storedName_`, the name the core knows.
bridge::Future<void> PresetEditorModel::storeAiViaComss(bool enabled, AiStoreStep step) {
  if (!readOnly() || aiViaComssBusy_ || enabled == base_.ai_via_comss) co_return;
  aiViaComssBusy_ = true;
  notify();
  QPointer<PresetEditorModel> self(this);
  std::exception_ptr failure;
  try {
    auto storing = step(storedName_, enabled);
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    // Already stored: the option changes without marking the model changed.
    if (!failure) base_.ai_via_comss = enabled;
    aiViaComssBusy_ = false;
    notify();
  }
  // Comes last so that the busy flag is already down when the caller sees the error. `failure`
  // lives in the coroutine, so this works even when the model is gone.
  if (failure) std::rethrow_exception(failure);
}

// Can be called more than once; the destructor calls it again. The flag is never cleared, and a
// save still running ends without marking the model clean.
void PresetEditorModel::dispose() {
  disposed_ = true;
  cancelJustSavedTimer();
}

}  // namespace vexo::app::routing
