#pragma once
// PresetHooks: what runs after a preset was stored or deleted, so that the
// geo downloads and the routing issues keep in step with the stored
// presets. Installed by the shell as PresetsListModel's stored-preset and
// deleted-preset hooks; nothing it starts is awaited by the store or delete
// that fired it, and its failures are logged, never raised.
//
// The geo download scheduler and the pick of a new active preset come in as
// function values (an empty one is skipped), so the hooks stand alone in
// tests and the scheduler can be filled in when it exists.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/presets_list_model.hpp"

namespace vexo::app::routing {

class PresetHooks {
 public:
  struct Services {
    // One geo-data pass for the preset with the reason ("preset-stored").
    std::function<bridge::Future<void>(const std::string& presetId, const std::string& reason)> runGeoFetch;
    // The scheduler forgets its holds of a source no preset uses.
    std::function<void(const std::string& url)> forgetHolds;
    // The source URLs the stored presets refer to.
    std::function<bridge::Future<std::vector<std::string>>()> sourceUrlsInUse;
    // The subscriptions model's own handling of a deleted preset; runs first.
    std::function<void(const std::string& presetId)> subscriptionsPresetDeleted;
    // AppStateModel's active preset id.
    std::function<std::optional<std::string>()> activePresetId;
    // The pick of a new active preset after the active one was deleted.
    std::function<bridge::Future<void>()> pickNewActivePreset;
    // Settles when the subscription routing hooks' queued work has ended
    // (they may bring back the preset active before); none: no wait.
    std::function<bridge::Future<void>()> subscriptionHooksIdle;
  };

  // `sourceUrlsInUse` filled from `api` (which must outlive it), its
  // failures guarded as GeoFetchError; the rest stays empty for start-up.
  static Services coreServices(const bridge::CoreApi& api);

  // `issues` must outlive the hooks; the hooks must outlive what they start
  // (start-up keeps them for the process).
  PresetHooks(RoutingIssuesModel& issues, Services services, shell::LogSink log = shell::defaultLogSink());

  void onPresetStored(const std::string& presetId);
  void onPresetDeleted(const std::string& presetId);

  // Removes the download issues of sources no stored preset uses and lets
  // the scheduler forget their holds. Never fails: a failed look-up is
  // logged and the issues stay.
  bridge::Future<void> pruneUnreferencedSourceIssues();

  // Sets the two hooks of `presets` to this object's.
  void install(shell::PresetsListModel& presets);

 private:
  bridge::Future<void> runStoredGeoFetch(std::string presetId);
  // The active preset was deleted: after the subscription routing hooks'
  // work, the active preset is cleared when no stored preset has its id.
  bridge::Future<void> afterActivePresetDeleted();

  RoutingIssuesModel& issues_;
  Services services_;
  shell::LogSink log_;
};

}  // namespace vexo::app::routing
