/*
 * Keeps the UI's copy of the core's presets and carries out the changes to them. A change usually
 * awaits the core, runs the hook, then reloads the list, and the caller's future completes last;
 * duplicateAs() leaves out the hook, storeEdited() the reload and storeAiViaComss() both. Names
 * are chosen from the list as last loaded, which can lag behind the core, so a name conflict
 * reported by the core makes an install try another name. The core API is held by reference and
 * must outlive the model.
 */
#include "app/shell/presets_list_model.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <QFile>

#include <map>
#include <memory>
#include <stdexcept>
#include <variant>


namespace vexo::app::shell {

// True only for the core's own exception carrying a name conflict. Any other failure answers
// false, and the install methods then pass it on instead of trying a new name. `error` must not be
// null.
bool isPresetNameConflict(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return std::holds_alternative<bridge::WgError::PresetNameConflict>(e.error().value);
  } catch (...) {
    return false;
  }
}

namespace presets_list_detail {

// For " My preset\t" the first kept index is 1 and the last is 9, so 9 characters from index 1
// remain: "My preset". Text of blanks alone gives an empty string.
std::string trimmedName(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// At most this many names are tried before a conflict reaches the caller.
constexpr int kMaxInstallAttempts = 20;

}  // namespace presets_list_detail

// The values are matched by position, so their order must follow the fields of PresetListEntry.
// The entry's `name` takes the core's description, while the name the user sees is the id.
PresetListEntry toPresetSummary(const bridge::PresetSummary& s) {
  return {s.id,          s.description, s.last_updated, s.block_rules,    s.direct_rules,
          s.proxy_rules, s.source_url,  s.catalog_id,   s.subscription_id};
}

bridge::Future<std::string> loadTextAsset(const std::string& path) {
  // One read per path for the process; a failed read stays failed.
  static std::map<std::string, bridge::Future<std::string>> loads;
  // A hit returns a copy of the stored future. The file is read in full before its future is
  // stored, so a later caller finds the result ready, be it the text or the failure.
  if (const auto it = loads.find(path); it != loads.end()) return it->second;
  bridge::Promise<std::string> promise;
  QFile file(QStringLiteral(":/") + QString::fromStdString(path));
  if (file.open(QIODevice::ReadOnly)) {
    promise.set_value(file.readAll().toStdString());
  } else {
    promise.set_error(std::make_exception_ptr(std::runtime_error("asset not found: " + path)));
  }
  auto future = promise.future();
  loads.emplace(path, future);
  return future;
}

PresetsListModel::PresetsListModel(const bridge::CoreApi& api, LogSink log, AssetReader readAsset, QObject* parent)
    : QObject(parent), api_(api), log_(std::move(log)), readAsset_(std::move(readAsset)) {}

// Compares exactly, so "Work" and "work" are two names, and knows only what the last successful
// reload listed.
bool PresetsListModel::has(const std::string& id) const {
  for (const auto& p : presets_)
    if (p.id == id) return true;
  return false;
}

bridge::Future<void> PresetsListModel::reload() {
  loading_ = true;
  // Listeners hear of a reload twice: here with loading() true and the old list still in place,
  // and once more when the call has ended either way.
  emit changed();
  std::exception_ptr failure;
  std::vector<bridge::PresetSummary> listed;
  try {
    auto pending = api_.listPresets();
    listed = co_await pending;
  } catch (...) {
    // Held back and not thrown on at once, because the loading flag must drop and changed() must
    // go out first; otherwise a view would stay in its loading state after a failed call.
    failure = std::current_exception();
  }
  loading_ = false;
  // A failed call skips this block and leaves the old entries. A successful call that lists
  // nothing does empty the list.
  if (!failure) {
    std::vector<PresetListEntry> next;
    next.reserve(listed.size());
    for (const auto& s : listed) next.push_back(toPresetSummary(s));
    presets_ = std::move(next);
  }
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

void PresetsListModel::onPresetStored(const std::string& name) const {
  logFailure("onPresetStored", storedPresetHook, name);
}

void PresetsListModel::logFailure(const std::string& step, const Hook& hook, const std::string& argument) const {
  // Calling an empty std::function throws, so an unset hook is turned away before the call.
  if (!hook) return;
  try {
    hook(argument);
  } catch (...) {
    log_("PresetsListModel: " + step + "(" + argument +
         ") failed: " + diagnostics::errorLogText(std::current_exception()).toStdString());
  }
}

// The id is taken by value because it is needed again after a wait, when the caller's string may
// be gone. If the core fails, the exception leaves at the first co_await, so neither the hook nor
// the reload runs.
bridge::Future<void> PresetsListModel::deletePreset(std::string id) {
  auto pending = api_.deletePreset(id);
  co_await pending;
  logFailure("onPresetDeleted", onPresetDeleted, id);
  auto reloading = reload();
  co_await reloading;
}

// The hook runs before the reload, so a new preset is not in the list yet when the hook looks. A
// failed reload reaches the caller although the preset is already stored. The answer is the entry
// from the store, not one looked up in the new list.
bridge::Future<PresetListEntry> PresetsListModel::afterStored(PresetListEntry entry) {
  onPresetStored(entry.id);
  auto reloading = reload();
  co_await reloading;
  co_return entry;
}

bridge::Future<PresetListEntry> PresetsListModel::addFromUrl(std::string url) {
  auto pending = api_.addPresetFromUrl(url);
  const bridge::PresetSummary stored = co_await pending;
  auto finishing = afterStored(toPresetSummary(stored));
  co_return co_await finishing;
}

bridge::Future<bridge::HappImportResult> PresetsListModel::importHapp(std::string text) {
  auto pending = api_.importHappPreset(text);
  bridge::HappImportResult result = co_await pending;
  onPresetStored(result.preset_id);
  auto reloading = reload();
  co_await reloading;
  co_return result;
}

// A copy runs no stored-preset hook, and `newName` is not checked against the list here; a taken
// name is left to the core.
bridge::Future<std::string> PresetsListModel::duplicateAs(std::string sourceId, std::string newName) {
  auto pending = api_.duplicatePreset(sourceId, newName);
  const bridge::PresetSummary stored = co_await pending;
  auto reloading = reload();
  co_await reloading;
  co_return stored.id;
}

// Throws the same error type that isPresetNameConflict() looks for, so callers handle a refusal
// from here and one from the core alike.
void PresetsListModel::ensureNameFree(const std::string& name) const {
  if (has(name)) throw bridge::WgErrorException(bridge::WgError{bridge::WgError::PresetNameConflict{name}});
}

bridge::Future<void> PresetsListModel::storeEdited(bridge::Preset preset, std::optional<std::string> storedName) {
  // An empty storedName differs from every id, so a preset never stored is checked too. With
  // storedName "Work", saving as "Work" skips the check and overwrites itself, while saving as
  // "Home" fails if "Home" is listed.
  if (storedName != preset.id) ensureNameFree(preset.id);
  auto pending = api_.savePreset(preset);
  const bridge::PresetSummary stored = co_await pending;
  // No reload follows, so the list keeps its old entry until the caller loads it again.
  onPresetStored(stored.id);
}

bridge::Future<std::string> PresetsListModel::storeNewPreset(bridge::Preset preset) {
  ensureNameFree(preset.id);
  auto pending = api_.savePreset(preset);
  const bridge::PresetSummary stored = co_await pending;
  onPresetStored(stored.id);
  auto reloading = reload();
  co_await reloading;
  co_return stored.id;
}

bridge::Future<PresetListEntry> PresetsListModel::pull(std::string id) {
  auto pending = api_.updatePreset(id);
  const bridge::PresetSummary stored = co_await pending;
  auto finishing = afterStored(toPresetSummary(stored));
  co_return co_await finishing;
}

// The list entries have no field for this setting, so there is nothing to reload.
bridge::Future<void> PresetsListModel::storeAiViaComss(const std::string& id, bool enabled) {
  return api_.setPresetAiViaComss(id, enabled);
}

// With "Work" and "Work 2" listed, " Work " gives "Work 3". The bare name is never the answer,
// even when it is free. The taken set is finite, so the loop always ends.
std::string PresetsListModel::numberedName(const std::string& base, const std::set<std::string>& alsoTaken,
                                           const std::optional<std::string>& ignoreId) const {
  const std::string trimmed = presets_list_detail::trimmedName(base);
  std::set<std::string> taken = alsoTaken;
  for (const auto& p : presets_)
    if (!ignoreId || p.id != *ignoreId) taken.insert(p.id);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = trimmed + " " + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

std::string PresetsListModel::routingPresetName(const std::string& proposed, const std::optional<std::string>& current,
                                                const std::set<std::string>& reserved) const {
  // A subscription keeps its current name although that name is listed, since the entry is its
  // own. Without a current name, "Russia Default" is refused even when it is free and becomes
  // "Russia Default 2", if that is free.
  if (!reserved.contains(proposed) && (proposed == current || (proposed != kRetiredPresetId && !has(proposed))))
    return proposed;
  return numberedName(proposed, reserved, current);
}

bridge::Future<PresetListEntry> PresetsListModel::installYaml(std::string displayName,
                                                              std::optional<std::string> catalogId, std::string yaml) {
  // Names the core refused during this call. The list does not know them, so without this set
  // numberedName() would offer the same one again: after "Pack 2" is refused, the next try is
  // "Pack 3".
  std::set<std::string> tried;
  for (int attempt = 1;; ++attempt) {
    const std::string name = numberedName(displayName, tried, std::nullopt);
    std::exception_ptr failure;
    std::optional<bridge::PresetSummary> stored;
    try {
      auto pending = api_.installYamlAsPreset(yaml, name, catalogId);
      stored = co_await pending;
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs outside the try on purpose: a reload that fails after the store must not pass for a
    // failed install, or the loop could judge it as one.
    if (stored) {
      auto finishing = afterStored(toPresetSummary(*stored));
      co_return co_await finishing;
    }
    // Anything but a name conflict ends the loop at once, and the 20th conflict is passed on as
    // well.
    if (!isPresetNameConflict(failure) || attempt >= presets_list_detail::kMaxInstallAttempts)
      std::rethrow_exception(failure);
    tried.insert(name);
  }
}

bridge::Future<PresetListEntry> PresetsListModel::installWithOwnName(std::optional<std::string> catalogId,
                                                                     std::string yaml) {
  auto pending = api_.installYamlAsPreset(yaml, std::nullopt, catalogId);
  const bridge::PresetSummary stored = co_await pending;
  auto finishing = afterStored(toPresetSummary(stored));
  co_return co_await finishing;
}

bridge::Future<std::string> PresetsListModel::ensureDefaultPreset() {
  // An entry that carries the starter's pack id under the retired id is skipped, so it does not
  // prevent the install below.
  if (auto stored = installedPresetOf(kStarterPackId, kStarterPresetName, std::string(kRetiredPresetId))) {
    co_return *stored;
  }
  auto installing = installPack(kStarterPackId, kStarterPresetName);
  const PresetListEntry entry = co_await installing;
  co_return entry.id;
}

// An entry named like the pack wins wherever it stands in the list; otherwise the first match in
// the core's order is used. An entry without a catalog id never matches, because an empty optional
// equals no string.
std::optional<std::string> PresetsListModel::installedPresetOf(const std::string& packId, const std::string& packName,
                                                               const std::optional<std::string>& skipId) const {
  std::optional<std::string> first;
  for (const auto& p : presets_) {
    if (p.catalogId != packId || (skipId && p.id == *skipId)) continue;
    if (p.id == packName) return p.id;
    if (!first) first = p.id;
  }
  return first;
}

bridge::Future<PresetListEntry> PresetsListModel::installPack(std::string packId, std::string packName) {
  // Read before anything is stored, so a missing asset fails the install with no change in the
  // core.
  auto reading = readAsset_("assets/presets/starter-packs/" + packId + ".yaml");
  const std::string yaml = co_await reading;
  // The pack's name is known to be taken, so the attempt under its own name is skipped.
  if (has(packName)) {
    auto installing = installYaml(packName, packId, yaml);
    co_return co_await installing;
  }
  std::exception_ptr failure;
  std::optional<PresetListEntry> own;
  try {
    auto installing = installWithOwnName(packId, yaml);
    own = co_await installing;
  } catch (...) {
    // Carried out of the handler because co_await is not allowed inside a catch block, and the
    // numbered install below has to be awaited.
    failure = std::current_exception();
  }
  if (own) co_return *own;
  // A conflict is still possible here: the name written in the YAML may differ from packName, or
  // the list may be behind the core. Other failures, a failed reload among them, go to the caller
  // without a second store.
  if (!isPresetNameConflict(failure)) std::rethrow_exception(failure);
  auto numbered = installYaml(packName, packId, yaml);
  co_return co_await numbered;
}

}  // namespace vexo::app::shell
