#pragma once
// RoutingHooks: what runs around a connect that uses a routing preset.
//
// Before the routing connect it lets the pending geo downloads finish for a
// while; after the core generated the engine configuration it turns the
// core's routing gaps into the connect's routing issues and into the
// provider-name → source-host map of the connections view; once the tunnel
// answers it asks the core which rule providers failed to load and fetches
// the missing sources through the tunnel. A connect without routing clears
// what a routing connect left. No step ever fails a connect (the
// controller runs each through runRoutingHook).
//
// The geo download scheduler, the issues model and the country-database
// rewrite belong to the routing screens; they come in as function values
// (an empty one is skipped), so the hooks stand alone in tests.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

enum class RoutingIssueKind {
  downloadFailed,
  missingAtConnect,
  failedInCore,
  entrySkipped,
  checkFailed,
  cleanupFailed
};

// One problem the routing screens list; two are the same issue when kind and
// key are equal.
struct RoutingIssue {
  RoutingIssueKind kind = RoutingIssueKind::checkFailed;
  std::string key;
  std::string subject{};  // display host, entry name or preset id
  std::optional<bridge::SourceRole> role{};
  std::optional<std::string> detail{};
  bool operator==(const RoutingIssue&) const = default;
};

// A skipped rule entry's text split into its name and the reason in its
// last bracket: "abc (bad port)" → {"abc", "bad port"}; a text that does not
// end with a closed bracket pair, or whose name or reason would be empty,
// stays whole as the subject with no detail.
struct SkippedEntryParts {
  std::string subject;
  std::optional<std::string> detail;
  bool operator==(const SkippedEntryParts&) const = default;
};
SkippedEntryParts splitSkippedEntryText(std::string_view text);

// The host of an address for display (punycode labels decoded), "<url>"
// when the address has none.
std::string displayHost(const std::string& url);

// The controller's routing hooks (its RoutingHooks) over the geo services.
// Lives as long as the controller that holds its hooks().
class ConnectRoutingHooks {
 public:
  // What the hooks use of the geo services, the issues model and the core.
  struct Services {
    // The scheduler's wait for its running fetches (it limits itself).
    std::function<bridge::Future<void>()> awaitPendingFetches;
    // A new tunnel is up: the scheduler forgets failures of tunnelled fetches.
    std::function<void()> onZaviraUp;
    // One scheduler pass for the preset with the reason and the sources.
    std::function<bridge::Future<void>(const std::string& presetId, const std::string& reason,
                                       const std::vector<bridge::MissingSource>& sources)>
        runFetch;
    // Rewrites the GeoIP slot from the loaded country database.
    std::function<bridge::Future<void>()> rewriteGeoIpSlot;
    // The issues model.
    std::function<void(const RoutingIssue&)> addIssue;
    std::function<void(RoutingIssueKind, const std::string& key)> resolveIssue;
    std::function<void(const std::vector<RoutingIssue>&)> replaceConnectIssues;
    // take_routing_gaps and rule_provider_load_failures.
    std::function<bridge::Future<std::optional<bridge::RoutingGaps>>()> takeRoutingGaps;
    std::function<bridge::Future<std::vector<std::string>>()> ruleProviderLoadFailures;
  };

  struct Options {
    // How long a routing connect waits for pending downloads.
    std::chrono::milliseconds beforeConnectLimit{11000};
    // The download address of the free country database a preset's GeoIP
    // source uses by default (the core's preset default).
    std::string defaultCountryDatabaseAddress =
        "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
  };

  // `services` with the two core calls filled from `api` (which must
  // outlive them); the rest stays empty for start-up to fill.
  static Services coreServices(const bridge::CoreApi& api);

  ConnectRoutingHooks(Services services, TimerFactory timers, shell::LogSink log, Options options);
  ConnectRoutingHooks(Services services, TimerFactory timers, shell::LogSink log)
      : ConnectRoutingHooks(std::move(services), std::move(timers), std::move(log), Options()) {}

  // The four steps and the source names, for ActiveZaviraController::routingHooks.
  RoutingHooks hooks();

  bridge::Future<void> beforeConnect();
  bridge::Future<void> afterGenerate(std::string presetId);
  bridge::Future<void> nonRoutingConnect();
  bridge::Future<void> afterConnected(std::string presetId);

  // Rule-provider name → display host of its source, for ConnectionsModel.
  const std::map<std::string, std::string>& sourceNames() const { return *sourceNames_; }
  const std::map<std::string, std::string>& providerUrls() const { return providerUrls_; }
  // The last gaps' missing sources other than the GeoIP ones (those the
  // country database stands in for).
  const std::vector<bridge::MissingSource>& missingSources() const { return missingSources_; }
  // The last GeoIP slot rewrite, when one was started.
  const std::optional<bridge::Future<void>>& pendingRewrite() const { return pendingRewrite_; }

 private:
  void startGeoIpRewrite(const std::string& host);

  Services services_;
  TimerFactory timers_;
  shell::LogSink log_;
  Options options_;
  std::map<std::string, std::string> providerUrls_;
  // Shared read-only with whoever took it; replaced, never changed.
  std::shared_ptr<const std::map<std::string, std::string>> sourceNames_ =
      std::make_shared<const std::map<std::string, std::string>>();
  std::vector<bridge::MissingSource> missingSources_;
  std::optional<bridge::Future<void>> pendingRewrite_;
};

}  // namespace vexo::app::tunnels
