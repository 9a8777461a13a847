/*
 * Drives a real UpdateController with scripted collaborators, so a test decides when each fetch,
 * download, signer check, install and state write ends. Manifest text queued by `offer` is popped
 * by the fetch callback; an accepted offer leads to FakeDownloads, which leaves its promise open
 * until `finish` or `cancel`. FakeInstalls records what it is asked to run and answers at once or
 * when the test says. The controller's callbacks point back into the Rig and read its fields at
 * call time, so a field changed between steps affects the next call, and the Rig must stay in
 * place while the controller runs.
 */
#pragma once
// For tests: the update controller on a recording downloader and installer,
// a manifest fetch the test feeds, the manual clock and a folder of its own.
//
//   controller_testing::Rig r("my-test");
//   r.offer(manifestNaming("1.0.9", "b2"));
//   r.settle(r.controller->checkOnRequest());

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/state_files.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::settings::controller_testing {

using bridge::Future;
using bridge::Promise;

// A manifest whose windows-x64 build is `version`/`build`; `releases`
// versions 1.0.9 and up (each with an English note), the first `critical`.
inline std::string manifestNaming(const QString& version, const QString& build, const QString& sha = QString(64, '0'),
                                  qint64 size = 5, int releases = 1, bool critical = false,
                                  const QString& note = QStringLiteral("Faster")) {
  QString list;
  for (int i = 0; i < releases; ++i) {
    if (i) list += QLatin1Char(',');
    // The note goes into the JSON as it stands, so it must hold no unescaped quotes. Three
    // releases give 1.0.9, 1.0.10 and 1.0.11; the day runs from 01 to 28 and then repeats, so the
    // date stays valid for any count.
    list += QStringLiteral(R"({"version":"1.0.%1","date":"2025-12-%2","critical":%3,
      "notes":{"en":{"critical":[%4],"new":["%5"],"fixed":["The tray icon"]}}})")
                .arg(9 + i)
                .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                .arg(critical && i == 0 ? "true" : "false")
                .arg(critical && i == 0 ? "\"Fixes a key leak in logs\"" : "")
                .arg(note);
  }
  // The three-string `arg` fills %1 to %3 in one pass, which leaves %4 for the size and %5 for the
  // list. The list goes in last, so a percent sign in a note is not taken for a placeholder here.
  return QStringLiteral(R"({"schema":1,"generated_at":"2026-01-01T00:00:00Z",
    "how_to_update":{"en":"https://site.test/en/download#update","ru":"https://site.test/ru/download"},
    "builds":{"windows-x64":{"version":"%1","build":"%2","url":"https://site.test/f/setup-%2.exe",
      "size_bytes":%4,"sha256":"%3","built_at":"2025-12-30T00:00:00Z","expires_at":null,"signature":"c2ln"}},
    "releases":[%5]})")
      .arg(version, build, sha)
      .arg(size)
      .arg(list)
      .toStdString();
}

// Whatever an earlier run left under this name is deleted first. Tests that may run side by side
// therefore need different names.
inline std::filesystem::path controllerTestDir(const char* name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "update_controller" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Names the same version and build as the Rig's installed one, 1.0.8 and b1, although its release
// list still holds 1.0.9.
inline std::string upToDateManifest() { return manifestNaming(QStringLiteral("1.0.8"), QStringLiteral("b1")); }

// Stands in for the downloader without any network: requests are recorded and their callbacks
// kept, so the test can report progress or waiting itself.
class FakeDownloads final : public UpdateDownloads {
 public:
  explicit FakeDownloads(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Future<DownloadResult> download(const UpdateBuild& build, std::function<void(DownloadProgress)> onProgress,
                                  std::function<void(bool)> onWaiting) override {
    downloaded.push_back(build.build);
    progress = std::move(onProgress);
    waiting = std::move(onWaiting);
    // A fresh promise for each request; `finish` and `cancel` act on the latest one only.
    pending = Promise<DownloadResult>();
    return pending->future();
  }
  // As the real one: a running download ends as cancelled.
  void cancel() override {
    // Counted even when nothing runs. The settled check below keeps a cancel after `finish` from
    // answering the same promise twice.
    ++cancels;
    if (pending && !pending->settled()) pending->set_value(DownloadResult{DownloadFailure::cancelled});
  }
  std::filesystem::path installerPath(const UpdateBuild& build) const override {
    return folder_ / (build.build.toStdString() + ".exe");
  }
  std::optional<std::filesystem::path> completeInstaller(const UpdateBuild& build) const override {
    // Existence is enough here; the size is not compared, so a test can place a file of any length
    // and have it offered as complete.
    if (std::filesystem::exists(installerPath(build))) return installerPath(build);
    return std::nullopt;
  }
  // False until the test puts a build id into `partialOf`, since an empty optional equals no
  // string.
  bool sidecarMatches(const UpdateBuild& build) const override { return partialOf == build.build; }
  QString fileSha256(const std::filesystem::path& file) const override {
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) throw std::filesystem::filesystem_error("unreadable", file, {});
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
  }
  void deleteFilesExcept(const std::optional<UpdateBuild>& build) const override {
    // An empty entry records a call that asked to keep nothing.
    deletes.push_back(build ? std::optional<QString>(build->build) : std::nullopt);
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (!build || e.path() != installerPath(*build)) std::filesystem::remove(e.path());
  }

  // Finishes the running download with the installer file holding `bytes`.
  void finish(const UpdateBuild& build, const QByteArray& bytes) {
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the promise below wakes the controller. A download must be pending when this is
    // called.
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
    // The promise is stored before it is answered; with `signerAnswer` empty it stays open and the
    // test settles the entry in `signerChecks`. A deque keeps earlier entries in place as new ones
    // are added.
    signerChecks.emplace_back();
    if (signerAnswer) signerChecks.back().set_value(*signerAnswer);
    return signerChecks.back().future();
  }
  Future<std::optional<InstallFailure>> run(std::filesystem::path installer, std::vector<std::string> corporateIds,
                                            std::optional<std::string> zaviraId) const override {
    // Recorded before the answer is chosen, so a held install is already visible to the test.
    installs.push_back({installer, corporateIds, zaviraId});
    if (holdInstall) {
      heldInstall = Promise<std::optional<InstallFailure>>();
      return heldInstall->future();
    }
    // This path always answers with a failure value. An empty optional can only be given through
    // `holdInstall` and `heldInstall`.
    return shell::readyFuture(std::optional<InstallFailure>(installAnswer));
  }

  struct Call {
    std::filesystem::path installer;
    std::vector<std::string> corporateIds;
    std::optional<std::string> zaviraId;
  };
  std::optional<bool> signerAnswer = true;  // none: the test answers
  InstallFailure installAnswer = InstallFailure::notStarted;
  bool holdInstall = false;
  mutable std::optional<Promise<std::optional<InstallFailure>>> heldInstall;
  mutable std::deque<Promise<bool>> signerChecks;
  mutable std::vector<Call> installs;
};

// The controller on fakes: fetches answer from `answers` (one each), or
// wait for the test when `holdFetch` is set.
struct Rig {
  explicit Rig(const char* name, ResumeOutcome outcome = ResumeOutcome::none) : dir(controllerTestDir(name)) {
    // The folder has to exist before the fake uses it, because listing a missing directory throws.
    std::filesystem::create_directories(dir / "updates");
    downloads = std::make_shared<FakeDownloads>(dir / "updates");
    installs = std::make_shared<FakeInstalls>();
    UpdateControllerOptions o;
    o.downloader = downloads;
    o.installer = installs;
    o.resumeStore = shell::UpdateResumeFile([d = dir] { return d; });
    o.fetchManifest = [this] {
      ++fetches;
      // Holding is looked at first, so a held fetch takes nothing from `answers`.
      if (holdFetch) {
        heldFetch = Promise<ManifestFetchResult>();
        return heldFetch->future();
      }
      // An empty queue acts as a network failure; a test that needs a successful check must call
      // `offer` beforehand.
      ManifestFetchResult r = FetchFailure::network;
      if (!answers.empty()) {
        r = answers.front();
        answers.pop_front();
      }
      return shell::readyFuture(std::move(r));
    };
    o.verifySignature = [this](const UpdateBuild&) { return shell::readyFuture(signature); };
    o.stateFile = dir / "update_state.json";
    o.corporateIds = [this] { return shell::readyFuture(corporateOn); };
    o.outcome = outcome;
    o.installedBuild = [] {
      return shell::readyFuture(InstalledBuild{QStringLiteral("1.0.8"), QStringLiteral("b1"),
                                               QDateTime(QDate(2025, 12, 1), QTime(0, 0), Qt::UTC)});
    };
    o.clock = clock;
    o.log = [this](const std::string& line) { log.push_back(line); };
    o.writeText = [this](const std::filesystem::path& file, const QString& text) -> Future<void> {
      // Holding wins over failing: a held write does not use up `failWrites`. With `failWrites` at
      // 2 and no hold, two writes fail and the third reaches the disk.
      if (holdWrites) {
        heldWrites.push_back({file, text, Promise<void>()});
        return heldWrites.back().done.future();
      }
      if (failWrites > 0) {
        --failWrites;
        if (failWritesWith) return Future<void>::failure(failWritesWith);
        return Future<void>::failure(std::make_exception_ptr(common::StateFileError({"write", 28})));
      }
      return common::writeTextAtomically(file, text);
    };
    controller = std::make_shared<UpdateController>(std::move(o));
  }

  void offer(const std::string& text) { answers.push_back(ManifestFetched{text, source}); }
  // Waits for the end, not for success: a failed future counts as ready too. A failing ASSERT
  // leaves only this helper, and the calling test runs on.
  void settle(const Future<void>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Checks and waits until a download of the offer runs.
  void offerAndDownload(const QByteArray& bytes, const char* build = "b2") {
    // The manifest carries the digest and length of these very bytes, so the same bytes passed to
    // `finish` later match the offer.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    offer(manifestNaming(QStringLiteral("1.0.9"), QString::fromLatin1(build), sha, bytes.size()));
    settle(controller->checkOnRequest());
    ASSERT_EQ(controller->checkState(), UpdateCheckState::available);
    (void)controller->startDownload();
    // The download may begin some event-loop turns after `startDownload`, so `finish` must wait
    // until the promise exists.
    ASSERT_TRUE(testing::runUntil([&] { return downloads->pending.has_value(); }));
  }

  // Checks, downloads and verifies `bytes` as the installer of 1.0.9.
  void driveToReady(const QByteArray& bytes = "installer-bytes") {
    offerAndDownload(bytes);
    downloads->finish(controller->offer()->build, bytes);
    ASSERT_TRUE(testing::runUntil([&] { return controller->phase() == DownloadPhase::ready; }));
  }

  std::filesystem::path dir;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeDownloads> downloads;
  std::shared_ptr<FakeInstalls> installs;
  std::deque<ManifestFetchResult> answers;
  UpdateSource source;  // what `offer` names as the manifest's source
  bool holdFetch = false;
  std::optional<Promise<ManifestFetchResult>> heldFetch;
  int fetches = 0;
  int failWrites = 0;
  std::exception_ptr failWritesWith;  // none: a file-system error
  // Held writes of the state file: the test finishes each (`finishWrite`).
  struct HeldWrite {
    std::filesystem::path file;
    QString text;
    Promise<void> done;
  };
  bool holdWrites = false;
  std::deque<HeldWrite> heldWrites;
  void finishWrite(std::size_t index) {
    // `at` throws for an index that was never held. Finished entries stay in the queue, so the
    // indexes of the others do not shift.
    HeldWrite& w = heldWrites.at(index);
    auto writing = common::writeTextAtomically(w.file, w.text);
    ASSERT_TRUE(testing::runUntil([&] { return writing.ready(); }));
    // Settled only once the text is on disk, so code that resumes on it can read the file back.
    w.done.set_value();
  }
  std::vector<std::string> corporateOn{"c1", "c2"};  // the corporate connections that are on
  BuildSignature signature = BuildSignature::valid;
  std::vector<std::string> log;
  // Declared last and so released first, while the fields its callbacks read are still alive.
  std::shared_ptr<UpdateController> controller;
};

}  // namespace vexo::app::settings::controller_testing
