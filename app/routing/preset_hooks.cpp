#include "app/routing/preset_hooks.hpp"

#include <exception>
#include <set>

#include "app/common/core_call_guard.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"

namespace vexo::app::routing {

namespace preset_hooks_detail {

std::string logText(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

}  // namespace preset_hooks_detail

PresetHooks::Services PresetHooks::coreServices(const bridge::CoreApi& api) {
  Services services;
  services.sourceUrlsInUse = [&api] { return common::guardCoreCall(api.referencedSourceUrls()); };
  return services;
}

PresetHooks::PresetHooks(RoutingIssuesModel& issues, Services services, shell::LogSink log)
    : issues_(issues), services_(std::move(services)), log_(std::move(log)) {}

void PresetHooks::onPresetStored(const std::string& presetId) {
  // Both run on their own; the store that fired the hook goes on.
  runStoredGeoFetch(presetId);
  pruneUnreferencedSourceIssues();
}

void PresetHooks::onPresetDeleted(const std::string& presetId) {
  if (services_.subscriptionsPresetDeleted) {
    try {
      services_.subscriptionsPresetDeleted(presetId);
    } catch (...) {
      log_("[routing-hooks] the subscriptions' handling of a deleted preset failed: " +
           preset_hooks_detail::logText(std::current_exception()));
    }
  }
  issues_.resolve(RoutingIssueKind::checkFailed, "stale-check:" + presetId);
  pruneUnreferencedSourceIssues();
  if (services_.activePresetId && services_.activePresetId() == presetId) (void)afterActivePresetDeleted();
}

bridge::Future<void> PresetHooks::runStoredGeoFetch(std::string presetId) {
  if (!services_.runGeoFetch) co_return;
  std::exception_ptr failure;
  try {
    auto pass = services_.runGeoFetch(presetId, "preset-stored");
    co_await pass;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("geo-fetch (preset-stored): " + preset_hooks_detail::logText(failure));
}

bridge::Future<void> PresetHooks::afterActivePresetDeleted() {
  if (!services_.pickNewActivePreset) co_return;
  std::exception_ptr failure;
  try {
    if (services_.subscriptionHooksIdle) {
      auto waiting = services_.subscriptionHooksIdle();
      co_await waiting;
    }
    auto pick = services_.pickNewActivePreset();
    co_await pick;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("picking a preset after a delete failed: " + preset_hooks_detail::logText(failure));
}

bridge::Future<void> PresetHooks::pruneUnreferencedSourceIssues() {
  if (!services_.sourceUrlsInUse) co_return;
  std::exception_ptr failure;
  std::vector<std::string> urls;
  try {
    auto reading = services_.sourceUrlsInUse();
    urls = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_("the rows of sources no preset uses stay: " + preset_hooks_detail::logText(failure));
    co_return;
  }
  const std::set<std::string> inUse(urls.begin(), urls.end());
  for (const auto& url : issues_.pruneSources(inUse))
    if (services_.forgetHolds) services_.forgetHolds(url);
}

void PresetHooks::install(shell::PresetsListModel& presets) {
  presets.storedPresetHook = [this](const std::string& id) { onPresetStored(id); };
  presets.onPresetDeleted = [this](const std::string& id) { onPresetDeleted(id); };
}

}  // namespace vexo::app::routing
