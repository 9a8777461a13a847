/*
 * These tests pin how cache files are named, when a cached file may be used, and how a new
 * download replaces an old one. Most build small files in a scratch folder or in memory, run them
 * through a table of cases and print the failing case's name. The geosite and geoip bytes come
 * from the protobuf field helpers, so sizes and damage can be set to the byte. The rename test
 * scripts its errors and pauses through a seam, while the commit test goes through real
 * descriptors and files.
 */
#include "core/geo_cache/geo_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::geo_cache {
namespace {

namespace fs = std::filesystem;
namespace gtw = engine::geosite::test;

// The stream is a temporary, so it is closed at the end of the statement and the bytes are in the
// file before the caller's next line. An existing file is truncated first.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Maps a URL to its slot key plus ".dat" below one folder, so the usability tests need no state
// folder. It touches no disk and returns a path whether or not the file exists.
class DirSlots final : public SlotPathProvider {
 public:
  explicit DirSlots(fs::path dir) : dir_(std::move(dir)) {}
  std::expected<fs::path, IoError> slot_path(std::string_view url) const override {
    return dir_ / (slot_key(url) + ".dat");
  }

 private:
  fs::path dir_;
};

// A geosite file of exactly `size` bytes: one category padded by a domain.
std::string geosite_of_size(std::size_t size) {
  auto file_with_pad = [](std::size_t pad) {
    const std::string site = gtw::len_field(1, "cn") +
                             gtw::len_field(2, gtw::varint_field(1, 2) + gtw::len_field(2, std::string(pad, 'a')));
    return gtw::len_field(1, site);
  };
  // The length prefixes grow with what they frame, so the pad is found by trying. For 65536 the
  // framing takes 18 bytes: a pad of 65520 gives 65538, and two steps down, 65518 gives 65536. The
  // result is exact for the sizes used here; a size below 16 would wrap the unsigned subtraction.
  std::size_t pad = size - 16;
  while (file_with_pad(pad).size() > size) --pad;
  return file_with_pad(pad);
}

TEST(GeoCacheNames, SlotsRecordsAndTemporaries) {
  const std::string key = slot_key("https://a.example/x.dat");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A trailing blank makes another key, so a URL must reach slot_key with the same bytes each time
  // or its slot is not found again.
  EXPECT_NE(key, slot_key("https://a.example/x.dat "));
  EXPECT_EQ(cache_slot_name("https://a.example/x.dat"), "rs-" + key);
  const fs::path slot = fs::path("/c") / (key + ".dat");
  // 16 key characters and ".dat" make 20; the fetch record's name is 8 longer.
  EXPECT_EQ(slot.filename().string().size(), 20u);
  EXPECT_EQ(fetch_record_path(slot).filename().string().size(), 28u);
  // Two names for the same slot differ even within one process, so two writers of a slot do not
  // share a temporary.
  const auto one = temp_path_for(slot).filename().string();
  const auto two = temp_path_for(slot).filename().string();
  EXPECT_NE(one, two);
  EXPECT_TRUE(one.starts_with(key + ".dat." + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(one.ends_with(".tmp"));
  // User, password, port, path and query are dropped and the host is lowercased.
  EXPECT_EQ(url_host("https://user:pw@Host.Example:8443/p?t=1"), "host.example");
  EXPECT_EQ(url_host("not a url"), std::nullopt);
}

// A record counts when a number can be read from it, blanks around it included. Otherwise
// read_fetch_record gives none and fetch_time falls back to the slot's own write time.
TEST(GeoCacheRecords, ReadWithFallBackToTheWriteTime) {
  engine::test_support::ScratchDir dir("geo_records");
  const fs::path slot = dir.path() / "s.dat";
  put(slot, "x");
  struct Case {
    const char* record;
    std::optional<std::int64_t> seconds;  // none: the slot's write time
  };
  for (const Case& c : {Case{" 1700000000\n", 1700000000}, Case{"abc", std::nullopt}, Case{"", std::nullopt}}) {
    put(fetch_record_path(slot), c.record);
    const auto read = read_fetch_record(slot);
    if (c.seconds) {
      ASSERT_TRUE(read) << c.record;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(read->time_since_epoch()).count(), *c.seconds);
    } else {
      EXPECT_FALSE(read) << c.record;
      EXPECT_TRUE(fetch_time(slot)) << c.record;
    }
  }
  // A time before 1970 is written as 0, so a record does not hold a negative number.
  write_fetch_record("https://a.example/x", slot, Clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(content_of(fetch_record_path(slot)), "0");
  write_fetch_record("https://a.example/x", slot, Clock::time_point(std::chrono::seconds(86401)));
  EXPECT_EQ(content_of(fetch_record_path(slot)), "86401");
  // With no slot there is no write time to fall back on either.
  EXPECT_FALSE(fetch_time(dir.path() / "missing.dat"));
}

TEST(GeoCacheUsable, ByRoleSizeAndRecord) {
  engine::test_support::ScratchDir dir("geo_usable");
  const DirSlots slots(dir.path());
  // Longer than the tail that is searched for the marker: with the marker in front of these bytes
  // the file is refused, with it behind them the file is accepted.
  std::string mmdb(200000, 'x');
  // The length is given because the marker is a byte array, not a terminated string.
  const std::string marker(reinterpret_cast<const char*>(kMaxMindMarker), sizeof kMaxMindMarker);
  struct Case {
    const char* name;
    SourceRole role;
    std::string bytes;
    bool record;
    bool usable;
  };
  // The geosite cases sit on both sides of the size limit: 65535 bytes need a fetch record to
  // count, 65536 bytes count without one. The list and the empty file have a record, so their
  // refusal comes from the role and the size.
  const std::vector<Case> cases = {
      {"geoip of 1 byte", SourceRole::Geoip, "x", false, false},
      {"geoip without marker in its tail", SourceRole::Geoip, marker + mmdb, false, false},
      {"geoip with marker", SourceRole::Geoip, mmdb + marker + "meta", false, true},
      {"geosite 65535 without record", SourceRole::Geosite, geosite_of_size(65535), false, false},
      {"geosite 65535 with record", SourceRole::Geosite, geosite_of_size(65535), true, true},
      {"geosite 65536", SourceRole::Geosite, geosite_of_size(65536), false, true},
      {"a list never", SourceRole::List, std::string(100000, 'x'), true, false},
      {"empty", SourceRole::GeoipDat, "", true, false},
  };
  for (const auto& c : cases) {
    // The case name is part of the URL, so each case has its own slot and no record carries over
    // to the next.
    const std::string url = std::string("https://g.example/") + c.name;
    const fs::path slot = *slots.slot_path(url);
    put(slot, c.bytes);
    if (c.record) put(fetch_record_path(slot), "1700000000");
    EXPECT_EQ(usable_cached_source(url, c.role, slots).has_value(), c.usable) << c.name;
  }
  EXPECT_FALSE(usable_cached_source("https://g.example/none", SourceRole::Geosite, slots));
  const fs::path link = *slots.slot_path("https://g.example/link");
  // The link's target is the slot the loop filled for the case named "geosite 65536". The two
  // names must stay equal, or the link dangles and its refusal no longer shows that links to
  // usable files are refused.
  fs::create_symlink(*slots.slot_path("https://g.example/geosite 65536"), link);
  EXPECT_FALSE(usable_cached_source("https://g.example/link", SourceRole::Geosite, slots));
}

// The verdict comes from the first entry that has a range. Entries without one are passed over,
// and a bad address in a later entry does not change the result.
TEST(GeoCacheContent, GeoipDatWalk) {
  auto range = [](std::size_t address_bytes) {
    return gtw::len_field(2, gtw::len_field(1, std::string(address_bytes, '\x0a')) + gtw::varint_field(2, 8));
  };
  // With an IPv4 range the entry's body is 14 bytes, 4 for the country and 10 for the range. Cut
  // to 5 bytes, the file announces 14 but holds 3 of them, which is the "cut entry" case.
  auto entry = [](const std::string& body) { return gtw::len_field(1, gtw::len_field(1, "CN") + body); };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ipv4", entry(range(4)), true},
      {"ipv6", entry(range(16)), true},
      {"5-byte address first", entry(range(5)) + entry(range(4)), false},
      {"entry without range passed over", entry("") + entry(range(4)), true},
      {"no entry", "", false},
      {"field 0", gtw::tag(0, 0) + gtw::varint(0), false},
      {"cut entry", entry(range(4)).substr(0, 5), false},
      {"later entries only skipped", entry(range(4)) + entry(range(5)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(geoip_dat_bytes_ok(gtw::bytes_of(c.bytes)), c.ok) << c.name;
  EXPECT_FALSE(source_bytes_ok(SourceRole::Geosite, gtw::bytes_of("<html></html>")));
  EXPECT_EQ(corrupt_source_error(SourceRole::Geosite, 0).text(), "not a geosite file: empty or wrong format (0 bytes)");
  EXPECT_EQ(corrupt_source_error(SourceRole::List, 9).text(), "a list is not a geo file");
}

// Both permission errors are retried, up to four attempts with a pause between two attempts, so
// four refusals make three pauses. A different error ends it at the first attempt.
TEST(GeoCacheRename, RetriesPermissionDeniedOnly) {
  engine::test_support::ScratchDir dir("geo_rename");
  struct Case {
    const char* name;
    std::vector<std::errc> failures;  // then success
    bool placed;
    int attempts;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"denied four times",
       {std::errc::permission_denied, std::errc::permission_denied, std::errc::permission_denied,
        std::errc::permission_denied},
       false,
       4,
       3},
      {"denied twice", {std::errc::operation_not_permitted, std::errc::permission_denied}, true, 3, 2},
      {"temporary gone", {std::errc::no_such_file_or_directory}, false, 1, 0},
  };
  for (const auto& c : cases) {
    const fs::path target = dir.path() / "slot.dat";
    put(target, "old");
    TempFileGuard temp(temp_path_for(target));
    put(temp.path(), "new");
    int attempts = 0;
    int pauses = 0;
    RenameSeam seam;
    seam.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      // The counter is raised in the condition, so the index takes one off again: the first
      // attempt tests 0 and then reads failures[0]. Once the list is used up the real rename runs.
      if (attempts++ < static_cast<int>(c.failures.size())) return std::make_error_code(c.failures[attempts - 1]);
      fs::rename(from, to);
      return {};
    };
    seam.pause = [&](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, kRenamePause);
      ++pauses;
    };
    EXPECT_EQ(rename_with_retry(temp, target, &seam).has_value(), c.placed) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(content_of(target), c.placed ? "new" : "old") << c.name;
    // The path is copied before release, which may empty the guard. Whether the rename worked or
    // was given up, the temporary must be gone afterwards.
    const fs::path temp_path = temp.path();
    temp.release();
    EXPECT_FALSE(fs::exists(temp_path)) << c.name;
  }
  TempFileGuard again(temp_path_for(dir.path() / "slot.dat"));
  put(again.path(), "x");
  const fs::path again_path = again.path();
  // The slot still exists from the last case, so nothing is placed. The temporary must be gone
  // while the guard is still alive, not only once it is destroyed.
  EXPECT_EQ(rename_if_absent(again, dir.path() / "slot.dat"), RenameOutcome::NotPlaced);
  EXPECT_FALSE(fs::exists(again_path));
}

// A refused download leaves the old slot untouched and writes no fetch record; an accepted one
// replaces the slot and writes the record.
TEST(GeoCacheCommit, EmptyGeositeIsCorruptAndKeepsTheSlot) {
  engine::test_support::ScratchDir dir("geo_commit");
  const fs::path slot = dir.path() / "slot.dat";
  const std::string old = geosite_of_size(70000);
  put(slot, old);
  // The refused case must run first: after the accepted one a record exists, and the check that
  // none was written would fail. The new file is one byte longer than the old, so the two contents
  // cannot be mistaken for each other.
  for (const auto& [bytes, ok] : {std::pair{std::string(), false}, std::pair{geosite_of_size(70001), true}}) {
    TempDownload file;
    file.guard = TempFileGuard(temp_path_for(slot));
    file.fd = ::open(file.guard.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::write(file.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Taken before the move below, which hands the guard and the descriptor to the commit.
    const fs::path temp = file.guard.path();
    auto done = commit_geo_download("https://g.example/s", std::move(file), SourceRole::Geosite, bytes.size(), slot);
    EXPECT_FALSE(fs::exists(temp));
    if (!ok) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), records::WgErrorKind::GeoCorrupt);
      EXPECT_EQ(done.error().text(), "not a geosite file: empty or wrong format (0 bytes)");
      EXPECT_EQ(content_of(slot), old);
      EXPECT_FALSE(fs::exists(fetch_record_path(slot)));
    } else {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(content_of(slot), bytes);
      EXPECT_TRUE(read_fetch_record(slot));
    }
  }
}

}  // namespace
}  // namespace vexo::core::geo_cache
