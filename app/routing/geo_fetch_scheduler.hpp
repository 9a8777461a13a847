#pragma once
// GeoFetchScheduler: keeps the cached copies of the active preset's geo
// databases and rule lists present. A pass asks the core which sources are
// missing or old and downloads each through the core, directly or through
// the running tunnel's local proxy port. Missing sources come first and
// release a waiting connect before the old ones are fetched.
//
// Failed downloads are held back (30 min, doubling per failure within a
// day, at most 6 h; a refused file format 6 h) so that a broken source is
// not fetched again and again; the holds survive restarts in
// "geo_fetch_holds.json", written through one chain so writes never
// overlap. Every outcome is logged and mirrored into RoutingIssuesModel.
// Nothing here fails outward.
//
// GeoFetchTrigger decides when a pass for the active preset runs: at
// start-up, every 6 hours, on a preset or routing-switch change and on a
// return to the foreground after 6 hours. All timers run on the injected
// clock.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::routing {

using Duration = std::chrono::milliseconds;
using TimePoint = common::Clock::TimePoint;

inline constexpr Duration kGeoHoldLimit = std::chrono::hours(6);
inline constexpr Duration kGeoFirstBackoff = std::chrono::minutes(30);
inline constexpr Duration kGeoFailureMemory = std::chrono::hours(24);
inline constexpr Duration kGeoConnectWait = std::chrono::milliseconds(10000);
inline constexpr std::size_t kGeoMaxHoldsPerTable = 200;

// 30 min for the first failure, doubled per further one, capped at 6 h.
Duration holdBackoff(int consecutiveFailures);
// "30 min", "1 h", "6 h": whole hours in hours, else minutes.
std::string formatHoldDuration(Duration d);
// A hold counts while its end lies at least one minute ahead.
bool isHoldActive(TimePoint end, TimePoint now);
// "geoip", "geosite", "list", "geoipDat".
std::string sourceRoleName(bridge::SourceRole role);

class GeoFetchScheduler {
 public:
  using Port = std::optional<std::uint16_t>;

  struct Services {
    // The core's stale_sources for a preset.
    std::function<bridge::Future<std::vector<bridge::StaleSource>>(const std::string& presetId)> staleSources;
    // The core's download_source; none: directly.
    std::function<bridge::Future<void>(const std::string& url, bridge::SourceRole role, Port port)> downloadSource;
    // The running tunnel's local proxy port; none when no tunnel is up.
    std::function<Port()> tunnelPort;
    // The holds file's text (none: no file) and its write; empty: the
    // state-file helpers on the holds file.
    std::function<bridge::Future<std::optional<QString>>()> readHolds;
    std::function<bridge::Future<void>(const QString& text)> writeHolds;
  };

  struct FailureHold {
    bool direct = true;
    int consecutiveFailures = 1;
    TimePoint until;
  };

  // The two core calls from `api` (which must outlive them), their failures
  // guarded as GeoFetchError; the port reader stays empty (no tunnel).
  static Services coreServices(const bridge::CoreApi& api);

  // Starts reading the holds of `holdsFile` at once (empty path: no file,
  // nothing saved). `issues` must outlive the scheduler, and the scheduler
  // what it starts (start-up keeps it for the process).
  GeoFetchScheduler(RoutingIssuesModel& issues, Services services, std::shared_ptr<common::Clock> clock,
                    std::filesystem::path holdsFile, shell::LogSink log = shell::defaultLogSink());

  // Completes once the saved holds were read or given up; never fails.
  bridge::Future<void> holdsLoaded() const { return holdsLoaded_; }

  // One pass for the preset; `connectGaps` are the sources the last connect
  // went without. Never fails.
  bridge::Future<void> run(std::string presetId, std::string reason,
                           std::vector<bridge::MissingSource> connectGaps = {});
  // Downloads the source ignoring holds; true when it is stored (now or meanwhile).
  bridge::Future<bool> fetchNow(std::string url, bridge::SourceRole role, bool track = true);
  // Right after a connect: one more session; holds set through the tunnel go.
  void newZaviraSession();
  // Before a connect: waits at most 10 s for the running passes' missing
  // sources and the tracked work, then marks the current generation.
  bridge::Future<void> waitForMissingSources();
  // A start-up task the connect wait also waits for (failure logged).
  void registerStartupWork(bridge::Future<void> work);
  // The routing issues' retry: a pass for the active preset and each preset
  // of a failed check, and one forced fetch per failed source other than
  // the country database's own address.
  void retryIssues(const std::optional<std::string>& activePresetId, const std::string& countryDatabaseAddress);

  // The holds.
  void loadHolds(const QJsonValue& value);  // throws on a top level that is no object
  QJsonObject holdsToJson() const;
  void pruneHolds();
  void saveHolds();
  void forgetHolds(const std::string& url);
  bool isFormatRefused(const std::string& url) const;
  bool isHeldAfterFailure(const std::string& url) const;
  const std::map<std::string, TimePoint>& formatRefused() const { return formatRefused_; }
  const std::map<std::string, FailureHold>& failed() const { return failed_; }
  int runningPasses() const { return runningPasses_; }
  int sessionCounter() const { return sessionCounter_; }
  bridge::Future<void> saveChain() const { return saveChain_; }

 private:
  struct InFlight {
    Port port;
    bridge::Future<bool> future;
    std::uint64_t id = 0;
  };

  bridge::Future<void> staleCheck(std::string presetId, std::string reason, std::vector<bridge::MissingSource> gaps,
                                  std::int64_t passMark, TimePoint passTime, bridge::Promise<void> completion);
  bridge::Future<bool> fetchUnlessHeld(std::string url, bridge::SourceRole role, std::int64_t generation,
                                       TimePoint time, bool force);
  bridge::Future<bool> fetchUnlessHeldBody(std::string url, bridge::SourceRole role, std::int64_t generation,
                                           TimePoint time, bool force);
  bridge::Future<bool> startFetch(const std::string& url, bridge::SourceRole role, TimePoint time);
  bridge::Future<bool> fetchSource(std::string url, bridge::SourceRole role, Port port, TimePoint time);
  void recordFailure(const std::string& url, bridge::SourceRole role, Port port, int session,
                     const std::exception_ptr& error);
  bridge::Future<void> saveAfter(bridge::Future<void> previous);
  std::uint64_t addWork(bridge::Future<void> work);
  bool isHeldAfterFailureAt(const std::string& url, TimePoint now) const;
  Port tunnelPort() const;

  RoutingIssuesModel& issues_;
  Services services_;
  std::shared_ptr<common::Clock> clock_;
  std::filesystem::path holdsFile_;
  shell::LogSink log_;

  std::map<std::string, InFlight> inFlight_;
  std::map<std::string, TimePoint> formatRefused_;
  std::map<std::string, FailureHold> failed_;
  std::int64_t generation_ = 0;
  std::map<std::string, std::int64_t> storedAt_;
  std::optional<std::int64_t> connectMark_;
  int sessionCounter_ = 0;
  std::map<std::uint64_t, bridge::Future<void>> runningWork_;
  int runningPasses_ = 0;
  std::uint64_t lastId_ = 0;
  bridge::Future<void> holdsLoaded_ = shell::settledFuture();
  bridge::Future<void> saveChain_ = shell::settledFuture();
  bool savePending_ = false;
};

// When a pass for the active preset runs. Does nothing before start(),
// while routing is off or while no preset is active.
class GeoFetchTrigger {
 public:
  struct Inputs {
    std::function<std::optional<std::string>()> activePresetId;
    std::function<bool()> routingEnabled;
  };

  GeoFetchTrigger(GeoFetchScheduler& scheduler, Inputs inputs, std::shared_ptr<common::Clock> clock,
                  shell::LogSink log = shell::defaultLogSink(), Duration period = kGeoHoldLimit);
  ~GeoFetchTrigger();
  GeoFetchTrigger(const GeoFetchTrigger&) = delete;
  GeoFetchTrigger& operator=(const GeoFetchTrigger&) = delete;

  // Once: remembers the app state, starts the periodic timer, runs "startup".
  void start();
  // The app state changed: "preset-changed", else "routing-on".
  void onAppStateChanged();
  // The app came to the foreground: "resume" unless the last pass started
  // less than one period ago.
  void onLifecycle(Qt::ApplicationState state);
  void runPass(const std::string& reason);
  std::optional<TimePoint> lastPassAt() const { return lastPassAt_; }

 private:
  void armPeriodic();

  GeoFetchScheduler& scheduler_;
  Inputs inputs_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  Duration period_;
  bool started_ = false;
  std::optional<std::string> presetId_;
  bool routingOn_ = false;
  std::optional<TimePoint> lastPassAt_;
  std::optional<common::Clock::TimerId> timer_;
};

}  // namespace vexo::app::routing
