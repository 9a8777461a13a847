/*
 * Runs install_dashboard on real folders with a fake downloader that copies a locally built
 * archive. A test prepares the archive and any old dashboard, installs, and then checks the files,
 * the error text and that no work files remain beside the dashboard. Cases of one test share a
 * temporary root but wipe the work folder between them, so they don't see one another's results.
 */
#include "engine/lib/dashboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "engine/common/archive/test_archives.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ta = archive::testing;

// Stands in for the download client: copies a prepared archive, or fails
// after leaving a partial file behind.
struct FakeDownloads {
  fs::path source;
  // When not empty, the download fails with this text.
  std::string failure;
  // Addresses in call order, fragment included; an empty list proves that no download was started.
  std::vector<std::string> urls;

  Downloader downloader() {
    // The closure points back at this object, which must therefore outlive the coroutine; the
    // fixture keeps it as a member.
    return [this](std::string url, fs::path dest) -> asio::awaitable<std::expected<void, std::string>> {
      urls.push_back(url);
      if (!failure.empty()) {
        // Gives the installer's clean-up something to remove. The temporary stream closes at the
        // end of the statement, so the file is on disk before the failure is returned.
        std::ofstream(dest) << "partial";
        co_return std::unexpected(failure);
      }
      // Throws if the destination exists, so the installer has to pass an unused name.
      fs::copy_file(source, dest);
      co_return std::expected<void, std::string>{};
    };
  }
};

// Gives a test its own root folder. The archive lies directly in it, outside the work folder, and
// so survives the wipe between cases.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEXO_TEST_TMP");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the X characters in this buffer, which is why the folder name is read back
    // from it afterwards.
    std::string pattern = (root / "dashboard_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    work_ = dir_ / "work";
    // Two levels deep, so after a wipe the parent is missing too and the installer has to create
    // it.
    ui_ = work_ / "ui" / "dash";
    downloads_.source = dir_ / "archive.bin";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void serve(ta::Format format, const std::vector<ta::TestEntry>& entries) {
    auto bytes = ta::build_archive(format, entries);
    std::ofstream(downloads_.source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  void old_dashboard() {
    fs::create_directories(ui_);
    std::ofstream(ui_ / "old.html") << "old";
  }

  std::expected<void, EngineError> install(std::string url) {
    return test_support::run(install_dashboard(ui_, std::move(url), downloads_.downloader()));
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Names in the dashboard's parent folder other than the dashboard itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Throws when the parent folder is missing, so this is called only after an install that got
    // as far as creating it, or after old_dashboard().
    for (const auto& e : fs::directory_iterator(ui_.parent_path())) {
      if (e.path() != ui_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_, work_, ui_;
  FakeDownloads downloads_;
};

// The force item must be a whole item of the fragment: the same text in the query, or with a
// trailing letter, leaves the old folder alone.
TEST_F(Dashboard, ExistingFolderIsReplacedOnlyWhenTheFragmentForcesIt) {
  struct Case {
    std::string url;
    bool replaced;
  };
  const Case cases[] = {
      {"https://ui.test/dash.zip", false},
      {"https://ui.test/dash.zip?force=true", false},
      {"https://ui.test/dash.zip#force=truex", false},
      {"https://ui.test/dash.zip#force=true", true},
      {"https://ui.test/dash.zip#a=1&force=true", true},
  };
  // Served once for all the cases. The page is packed under "dist/" but expected directly in the
  // dashboard folder, so the common top folder has to be dropped.
  serve(ta::Format::Zip, {ta::file("dist/index.html", "new")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove_all(work_);
    old_dashboard();
    downloads_.urls.clear();
    // A new sink per case, so the check for no events below covers this install alone. The skip
    // returns before the first log line.
    log::CaptureSink logs;
    auto r = install(c.url);
    ASSERT_TRUE(r) << r.error().display();
    if (c.replaced) {
      EXPECT_EQ(downloads_.urls, std::vector<std::string>{c.url});
      EXPECT_FALSE(fs::exists(ui_ / "old.html"));
      EXPECT_EQ(read(ui_ / "index.html"), "new");
      EXPECT_TRUE(logs.contains("downloading dashboard from " + c.url));
      EXPECT_TRUE(logs.contains("dashboard extracted to " + ui_.string()));
    } else {
      EXPECT_TRUE(downloads_.urls.empty());
      EXPECT_EQ(read(ui_ / "old.html"), "old");
      EXPECT_TRUE(logs.events().empty());
    }
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

// The address "download?id=7#x.zip" loses its fragment and then ends in "id=7", so only the bytes
// can reveal the zip.
TEST_F(Dashboard, MissingOrEmptyFolderIsInstalledAndTheKindFollowsTheBytes) {
  struct Case {
    const char* what;
    ta::Format format;
    std::string url;
  };
  const Case cases[] = {
      {"zip named .zip", ta::Format::Zip, "https://ui.test/dash.zip"},
      {"zip recognised by its signature", ta::Format::Zip, "https://ui.test/download?id=7#x.zip"},
      {"tgz", ta::Format::Tgz, "https://ui.test/dash.tgz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_);
    // The tgz case starts from an empty folder and the zip cases from a missing one; both must
    // lead to an install without the force item.
    if (c.format == ta::Format::Tgz) fs::create_directories(ui_);  // empty folder
    serve(c.format, {ta::file("dist/index.html", "page"), ta::file("dist/js/app.js", "code")});
    auto r = install(c.url);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read(ui_ / "index.html"), "page");
    EXPECT_EQ(read(ui_ / "js" / "app.js"), "code");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(Dashboard, RefusedArchiveKeepsTheOldDashboardAndLeavesNoWorkFolder) {
  std::vector<ta::TestEntry> many;
  // One entry more than the 10000 allowed; the files are empty, so the byte limit plays no part.
  for (int i = 0; i < 10001; ++i) many.push_back(ta::file(std::string("f").append(std::to_string(i)), ""));
  struct Case {
    const char* what;
    ta::Format format;
    std::vector<ta::TestEntry> entries;
    std::string error;
  };
  // The first archive unpacks to 33554432 + 33554433 = 67108865 bytes. Neither file passes the
  // limit alone, so the count has to run across entries.
  const Case cases[] = {
      {"one byte past 64 MiB",
       ta::Format::Tgz,
       {ta::zeros("a", 32 << 20), ta::zeros("b", (32 << 20) + 1)},
       "dashboard archive expands past the 67108864 byte limit"},
      {"10001 entries", ta::Format::Zip, many, "dashboard archive has 10001 entries, over the 10000 limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_);
    old_dashboard();
    serve(c.format, c.entries);
    // The fragment is needed because the old folder is not empty; without it the install would
    // succeed without touching the archive. The address has no .zip ending, so the bytes choose
    // the unpacker.
    auto r = install("https://ui.test/dash#force=true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(read(ui_ / "old.html"), "old");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(Dashboard, DownloadAndAddressFailures) {
  downloads_.failure = "connection refused";
  auto failed = install("https://ui.test/dash.zip");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid config: connection refused");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty()) << "the partial download is removed";
  // A failed download must not leave even an empty dashboard folder.
  EXPECT_FALSE(fs::exists(ui_));

  downloads_.urls.clear();
  // The fake still holds its failure text, so getting the scheme error instead shows that the
  // address is checked before any download.
  auto plain = install("http://ui.test/dash.zip");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(),
            "invalid config: external-ui-url must use https (the archive is written to disk and served to the "
            "browser, and there is no integrity check to fall back on), got scheme http");
  EXPECT_TRUE(downloads_.urls.empty());
}

}  // namespace
}  // namespace vexo::engine::lib
