#pragma once
// The long-lived model of updates: checks the signed manifest every 6 hours
// and on request, keeps the preferences and snooze in "update_state.json",
// downloads the offered build, verifies it and hands it to the installer
// after writing "update_resume.json". Screens read its state, listen to
// `changed()` and call its operations; none of them throws.
//
//   auto c = std::make_shared<UpdateController>(std::move(options));
//   afterFirstFrame([c] { c->start(); });
//
// The downloader and the installer are reached through the two small
// interfaces below so that tests run the controller on fakes; start-up
// plugs the real `UpdateDownloader` and `WindowsUpdateInstaller` in.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/common/values.hpp"
#include "app/settings/update/update_downloader.hpp"
#include "app/settings/update/update_installer.hpp"
#include "app/settings/update/update_manifest.hpp"
#include "app/settings/update/update_sources.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/restart_records.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

using common::DownloadPhase;
using common::ResumeOutcome;
using common::UpdateCheckState;

// Why the last check gave nothing: the fetch's failure, or an offered build
// whose signature did not verify (refused, never downloaded).
enum class CheckFailure { network, server, tooLarge, signature };

// What the controller uses of `UpdateDownloader`.
class UpdateDownloads {
 public:
  virtual ~UpdateDownloads() = default;
  virtual bridge::Future<DownloadResult> download(const UpdateBuild& build,
                                                  std::function<void(DownloadProgress)> onProgress,
                                                  std::function<void(bool)> onWaiting) = 0;
  virtual void cancel() = 0;
  virtual std::filesystem::path installerPath(const UpdateBuild& build) const = 0;
  virtual std::optional<std::filesystem::path> completeInstaller(const UpdateBuild& build) const = 0;
  virtual bool sidecarMatches(const UpdateBuild& build) const = 0;
  // Throws std::filesystem::filesystem_error when unreadable.
  virtual QString fileSha256(const std::filesystem::path& file) const = 0;
  virtual void deleteFilesExcept(const std::optional<UpdateBuild>& build) const = 0;
};

// What the controller uses of `WindowsUpdateInstaller`.
class UpdateInstalls {
 public:
  virtual ~UpdateInstalls() = default;
  virtual bridge::Future<bool> checkInstallerSigner(const std::filesystem::path& installer) const = 0;
  // None when the installer was started (the program is ending).
  virtual bridge::Future<std::optional<InstallFailure>> run(std::filesystem::path installer,
                                                            std::vector<std::string> corporateIds,
                                                            std::optional<std::string> zaviraId) const = 0;
};

std::shared_ptr<UpdateDownloads> downloadsThrough(std::shared_ptr<UpdateDownloader> downloader);
std::shared_ptr<UpdateInstalls> installsThrough(std::shared_ptr<WindowsUpdateInstaller> installer);

struct UpdateControllerOptions {
  std::shared_ptr<UpdateDownloads> downloader;  // none: the app data folder is unknown
  std::shared_ptr<UpdateInstalls> installer;    // none likewise
  std::optional<shell::UpdateResumeFile> resumeStore;
  // The manifest fetch (`UpdateManifestClient.fetch`) and the sources it
  // walks (for the update page link).
  std::function<bridge::Future<ManifestFetchResult>()> fetchManifest;
  std::vector<UpdateSource> sources;
  // Default: `verifyBuildSignature` with the build's own keys.
  std::function<bridge::Future<BuildSignature>(const UpdateBuild&)> verifySignature;
  std::filesystem::path stateFile;  // "update_state.json"; empty: nothing kept
  // The ids of the corporate connections that are on; may be empty.
  std::function<bridge::Future<std::vector<std::string>>()> corporateIds;
  ResumeOutcome outcome = ResumeOutcome::none;
  // The running build's version record; default: this build.
  std::function<bridge::Future<InstalledBuild>()> installedBuild;
  std::shared_ptr<common::Clock> clock;  // default: the system clock
  shell::LogSink log;                    // default: the UI log
  // Default: `writeTextAtomically`.
  std::function<bridge::Future<void>(const std::filesystem::path&, const QString&)> writeText;
};

// A check that found the manifest: the offer (none: up to date) and where
// the manifest came from.
struct CheckFound {
  UpdateManifest manifest;
  std::optional<UpdateOffer> offer;
  UpdateSource source;
};

class UpdateController final : public QObject {
  Q_OBJECT
 public:
  using CheckResult = std::variant<CheckFailure, CheckFound>;

  explicit UpdateController(UpdateControllerOptions options, QObject* parent = nullptr);
  ~UpdateController() override;

  // ---- state ----
  UpdateCheckState checkState() const { return checkState_; }
  std::optional<CheckFailure> checkFailure() const { return checkFailure_; }
  const std::optional<UpdateManifest>& manifest() const { return manifest_; }
  const std::optional<UpdateSource>& source() const { return source_; }
  const std::optional<UpdateOffer>& offer() const { return offer_; }
  const common::UpdatePrefs& prefs() const { return prefs_; }
  bool prefsRead() const { return prefsRead_; }
  DownloadPhase phase() const { return phase_; }
  const std::optional<DownloadProgress>& progress() const { return progress_; }
  std::optional<DownloadFailure> downloadFailure() const { return downloadFailure_; }
  std::optional<InstallFailure> installFailure() const { return installFailure_; }
  ResumeOutcome outcome() const { return outcome_; }
  // The running build's version record, once read.
  const std::optional<InstalledBuild>& installedVersion() const { return installed_; }
  // A downloader and an installer: the controller can update by itself.
  bool canInstallItself() const { return options_.downloader && options_.installer; }

  // ---- operations ----
  bridge::Future<void> start();
  // The one check in flight, a new one when none runs; an interactive call
  // makes the running check's result interactive (its failure shows even
  // over an earlier offer).
  bridge::Future<void> checkNow(bool interactive);
  // The check button: the preferences read, then an interactive check.
  bridge::Future<void> checkOnRequest();
  // A background check, only while checking is switched on.
  bridge::Future<void> checkIfEnabled();
  // One check, changing no state but the installed build record.
  bridge::Future<CheckResult> check();
  bridge::Future<void> startDownload();
  void cancelDownload();
  bridge::Future<void> install(std::optional<std::string> zaviraId);
  bridge::Future<void> snooze();
  bridge::Future<void> setCheckEnabled(bool on);
  // Sets the preferences at once and writes them; false when the write
  // failed (the previous ones are back) or others were set meanwhile.
  bridge::Future<bool> writeState(common::UpdatePrefs prefs);
  void dismissResumeOutcome();
  void dispose();

  // ---- install steps ----
  // The SHA-256 of the build's downloaded file matches the build's; false
  // without a file or when it cannot be read.
  bool verifyDownloadedFile(const UpdateBuild& build) const;
  // The running build's build text (the version record read once and
  // kept); empty when it cannot be read.
  bridge::Future<QString> installedBuild();
  // Deletes "update_resume.json"; a failure is only logged.
  void deleteResumeRecord();

  // ---- questions ----
  bool isSnoozed(const QString& buildId) const;
  bool downloadInProgress() const;
  bool shouldAnnounce() const;
  // The manual update instructions for a UI language ("ru" or else "en").
  QUrl updatePageLink(const QString& language) const;
  // The changelog page of the last source (else the product site's).
  QUrl releaseNotesLink(const QString& language) const;

 signals:
  void changed();

 private:
  struct Life;
  bridge::Future<void> performCheck();
  bridge::Future<void> readPrefs();
  bridge::Future<void> handleOffer(std::optional<UpdateBuild> build);
  bridge::Future<void> downloadJob(int generation);
  bridge::Future<void> installDownloaded(UpdateBuild build, std::optional<std::string> zaviraId, int generation);
  // The downloaded file of the build: there and exactly the build's size.
  std::optional<std::filesystem::path> downloadedFile(const UpdateBuild& build) const;
  bridge::Future<void> failDownload(DownloadFailure failure, int generation);
  bridge::Future<bool> checkSigner(const std::filesystem::path& file);
  // The signer check of a job; false when the job ends here (gone, or a
  // wrong signer ended the download).
  bridge::Future<bool> signerPasses(const std::filesystem::path& installer, int generation);
  bridge::Future<void> loadInstalled();
  bridge::Future<std::vector<std::string>> corporateIdsToBringBack();
  bridge::Future<void> deleteUpdateFiles(std::optional<UpdateBuild> build);
  bridge::Future<void> queue(std::function<bridge::Future<void>()> job);
  void scheduleTick();
  void notify();
  void logLine(const QString& text) const;
  bool current(int generation) const;

  UpdateControllerOptions options_;
  std::shared_ptr<Life> life_;

  UpdateCheckState checkState_ = UpdateCheckState::idle;
  std::optional<CheckFailure> checkFailure_;
  std::optional<UpdateManifest> manifest_;
  std::optional<UpdateSource> source_;
  std::optional<UpdateOffer> offer_;
  common::UpdatePrefs prefs_;
  bool prefsRead_ = false;
  DownloadPhase phase_ = DownloadPhase::none;
  std::optional<DownloadProgress> progress_;
  std::optional<DownloadFailure> downloadFailure_;
  std::optional<InstallFailure> installFailure_;
  ResumeOutcome outcome_ = ResumeOutcome::none;
  std::optional<InstalledBuild> installed_;
  bool installedLoaded_ = false;

  bool disposed_ = false;
  bool started_ = false;
  std::optional<bridge::Future<void>> runningCheck_;
  bool checking_ = false;
  bool waitingInteractive_ = false;
  std::optional<common::Clock::TimerId> timer_;
  int generation_ = 0;
  std::optional<bridge::Future<void>> lastJob_;
  int prefsWrites_ = 0;
  bool prefsWritten_ = false;
  bool offerHandled_ = false;
  std::optional<QString> lastHandledBuild_;
};

// The short text of an error for log lines: "FormatException: <message>",
// "FileSystemException: <message>[ (<os error>)]", else only the error's
// type name.
QString shortExceptionText(const std::exception_ptr& error);

// "Couldn't check: <reason>" of a check failure, in the UI language.
QString checkFailureText(CheckFailure failure, const texts::AppLocalizations& l);

// The outcome of the resume record read at start for this controller.
ResumeOutcome resumeOutcomeOf(shell::UpdateResumeVerdict verdict);

}  // namespace vexo::app::settings
