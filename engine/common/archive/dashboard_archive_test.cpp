#include "engine/common/archive/dashboard_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log/log.hpp"
#include "engine/common/archive/test_archives.hpp"

namespace vexo::engine::archive {
namespace {

namespace fs = std::filesystem;
using testing::Format;
using testing::TestEntry;

class DashboardArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEXO_TEST_TMP");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "dashboard_archive_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dest_ = dir_ / "dest";
    fs::create_directory(dest_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::expected<void, std::string> extract(Format format, const std::vector<TestEntry>& entries,
                                           ExtractLimits limits = {}) {
    auto bytes = testing::build_archive(format, entries);
    return format == Format::Zip ? extract_dashboard_zip(bytes, dest_, limits)
                                 : extract_dashboard_tgz(bytes, dest_, limits);
  }

  // Everything below `root`: files with their content, folders as "name/",
  // links as "name -> target".
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).string();
      if (it->is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        out[rel + "/"] = "";
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out[rel] = s.str();
      }
    }
    return out;
  }

  fs::path dir_;
  fs::path dest_;
};

using Tree = std::map<std::string, std::string>;

TEST_F(DashboardArchive, TopLevelFolderIsDroppedOnlyWhenEveryEntrySitsBelowIt) {
  struct Case {
    const char* what;
    Format format;
    std::vector<TestEntry> entries;
    Tree expected;
  };
  const Case cases[] = {
      {"zip below one folder",
       Format::Zip,
       {testing::folder("dist/"), testing::file("dist/index.html", "page"), testing::folder("dist/js/"),
        testing::file("dist/js/app.js", "code")},
       {{"index.html", "page"}, {"js/", ""}, {"js/app.js", "code"}}},
      {"zip with a top-level file beside the folder",
       Format::Zip,
       {testing::file("dist/index.html", "page"), testing::file("README", "read me")},
       {{"dist/", ""}, {"dist/index.html", "page"}, {"README", "read me"}}},
      {"tgz below one folder",
       Format::Tgz,
       {testing::file("dist/index.html", "page"), testing::file("dist/js/app.js", "code")},
       {{"index.html", "page"}, {"js/", ""}, {"js/app.js", "code"}}},
      {"tgz listing the bare top folder",
       Format::Tgz,
       {testing::folder("dist/"), testing::file("dist/index.html", "page")},
       {{"dist/", ""}, {"dist/index.html", "page"}}},
      {"tgz with two top folders",
       Format::Tgz,
       {testing::file("a/x", "1"), testing::file("b/y", "2")},
       {{"a/", ""}, {"a/x", "1"}, {"b/", ""}, {"b/y", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto r = extract(c.format, c.entries);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tree(dest_), c.expected);
  }
}

TEST_F(DashboardArchive, EscapingLinkAndSpecialEntriesAreSkippedWithAWarning) {
  struct Case {
    Format format;
    std::vector<TestEntry> entries;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {Format::Zip,
       {testing::file("../evil", "x"), testing::file("/tmp/abs_evil", "x"), testing::file("a/../../evil", "x"),
        testing::symlink("link", dir_.string()), testing::file("link/inside", "x"), testing::file("ok.txt", "ok")},
       {"skipping potentially dangerous zip entry: ../evil", "skipping potentially dangerous zip entry: /tmp/abs_evil",
        "skipping potentially dangerous zip entry: a/../../evil", "skipping potentially dangerous zip entry: link"}},
      {Format::Tgz,
       {testing::file("../evil", "x"), testing::file("/tmp/abs_evil", "x"), testing::symlink("link", dir_.string()),
        testing::file("link/inside", "x"), testing::hardlink("hard", "/etc/passwd"), testing::fifo("pipe"),
        testing::file("ok.txt", "ok")},
       {"skipping potentially dangerous tgz entry: ../evil", "skipping potentially dangerous tgz entry: /tmp/abs_evil",
        "skipping potentially dangerous tgz entry: link", "skipping potentially dangerous tgz entry: hard",
        "skipping potentially dangerous tgz entry: pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format == Format::Zip ? "zip" : "tgz");
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    log::CaptureSink logs;
    auto r = extract(c.format, c.entries);
    ASSERT_TRUE(r) << r.error();
    // The skipped link did not turn "link" into a way out: it is a plain folder.
    EXPECT_EQ(tree(dest_), (Tree{{"link/", ""}, {"link/inside", "x"}, {"ok.txt", "ok"}}));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/abs_evil"));
    for (const auto& w : c.warned) EXPECT_TRUE(logs.contains(w)) << w;
  }
}

TEST_F(DashboardArchive, ExistingSymlinkInTheDestinationIsNeverFollowed) {
  fs::create_directory(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dest_ / "dir");
  fs::create_symlink(dir_ / "outside" / "target", dest_ / "file");
  for (Format format : {Format::Zip, Format::Tgz}) {
    // The second entry keeps "dir" from being taken as the top-level folder.
    EXPECT_FALSE(extract(format, {testing::file("dir/x", "1"), testing::file("top", "2")}));
    EXPECT_FALSE(extract(format, {testing::file("file", "1")}));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

TEST_F(DashboardArchive, WrittenFilesNeverCarryTheArchiveMode) {
  auto entry = testing::file("run.sh", "#!/bin/sh\n");
  entry.mode = 06777;
  for (Format format : {Format::Zip, Format::Tgz}) {
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    ASSERT_TRUE(extract(format, {entry, testing::file("b", "")}));
    auto perms = fs::status(dest_ / "run.sh").permissions();
    EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::owner_exec | fs::perms::others_write),
              fs::perms::none);
  }
}

TEST_F(DashboardArchive, EntryLimit) {
  std::vector<TestEntry> many;
  for (int i = 0; i < 10001; ++i) many.push_back(testing::file(std::string("f").append(std::to_string(i)), ""));
  auto zip = extract(Format::Zip, many);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), "dashboard archive has 10001 entries, over the 10000 limit");
  EXPECT_TRUE(fs::is_empty(dest_)) << "zip writes nothing when over the limit";
  auto tgz = extract(Format::Tgz, many);
  ASSERT_FALSE(tgz);
  EXPECT_EQ(tgz.error(), "dashboard archive has more than 10000 entries");
  many.pop_back();
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  EXPECT_TRUE(extract(Format::Zip, many));
}

TEST_F(DashboardArchive, ByteLimitCoversAllFilesTogether) {
  // The real limit: two halves of 64 MiB fit exactly.
  auto exact = extract(Format::Zip, {testing::zeros("a", 32 << 20), testing::zeros("b", 32 << 20)});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(dest_ / "a") + fs::file_size(dest_ / "b"), 64u << 20);
  // Small limits for the rest.
  ExtractLimits small{10, 100};
  for (Format format : {Format::Zip, Format::Tgz}) {
    EXPECT_TRUE(extract(format, {testing::zeros("c", 60), testing::zeros("d", 40)}, small));
    auto over = extract(format, {testing::zeros("c", 60), testing::zeros("d", 41)}, small);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "dashboard archive expands past the 100 byte limit");
  }
}

TEST_F(DashboardArchive, BytesOfTheWrongKindFailToOpen) {
  const std::string junk = "this is not an archive";
  std::vector<std::uint8_t> bytes(junk.begin(), junk.end());
  auto zip = extract_dashboard_zip(bytes, dest_, {});
  ASSERT_FALSE(zip);
  EXPECT_THAT(zip.error(), ::testing::StartsWith("zip open failed: "));
  auto tgz = extract_dashboard_tgz(bytes, dest_, {});
  ASSERT_FALSE(tgz);
  EXPECT_THAT(tgz.error(), ::testing::StartsWith("tgz open failed: "));
  // A zip is no tgz either.
  auto zip_bytes = testing::build_archive(Format::Zip, {testing::file("a", "1")});
  EXPECT_FALSE(extract_dashboard_tgz(zip_bytes, dest_, {}));
  EXPECT_TRUE(fs::is_empty(dest_));
}

}  // namespace
}  // namespace vexo::engine::archive
