/*
 * Runs the update cycle of an installed build: a periodic or requested check leads to an offer, a
 * download, a signer check and the start of the installer, with `changed` emitted as the state
 * moves. `start` arms the timer and runs the first check; `performCheck` passes its result to
 * `handleOffer`, and everything that touches the update files goes through `queue`, one job after
 * another. Work suspended at a `co_await` relies on two guards: `life_` tells whether the object
 * still exists, and `generation_` whether the download it belongs to is still wanted. Both have to
 * be tested after a wait, before members are used again. Preferences are kept apart from this,
 * with their own write counter that settles races between reads and writes.
 */
#include "app/settings/update/update_controller.hpp"

#include <QJsonDocument>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "app/common/state_files.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/import/import_recognition.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"

namespace vexo::app::settings {

using bridge::Future;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckPeriod = std::chrono::hours(6);
// Tied to the 24-hour limit written out in `isSnoozed`. With 48 hours here alone, a fresh snooze
// would lie beyond that limit and hide nothing for its first 24 hours.
constexpr auto kSnoozeSpan = std::chrono::hours(24);
constexpr auto kStateRetryDelay = 200ms;

// Drops what is below a millisecond and gives the result in UTC, so comparisons do not depend on
// the local time zone.
QDateTime toDateTime(common::Clock::TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Completes when the given clock fires rather than by sleeping, so a job waiting on it follows
// `options_.clock`.
Future<void> delay(common::Clock& clock, std::chrono::milliseconds by) {
  bridge::Promise<void> done;
  clock.schedule(by, [done]() mutable { done.set_value(); });
  return done.future();
}

}  // namespace

QString checkFailureText(CheckFailure failure, const texts::AppLocalizations& l) {
  switch (failure) {
    case CheckFailure::network:
      return texts::couldntCheck(l, texts::noConnectionSite(l));
    case CheckFailure::signature:
      return texts::couldntCheck(l, texts::updateSignatureNotVerified(l));
    case CheckFailure::tooLarge:
      return texts::couldntCheck(l, texts::sitesAnswerToo(l));
    // Shares the closing return, which also answers for a value outside the enumeration.
    case CheckFailure::server:
      break;
  }
  return texts::couldntCheck(l, texts::sitesAnswerNot(l));
}

// What a suspended job checks before it touches the controller again: the
// object may be gone by then (the UI ends), not only disposed.
struct UpdateController::Life {
  // Turned false only by the destructor. Coroutines and callbacks hold their own shared pointer to
  // this struct, so they can still read the flag when the controller's memory is gone.
  bool alive = true;
};

// Rethrows the error to sort it by type. Format and file errors keep their message, with URLs
// redacted because the text goes to the log; other exceptions, and a null pointer, are reduced to
// what `errorTypeName` gives.
QString shortExceptionText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const UpdateFormatError& e) {
    return QStringLiteral("FormatException: ") + diagnostics::redactUrls(QString::fromUtf8(e.what()));
  } catch (const common::StateFileError& e) {
    return QStringLiteral("FileSystemException: ") + diagnostics::redactUrls(QString::fromStdString(e.os().what)) +
           QStringLiteral(" (") + QString::fromStdString(platform::os_error_text(e.os().code)) + QStringLiteral(")");
  } catch (const std::filesystem::filesystem_error& e) {
    QString text = QStringLiteral("FileSystemException: ") + diagnostics::redactUrls(QString::fromUtf8(e.what()));
    if (e.code()) text += QStringLiteral(" (") + QString::fromStdString(e.code().message()) + QStringLiteral(")");
    return text;
  } catch (...) {
  }
  return QString::fromStdString(shell::errorTypeName(error));
}

ResumeOutcome resumeOutcomeOf(shell::UpdateResumeVerdict verdict) {
  switch (verdict) {
    case shell::UpdateResumeVerdict::updated:
      return ResumeOutcome::updated;
    case shell::UpdateResumeVerdict::notInstalled:
      return ResumeOutcome::notInstalled;
    case shell::UpdateResumeVerdict::none:
      break;
  }
  return ResumeOutcome::none;
}

// ---- the controller ----

UpdateController::UpdateController(UpdateControllerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), life_(std::make_shared<Life>()) {
  // Fills in only the services the caller left out. The downloader, the manifest fetch, the resume
  // store and the corporate ids get no default: without a manifest fetch a check ends as a server
  // failure, and without a resume store an install goes ahead with no record.
  if (!options_.clock) options_.clock = common::systemClock();
  if (!options_.log) options_.log = shell::uiLogSink();
  if (!options_.writeText)
    options_.writeText = [](const std::filesystem::path& file, const QString& text) {
      return common::writeTextAtomically(file, text);
    };
  if (!options_.verifySignature)
    options_.verifySignature = [](const UpdateBuild& build) {
      return verifyBuildSignature(UpdatePlatform::windowsX64, build);
    };
  if (!options_.installedBuild)
    options_.installedBuild = [] {
      const imports::AppVersionInfo& info = imports::appVersionInfo();
      InstalledBuild b{info.versionText, info.buildLabel, {}};
      // An invalid date leaves `builtAt` unset instead of passing on a meaningless time.
      if (info.buildDate.isValid()) b.builtAt = info.buildDate.toUTC();
      return shell::readyFuture(std::move(b));
    };
  // A copy of its own, which `dismissResumeOutcome` can clear without touching the options.
  outcome_ = options_.outcome;
}

// `dispose` stops the timer and a running transfer while the members still exist; the flag then
// tells suspended jobs not to touch them again.
UpdateController::~UpdateController() {
  dispose();
  life_->alive = false;
}

void UpdateController::notify() {
  if (!disposed_) emit changed();
}

void UpdateController::logLine(const QString& text) const {
  options_.log(("[UpdateController] " + text).toStdString());
}

// True only for work that has not been superseded. A job started as generation 3 turns stale once
// a cancel or another offer moves the counter to 4, even if a later download reaches the same
// phase.
bool UpdateController::current(int generation) const { return !disposed_ && generation == generation_; }

// ---- start and the timer ----

void UpdateController::scheduleTick() {
  // The clock fires once per call, so the callback arms the next tick itself, and does so before
  // the check so that a slow or failed one cannot end the series. The notification is needed even
  // when the check finds nothing: a snooze runs out with time alone, which changes the answer of
  // `shouldAnnounce`.
  timer_ = options_.clock->schedule(kCheckPeriod, [this, life = life_] {
    if (!life->alive || disposed_) return;
    scheduleTick();
    notify();
    (void)checkIfEnabled();
  });
}

// Only the first call does anything. After a successful update the files of earlier downloads go
// first, before a check can put a download on the way; the installed build is loaded next because
// `check` compares the manifest with it.
Future<void> UpdateController::start() {
  if (started_ || disposed_) co_return;
  started_ = true;
  auto life = life_;
  scheduleTick();
  if (outcome_ == ResumeOutcome::updated && options_.downloader) {
    auto deleting = deleteUpdateFiles(std::nullopt);
    co_await deleting;
    if (!life->alive || disposed_) co_return;
  }
  auto loading = loadInstalled();
  co_await loading;
  if (!life->alive || disposed_) co_return;
  notify();
  auto checking = checkIfEnabled();
  co_await checking;
}

// Makes one attempt, marked before the wait so that later callers do not start a second read. A
// failure is logged and leaves `installed_` empty; `installedBuild` tries again when an install
// needs the label.
Future<void> UpdateController::loadInstalled() {
  if (installedLoaded_) co_return;
  installedLoaded_ = true;
  auto life = life_;
  try {
    auto reading = options_.installedBuild();
    InstalledBuild b = co_await reading;
    if (!life->alive) co_return;
    installed_ = std::move(b);
  } catch (...) {
    if (!life->alive) co_return;
    logLine(QStringLiteral("the installed build: ") + shortExceptionText(std::current_exception()));
  }
}

// ---- checks ----

Future<void> UpdateController::checkIfEnabled() {
  auto life = life_;
  auto reading = readPrefs();
  co_await reading;
  if (!life->alive || disposed_ || !prefsRead_ || !prefs_.checkEnabled) co_return;
  auto checking = checkNow(false);
  co_await checking;
}

// Does not ask whether automatic checks are enabled, and goes on even if the preferences could not
// be read. They are read first so that a stored snooze is known by the time an offer arrives.
Future<void> UpdateController::checkOnRequest() {
  if (disposed_) co_return;
  auto life = life_;
  auto reading = readPrefs();
  co_await reading;
  if (!life->alive) co_return;
  auto checking = checkNow(true);
  co_await checking;
}

// Callers that arrive during a check share its future. A request from the user that joins a
// background check makes the whole check interactive, which decides how a failure is shown.
Future<void> UpdateController::checkNow(bool interactive) {
  if (disposed_) return shell::settledFuture();
  waitingInteractive_ = waitingInteractive_ || interactive;
  if (runningCheck_) return *runningCheck_;
  checking_ = true;
  auto cycle = performCheck();
  // `performCheck` can finish before it returns, and has then already cleared `checking_`. Storing
  // its future anyway would leave a finished check in `runningCheck_` and every later call would
  // get that one back.
  if (checking_) runningCheck_ = cycle;
  return cycle;
}

Future<void> UpdateController::performCheck() {
  auto life = life_;
  checkState_ = UpdateCheckState::checking;
  notify();
  auto checking = check();
  const CheckResult result = co_await checking;
  if (!life->alive) co_return;
  // Cleared before the new state is announced, so a listener that asks for another check from
  // `changed` starts a real one instead of joining this one.
  checking_ = false;
  runningCheck_.reset();
  const bool interactive = std::exchange(waitingInteractive_, false);
  if (disposed_) co_return;

  if (const auto* found = std::get_if<CheckFound>(&result)) {
    manifest_ = found->manifest;
    source_ = found->source;
    offer_ = found->offer;
    checkFailure_.reset();
    checkState_ = offer_ ? UpdateCheckState::available : UpdateCheckState::upToDate;
    // Comes after `offer_` is set, because the queued job compares its build with it, and before
    // `notify`, because it may reset the phase: listeners then see the new offer and the matching
    // download state together.
    auto handling = handleOffer(offer_ ? std::optional<UpdateBuild>(offer_->build) : std::nullopt);
    notify();
    co_await handling;
    co_return;
  }
  const CheckFailure failure = std::get<CheckFailure>(result);
  checkFailure_ = failure;
  if (failure == CheckFailure::signature) {
    // A build that does not prove it comes from the publisher is never
    // offered: whatever was on offer goes, with its files.
    manifest_.reset();
    offer_.reset();
    checkState_ = UpdateCheckState::failed;
    auto handling = handleOffer(std::nullopt);
    notify();
    co_await handling;
    co_return;
  }
  // A background check that fails leaves a standing offer on show, while one the user asked for
  // reports the failure. `offer_` itself is kept either way, so with an offer present the same
  // network failure gives `available` after a timer tick and `failed` after a request.
  checkState_ = !interactive && offer_ ? UpdateCheckState::available : UpdateCheckState::failed;
  notify();
}

// Yields the manifest with an offer, or without one when there is nothing to install, or else a
// failure. Whatever is thrown on the way, such as by parsing the manifest, is logged and reported
// as `server`.
Future<UpdateController::CheckResult> UpdateController::check() {
  auto life = life_;
  try {
    auto loading = loadInstalled();
    co_await loading;
    if (!options_.fetchManifest) co_return CheckResult{CheckFailure::server};
    auto fetching = options_.fetchManifest();
    ManifestFetchResult fetched = co_await fetching;
    if (const auto* failure = std::get_if<FetchFailure>(&fetched)) {
      switch (*failure) {
        case FetchFailure::network:
          co_return CheckResult{CheckFailure::network};
        case FetchFailure::tooLarge:
          co_return CheckResult{CheckFailure::tooLarge};
        case FetchFailure::server:
          break;
      }
      co_return CheckResult{CheckFailure::server};
    }
    auto& got = std::get<ManifestFetched>(fetched);
    CheckFound found{UpdateManifest::parse(got.text), std::nullopt, got.source};
    const InstalledBuild installed = life->alive && installed_ ? *installed_ : InstalledBuild{};
    found.offer = chooseOffer(installed, found.manifest, toDateTime(options_.clock->now()), UpdatePlatform::windowsX64);
    if (found.offer) {
      auto verifying = options_.verifySignature(found.offer->build);
      const BuildSignature signature = co_await verifying;
      // Anything but `valid` fails the whole check instead of just dropping the offer.
      // `performCheck` needs that distinct failure to withdraw an earlier offer too. The log names
      // the host alone, not the full link.
      if (signature != BuildSignature::valid) {
        if (life->alive)
          logLine(QString::fromStdString(platformKey(UpdatePlatform::windowsX64)) + QLatin1Char(' ') +
                  found.offer->build.build + QStringLiteral(": signature ") +
                  QString::fromLatin1(signatureName(signature)) + QStringLiteral(", from ") +
                  found.source.manifestLink.host() + QStringLiteral("; not offered"));
        co_return CheckResult{CheckFailure::signature};
      }
    }
    co_return CheckResult{std::move(found)};
  } catch (...) {
    if (life->alive) logLine(QStringLiteral("the check: ") + shortExceptionText(std::current_exception()));
  }
  co_return CheckResult{CheckFailure::server};
}

// ---- the offer and the job queue ----

Future<void> UpdateController::queue(std::function<Future<void>()> job) {
  struct Run {
    // A static function with parameters, not a capturing lambda, because a coroutine copies its
    // parameters into its frame while captures stay in the lambda object. `job` therefore lives
    // until its own coroutine has finished.
    static Future<void> after(std::optional<Future<void>> previous, std::function<Future<void>()> job,
                              std::shared_ptr<Life> life, UpdateController* self) {
      // The outcome of the previous job does not matter, only that it is over; an error there must
      // not stop the chain.
      if (previous) {
        try {
          co_await *previous;
        } catch (...) {
        }
      }
      // The controller may have been destroyed while this job stood in line, and the job itself
      // captures the raw pointer.
      if (!life->alive) co_return;
      std::exception_ptr failed;
      try {
        auto running = job();
        co_await running;
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed && life->alive) self->logLine(QStringLiteral("the update files: ") + shortExceptionText(failed));
    }
  };
  auto run = Run::after(lastJob_, std::move(job), life_, this);
  lastJob_ = run;
  return run;
}

// Keeps the files of `build`, or of no build when given nothing. The deletion happens during the
// call, and a failure is only logged, since a leftover file is no reason to stop the caller.
Future<void> UpdateController::deleteUpdateFiles(std::optional<UpdateBuild> build) {
  if (!options_.downloader) return shell::settledFuture();
  try {
    options_.downloader->deleteFilesExcept(build);
  } catch (...) {
    logLine(QStringLiteral("deleting update files: ") + shortExceptionText(std::current_exception()));
  }
  return shell::settledFuture();
}

Future<void> UpdateController::handleOffer(std::optional<UpdateBuild> build) {
  if (!options_.downloader) return shell::settledFuture();
  const std::optional<QString> id = build ? std::optional<QString>(build->build) : std::nullopt;
  // The same build found by every check must not disturb a download in progress. `offerHandled_`
  // tells "nothing handled yet" from "handled: no offer", so the first check without an offer
  // still clears old files.
  if (offerHandled_ && id == lastHandledBuild_) return shell::settledFuture();
  offerHandled_ = true;
  lastHandledBuild_ = id;
  if (phase_ != DownloadPhase::none) {
    // Makes the running job stale before the downloader is told to cancel, so its late progress
    // and result are ignored.
    ++generation_;
    phase_ = DownloadPhase::none;
    progress_.reset();
    downloadFailure_.reset();
    installFailure_.reset();
    options_.downloader->cancel();
  }
  return queue([this, build]() -> Future<void> {
    auto deleting = deleteUpdateFiles(build);
    // The state may have moved on while the job waited in the queue: the user may have started the
    // download or a later check replaced the offer.
    if (disposed_ || !build || phase_ != DownloadPhase::none || !offer_ || offer_->build.build != build->build)
      return deleting;
    const bool onDisk = options_.downloader->sidecarMatches(*build) || options_.downloader->completeInstaller(*build);
    // A build with files on disk carries on by itself (it resumes or only
    // re-verifies); a new one waits for the user.
    if (onDisk) (void)startDownload();
    return deleting;
  });
}

// ---- download ----

Future<void> UpdateController::startDownload() {
  // A failed download may be started again; in any other phase but `none` a second call changes
  // nothing.
  if (disposed_ || !offer_ || !canInstallItself() || (phase_ != DownloadPhase::none && phase_ != DownloadPhase::failed))
    return shell::settledFuture();
  // The phase is set now rather than in the job, so a second tap is turned away even while older
  // jobs still hold the queue.
  const int generation = ++generation_;
  phase_ = DownloadPhase::downloading;
  progress_.reset();
  downloadFailure_.reset();
  installFailure_.reset();
  notify();
  return queue([this, generation] { return downloadJob(generation); });
}

Future<void> UpdateController::downloadJob(int generation) {
  // A cancel or a new offer may have come between `startDownload` and the job's turn.
  if (!current(generation)) co_return;
  auto life = life_;
  const UpdateBuild build = offer_->build;
  // Stands until the downloader answers; an exception is reported as the same failure.
  DownloadResult result = DownloadFailure::server;
  try {
    auto downloading = options_.downloader->download(
        build,
        [this, life, generation](DownloadProgress p) {
          // Reports can arrive after a cancel and would otherwise bring back progress for a
          // download that was given up.
          if (!life->alive || !current(generation)) return;
          progress_ = p;
          notify();
        },
        [this, life, generation](bool waiting) {
          if (!life->alive || !current(generation)) return;
          phase_ = waiting ? DownloadPhase::waiting : DownloadPhase::downloading;
          notify();
        });
    result = co_await downloading;
  } catch (...) {
    if (life->alive) logLine(QStringLiteral("the download: ") + shortExceptionText(std::current_exception()));
    result = DownloadFailure::server;
  }
  if (!life->alive || !current(generation)) co_return;
  if (const auto* failure = std::get_if<DownloadFailure>(&result)) {
    auto failing = failDownload(*failure, generation);
    co_await failing;
    co_return;
  }
  // Kept in this frame on purpose: `signerPasses` and `checkSigner` are coroutines that take the
  // path by reference, so it has to outlive the wait.
  const std::filesystem::path installer = std::get<DownloadDone>(result).installer;
  phase_ = DownloadPhase::verifying;
  notify();
  auto checking = signerPasses(installer, generation);
  const bool passed = co_await checking;
  // A false result needs no handling here: either the generation is stale or `signerPasses` has
  // already recorded the failure.
  if (!life->alive || !passed) co_return;
  phase_ = DownloadPhase::ready;
  notify();
}

// Shared by the download and the install. True means both that the signer was accepted and that
// the generation is still current after the wait.
Future<bool> UpdateController::signerPasses(const std::filesystem::path& installer, int generation) {
  auto life = life_;
  auto checking = checkSigner(installer);
  const bool signedRight = co_await checking;
  if (!life->alive || !current(generation)) co_return false;
  if (!signedRight) {
    auto failing = failDownload(DownloadFailure::signature, generation);
    co_await failing;
    co_return false;
  }
  co_return true;
}

// An exception counts as a wrong signer, so a check that could not be completed does not let the
// file through.
Future<bool> UpdateController::checkSigner(const std::filesystem::path& file) {
  auto life = life_;
  try {
    auto checking = options_.installer->checkInstallerSigner(file);
    const bool ok = co_await checking;
    co_return ok;
  } catch (...) {
    if (life->alive) logLine(QStringLiteral("the signer check: ") + shortExceptionText(std::current_exception()));
  }
  co_return false;
}

// Called from inside queued jobs, which is why it deletes directly: awaiting a queued deletion
// would wait for the calling job itself. A cancelled download returns to `none` with no failure to
// show.
Future<void> UpdateController::failDownload(DownloadFailure failure, int generation) {
  if (failure == DownloadFailure::cancelled) {
    phase_ = DownloadPhase::none;
    progress_.reset();
    notify();
    co_return;
  }
  // Files that failed a content or signer check are removed so that the next attempt starts
  // afresh. After other failures, such as a lost connection, they stay on disk.
  if (failure == DownloadFailure::damaged || failure == DownloadFailure::signature) {
    auto life = life_;
    auto deleting = deleteUpdateFiles(std::nullopt);
    co_await deleting;
    if (!life->alive || !current(generation)) co_return;
  }
  phase_ = DownloadPhase::failed;
  progress_.reset();
  downloadFailure_ = failure;
  notify();
}

void UpdateController::cancelDownload() {
  if (disposed_ || !options_.downloader) return;
  // Covers the check before an install as well, since that uses the `verifying` phase too. A
  // `ready` or `installing` build is left alone.
  if (phase_ != DownloadPhase::downloading && phase_ != DownloadPhase::waiting && phase_ != DownloadPhase::verifying)
    return;
  // The deletion is queued, not run at once, so that it comes after the cancelled job has let go
  // of the files.
  ++generation_;
  phase_ = DownloadPhase::none;
  progress_.reset();
  notify();
  options_.downloader->cancel();
  (void)queue([this] { return deleteUpdateFiles(std::nullopt); });
}

// ---- install ----

Future<void> UpdateController::install(std::optional<std::string> zaviraId) {
  if (disposed_ || !offer_ || !canInstallItself() || phase_ != DownloadPhase::ready) return shell::settledFuture();
  // Keeps the generation of the download, so whatever invalidates that download also stops the
  // install. Leaving `ready` at once makes a second call return without doing anything.
  const int generation = generation_;
  phase_ = DownloadPhase::verifying;
  installFailure_.reset();
  notify();
  return queue(
      [this, build = offer_->build, generation, zaviraId] { return installDownloaded(build, zaviraId, generation); });
}

// Compares only existence and size, a cheap test before the whole file is hashed.
std::optional<std::filesystem::path> UpdateController::downloadedFile(const UpdateBuild& build) const {
  if (!options_.downloader) return std::nullopt;
  std::filesystem::path file = options_.downloader->installerPath(build);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || static_cast<std::int64_t>(size) != build.sizeBytes) return std::nullopt;
  return file;
}

// The hashes are compared without regard to case. A file error means "does not match"; other
// exceptions pass to `installDownloaded`, which logs them and treats the file as damaged.
bool UpdateController::verifyDownloadedFile(const UpdateBuild& build) const {
  const auto file = downloadedFile(build);
  if (!file) return false;
  try {
    return options_.downloader->fileSha256(*file).toLower() == build.sha256.toLower();
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  } catch (const common::StateFileError&) {
    return false;
  }
}

// Repeats the size, hash, signer and build signature checks, since the file may have changed since
// it became `ready`. Each wait is followed by a test of the generation, and the resume record is
// written only when all checks have passed.
Future<void> UpdateController::installDownloaded(UpdateBuild build, std::optional<std::string> zaviraId,
                                                 int generation) {
  if (!current(generation)) co_return;
  auto life = life_;
  const std::optional<std::filesystem::path> file = downloadedFile(build);
  bool fileRight = false;
  if (file) {
    try {
      fileRight = verifyDownloadedFile(build);
    } catch (...) {
      logLine(QStringLiteral("the file check: ") + shortExceptionText(std::current_exception()));
      fileRight = false;
    }
  }
  if (!current(generation)) co_return;
  if (!fileRight) {
    auto failing = failDownload(DownloadFailure::damaged, generation);
    co_await failing;
    co_return;
  }
  const std::filesystem::path installer = *file;
  auto checking = signerPasses(installer, generation);
  const bool passed = co_await checking;
  if (!life->alive || !passed) co_return;
  // The build record is checked again too: the offer is what the resume
  // record and the installer are about to trust.
  BuildSignature signature = BuildSignature::bad;
  try {
    auto verifying = options_.verifySignature(build);
    signature = co_await verifying;
  } catch (...) {
    signature = BuildSignature::bad;
  }
  if (!life->alive || !current(generation)) co_return;
  if (signature != BuildSignature::valid) {
    logLine(QStringLiteral("the install: the build's signature is ") + QString::fromLatin1(signatureName(signature)));
    auto failing = failDownload(DownloadFailure::signature, generation);
    co_await failing;
    co_return;
  }
  // From here `cancelDownload` no longer applies, but a different offer or `dispose` can still
  // make the generation stale, so the tests go on.
  phase_ = DownloadPhase::installing;
  notify();

  auto buildReading = installedBuild();
  const QString fromBuild = co_await buildReading;
  if (!life->alive || !current(generation)) co_return;
  auto idsReading = corporateIdsToBringBack();
  const std::vector<std::string> corporateIds = co_await idsReading;
  if (!life->alive || !current(generation)) co_return;

  bool written = true;
  if (options_.resumeStore) {
    // Written before the installer runs, so the record is in place whatever the installer does to
    // this process. An empty id is stored as no id.
    shell::UpdateResumeRecord record{zaviraId && !zaviraId->empty() ? zaviraId : std::nullopt, corporateIds,
                                     fromBuild.toStdString(), build.build.toStdString(), options_.clock->now()};
    std::exception_ptr failed;
    try {
      auto writing = options_.resumeStore->write(record);
      co_await writing;
    } catch (...) {
      failed = std::current_exception();
    }
    // Tests only the lifetime: a failed write has to be cleaned up even if the install is no
    // longer wanted.
    if (!life->alive) co_return;
    if (failed) {
      logLine(QStringLiteral("writing update_resume: ") + shortExceptionText(failed));
      deleteResumeRecord();
      written = false;
    }
  }
  if (!written) {
    if (!current(generation)) co_return;
    // Without its record the installer is not started. The verified file stays, so the user can
    // try again from `ready`.
    phase_ = DownloadPhase::ready;
    installFailure_ = InstallFailure::notStarted;
    notify();
    co_return;
  }
  // The record is on disk by now and would announce an install that did not take place.
  if (!current(generation)) {
    deleteResumeRecord();
    co_return;
  }
  std::optional<InstallFailure> failure = InstallFailure::notStarted;
  try {
    auto installing = options_.installer->run(installer, corporateIds, zaviraId);
    failure = co_await installing;
  } catch (...) {
    if (life->alive) logLine(QStringLiteral("the installer: ") + shortExceptionText(std::current_exception()));
    failure = InstallFailure::notStarted;
  }
  // No failure means the installer was started: the phase stays `installing` and the record stays
  // for the next start to read. On a failure the record goes first, even when the generation is
  // stale, and only then is the state updated.
  if (!life->alive || !failure) co_return;
  deleteResumeRecord();
  if (!current(generation)) co_return;
  phase_ = DownloadPhase::ready;
  installFailure_ = failure;
  notify();
}

// Gives an empty string when the build cannot be read or carries no label, so an unknown starting
// build does not block the install.
Future<QString> UpdateController::installedBuild() {
  auto life = life_;
  if (!installed_) {
    try {
      auto reading = options_.installedBuild();
      InstalledBuild b = co_await reading;
      if (!life->alive) co_return QString();
      installed_ = std::move(b);
    } catch (...) {
      if (life->alive) logLine(QStringLiteral("the installed build: ") + shortExceptionText(std::current_exception()));
      co_return QString();
    }
  }
  co_return installed_->build.value_or(QString());
}

// A failed read gives an empty list, and the install continues without the ids.
Future<std::vector<std::string>> UpdateController::corporateIdsToBringBack() {
  if (!options_.corporateIds) co_return std::vector<std::string>{};
  auto life = life_;
  try {
    auto reading = options_.corporateIds();
    std::vector<std::string> ids = co_await reading;
    co_return ids;
  } catch (...) {
    if (life->alive)
      logLine(QStringLiteral("the corporate connections: ") + shortExceptionText(std::current_exception()));
  }
  co_return std::vector<std::string>{};
}

void UpdateController::deleteResumeRecord() {
  if (!options_.resumeStore) return;
  try {
    options_.resumeStore->remove();
  } catch (...) {
    logLine(QStringLiteral("deleting update_resume: ") + shortExceptionText(std::current_exception()));
  }
}

// ---- preferences ----

Future<void> UpdateController::readPrefs() {
  if (prefsRead_ || prefsWritten_ || options_.stateFile.empty()) {
    // Without a state file the defaults are all there is to read.
    if (options_.stateFile.empty() && !prefsRead_) prefsRead_ = true;
    co_return;
  }
  auto life = life_;
  const int writes = prefsWrites_;
  std::optional<common::UpdatePrefs> read;
  try {
    auto reading = common::readTextWithRecovery(options_.stateFile);
    const std::optional<QString> text = co_await reading;
    read = text ? common::UpdatePrefs::fromJson(text->toUtf8()) : common::UpdatePrefs{};
  } catch (...) {
    if (life->alive) logLine(QStringLiteral("reading update_state: ") + shortExceptionText(std::current_exception()));
  }
  // A setting changed during the read is newer than the file, so the text just read is dropped.
  if (!life->alive || !read || disposed_ || prefsWritten_ || writes != prefsWrites_) co_return;
  prefs_ = *read;
  prefsRead_ = true;
  notify();
}

// Shows the new preferences at once and saves them afterwards. The result is true only if this
// write succeeded and is still the latest.
Future<bool> UpdateController::writeState(common::UpdatePrefs prefs) {
  auto life = life_;
  const common::UpdatePrefs previous = prefs_;
  prefs_ = prefs;
  // Numbers the writes. If write 1 is still running when write 2 begins, write 1 finds 1 against 2
  // at its end and returns false; should it fail, it does not roll back over the newer choice.
  const int writes = ++prefsWrites_;
  prefsWritten_ = true;
  notify();
  if (options_.stateFile.empty()) {
    prefsRead_ = true;
    co_return true;
  }
  const QString text = QString::fromUtf8(QJsonDocument(prefs.toJson()).toJson(QJsonDocument::Compact));
  std::exception_ptr failed;
  // At most two attempts, the second 200 ms after the first, as a file-system error may pass by
  // itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      auto waiting = delay(*options_.clock, kStateRetryDelay);
      co_await waiting;
      if (!life->alive) co_return false;
    }
    failed = nullptr;
    try {
      std::error_code ec;
      // The error code is ignored here because a directory that could not be made shows up as a
      // failure of the write itself.
      std::filesystem::create_directories(options_.stateFile.parent_path(), ec);
      auto writing = options_.writeText(options_.stateFile, text);
      co_await writing;
    } catch (...) {
      failed = std::current_exception();
    }
    if (!life->alive) co_return false;
    // Only a file-system error is worth a second try.
    if (!failed || !common::isFileSystemError(failed)) break;
  }
  if (!failed) {
    if (writes != prefsWrites_) co_return false;
    prefsRead_ = true;
    co_return true;
  }
  logLine(QStringLiteral("writing update_state: ") + shortExceptionText(failed));
  if (!disposed_ && writes == prefsWrites_) {
    prefs_ = previous;
    notify();
  }
  co_return false;
}

Future<void> UpdateController::setCheckEnabled(bool on) {
  if (disposed_) co_return;
  auto life = life_;
  auto writing = writeState(prefs_.with(on));
  const bool ok = co_await writing;
  // Checks at once only when checks were turned on and that choice was saved; turning them off
  // starts nothing.
  if (!life->alive || !ok || !on) co_return;
  auto checking = checkIfEnabled();
  co_await checking;
}

Future<void> UpdateController::snooze() {
  if (!offer_ || disposed_) return shell::settledFuture();
  const auto until = toDateTime(options_.clock->now() + kSnoozeSpan);
  auto writing = writeState(prefs_.with(std::nullopt, offer_->build.build.toStdString(), until));
  bridge::Promise<void> done;
  // Reports just that the write is over, not whether it succeeded. After a failure `writeState`
  // has restored the old preferences, so the offer is no longer snoozed.
  writing.then([done](const Future<bool>&) mutable { done.set_value(); });
  return done.future();
}

// ---- questions ----

bool UpdateController::isSnoozed(const QString& buildId) const {
  if (!prefs_.snoozedUntil || !prefs_.snoozedBuild) return false;
  const QDateTime now = toDateTime(options_.clock->now());
  // A snooze further ahead than it can ever be set means the clock was set
  // back: it no longer hides anything.
  if (*prefs_.snoozedUntil > now.addSecs(24 * 3600)) return false;
  return QString::fromStdString(*prefs_.snoozedBuild) == buildId && now < *prefs_.snoozedUntil;
}

// Includes `ready`, where nothing is running but the user still has an install to start.
bool UpdateController::downloadInProgress() const {
  switch (phase_) {
    case DownloadPhase::downloading:
    case DownloadPhase::waiting:
    case DownloadPhase::verifying:
    case DownloadPhase::ready:
    case DownloadPhase::installing:
      return true;
    case DownloadPhase::none:
    case DownloadPhase::failed:
      break;
  }
  return false;
}

// The order matters: the result of the last update is announced even without an offer, and a
// download under way or ready overrides a snooze.
bool UpdateController::shouldAnnounce() const {
  if (outcome_ != ResumeOutcome::none) return true;
  if (!offer_) return false;
  if (downloadInProgress()) return true;
  return !isSnoozed(offer_->build.build);
}

void UpdateController::dismissResumeOutcome() {
  if (disposed_ || outcome_ == ResumeOutcome::none) return;
  outcome_ = ResumeOutcome::none;
  notify();
}

namespace {

// "RU" gives "ru" and "de" gives "en", the two keys the page maps are looked up with.
QString languageKey(const QString& language) {
  return language.toLower() == QLatin1String("ru") ? QStringLiteral("ru") : QStringLiteral("en");
}

QUrl pageOf(const std::map<QString, QUrl>& pages, const QString& key) {
  const auto it = pages.find(key);
  return it != pages.end() ? it->second : QUrl();
}

}  // namespace

QUrl UpdateController::updatePageLink(const QString& language) const {
  const QString key = languageKey(language);
  QUrl link;
  // The manifest's own page counts only when the source is the product site or not known; for
  // another source its instructions page is used. Before any successful check the configured
  // product site stands in, and with no sources at all the link stays empty.
  if ((!source_ || source_->productSite) && manifest_) link = pageOf(manifest_->howToUpdate, key);
  if (link.isEmpty()) {
    if (source_) link = pageOf(source_->instructionsPage, key);
    else if (!options_.sources.empty()) link = pageOf(productSiteSource(options_.sources).instructionsPage, key);
  }
  if (!link.fragment().isEmpty()) {
    const std::string platform = platformKey(UpdatePlatform::windowsX64);
    // Points at the platform's section of the page by adding the part of the platform key before
    // its first "-": fragment "a" with a key "b-c" becomes "a-b". A link without a fragment is
    // left as it is.
    link.setFragment(link.fragment() + QLatin1Char('-') +
                     QString::fromStdString(platform.substr(0, platform.find('-'))));
  }
  return link;
}

QUrl UpdateController::releaseNotesLink(const QString& language) const {
  const QString key = languageKey(language);
  // Once a source is known, only its own page counts; if it has none for the language, the link is
  // empty.
  if (source_) return pageOf(source_->changelogPage, key);
  if (options_.sources.empty()) return {};
  return pageOf(productSiteSource(options_.sources).changelogPage, key);
}

// ---- dispose ----

void UpdateController::dispose() {
  if (disposed_) return;
  // Set first, so that anything the downloader reports while being cancelled already finds the
  // controller disposed. A second call, such as the destructor's after an explicit one, returns
  // early.
  disposed_ = true;
  if (timer_) options_.clock->cancel(*timer_);
  timer_.reset();
  if (options_.downloader && (phase_ == DownloadPhase::downloading || phase_ == DownloadPhase::waiting))
    options_.downloader->cancel();
  // Cuts every receiver off from `changed`, in addition to `notify` staying silent from now on.
  disconnect(this, &UpdateController::changed, nullptr, nullptr);
}

}  // namespace vexo::app::settings
