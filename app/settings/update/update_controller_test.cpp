/*
 * Drives the controller through checks, downloads, installs and preference writes on fakes and a
 * manual clock, then compares its public state, its log and the files left on disk. A controller
 * test builds a `Rig`, queues the coming manifest answers with `offer`, starts an operation and
 * waits with `settle`, `runUntil` or `runPending`. Held fetches, writes, signer checks and
 * installs stop an operation midway, so order matters there: set the hold, start, wait until the
 * operation reaches it, then answer. The last test needs no controller and checks the error text
 * used in log lines.
 */
#include "app/settings/update/update_controller.hpp"
#include "app/settings/update/update_controller_testing.hpp"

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
using namespace controller_testing;

// The held fetch keeps the first check in flight while the second request arrives, so a count of
// one fetch proves that the second joined instead of starting its own.
TEST(UpdateController, RequestsDuringACheckJoinItAndAnInteractiveOneDecidesTheFailure) {
  Rig r("join");
  r.holdFetch = true;
  auto first = r.controller->checkNow(false);
  auto second = r.controller->checkNow(true);
  EXPECT_EQ(r.fetches, 1);
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::checking);
  r.heldFetch->set_value(ManifestFetchResult{FetchFailure::network});
  r.settle(first);
  // Just `first` was waited for; `second` must be ready as well because both stand for the same
  // check.
  EXPECT_TRUE(second.ready());
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
  EXPECT_EQ(r.controller->checkFailure(), CheckFailure::network);
}

// Runs three checks on one controller: one that finds b2, a failing background one and a failing
// interactive one. The two failures differ in the flag alone, so the flag decides whether
// `checkState()` stays available or turns to failed.
TEST(UpdateController, AFailedBackgroundCheckKeepsTheOfferAndAnInteractiveOneShowsTheFailure) {
  Rig r("keep-offer");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkOnRequest());
  ASSERT_EQ(r.controller->checkState(), UpdateCheckState::available);
  r.settle(r.controller->checkNow(false));  // the fake answers network
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::available);
  ASSERT_TRUE(r.controller->offer());
  EXPECT_EQ(r.controller->offer()->build.build, QStringLiteral("b2"));
  r.settle(r.controller->checkNow(true));
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
  // The failure changes the shown state but does not drop the offer, so a failed state does not
  // mean that `offer()` is empty.
  EXPECT_TRUE(r.controller->offer());
}

// GCC 12 at -O3 reads the move of the held failure as a read of the other
// alternative's text; the variant holds a FetchFailure.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(UpdateController, TheCheckButtonDuringThePeriodicCheckJoinsItAndMakesItInteractive) {
  Rig r("button-joins-tick");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->start());
  ASSERT_EQ(r.controller->checkState(), UpdateCheckState::available);
  // Set after `start()` has settled, so the first check gets its answer and the periodic one is
  // the one that hangs.
  r.holdFetch = true;
  r.clock->advance(6h);
  // Advancing the clock makes the tick due, but the fetch may begin later in the event loop. The
  // button must not be pressed before the second fetch is running, or there would be no check to
  // join.
  ASSERT_TRUE(testing::runUntil([&] { return r.fetches == 2; }));
  auto pressed = r.controller->checkOnRequest();
  // `checkOnRequest` waits for the preferences before it checks; this lets it get that far, so
  // that a wrongly started third fetch would show in the count below.
  testing::runPending();
  EXPECT_EQ(r.fetches, 2);  // no second check
  r.heldFetch->set_value(ManifestFetchResult{FetchFailure::network});
  r.settle(pressed);
  // Asked for by the user: the failure shows, not the earlier offer.
  EXPECT_EQ(r.controller->checkState(), UpdateCheckState::failed);
  EXPECT_EQ(r.controller->checkFailure(), CheckFailure::network);
  EXPECT_EQ(r.fetches, 2);
}
#pragma GCC diagnostic pop

// `writeState` answers false when other preferences were set meanwhile, even if its own write
// succeeded. Both completion orders are run because the answer must depend on which call came
// last, not on which write finished last.
TEST(UpdateController, OfTwoQuickPreferenceWritesOnlyTheLastCountsAsSaved) {
  for (const bool inOrder : {true, false}) {
    Rig r(inOrder ? "writes-in-order" : "writes-reversed");
    r.holdWrites = true;
    auto off = r.controller->writeState(r.controller->prefs().with(false));
    // The preferences change at once, so `prefs()` already holds the switched-off value here
    // although the first write is still held.
    auto on = r.controller->writeState(r.controller->prefs().with(true));
    // Both writes are in flight together: index 0 is "off", index 1 is "on". The assertion also
    // guards the indexes used next.
    ASSERT_EQ(r.heldWrites.size(), 2u);
    // In the reversed round "on" finishes first and the older "off" afterwards; the late finish
    // must neither count as saved nor bring its value back.
    r.finishWrite(inOrder ? 0 : 1);
    r.finishWrite(inOrder ? 1 : 0);
    ASSERT_TRUE(testing::runUntil([&] { return off.ready() && on.ready(); }));
    EXPECT_FALSE(off.get()) << inOrder;
    EXPECT_TRUE(on.get()) << inOrder;
    EXPECT_TRUE(r.controller->prefs().checkEnabled) << inOrder;
  }
}

// Each case gets past the checks before the one it aims at. The offered file has 15 bytes: 14
// bytes fail on size, 15 bytes ending in "z" pass the size but fail the hash, and the unchanged
// bytes pass both, which leaves the signer to decide.
TEST(UpdateController, AFileOfAnotherSizeOrHashIsDamagedAndAnotherSignerIsRefused) {
  const struct {
    const char* what;
    const char* onDisk;  // what the installer file holds at the install
    bool signerOk;
    DownloadFailure failure;
  } cases[] = {
      {"shorter", "installer-byte", true, DownloadFailure::damaged},
      {"same size, other bytes", "installer-bytez", true, DownloadFailure::damaged},
      {"another signer", "installer-bytes", false, DownloadFailure::signature},
  };
  for (const auto& c : cases) {
    Rig r("install-refused");
    r.driveToReady("installer-bytes");
    // The stream is a temporary that closes at the end of this statement, so the new bytes are on
    // disk before the install reads them.
    std::ofstream(r.downloads->installerPath(r.controller->offer()->build), std::ios::binary) << c.onDisk;
    // Changed after `driveToReady`, because a download is checked for its signer too; a refusal
    // set earlier would end the download before there was anything to install.
    r.installs->signerAnswer = c.signerOk;
    r.settle(r.controller->install("t1"));
    EXPECT_EQ(r.controller->phase(), DownloadPhase::failed) << c.what;
    EXPECT_EQ(r.controller->downloadFailure(), c.failure) << c.what;
    // A refused file is deleted, so a later attempt has to download it afresh.
    EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates")) << c.what;
    EXPECT_TRUE(r.installs->installs.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(r.dir / "update_resume.json")) << c.what;
  }
}

// An empty tunnel id is written as null, and an empty list of corporate ids leaves its key out
// altogether. In the second case the empty id is dropped, so `{"", "c1"}` becomes `["c1"]`.
TEST(UpdateController, TheResumeRecordNamesOnlyWhatWasOnAndStaysOnlyWhenTheInstallerStarted) {
  const struct {
    std::string tunnel;
    std::vector<std::string> corporate;
    std::string zavira;
    std::optional<std::string> corporateIds;
  } cases[] = {
      {"", {}, "\"zavira_id\":null", std::nullopt},
      {"t1", {"", "c1"}, "\"zavira_id\":\"t1\"", "\"corporate_ids\":[\"c1\"]"},
  };
  for (const auto& c : cases) {
    for (const bool started : {false, true}) {
      Rig r("resume-record");
      r.corporateOn = c.corporate;
      // Holds the installer's answer, which gives the test a moment when the record is written and
      // not yet judged.
      r.installs->holdInstall = true;
      r.driveToReady();
      auto installing = r.controller->install(c.tunnel);
      // The record must exist before the installer runs, since a started installer ends the
      // program. Once the fake is holding the call, the file can therefore be read.
      ASSERT_TRUE(testing::runUntil([&] { return r.installs->heldInstall.has_value(); }));
      std::ifstream in(r.dir / "update_resume.json");
      const std::string record((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(record.find(c.zavira), std::string::npos) << record;
      EXPECT_EQ(record.find("corporate_ids") != std::string::npos, c.corporateIds.has_value()) << record;
      if (c.corporateIds) {
        EXPECT_NE(record.find(*c.corporateIds), std::string::npos) << record;
      }
      EXPECT_NE(record.find("\"from_build\":\"b1\",\"to_build\":\"b2\""), std::string::npos) << record;
      // No value means that the installer started, a value is the failure. After a start the
      // record has to stay for the next run; after a failure it must go, or the next start would
      // read the record of an install that did not happen.
      r.installs->heldInstall->set_value(started ? std::nullopt : std::optional(InstallFailure::notStarted));
      r.settle(installing);
      EXPECT_EQ(std::filesystem::exists(r.dir / "update_resume.json"), started) << c.tunnel << started;
      EXPECT_EQ(r.controller->installFailure(), started ? std::nullopt : std::optional(InstallFailure::notStarted));
    }
  }
}

// A fetch can succeed and still bring an unusable manifest. The user sees the general server
// failure, while the log keeps the parser's own message, here the unsupported schema number.
TEST(UpdateController, AManifestThatDoesNotParseIsAServerFailureAndLogged) {
  Rig r("bad-manifest");
  r.offer("{\"schema\":2}");
  r.settle(r.controller->checkOnRequest());
  EXPECT_EQ(r.controller->checkFailure(), CheckFailure::server);
  EXPECT_TRUE(r.logged("[UpdateController] the check: FormatException: Update manifest: schema 2"));
}

// Runs two further checks during one download of b2. Finding b2 again must not disturb the running
// job; finding b3 makes that job pointless, so it is cancelled and its files go.
TEST(UpdateController, TheSameBuildAgainTouchesNothingAndANewOneCancelsAndDeletesTheOld) {
  Rig r("same-build");
  r.offerAndDownload("installer-bytes");
  // Handling the first offer may already have deleted files, so the later count is compared with
  // this one and not with zero.
  const auto deletesBefore = r.downloads->deletes.size();
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkOnRequest());
  EXPECT_EQ(r.downloads->deletes.size(), deletesBefore);
  EXPECT_EQ(r.downloads->cancels, 0);
  EXPECT_EQ(r.controller->phase(), DownloadPhase::downloading);

  r.offer(manifestNaming(QStringLiteral("1.0.10"), QStringLiteral("b3")));
  r.settle(r.controller->checkOnRequest());
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  EXPECT_EQ(r.downloads->cancels, 1);
  // Guards `back()`, which is undefined on an empty container.
  ASSERT_FALSE(r.downloads->deletes.empty());
  // The old download ended as cancelled without changing the state; the
  // new build's files are kept.
  EXPECT_EQ(r.downloads->deletes.back(), std::optional<QString>("b3"));
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  EXPECT_EQ(r.controller->downloadFailure(), std::nullopt);
}

// A partial file of the offered build shows that its download had been started earlier, so the
// controller goes on with it without a call to `startDownload`. With nothing on disk the offer
// just waits.
TEST(UpdateController, APartialDownloadOfTheOfferResumesByItselfAndANewBuildWaitsForTheUser) {
  for (const bool partial : {true, false}) {
    Rig r(partial ? "resume-partial" : "resume-none");
    if (partial) r.downloads->partialOf = QStringLiteral("b2");
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
    r.settle(r.controller->start());
    testing::runPending();
    EXPECT_EQ(r.downloads->downloaded.size(), partial ? 1u : 0u) << partial;
    EXPECT_EQ(r.controller->phase(), partial ? DownloadPhase::downloading : DownloadPhase::none);
    // Answers the download still pending, so that its job can end before the rig is destroyed at
    // the end of the round.
    if (partial) r.downloads->pending->set_value(DownloadResult{DownloadFailure::cancelled});
    testing::runPending();
  }
}

// The snooze belongs to one build and lasts 24 hours. It is also ignored when its end lies more
// than a day ahead, since a clock set back would otherwise hide the update for longer than was
// asked.
TEST(UpdateController, ASnoozeHidesTheBuildForADayButNotWhenTheClockWentBack) {
  Rig r("snooze");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.settle(r.controller->checkOnRequest());
  ASSERT_TRUE(r.controller->shouldAnnounce());
  r.settle(r.controller->snooze());
  EXPECT_FALSE(r.controller->shouldAnnounce());
  EXPECT_TRUE(r.controller->isSnoozed(QStringLiteral("b2")));
  EXPECT_FALSE(r.controller->isSnoozed(QStringLiteral("b3")));
  // Written and read back the same by the next run.
  const auto text = common::readTextWithRecovery(r.dir / "update_state.json");
  ASSERT_TRUE(testing::runUntil([&] { return text.ready(); }));
  EXPECT_TRUE(text.get()->contains("\"snoozed_build\":\"b2\""));

  // After 23 hours the snooze still holds; two more make 25, past its end.
  r.clock->advance(23h);
  EXPECT_FALSE(r.controller->shouldAnnounce());
  r.clock->advance(2h);
  EXPECT_TRUE(r.controller->shouldAnnounce());

  // A fresh rig is needed because the first one's snooze has already run out.
  Rig back("snooze-back");
  back.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  back.settle(back.controller->checkOnRequest());
  back.settle(back.controller->snooze());
  ASSERT_FALSE(back.controller->shouldAnnounce());
  // A clock set back two days: the snooze ends more than a day ahead.
  *back.clock = testing::ManualClock(back.clock->now() - 48h);
  // The snooze ended 24 hours after the old time. With the clock 48 hours back that end is 72
  // hours ahead, more than a day, so the build is announced again.
  EXPECT_TRUE(back.controller->shouldAnnounce());
}

// With one failure the retry succeeds and checking stays off, with nothing logged. With two the
// retry fails as well, so checking is on again and the error is logged.
TEST(UpdateController, AFailedPreferencesWriteIsRetriedOnceThenThePreviousOnesComeBack) {
  for (const int failures : {1, 2}) {
    Rig r(failures == 1 ? "write-retry" : "write-fails");
    r.failWrites = failures;
    auto writing = r.controller->setCheckEnabled(false);
    EXPECT_FALSE(r.controller->prefs().checkEnabled);  // shown at once
    // The retry waits on the manual clock; without this step the write would not finish.
    r.clock->advance(200ms);
    r.settle(writing);
    // Reads as: switched on again exactly when both attempts failed.
    EXPECT_EQ(r.controller->prefs().checkEnabled, failures == 2) << failures;
    EXPECT_EQ(r.logged("[UpdateController] writing update_state: FileSystemException: write"), failures == 2);
  }
}

// The retry is for file errors, which may pass; a `logic_error` would come back the same way. One
// failure is planned, so a retry would have succeeded and left checking off, and the expectation
// of `checkEnabled` below would fail.
TEST(UpdateController, APreferencesWriteFailingOtherwiseIsNotRetried) {
  Rig r("write-other-error");
  r.failWrites = 1;
  r.failWritesWith = std::make_exception_ptr(std::logic_error("encoder"));
  auto writing = r.controller->setCheckEnabled(false);
  r.settle(writing);  // no 200 ms wait: the failure is final at once
  EXPECT_TRUE(r.controller->prefs().checkEnabled);
  EXPECT_TRUE(r.logged("[UpdateController] writing update_state: logic_error"));
  EXPECT_EQ(r.failWrites, 0);
}

// With no answer set, the signer check stays open and the job rests in the verifying phase.
// Cancelling there must take effect at once, without waiting for the signer.
TEST(UpdateController, CancelDuringVerifyingDeletesTheFilesAndIgnoresTheLateSignerAnswer) {
  Rig r("cancel-verifying");
  r.installs->signerAnswer.reset();
  r.offerAndDownload("installer-bytes");
  r.downloads->finish(r.controller->offer()->build, "installer-bytes");
  ASSERT_TRUE(testing::runUntil([&] { return r.controller->phase() == DownloadPhase::verifying; }));
  r.controller->cancelDownload();
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  // A late "yes" now reaches a job that is no longer current. If the job did not notice, it would
  // move the phase to ready for a file already deleted.
  r.installs->signerChecks.back().set_value(true);
  testing::runPending();
  EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  EXPECT_TRUE(std::filesystem::is_empty(r.dir / "updates"));
}

// The download has passed its checks and is ready before the file changes. The install must
// therefore hash the file again rather than rely on the earlier result.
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

// Covers both ways to fail at the last step: the installer does not start, and the record cannot
// be written. Both leave the phase at ready with `notStarted`, so the verified file is kept and
// the user can try again, as the second half does.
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
  // Still the one call from before: the installer is not reached when the record fails, because
  // the next run would have nothing to restore the connections from.
  EXPECT_EQ(r.installs->installs.size(), 1u);
  EXPECT_EQ(r.controller->phase(), DownloadPhase::ready);
  EXPECT_EQ(r.controller->installFailure(), InstallFailure::notStarted);
  EXPECT_TRUE(r.logged("[UpdateController] writing update_resume: "));
}

// The `updated` outcome is announced by itself, although the check finds no newer build. Files in
// the download folder belong to the finished update and are removed at start.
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

// A missing signature is refused just like a bad one. The partial file would normally make the
// download resume by itself, so this also shows that the signature is checked before files on disk
// are looked at for resuming, and that those files are deleted.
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
    // Without an offer there is nothing to download, so even a direct call leaves the phase alone.
    EXPECT_EQ(r.controller->phase(), DownloadPhase::none);
  }
}

TEST(UpdateController, TheTimerChecksEverySixHoursUntilDisposed) {
  Rig r("timer");
  // Three answers are queued although two checks are expected, so a check after disposal would
  // find an answer and show up in the count.
  for (int i = 0; i < 3; ++i) r.offer(upToDateManifest());
  r.settle(r.controller->start());
  EXPECT_EQ(r.fetches, 1);
  r.clock->advance(6h);
  // The first check came from `start()` itself; this second one comes from the timer.
  ASSERT_TRUE(testing::runUntil([&] { return r.fetches == 2; }));
  r.controller->dispose();
  r.clock->advance(6h);
  // Gives a tick that outlived `dispose()` the chance to run before the count is compared.
  testing::runPending();
  EXPECT_EQ(r.fetches, 2);
}

// Disposal cancels just what is still running. A ready file stays on disk, so it need not be
// downloaded again.
TEST(UpdateController, DisposingStopsARunningDownloadButLeavesAReadyFile) {
  for (const bool ready : {false, true}) {
    Rig r(ready ? "dispose-ready" : "dispose-downloading");
    if (ready) r.driveToReady();
    else r.offerAndDownload("installer-bytes");
    r.controller->dispose();
    EXPECT_EQ(r.downloads->cancels, ready ? 0 : 1) << ready;
    // The offer is still readable after disposal. An unfinished download has no file at the
    // installer path, so the file exists in the ready round alone.
    EXPECT_EQ(std::filesystem::exists(r.downloads->installerPath(r.controller->offer()->build)), ready) << ready;
  }
}

// The answer queued by `offer` is replaced by one with a source of the test's own, whose text
// fields are empty, so the expected links must come from the manifest.
TEST(UpdateController, TheUpdatePageLinkPrefersTheManifestAndMarksThePlatform) {
  Rig r("page-link");
  r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
  r.answers.back() = ManifestFetched{manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")),
                                     UpdateSource{{}, true, {}, {}, {}}};
  r.settle(r.controller->checkOnRequest());
  // The language code is given in capitals and must still select the English page; the platform
  // mark is expected there as the link's fragment.
  EXPECT_EQ(r.controller->updatePageLink(QStringLiteral("EN")).toString(),
            QStringLiteral("https://site.test/en/download#update-windows"));
  EXPECT_EQ(r.controller->updatePageLink(QStringLiteral("RU")).toString(),
            QStringLiteral("https://site.test/ru/download"));
}

// Format and file errors carry texts meant for the log. The message of another exception may hold
// anything, so just its type name is given, without `std::`.
TEST(ShortExceptionText, NamesFormatAndFileErrorsWithTheirTextAndOthersByType) {
  EXPECT_EQ(shortExceptionText(std::make_exception_ptr(UpdateFormatError("Update manifest: x"))),
            QStringLiteral("FormatException: Update manifest: x"));
  // Compares the start alone, because the words in the brackets come from the system and differ
  // between platforms.
  EXPECT_TRUE(shortExceptionText(std::make_exception_ptr(common::StateFileError({"create /a/b", 13})))
                  .startsWith(QStringLiteral("FileSystemException: create /a/b (")));
  EXPECT_EQ(shortExceptionText(std::make_exception_ptr(std::logic_error("secret text"))),
            QStringLiteral("logic_error"));
}

}  // namespace
}  // namespace vexo::app::settings
