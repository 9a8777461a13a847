// The downloader's file rules and pure steps; the cases that never reach a
// server point their link at a loopback port nobody listens on, so a
// request that should not be made shows as a back-off wait.
#include "app/settings/update/update_downloader.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include "app/bridge/errors.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::app::settings {
namespace downloader_test {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk when this returns.
// An existing file is replaced whole, and binary mode keeps the length equal to text.size().
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The digest comes from UpdateDownloader::fileSha256 over a scratch copy of the content, so the
// tests compare that function with itself, not with a known hash. The scratch folder goes away on
// return; only the three fields and the digest are kept.
UpdateBuild buildAt(const QString& url, const std::string& content) {
  UpdateBuild b;
  b.version = QStringLiteral("1.0.9");
  b.url = QUrl(url);
  b.sizeBytes = static_cast<std::int64_t>(content.size());
  QTemporaryDir dir;
  const fs::path f = fs::path(dir.path().toStdString()) / "f";
  writeFile(f, content);
  b.sha256 = UpdateDownloader::fileSha256(f);
  return b;
}

// Escapes are decoded after the last segment is chosen: in the second row %2F and %5C become
// separators inside the name and turn into underscores instead of splitting it. Names made only of
// dots and spaces fall back to "update". The device check looks at the part before the first dot
// and ignores a trailing space there, while com10 and console are ordinary names.
TEST(InstallerFileName, IsTheLinksLastSegmentMadeSafe) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h.example/d/Vexo%20Setup-1.0.9.exe", "Vexo Setup-1.0.9.exe"},
      {"https://h.example/d/a%3Ab%2Fc%5Cd%2A%3F%22%3C%3E%7C.exe", "a_b_c_d______.exe"},
      {"https://h.example/d/%01x%1F.exe", "_x_.exe"},
      {"https://h.example/d/...", "update"},
      {"https://h.example/d/.%20.%20", "update"},
      {"https://h.example/d/", "update"},
      {"https://h.example", "update"},
      // Names Windows keeps for devices, with any extension.
      {"https://h.example/d/con.exe", "_con.exe"},
      {"https://h.example/d/CON", "_CON"},
      {"https://h.example/d/Nul.tar.gz", "_Nul.tar.gz"},
      {"https://h.example/d/aux%20.exe", "_aux .exe"},
      {"https://h.example/d/com1.exe", "_com1.exe"},
      {"https://h.example/d/LPT9.msi", "_LPT9.msi"},
      {"https://h.example/d/console.exe", "console.exe"},
      {"https://h.example/d/com10.exe", "com10.exe"},
      {"https://h.example/d/my-con.exe", "my-con.exe"},
  };
  for (const auto& c : cases) {
    UpdateBuild b;
    b.url = QUrl(QString::fromLatin1(c.url));
    EXPECT_EQ(installerFileName(b), QString::fromUtf8(c.name)) << c.url;
  }
}

// The first number must equal the bytes already held, or the body would be appended at the wrong
// place. An unknown total, written as *, is fine, but a missing total, a doubled space, a capital
// B or a trailing newline is refused. The twenty-digit start does not fit in 64 signed bits and
// must be refused, not wrapped.
TEST(ContentRange, OnlyARangeFromTheRequestedByteIsAccepted) {
  const struct {
    // nullopt stands for a reply without the header, which is a different case from the empty
    // header in the last row.
    std::optional<QByteArray> header;
    std::int64_t have;
    bool accepted;
  } cases[] = {
      {std::nullopt, 41943040, false},
      {"bytes 41943040-50331647/50331648", 41943040, true},
      {"bytes 41943040-50331647/*", 41943040, true},
      {"bytes 0-50331647/50331648", 41943040, false},
      {"bytes 41943041-50331647/50331648", 41943040, false},
      {"bytes 41943040-50331647", 41943040, false},
      {"bytes  41943040-50331647/50331648", 41943040, false},
      {"Bytes 41943040-50331647/50331648", 41943040, false},
      {"bytes 41943040-50331647/50331648\n", 41943040, false},
      {"bytes 99999999999999999999-1/2", 41943040, false},
      {"", 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentRangeAccepted(c.header, c.have), c.accepted) << (c.header ? c.header->constData() : "(none)");
}

// The last argument counts redirects already followed: with 4 the fifth is still allowed, with 5
// the next is refused. Two Location values are refused even when they are identical, and so are no
// value at all and a host outside the allowed set.
TEST(DownloadRedirect, StopsAfterFiveAndAtTwoLocations) {
  const QUrl current(QStringLiteral("https://code.example/a/b.exe"));
  const QSet<QString> allowed{QStringLiteral("objects.example")};
  const QList<QByteArray> one{"https://objects.example/x/b.exe"};
  EXPECT_EQ(downloadRedirectTarget(current, one, allowed, 0), QUrl(QStringLiteral("https://objects.example/x/b.exe")));
  EXPECT_TRUE(downloadRedirectTarget(current, one, allowed, 4).has_value());
  EXPECT_FALSE(downloadRedirectTarget(current, one, allowed, 5).has_value());
  EXPECT_FALSE(downloadRedirectTarget(current, {one.front(), one.front()}, allowed, 0).has_value());
  EXPECT_FALSE(downloadRedirectTarget(current, {}, allowed, 0).has_value());
  EXPECT_FALSE(downloadRedirectTarget(current, {"https://elsewhere.example/b.exe"}, allowed, 0).has_value());
}

// Every test gets its own temporary folder and a manual clock. No test here moves that clock, so a
// back-off wait that starts stays pending until the download is cancelled.
class DownloaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    // The sub-folder is only named here, not created; writeFile makes it when a test first puts a
    // file there.
    folder_ = fs::path(dir_.path().toStdString()) / "updates";
    // Nobody listens here: a request ends network and starts a wait.
    link_ = QStringLiteral("http://127.0.0.1:%1/d/Vexo-1.0.9.exe").arg(engine::test_support::free_loopback_port());
    // Comes after link_ is set, because the build takes its url from it.
    build_ = buildAt(link_, content_);
  }

  std::unique_ptr<UpdateDownloader> make(FreeSpaceProbe freeSpace = {}) {
    UpdateDownloaderOptions o;
    o.folder = folder_;
    o.clock = clock_;
    o.freeSpace = std::move(freeSpace);
    return std::make_unique<UpdateDownloader>(std::move(o));
  }

  // Runs a download that must end without a request.
  DownloadResult runWithoutRequest(UpdateDownloader& d) {
    // This is a latch: once the callback has reported a wait it stays true, even if a later call
    // reports false.
    bool waited = false;
    auto f = d.download(build_, {}, [&](bool w) { waited = waited || w; });
    EXPECT_TRUE(testing::runUntil([&] { return f.ready() || waited; }));
    EXPECT_FALSE(waited) << "a request was made";
    // A download still running holds a callback that refers to the local flag, so it is cancelled
    // and run to its end before this function returns.
    if (!f.ready()) {
      d.cancel();
      testing::runUntil([&] { return f.ready(); });
    }
    return f.get();
  }

  QTemporaryDir dir_;
  fs::path folder_;
  QString link_;
  // 5000 + 9 = 5009 bytes, the size the free-space test calculates with.
  std::string content_ = std::string(5000, 'v') + "installer";
  UpdateBuild build_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
};

// The description is compared by value and type, not as text: the order of the keys is free, but a
// size written as a string or a link one character longer does not match. A missing file and one
// that is not JSON count as no match rather than as an error.
TEST_F(DownloaderFiles, TheDescriptionMustNameTheSameLinkDigestAndSize) {
  auto d = make();
  EXPECT_FALSE(d->sidecarMatches(build_));
  writeFile(d->descriptionPath(build_), "not json");
  EXPECT_FALSE(d->sidecarMatches(build_));
  const std::string url = build_.url.toString().toStdString();
  const std::string sha = build_.sha256.toStdString();
  const std::string size = std::to_string(build_.sizeBytes);
  writeFile(d->descriptionPath(build_),
            "{\"size_bytes\":" + size + ",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}");
  EXPECT_TRUE(d->sidecarMatches(build_));
  writeFile(d->descriptionPath(build_),
            "{\"size_bytes\":\"" + size + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}");
  EXPECT_FALSE(d->sidecarMatches(build_));
  writeFile(d->descriptionPath(build_),
            "{\"size_bytes\":" + size + ",\"url\":\"" + url + "x\",\"sha256\":\"" + sha + "\"}");
  EXPECT_FALSE(d->sidecarMatches(build_));
  EXPECT_EQ(d->partialPath(build_).filename(), "Vexo-1.0.9.exe.part");
  EXPECT_EQ(d->descriptionPath(build_).filename(), "Vexo-1.0.9.exe.part.json");
}

// The log is written in capitals here while installerArguments names it install.log, so the name
// has to be compared without regard to case. Sub-folders are left alone.
TEST_F(DownloaderFiles, CleaningKeepsTheLogAndTheBuildsFilesOnly) {
  auto d = make();
  for (const auto& p : {d->installerPath(build_), d->partialPath(build_), d->descriptionPath(build_)})
    writeFile(p, "x");
  writeFile(folder_ / "INSTALL.log", "log");
  writeFile(folder_ / "Vexo-1.0.8.exe", "old");
  writeFile(folder_ / "Vexo-1.0.8.exe.part", "old");
  writeFile(folder_ / "sub" / "kept.txt", "inside a sub-folder");
  d->deleteFilesExcept(build_);
  EXPECT_TRUE(fs::exists(d->installerPath(build_)));
  EXPECT_TRUE(fs::exists(d->partialPath(build_)));
  EXPECT_TRUE(fs::exists(d->descriptionPath(build_)));
  EXPECT_TRUE(fs::exists(folder_ / "INSTALL.log"));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "kept.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "Vexo-1.0.8.exe"));
  EXPECT_FALSE(fs::exists(folder_ / "Vexo-1.0.8.exe.part"));
  // Without a build to keep, its own files go too and only the log is spared.
  d->deleteFilesExcept(std::nullopt);
  EXPECT_FALSE(fs::exists(d->installerPath(build_)));
  EXPECT_TRUE(fs::exists(folder_ / "INSTALL.log"));
}

// The installer lies at its final path with the right size and digest and no description beside
// it, so the file alone has to be enough.
TEST_F(DownloaderFiles, ACompleteInstallerIsReusedWithoutARequest) {
  auto d = make();
  writeFile(d->installerPath(build_), content_);
  const DownloadResult r = runWithoutRequest(*d);
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
  EXPECT_EQ(std::get<DownloadDone>(r).installer, d->installerPath(build_));
}

TEST_F(DownloaderFiles, AFullPartialIsDecidedByItsHashWithoutARequest) {
  for (const bool right : {true, false}) {
    auto d = make();
    std::string partial = content_;
    // Only the last byte changes, so the size still matches and the digest alone can tell the two
    // rounds apart.
    if (!right) partial.back() = '!';
    writeFile(d->partialPath(build_), partial);
    writeFile(d->descriptionPath(build_), "{}");
    // A description that matches: the build writes its own.
    const std::string url = build_.url.toString().toStdString();
    writeFile(d->descriptionPath(build_), "{\"url\":\"" + url + "\",\"sha256\":\"" + build_.sha256.toStdString() +
                                              "\",\"size_bytes\":" + std::to_string(build_.sizeBytes) + "}");
    // Guards the setup: if the description did not match, the partial would not be a valid full
    // one and the result would prove something else.
    ASSERT_TRUE(d->sidecarMatches(build_));
    const DownloadResult r = runWithoutRequest(*d);
    if (right) {
      ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
      EXPECT_EQ(UpdateDownloader::fileSha256(d->installerPath(build_)), build_.sha256);
    } else {
      ASSERT_TRUE(std::holds_alternative<DownloadFailure>(r));
      EXPECT_EQ(std::get<DownloadFailure>(r), DownloadFailure::damaged);
    }
    // Both outcomes remove the partial and its description, so damaged bytes are not picked up
    // again by the next attempt.
    EXPECT_FALSE(fs::exists(d->partialPath(build_)));
    EXPECT_FALSE(fs::exists(d->descriptionPath(build_)));
    // Removes the installer left by the first round; otherwise the second round would reuse it and
    // end as done instead of damaged.
    d->deleteFilesExcept(std::nullopt);
  }
}

TEST_F(DownloaderFiles, TooLittleFreeSpaceEndsDiskFullBeforeAnyRequest) {
  // 2 × size − offset: a 1000-byte partial needs 2 × 5009 − 1000 free bytes.
  auto d = make([](const fs::path&) {
    bridge::Promise<std::optional<std::int64_t>> p;
    // One byte short: 2 × 5009 − 1000 = 9018 are needed and the probe reports 9017.
    p.set_value(2 * 5009 - 1000 - 1);
    return p.future();
  });
  writeFile(d->partialPath(build_), content_.substr(0, 1000));
  const std::string url = build_.url.toString().toStdString();
  writeFile(d->descriptionPath(build_), "{\"url\":\"" + url + "\",\"sha256\":\"" + build_.sha256.toStdString() +
                                            "\",\"size_bytes\":" + std::to_string(build_.sizeBytes) + "}");
  const DownloadResult r = runWithoutRequest(*d);
  ASSERT_TRUE(std::holds_alternative<DownloadFailure>(r));
  EXPECT_EQ(std::get<DownloadFailure>(r), DownloadFailure::diskFull);
  // The partial survives a full disk, so a later attempt can go on from byte 1000.
  EXPECT_TRUE(fs::exists(d->partialPath(build_)));
}

TEST_F(DownloaderFiles, AnUnknownFreeSpaceDoesNotStopTheDownload) {
  // The probe's future itself fails, and the download must treat that as unknown space and go on.
  // The wait seen below shows that a request was tried.
  auto d = make([](const fs::path&) {
    return bridge::Future<std::optional<std::int64_t>>::failure(std::make_exception_ptr(std::runtime_error("no")));
  });
  bool waiting = false;
  auto f = d->download(build_, {}, [&](bool w) { waiting = w; });
  ASSERT_TRUE(testing::runUntil([&] { return waiting; }));
  d->cancel();
  ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  EXPECT_EQ(std::get<DownloadFailure>(f.get()), DownloadFailure::cancelled);
  // Cancelling must also report the end of the wait, or a listener would keep showing it.
  EXPECT_FALSE(waiting);
}

TEST_F(DownloaderFiles, ASecondDownloadFailsWhileOneRuns) {
  auto d = make();
  auto first = d->download(build_, {}, {});
  auto second = d->download(build_, {}, {});
  // The refusal is settled at once, without running the event loop. It comes as a failed future
  // that throws from get(), not as a DownloadFailure value.
  ASSERT_TRUE(second.ready());
  try {
    second.get();
    ADD_FAILURE() << "the second download ran";
  } catch (const bridge::StateError& e) {
    EXPECT_STREQ(e.what(), "A download is already running");
  }
  d->cancel();
  ASSERT_TRUE(testing::runUntil([&] { return first.ready(); }));
  EXPECT_EQ(std::get<DownloadFailure>(first.get()), DownloadFailure::cancelled);
  // Idle again: the next one starts.
  auto third = d->download(build_, {}, {});
  EXPECT_FALSE(third.ready());
  // The third download is cancelled and run to its end so that the downloader is not destroyed
  // while it is busy.
  d->cancel();
  ASSERT_TRUE(testing::runUntil([&] { return third.ready(); }));
}

}  // namespace downloader_test
}  // namespace vexo::app::settings
