#pragma once
// The country database (IP to country, MaxMind DB format) the core uses for
// GeoIP rules and the UI's country lookups: the copy loaded into the core,
// its source and age, and the refresh that replaces the downloaded copy.
//
//   CountryDatabaseDownloader model(files, calls);
//   checkCountryDatabaseAtStart(model);   // start-up, not awaited
//   co_await model.ready();               // after the first load attempt
//
// A downloaded copy goes to a temporary sibling, then to the core, and
// replaces the stored one by a rename only after the core accepted it: a
// corrupt or cut download never costs the good copy on disk. The stored
// copy counts as stale when it is missing or 30 days old or older; a stale
// copy is refreshed 30 s after the start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::shell {

enum class CountryDatabaseSource { cached, bundled };
enum class CountryDatabaseError { cachedInvalid, updateCancelled, downloadStalled, networkError, other };

// The failures a download reports by kind; anything else is `other`.
class CountryDatabaseCancelled : public std::runtime_error {
 public:
  CountryDatabaseCancelled() : std::runtime_error("the update was cancelled") {}
};
class CountryDatabaseStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class CountryDatabaseNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// More than this since the last download (30 days less one microsecond)
// makes the copy stale.
inline constexpr std::chrono::microseconds kCountryDatabaseMaxAge{2591999999999};
inline constexpr std::chrono::milliseconds kCountryDatabaseRefreshDelay{30000};
inline constexpr std::uint64_t kCountryDatabaseMaxBytes = 256u * 1024u * 1024u;

struct CountryDatabaseFiles {
  // "<app support>/geo/dbip-country-lite.mmdb".
  std::filesystem::path downloaded;
  // The shipped "assets/geo/dbip-country-lite.mmdb".
  std::filesystem::path bundled;
};
// The two files for an app support folder and the program's assets folder.
CountryDatabaseFiles countryDatabaseFiles(const std::filesystem::path& appSupport, const std::filesystem::path& assets);
// The assets folder beside the UI module: <program>/data/uikit_assets/assets.
std::filesystem::path shippedAssetsFolder();

class CountryDatabaseDownloader;

struct CountryDatabaseCalls {
  using Bytes = std::vector<std::uint8_t>;
  // geo_load_db: the size the core loaded; fails when it refuses the bytes
  // (the core then keeps the database it had).
  std::function<bridge::Future<std::uint64_t>(const Bytes&)> loadIntoCore;
  // The mirror-by-mirror download; reports progress on the model and stops
  // with CountryDatabaseCancelled when model.cancelRequested() is set.
  std::function<bridge::Future<Bytes>(CountryDatabaseDownloader&)> download;
  // Rewrites the engine's GeoIP slot from the accepted bytes.
  std::function<bridge::Future<void>(const Bytes&)> refreshGeoipSlot;
  // The country lookups: told once a database is loaded, and cleared after
  // a new one was installed.
  std::function<void()> lookupsReady;
  std::function<void()> clearLookups;
};

class CountryDatabaseDownloader : public QObject {
  Q_OBJECT

 public:
  CountryDatabaseDownloader(CountryDatabaseFiles files, CountryDatabaseCalls calls,
                            std::shared_ptr<common::Clock> clock = common::systemClock());

  const CountryDatabaseFiles& files() const { return files_; }
  bool loaded() const { return loaded_; }
  std::uint64_t sizeBytes() const { return sizeBytes_; }
  CountryDatabaseSource source() const { return source_; }
  // The downloaded copy's modification time; none while the shipped one is
  // loaded.
  const std::optional<common::Clock::TimePoint>& updatedAt() const { return updatedAt_; }
  bool busy() const { return busy_; }
  const std::optional<CountryDatabaseError>& errorKind() const { return errorKind_; }
  const std::string& errorDetail() const { return errorDetail_; }
  std::int64_t receivedBytes() const { return receivedBytes_; }
  std::int64_t totalBytes() const { return totalBytes_; }
  const std::optional<std::string>& currentMirror() const { return currentMirror_; }
  bool cancelRequested() const { return cancelRequested_; }

  // Settles after the first load attempt, whatever its result.
  bridge::Future<void> ready() const { return ready_.future(); }

  // The downloaded copy when the core accepts it, else the shipped one.
  // Fails only when neither loads (the error kind is then `other`).
  bridge::Future<void> loadAtStart();
  // Whether the copy is stale at the clock's time.
  bool stale() const;
  // Waits 30 s and refreshes when stale and a download is set up; swallows
  // every failure.
  bridge::Future<void> refreshWhenOld();
  // Downloads, checks, stores and installs a new copy; returns at once while
  // one runs. Never fails: the outcome is the error kind.
  bridge::Future<void> update();

  void recordInstalled(std::optional<common::Clock::TimePoint> modified, std::uint64_t size,
                       CountryDatabaseSource source);
  // The settings' cancel of a running update; nothing without one.
  void cancel();
  // A download's progress and mirror.
  void setProgress(std::int64_t received, std::int64_t total);
  void setCurrentMirror(std::optional<std::string> label);
  // The close of the running download's HTTP client (empty: none), which
  // cancel() calls at once.
  void setCurrentClient(std::function<void()> close);

 signals:
  void changed();

 private:
  void setError(std::optional<CountryDatabaseError> kind, std::string text = {});

  CountryDatabaseFiles files_;
  CountryDatabaseCalls calls_;
  std::shared_ptr<common::Clock> clock_;
  bool loaded_ = false;
  std::uint64_t sizeBytes_ = 0;
  CountryDatabaseSource source_ = CountryDatabaseSource::bundled;
  std::optional<common::Clock::TimePoint> updatedAt_;
  bool busy_ = false;
  std::optional<CountryDatabaseError> errorKind_;
  std::string errorDetail_;
  std::int64_t receivedBytes_ = 0;
  std::int64_t totalBytes_ = 0;
  std::optional<std::string> currentMirror_;
  bool cancelRequested_ = false;
  std::function<void()> closeClient_;
  bridge::Promise<void> ready_;
};

// Start-up: the first load (its failure becomes the error kind; the ready
// signal settles in any case), then refreshWhenOld. Never fails.
bridge::Future<void> checkCountryDatabaseAtStart(CountryDatabaseDownloader& model);

}  // namespace vexo::app::shell
