#pragma once
// PresetsListModel: the UI's one list of the presets the core has stored,
// with the hooks the shell runs after a preset was stored or deleted, and
// the few rules around the starter preset "Russian Default All".
//
// A failed list call keeps the previous list; the busy flag drops before
// the failure reaches the caller. A hook that throws is logged and never
// stops the store or delete that fired it.

#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

// The starter pack that replaces the retired preset, and the names around it.
inline constexpr const char* kStarterPackId = "russian-default-all";
inline constexpr const char* kStarterPresetName = "Russian Default All";
inline constexpr const char* kStarterPackAsset = "assets/presets/starter-packs/russian-default-all.yaml";
inline constexpr const char* kRetiredPresetId = "Russia Default";

// Whether the core refused a store because the preset name is taken.
bool isPresetNameConflict(const std::exception_ptr& error);

// The UI's copy of one stored preset's summary (its fourth counter, the DNS
// hosts, is not kept).
struct PresetListEntry {
  std::string id;  // also the name the user sees and the core's key
  std::string name;
  std::optional<std::uint64_t> lastUpdated;  // Unix seconds
  std::uint64_t blockRules = 0;
  std::uint64_t directRules = 0;
  std::uint64_t proxyRules = 0;
  std::optional<std::string> sourceUrl;
  std::optional<std::string> catalogId;
  std::optional<std::string> subscriptionId;
  bool operator==(const PresetListEntry&) const = default;
};

// The UI's entry of the core's summary of a stored preset.
PresetListEntry toPresetSummary(const bridge::PresetSummary& s);

// The text of a shipped asset (a Qt resource ":/<path>"). The first call
// for a path reads it; later calls get the same result, a failure stays a
// failure for the process.
bridge::Future<std::string> loadTextAsset(const std::string& path);

class PresetsListModel : public QObject {
  Q_OBJECT

 public:
  using Hook = std::function<void(const std::string& presetId)>;
  using AssetReader = std::function<bridge::Future<std::string>(const std::string& path)>;

  explicit PresetsListModel(const bridge::CoreApi& api, LogSink log = defaultLogSink(),
                            AssetReader readAsset = &loadTextAsset, QObject* parent = nullptr);

  // The core it stores through: the preset page reads its preset and the
  // Clash import converts with it.
  const bridge::CoreApi& api() const { return api_; }

  // A copy of the list in the core's order.
  std::vector<PresetListEntry> presets() const { return presets_; }
  bool loading() const { return loading_; }
  bool has(const std::string& id) const;

  // The stored-preset hook (what follows a store: geo downloads, issues)
  // and the deleted-preset hook.
  Hook storedPresetHook;
  Hook onPresetDeleted;
  // Runs the stored-preset hook for the name, when one is set; what it
  // throws is logged and swallowed, so the store and its reload go on.
  void onPresetStored(const std::string& name) const;

  // Lists the presets again; overlapping loads each clear the flag at their
  // end, the list is that of the one that ends last.
  bridge::Future<void> reload();
  bridge::Future<void> load() { return reload(); }

  // Deletes through the core, runs onPresetDeleted, then reloads.
  bridge::Future<void> deletePreset(std::string id);
  // After a store: onPresetStored, then a reload.
  bridge::Future<PresetListEntry> afterStored(PresetListEntry entry);
  // The preset the core downloads from `url` and stores; then
  // onPresetStored and a reload. A failed download or reload reaches the
  // caller.
  bridge::Future<PresetListEntry> addFromUrl(std::string url);
  // A Happ routing text made into a preset by the core; then onPresetStored
  // and a reload. Answers the core's result (the id and the ignored fields).
  bridge::Future<bridge::HappImportResult> importHapp(std::string text);

  // `base` trimmed + " " + n for the smallest n >= 2 that is neither an
  // entry's id (except `ignoreId`) nor in `alsoTaken`.
  std::string numberedName(const std::string& base, const std::set<std::string>& alsoTaken,
                           const std::optional<std::string>& ignoreId) const;
  // The id for a preset a subscription's routing profile creates: the
  // proposed id when it is not reserved and is either the subscription's
  // current one or free (and not the retired id); else a numbered name
  // with the reserved ids also taken and the current id ignored.
  std::string routingPresetName(const std::string& proposed, const std::optional<std::string>& current,
                                const std::set<std::string>& reserved) const;
  // A copy of `sourceId` stored as `newName`; reloads, answers the new id.
  bridge::Future<std::string> duplicateAs(std::string sourceId, std::string newName);
  // Raises the core's presetNameConflict with `name` when a listed preset
  // has exactly that id.
  void ensureNameFree(const std::string& name) const;
  // The preset page's save step: a preset stored under a name other than
  // `storedName` (none for one never stored) must not take another preset's
  // id (refused before the core is asked); after the store, onPresetStored.
  bridge::Future<void> storeEdited(bridge::Preset preset, std::optional<std::string> storedName);
  // A new preset (the Clash import's): refused when its name is taken, else
  // stored, onPresetStored and a reload; answers the id the core stored.
  bridge::Future<std::string> storeNewPreset(bridge::Preset preset);
  // Pulls the preset again from its source, then onPresetStored and a
  // reload; answers the stored preset.
  bridge::Future<PresetListEntry> pull(std::string id);
  // The AI-services route of a stored preset, in the core.
  bridge::Future<void> storeAiViaComss(const std::string& id, bool enabled);

  // Stores the YAML under a numbered name, at most 20 names tried.
  bridge::Future<PresetListEntry> installYaml(std::string displayName, std::optional<std::string> catalogId,
                                              std::string yaml);
  // Stores the YAML under the name written in it; a name conflict reaches
  // the caller.
  bridge::Future<PresetListEntry> installWithOwnName(std::optional<std::string> catalogId, std::string yaml);

  // The stored starter preset, else one installed now from the shipped
  // pack; expects the list to have been loaded. A preset with the retired
  // id never counts as the starter.
  bridge::Future<std::string> ensureDefaultPreset();

  // The stored preset of a shipped pack: among the entries carrying the
  // pack id, the one named like the pack, else the first; `skipId` never
  // counts.
  std::optional<std::string> installedPresetOf(const std::string& packId, const std::string& packName,
                                               const std::optional<std::string>& skipId = std::nullopt) const;
  // Installs the shipped pack "assets/presets/starter-packs/<packId>.yaml":
  // under its own name unless `packName` is taken or the core reports a
  // name conflict, then under a numbered name. Answers the stored entry.
  bridge::Future<PresetListEntry> installPack(std::string packId, std::string packName);
  // Downloads the preset again from its source (the pull).
  bridge::Future<PresetListEntry> updatePreset(std::string id) { return pull(std::move(id)); }

  // Calls the hook (when set) and logs what it throws.
  void logFailure(const std::string& step, const Hook& hook, const std::string& argument) const;

 signals:
  void changed();

 private:
  const bridge::CoreApi& api_;
  LogSink log_;
  AssetReader readAsset_;
  std::vector<PresetListEntry> presets_;
  bool loading_ = false;
};

}  // namespace vexo::app::shell
