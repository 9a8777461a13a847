#include "app/settings/update/update_controller.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "app/common/state_files.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::settings {
namespace {

using namespace std::chrono_literals;
using bridge::Future;
using bridge::Promise;

std::filesystem::path controllerTestDir(const char* name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "update_controller" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string manifestNaming(const QString& version, const QString& build, const QString& sha = QString(64, '0'),
                           qint64 size = 5) {
  return QStringLiteral(R"({"schema":1,"generated_at":"2026-01-01T00:00:00Z",
    "how_to_update":{"en":"https://site.test/en/download#update","ru":"https://site.test/ru/download"},
    "builds":{"windows-x64":{"version":"%1","build":"%2","url":"https://site.test/f/setup-%2.exe",
      "size_bytes":%4,"sha256":"%3","built_at":"2025-12-30T00:00:00Z","expires_at":null,"signature":"c2ln"}},
    "releases":[{"version":"%1","date":"2025-12-30","critical":false,
      "notes":{"en":{"critical":[],"new":["Faster"],"fixed":[]}}}]})")
      .arg(version, build, sha)
      .arg(size)
      .toStdString();
}

std::string upToDateManifest() { return manifestNaming(QStringLiteral("1.0.8"), QStringLiteral("b1")); }

class FakeDownloads final : public UpdateDownloads {
 public:
  explicit FakeDownloads(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Future<DownloadResult> download(const UpdateBuild& build, std::function<void(DownloadProgress)> onProgress,
                                  std::function<void(bool)> onWaiting) override {
    downloaded.push_back(build.build);
    progress = std::move(onProgress);
    waiting = std::move(onWaiting);
    pending = Promise<DownloadResult>();
    return pending->future();
  }
  void cancel() override { ++cancels; }
  std::filesystem::path installerPath(const UpdateBuild& build) const override {
    return folder_ / (build.build.toStdString() + ".exe");
  }
  std::optional<std::filesystem::path> completeInstaller(const UpdateBuild& build) const override {
    if (std::filesystem::exists(installerPath(build))) return installerPath(build);
    return std::nullopt;
  }
  bool sidecarMatches(const UpdateBuild& build) const override { return partialOf == build.build; }
  QString fileSha256(const std::filesystem::path& file) const override {
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) throw std::filesystem::filesystem_error("unreadable", file, {});
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
  }
  void deleteFilesExcept(const std::optional<UpdateBuild>& build) const override {
    deletes.push_back(build ? std::optional<QString>(build->build) : std::nullopt);
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (!build || e.path() != installerPath(*build)) std::filesystem::remove(e.path());
  }

  // Finishes the running download with the installer file holding `bytes`.
  void finish(const UpdateBuild& build, const QByteArray& bytes) {
    std::ofstream(installerPath(build), std::ios::binary) << bytes.toStdString();
    pending->set_value(DownloadResult{DownloadDone{installerPath(build)}});
  }

  std::vector<QString> downloaded;
  mutable std::vector<std::optional<QString>> deletes;
  int cancels = 0;
  std::optional<QString> partialOf;
  std::optional<Promise<DownloadResult>> pending;
  std::function<void(DownloadProgress)> progress;
  std::function<void(bool)> waiting;

 private:
  std::filesystem::path folder_;
};

class FakeInstalls final : public UpdateInstalls {
 public:
  Future<bool> checkInstallerSigner(const std::filesystem::path&) const override {
    signerChecks.emplace_back();
    if (signerAnswer) signerChecks.back().set_value(*signerAnswer);
    return signerChecks.back().future();
  }
  Future<std::optional<InstallFailure>> install(std::filesystem::path installer, std::vector<std::string> corporateIds,
                                                std::optional<std::string> zaviraId) const override {
    installs.push_back({installer, corporateIds, zaviraId});
    return shell::readyFuture(std::optional<InstallFailure>(InstallFailure::notStarted));
  }

  struct Call {
    std::filesystem::path installer;
    std::vector<std::string> corporateIds;
    std::optional<std::string> zaviraId;
  };
  std::optional<bool> signerAnswer = true;  // none: the test answers
  mutable std::deque<Promise<bool>> signerChecks;
  mutable std::vector<Call> installs;
};

// The controller on fakes: fetches answer from `answers` (one each), or
// wait for the test when `holdFetch` is set.
struct Rig {
  explicit Rig(const char* name, ResumeOutcome outcome = ResumeOutcome::none) : dir(controllerTestDir(name)) {
    std::filesystem::create_directories(dir / "updates");
    downloads = std::make_shared<FakeDownloads>(dir / "updates");
    installs = std::make_shared<FakeInstalls>();
    UpdateControllerOptions o;
    o.downloader = downloads;
    o.installer = installs;
    o.resumeStore = shell::UpdateResumeFile([d = dir] { return d; });
    o.fetchManifest = [this] {
      ++fetches;
      if (holdFetch) {
        heldFetch = Promise<ManifestFetchResult>();
        return heldFetch->future();
      }
      ManifestFetchResult r = FetchFailure::network;
      if (!answers.empty()) {
        r = answers.front();
        answers.pop_front();
      }
      return shell::readyFuture(std::move(r));
    };
    o.verifySignature = [this](const UpdateBuild&) { return shell::readyFuture(signature); };
    o.stateFile = dir / "update_state.json";
    o.corporateIds = [] { return shell::readyFuture(std::vector<std::string>{"c1", "c2"}); };
    o.outcome = outcome;
    o.installedBuild = [] {
      return shell::readyFuture(InstalledBuild{QStringLiteral("1.0.8"), QStringLiteral("b1"),
                                               QDateTime(QDate(2025, 12, 1), QTime(0, 0), Qt::UTC)});
    };
    o.clock = clock;
    o.log = [this](const std::string& line) { log.push_back(line); };
    o.writeText = [this](const std::filesystem::path& file, const QString& text) -> Future<void> {
      if (failWrites > 0) {
        --failWrites;
        return Future<void>::failure(std::make_exception_ptr(common::StateFileError({"write", 28})));
      }
      return common::writeTextAtomically(file, text);
    };
    controller = std::make_unique<UpdateController>(std::move(o));
  }

  void offer(const std::string& text) { answers.push_back(ManifestFetched{text, UpdateSource{}}); }
  void settle(const Future<void>& f) { ASSERT_TRUE(testing::runUntil([&] { return f.ready(); })); }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Checks and waits until a download of the offer runs.
  void offerAndDownload(const QByteArray& bytes, const char* build = "b2") {
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    offer(manifestNaming(QStringLiteral("1.0.9"), QString::fromLatin1(build), sha, bytes.size()));
    settle(controller->checkNow());
    ASSERT_EQ(controller->checkState(), UpdateCheckState::available);
    (void)controller->startDownload();
    ASSERT_TRUE(testing::runUntil([&] { return downloads->pending.has_value(); }));
  }

  std::filesystem::path dir;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeDownloads> downloads;
  std::shared_ptr<FakeInstalls> installs;
  std::deque<ManifestFetchResult> answers;
  bool holdFetch = false;
  std::optional<Promise<ManifestFetchResult>> heldFetch;
  int fetches = 0;
  int failWrites = 0;
  BuildSignature signature = BuildSignature::valid;
  std::vector<std::string> log;
  std::unique_ptr<UpdateController> controller;
};

TEST(UpdateController, RequestsDuringACheckJoinItAndAnInteractiveOneDecidesTheFailure) {
  Rig r("join");
  r.holdFetch = true;
  auto first = r.controller->requestCheck(false);
  auto second = r.controller->requestCheck(true);
  EXPECT_EQ(r.fetches, 1);
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::checking);
  r.heldFetch->set_value(ManifestFetchResult{FetchFailure::network});
  r.settle(first);
  EXPECT_TRUE(second.ready());
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
  EXPECT_EQ(r.controller->checkFailure(), CheckFailure::network);
}

TEST(UpdateController, AFailedBackgroundCheckKeepsTheOfferAndAnInteractiveOneShowsTheFailure) {
  Rig r("keep-offer");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkNow());
  ASSERT_EQ(r.controller->checkState(), UpdateCheckState::available);
  r.settle(r.controller->requestCheck(false));  // the fake answers network
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::available);
  ASSERT_TRUE(r.controller->offer());
  EXPECT_EQ(r.controller->offer()->build.build, QStringLiteral("b2"));
  r.settle(r.controller->requestCheck(true));
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
  EXPECT_TRUE(r.controller->offer());
}

TEST(UpdateController, AManifestThatDoesNotParseIsAServerFailureAndLogged) {
  Rig r("bad-manifest");
  r.offer("{\"schema\":2}");
  r.settle(r.controller->checkNow());
  EXPECT_EQ(r.controller->checkFailure(), CheckFailure::server);
  EXPECT_TRUE(r.logged("[UpdateController] the check: FormatException: Update manifest: schema 2"));
}

TEST(UpdateController, TheSameBuildAgainTouchesNothingAndANewOneCancelsAndDeletesTheOld) {
  Rig r("same-build");
  r.offerAndDownload("installer-bytes");
  const auto deletesBefore = r.downloads->deletes.size();
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkNow());
  EXPECT_EQ(r.downloads->deletes.size(), deletesBefore);
  EXPECT_EQ(r.downloads->cancels, 0);
  EXPECT_EQ(r.controller->phase(), DownloadPhase::downloading);

  r.offer(manifestNaming(QStringLiteral("1.0.10"), QStringLiteral("b3")));
  r.settle(r.controller->checkNow());
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  EXPECT_EQ(r.downloads->cancels, 1);
  ASSERT_FALSE(r.downloads->deletes.empty());
  // The old download's late answer changes nothing; then the queue goes on.
  r.downloads->pending->set_value(DownloadResult{DownloadFailure::cancelled});
  ASSERT_TRUE(testing::runUntil([&] { return r.downloads->deletes.back() == std::optional<QString>("b3"); }));
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
}

TEST(UpdateController, APartialDownloadOfTheOfferResumesByItselfAndANewBuildWaitsForTheUser) {
  for (const bool partial : {true, false}) {
    Rig r(partial ? "resume-partial" : "resume-none");
    if (partial) r.downloads->partialOf = QStringLiteral("b2");
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
    r.settle(r.controller->start());
    testing::runPending();
    EXPECT_EQ(r.downloads->downloaded.size(), partial ? 1u : 0u) << partial;
    EXPECT_EQ(r.controller->phase(), partial ? DownloadPhase::downloading : DownloadPhase::none);
    if (partial) r.downloads->pending->set_value(DownloadResult{DownloadFailure::cancelled});
    testing::runPending();
  }
}

TEST(UpdateController, ASnoozeHidesTheBuildForADayButNotWhenTheClockWentBack) {
  Rig r("snooze");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkNow());
  ASSERT_TRUE(r.controller->shouldAnnounce());
  r.settle(r.controller->snooze());
  EXPECT_FALSE(r.controller->shouldAnnounce());
  EXPECT_TRUE(r.controller->isSnoozed(QStringLiteral("b2")));
  EXPECT_FALSE(r.controller->isSnoozed(QStringLiteral("b3")));
  // Written and read back the same by the next run.
  const auto text = common::readTextWithRecovery(r.dir / "update_state.json");
  ASSERT_TRUE(testing::runUntil([&] { return text.ready(); }));
  EXPECT_TRUE(text.get()->contains("\"snoozed_build\":\"b2\""));

  r.clock->advance(23h);
  EXPECT_FALSE(r.controller->shouldAnnounce());
  r.clock->advance(2h);
  EXPECT_TRUE(r.controller->shouldAnnounce());

  Rig back("snooze-back");
  back.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  back.settle(back.controller->checkNow());
  back.settle(back.controller->snooze());
  ASSERT_FALSE(back.controller->shouldAnnounce());
  // A clock set back two days: the snooze ends more than a day ahead.
  *back.clock = testing::ManualClock(back.clock->now() - 48h);
  EXPECT_TRUE(back.controller->shouldAnnounce());
}

TEST(UpdateController, AFailedPreferencesWriteIsRetriedOnceThenThePreviousOnesComeBack) {
  for (const int failures : {1, 2}) {
    Rig r(failures == 1 ? "write-retry" : "write-fails");
    r.failWrites = failures;
    auto writing = r.controller->setCheckEnabled(false);
    EXPECT_FALSE(r.controller->prefs().checkEnabled);  // shown at once
    r.clock->advance(200ms);
    r.settle(writing);
    EXPECT_EQ(r.controller->prefs().checkEnabled, failures == 2) << failures;
    EXPECT_EQ(r.logged("[UpdateController] writing update_state: FileSystemException: write"), failures == 2);
  }
}

TEST(UpdateController, CancelDuringVerifyingDeletesTheFilesAndIgnoresTheLateSignerAnswer) {
  Rig r("cancel-verifying");
  r.installs->signerAnswer.reset();
  r.offerAndDownload("installer-bytes");
  r.downloads->finish(r.controller->offer()->build, "installer-bytes");
  ASSERT_TRUE(testing::runUntil([&] { return r.controller->phase() == DownloadPhase::verifying; }));
  r.controller->cancelDownload();
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  r.installs->signerChecks.back().set_value(true);
  testing::runPending();
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates"));
}

TEST(UpdateController, AnInstallerChangedAfterTheDownloadIsDamagedAndDeleted) {
  Rig r("tampered");
  r.offerAndDownload("installer-bytes");
  r.downloads->finish(r.controller->offer()->build, "installer-bytes");
  ASSERT_TRUE(testing::runUntil([&] { return r.controller->phase() == DownloadPhase::ready; }));
  std::ofstream(r.downloads->installerPath(r.controller->offer()->build), std::ios::binary) << "installer-bytez";
  r.settle(r.controller->install("t1"));
  EXPECT_EQ(r.controller->phase(), DownloadPhase::failed);
  EXPECT_EQ(r.controller->downloadFailure(), DownloadFailure::damaged);
  EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates"));
  EXPECT_TRUE(r.installs->installs.empty());
}

TEST(UpdateController, AnInstallWritesTheResumeRecordAndWithoutItTheInstallerDoesNotStart) {
  Rig r("install");
  r.offerAndDownload("installer-bytes");
  r.downloads->finish(r.controller->offer()->build, "installer-bytes");
  ASSERT_TRUE(testing::runUntil([&] { return r.controller->phase() == DownloadPhase::ready; }));
  // The fake installer does not start: the record goes again and the
  // failure shows.
  shell::UpdateResumeFile store([d = r.dir] { return d; });
  r.settle(r.controller->install("t1"));
  ASSERT_EQ(r.installs->installs.size(), 1u);
  EXPECT_EQ(r.installs->installs[0].zaviraId, std::optional<std::string>("t1"));
  EXPECT_EQ(r.installs->installs[0].corporateIds, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(r.controller->phase(), DownloadPhase::ready);
  EXPECT_EQ(r.controller->installFailure(), InstallFailure::notStarted);
  EXPECT_FALSE(std::filesystem::exists(store.path()));

  // A folder where the record should be: it cannot be written.
  std::filesystem::create_directories(store.path());
  r.settle(r.controller->install("t1"));
  EXPECT_EQ(r.installs->installs.size(), 1u);
  EXPECT_EQ(r.controller->phase(), DownloadPhase::ready);
  EXPECT_EQ(r.controller->installFailure(), InstallFailure::notStarted);
  EXPECT_TRUE(r.logged("[UpdateController] writing update_resume: "));
}

TEST(UpdateController, AJustInstalledUpdateDeletesTheOldFilesAtStartUntilDismissed) {
  Rig r("updated", ResumeOutcome::updated);
  std::ofstream(r.dir / "updates" / "old.exe") << "x";
  r.offer(upToDateManifest());
  r.settle(r.controller->start());
  EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates"));
  EXPECT_TRUE(r.controller->shouldAnnounce());
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::upToDate);
  r.controller->dismissResumeOutcome();
  EXPECT_EQ(r.controller->outcome(), ResumeOutcome::none);
  EXPECT_FALSE(r.controller->shouldAnnounce());
}

TEST(UpdateController, ABuildWhoseSignatureDoesNotVerifyIsNeitherOfferedNorDownloaded) {
  for (const auto signature : {BuildSignature::missing, BuildSignature::bad}) {
    Rig r(signature == BuildSignature::bad ? "unsigned-bad" : "unsigned-missing");
    r.signature = signature;
    r.downloads->partialOf = QStringLiteral("b2");  // even with files on disk
    std::ofstream(r.dir / "updates" / "b2.exe.part") << "x";
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
    r.settle(r.controller->start());
    testing::runPending();
    EXPECT_FALSE(r.controller->offer());
    EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
    EXPECT_EQ(r.controller->checkFailure(), CheckFailure::signature);
    EXPECT_TRUE(r.downloads->downloaded.empty());
    EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates"));
    EXPECT_FALSE(r.controller->shouldAnnounce());
    EXPECT_TRUE(r.logged(std::string("[UpdateController] windows-x64 b2: signature ") + signatureName(signature)));
    (void)r.controller->startDownload();
    EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  }
}

TEST(UpdateController, TheTimerChecksEverySixHoursUntilDisposed) {
  Rig r("timer");
  for (int i = 0; i < 3; ++i) r.offer(upToDateManifest());
  r.settle(r.controller->start());
  EXPECT_EQ(r.fetches, 1);
  r.clock->advance(6h);
  ASSERT_TRUE(testing::runUntil([&] { return r.fetches == 2; }));
  r.controller->dispose();
  r.clock->advance(6h);
  testing::runPending();
  EXPECT_EQ(r.fetches, 2);
}

TEST(UpdateController, TheUpdatePageLinkPrefersTheManifestAndMarksThePlatform) {
  Rig r("page-link");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.answers.back() = ManifestFetched{manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")),
                                     UpdateSource{{}, true, {}, {}, {}}};
  r.settle(r.controller->checkNow());
  EXPECT_EQ(r.controller->updatePageLink(QStringLiteral("EN")).toString(),
            QStringLiteral("https://site.test/en/download#update-windows"));
  EXPECT_EQ(r.controller->updatePageLink(QStringLiteral("RU")).toString(), QStringLiteral("https://site.test/ru/download"));
}

TEST(ShortExceptionText, NamesFormatAndFileErrorsWithTheirTextAndOthersByType) {
  EXPECT_EQ(shortExceptionText(std::make_exception_ptr(UpdateFormatError("Update manifest: x"))),
            QStringLiteral("FormatException: Update manifest: x"));
  EXPECT_TRUE(shortExceptionText(std::make_exception_ptr(common::StateFileError({"create /a/b", 13})))
                  .startsWith(QStringLiteral("FileSystemException: create /a/b (")));
  EXPECT_EQ(shortExceptionText(std::make_exception_ptr(std::logic_error("secret text"))), QStringLiteral("logic_error"));
}

}  // namespace
}  // namespace vexo::app::settings
