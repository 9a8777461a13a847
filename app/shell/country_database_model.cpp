/*
 * Loads a country database into the core at start and later replaces it with a downloaded one.
 * `checkCountryDatabaseAtStart()` runs `loadAtStart()` and then `refreshWhenOld()`, which calls
 * `update()` after a delay if the copy is stale. The download call reports back through the
 * progress, mirror and client setters, and `cancel()` reaches it through a flag and the stored
 * close function. The coroutines may outlive the model, so they work on local copies of the calls
 * and paths and check a `QPointer` after a wait before they touch members again.
 */
#include "app/shell/country_database_model.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <system_error>
#include <utility>

#include "platform/files.hpp"

namespace vexo::app::shell {

namespace country_database_detail {

using Bytes = CountryDatabaseCalls::Bytes;

Bytes readDatabase(const std::filesystem::path& file) {
  auto read = platform::read_regular_file(file, kCountryDatabaseMaxBytes);
  if (!read)
    throw std::runtime_error("the country database was not read: " +
                             platform::regular_file_error_text(read.error().code));
  return std::move(*read);
}

// None when the time cannot be read. The file clock may count from another epoch than the system
// clock, hence the conversion before the cast to the app clock's precision.
std::optional<common::Clock::TimePoint> modificationTime(const std::filesystem::path& file) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  return std::chrono::time_point_cast<common::Clock::TimePoint::duration>(std::chrono::file_clock::to_sys(written));
}

std::string failureText(const std::exception_ptr& failure) { return diagnostics::errorLogText(failure).toStdString(); }

// Rethrows the stored exception to sort it by type. Cancelled and stalled carry no detail text
// because the kind says it all; a network error passes on its own message, and the rest goes
// through `failureText()`.
std::pair<CountryDatabaseError, std::string> classify(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CountryDatabaseCancelled&) {
    return {CountryDatabaseError::updateCancelled, {}};
  } catch (const CountryDatabaseStalled&) {
    return {CountryDatabaseError::downloadStalled, {}};
  } catch (const CountryDatabaseNetworkError& e) {
    return {CountryDatabaseError::networkError, e.what()};
  } catch (...) {
    return {CountryDatabaseError::other, failureText(failure)};
  }
}

// The new copy in a temporary sibling: nothing under the file's name
// changes until commit(), and a full disk shows before the core is asked.
platform::AtomicFileWriter writeSibling(const std::filesystem::path& file, const Bytes& bytes) {
  // A folder that could not be made is not reported here: creating the writer in it fails next and
  // gives the error.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto writer = platform::AtomicFileWriter::create(file);
  if (!writer) throw std::runtime_error("the country database was not stored: " + writer.error().message());
  auto written = writer->write(std::span<const std::uint8_t>(bytes));
  if (!written) throw std::runtime_error("the country database was not stored: " + written.error().message());
  return std::move(*writer);
}

void commitSibling(platform::AtomicFileWriter& writer) {
  auto committed = writer.commit();
  if (!committed) throw std::runtime_error("the country database was not stored: " + committed.error().message());
}

}  // namespace country_database_detail

namespace cdd = country_database_detail;

CountryDatabaseFiles countryDatabaseFiles(const std::filesystem::path& appSupport,
                                          const std::filesystem::path& assets) {
  return {appSupport / "geo" / "dbip-country-lite.mmdb", assets / "geo" / "dbip-country-lite.mmdb"};
}

std::filesystem::path shippedAssetsFolder() {
  const std::filesystem::path program = QCoreApplication::applicationDirPath().toStdString();
  return program / "data" / "uikit_assets" / "assets";
}

CountryDatabaseDownloader::CountryDatabaseDownloader(CountryDatabaseFiles files, CountryDatabaseCalls calls,
                                                     std::shared_ptr<common::Clock> clock)
    : files_(std::move(files)), calls_(std::move(calls)), clock_(std::move(clock)) {}

bridge::Future<void> CountryDatabaseDownloader::loadAtStart() {
  QPointer<CountryDatabaseDownloader> self(this);
  const CountryDatabaseFiles files = files_;
  auto loadIntoCore = calls_.loadIntoCore;
  // Kept instead of thrown on at once, so that the ready signal and the error kind are settled
  // first.
  std::exception_ptr failure;
  bool done = false;
  try {
    if (!loadIntoCore) throw std::logic_error("the country database has no core to load into");
    std::error_code error;
    if (std::filesystem::exists(files.downloaded, error)) {
      // A file that cannot be read or that the core refuses falls back to
      // the shipped copy; either way the failure stays as `cachedInvalid`.
      std::exception_ptr refused;
      std::uint64_t size = 0;
      std::optional<cdd::Bytes> bytes;
      try {
        bytes = cdd::readDatabase(files.downloaded);
      } catch (...) {
        refused = std::current_exception();
      }
      // The load is awaited outside the handler above, since C++ does not allow `co_await` inside
      // a catch block.
      if (bytes) {
        try {
          auto loading = loadIntoCore(*bytes);
          size = co_await loading;
        } catch (...) {
          refused = std::current_exception();
        }
      }
      const std::optional<common::Clock::TimePoint> modified = cdd::modificationTime(files.downloaded);
      if (!self) co_return;
      // Both are needed: a copy the core accepted but whose time is unreadable has no known age,
      // so the shipped copy is loaded over it.
      if (!refused && modified) {
        self->recordInstalled(modified, size, CountryDatabaseSource::cached);
        done = true;
      } else {
        self->setError(CountryDatabaseError::cachedInvalid,
                       refused ? cdd::failureText(refused) : std::string("the file's time could not be read"));
      }
    }
    if (!done) {
      // The core call takes the bytes by reference, so they stay in a local that lives through the
      // await.
      const cdd::Bytes bytes = cdd::readDatabase(files.bundled);
      auto loading = loadIntoCore(bytes);
      const std::uint64_t size = co_await loading;
      if (!self) co_return;
      // No time is recorded for the shipped copy, which makes `stale()` true and lets the refresh
      // fetch a newer one. A `cachedInvalid` error set above survives, because `recordInstalled()`
      // leaves the error fields alone.
      self->recordInstalled(std::nullopt, size, CountryDatabaseSource::bundled);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Told before the ready signal settles, and also when a failure follows a successful load.
  if (self->loaded_ && self->calls_.lookupsReady) self->calls_.lookupsReady();
  if (failure) self->setError(CountryDatabaseError::other, cdd::failureText(failure));
  // Settled before the rethrow, so those waiting on `ready()` go on even when neither copy loaded.
  self->ready_.set_value();
  if (failure) std::rethrow_exception(failure);
}

bool CountryDatabaseDownloader::stale() const {
  if (!updatedAt_) return true;
  // A copy exactly 30 days old is 2,592,000,000,000 microseconds old, one more than the limit, and
  // counts as stale; one microsecond younger does not.
  return clock_->now() - *updatedAt_ > kCountryDatabaseMaxAge;
}

bridge::Future<void> CountryDatabaseDownloader::refreshWhenOld() {
  QPointer<CountryDatabaseDownloader> self(this);
  // Without a download there is nothing to refresh from.
  if (!stale() || !calls_.download) co_return;
  bridge::Promise<void> waited;
  // Staleness is judged once, before this wait. If another update is running when it ends,
  // `update()` returns at once and nothing is downloaded twice.
  clock_->schedule(kCountryDatabaseRefreshDelay, [waited]() mutable { waited.set_value(); });
  auto waiting = waited.future();
  co_await waiting;
  if (!self) co_return;
  try {
    auto refreshing = self->update();
    co_await refreshing;
  } catch (...) {
    // update() reports by its error kind.
  }
}

bridge::Future<void> CountryDatabaseDownloader::update() {
  if (busy_) co_return;
  QPointer<CountryDatabaseDownloader> self(this);
  // Set before the first await, so a second call made during the download turns back at the check
  // above.
  busy_ = true;
  errorKind_.reset();
  errorDetail_.clear();
  receivedBytes_ = 0;
  totalBytes_ = 0;
  cancelRequested_ = false;
  emit changed();
  const CountryDatabaseCalls calls = calls_;
  const std::filesystem::path file = files_.downloaded;
  std::exception_ptr failure;
  try {
    if (!calls.download) throw std::runtime_error("no download of the country database is set up");
    auto downloading = calls.download(*this);
    const cdd::Bytes bytes = co_await downloading;
    if (!self) co_return;
    // Covers a cancel that came too late to stop the download: the finished bytes are thrown away
    // before they reach the disk or the core.
    if (self->cancelRequested_) throw CountryDatabaseCancelled();
    // Sibling first, the core's check next, the rename last: a download
    // the core refuses never replaces the stored copy, and the database
    // the core had stays loaded.
    std::optional<platform::AtomicFileWriter> sibling(cdd::writeSibling(file, bytes));
    auto loading = calls.loadIntoCore(bytes);
    const std::uint64_t size = co_await loading;
    // No check of `self` comes before this step: it needs only locals, so an accepted copy is
    // stored even if the model went away during the load.
    cdd::commitSibling(*sibling);
    sibling.reset();
    if (calls.refreshGeoipSlot) {
      try {
        auto slot = calls.refreshGeoipSlot(bytes);
        co_await slot;
      } catch (...) {
        // The slot's refresh reports its own failure.
      }
    }
    if (!self) co_return;
    // If the new file's time cannot be read, none is recorded and the copy counts as stale at the
    // next check.
    self->recordInstalled(cdd::modificationTime(file), size, CountryDatabaseSource::cached);
    // Cleared only now that the core holds the new database, so that answers from the old one are
    // not kept.
    if (calls.clearLookups) calls.clearLookups();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Whatever the closed client failed with, a requested cancel is a cancel.
  if (failure && self->cancelRequested_) failure = std::make_exception_ptr(CountryDatabaseCancelled());
  if (failure) {
    auto [kind, text] = cdd::classify(failure);
    self->errorKind_ = kind;
    self->errorDetail_ = std::move(text);
  }
  // Success and failure both end here. The close function is dropped with the rest, so a later
  // `cancel()` cannot call one that belongs to a finished download. The error fields stay for the
  // screen until the next update clears them.
  self->busy_ = false;
  self->cancelRequested_ = false;
  self->closeClient_ = {};
  self->receivedBytes_ = 0;
  self->totalBytes_ = 0;
  self->currentMirror_.reset();
  emit self->changed();
}

void CountryDatabaseDownloader::recordInstalled(std::optional<common::Clock::TimePoint> modified, std::uint64_t size,
                                                CountryDatabaseSource source) {
  // `loaded_` is never set back: a later failed update leaves the earlier database's size, source
  // and time in place.
  loaded_ = true;
  updatedAt_ = modified;
  sizeBytes_ = size;
  source_ = source;
  emit changed();
}

void CountryDatabaseDownloader::cancel() {
  if (!busy_ || cancelRequested_) return;
  cancelRequested_ = true;
  // Closing the client ends the request that waits; the flag stops the
  // mirror loop at its next check.
  if (auto close = std::exchange(closeClient_, {})) close();
  emit changed();
}

void CountryDatabaseDownloader::setCurrentClient(std::function<void()> close) { closeClient_ = std::move(close); }

void CountryDatabaseDownloader::setProgress(std::int64_t received, std::int64_t total) {
  receivedBytes_ = received;
  totalBytes_ = total;
  emit changed();
}

void CountryDatabaseDownloader::setCurrentMirror(std::optional<std::string> label) {
  currentMirror_ = std::move(label);
  emit changed();
}

void CountryDatabaseDownloader::setError(std::optional<CountryDatabaseError> kind, std::string text) {
  errorKind_ = kind;
  errorDetail_ = std::move(text);
  emit changed();
}

bridge::Future<void> checkCountryDatabaseAtStart(CountryDatabaseDownloader& model) {
  QPointer<CountryDatabaseDownloader> self(&model);
  try {
    auto loading = model.loadAtStart();
    co_await loading;
  } catch (...) {
    // loadAtStart() kept the failure as the error kind and settled the ready signal.
  }
  // Goes on even after a failed load: with no time recorded the copy is stale, so a download gets
  // its chance to supply a database.
  if (!self) co_return;
  auto refreshing = self->refreshWhenOld();
  co_await refreshing;
}

}  // namespace vexo::app::shell
