// The trusted-networks file: the changes of one network, the file text,
// damaged and unreadable files, and two changes made at the same time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lan_trust/lan_trust.hpp"
#include "base/log/log.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::lan_trust {
namespace {

namespace fs = std::filesystem;

// The development base can be set once per process: every test shares it
// and empties it first.
fs::path fresh_trust_base() {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders. Being static, the path is worked out once and stays the same for every test.
  static const fs::path base = platform::testing::fresh_test_dir("lan_trust", "state." + std::to_string(::getpid()));
  records::set_state_base(base);
  fs::remove_all(base);
  return base;
}

std::vector<std::string> ids_of(const std::vector<Stored>& networks) {
  std::vector<std::string> ids;
  for (const auto& n : networks) ids.push_back(n.id);
  return ids;
}

class LanTrust : public ::testing::Test {
 protected:
  // Leaves file_ pointing at a path that does not exist yet, so each test starts from the
  // missing-file case.
  void SetUp() override {
    base_ = fresh_trust_base();
    auto path = trusted_networks_path();
    // A fatal failure here keeps the test body from running with an empty file_.
    ASSERT_TRUE(path);
    file_ = *path;
  }
  void TearDown() override { fs::remove_all(base_); }

  void put_file(std::string_view text) {
    fs::create_directories(file_.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller reads it. Binary mode keeps the bytes exactly as given.
    std::ofstream(file_, std::ios::binary) << text;
  }

  fs::path base_;
  fs::path file_;
};

TEST_F(LanTrust, PathIsInTheStateFolder) {
  EXPECT_EQ(file_, base_ / records::kStateSubdir / "lan_trusted_networks.json");
}

TEST_F(LanTrust, ChangesOfOneNetworkAtATime) {
  // One call to set_network_trusted with the full list expected after it; writes tells whether the
  // call may touch the file.
  struct Step {
    Stored network;
    bool trusted;
    std::vector<Stored> after;
    bool writes;
  };
  const Stored home{"home", "aa:bb", true};
  const Stored office{"office", "cc:dd", false};
  const Stored home_again{"home", "ee:ff", false};
  // The steps share one file and build on each other, so their order matters: home and office are
  // added, home is replaced in first position, then removed, which leaves office alone.
  const std::vector<Step> steps{
      {{"nowhere", "", false}, false, {}, false},  // unknown and untrusted: no file made
      {home, true, {home}, true},
      {office, true, {home, office}, true},
      {home_again, true, {home_again, office}, true},  // same id: one record, the second's router and wifi
      {{"nowhere", "", false}, false, {home_again, office}, false},
      {{"home", "whatever", true}, false, {office}, true},  // removed by id alone
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.network.id + (step.trusted ? " trusted" : " untrusted"));
    const bool existed = fs::exists(file_);
    const auto before = existed ? fs::last_write_time(file_) : fs::file_time_type{};
    const std::string text_before = platform::testing::read_test_file(file_);
    // Moves the file's time back an hour, so that even a rewrite with identical text would show.
    // Without this, a write within the same clock tick could leave the time looking unchanged.
    if (existed) fs::last_write_time(file_, before - std::chrono::hours(1));
    // Read back rather than computed, since the file system may store the time more coarsely than
    // it was given.
    const auto marked = existed ? fs::last_write_time(file_) : fs::file_time_type{};
    ASSERT_TRUE(set_network_trusted(step.network, step.trusted));
    EXPECT_EQ(read_trusted_networks(file_), step.after);
    if (!step.writes) {
      EXPECT_EQ(fs::exists(file_), existed);
      if (existed) {
        EXPECT_EQ(fs::last_write_time(file_), marked);
        EXPECT_EQ(platform::testing::read_test_file(file_), text_before);
      }
    }
  }
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  const auto listed = lan_trusted_networks();
  ASSERT_EQ(listed.size(), 1u);
  // Only office is left after the last step, with its own router and wifi values; the final true
  // is the trusted mark that the listing adds.
  EXPECT_EQ(listed[0], (records::TrustedNetworkListing{"office", "cc:dd", false, true}));
}

TEST_F(LanTrust, FileTextOfOneNetwork) {
  ASSERT_TRUE(set_network_trusted({"net-1", "router-1", true}, true));
  // Compares the exact text, so a change in key order, indentation or the missing final newline
  // fails here.
  EXPECT_EQ(platform::testing::read_test_file(file_),
            "{\n"
            "  \"networks\": [\n"
            "    {\n"
            "      \"id\": \"net-1\",\n"
            "      \"router\": \"router-1\",\n"
            "      \"wifi\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(LanTrust, AnEmptyIdIsRefusedAndWritesNothing) {
  auto refused = set_network_trusted({"", "r", false}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "a network without an id");
  // The id is checked before the path is resolved or anything is loaded, so no file appears.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(LanTrust, DamagedFileListsNothingAndTheNextTrustKeepsItAside) {
  // Four kinds of damage: text that is not JSON, an id that is a number, networks given as an
  // object instead of an array, and bytes that are not valid UTF-8.
  const std::vector<std::string> damaged{"{not json", R"({"networks": [{"id": 3}]})", R"({"networks": {}})",
                                         "\xFF\xFE"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Clears the previous round's file and its ".damaged" copy, so the last check sees only what
    // this round kept.
    fs::remove_all(file_.parent_path());
    put_file(text);
    {
      log::CaptureSink sink;
      EXPECT_TRUE(read_trusted_networks(file_).empty());
      EXPECT_TRUE(sink.contains("trusted networks: unreadable file, none trusted"));
    }
    ASSERT_TRUE(set_network_trusted({"", "", false}, true).error().text == "a network without an id");
    ASSERT_TRUE(set_network_trusted({"fresh", "r", false}, false));  // nothing to remove: untouched
    EXPECT_EQ(platform::testing::read_test_file(file_), text);
    ASSERT_TRUE(set_network_trusted({"fresh", "r", false}, true));
    EXPECT_EQ(read_trusted_networks(file_), (std::vector<Stored>{{"fresh", "r", false}}));
    // The kept copy must match the original byte for byte, while the new file holds only the fresh
    // entry.
    EXPECT_EQ(platform::testing::read_test_file(file_.string() + ".damaged"), text);
  }
}

TEST_F(LanTrust, AFileThatCannotBeReadIsNeverReplaced) {
  // Reading a folder fails with something other than "not found", so it takes the error path
  // instead of counting as an empty list.
  fs::create_directories(file_);  // a folder where the file should be
  log::CaptureSink sink;
  EXPECT_TRUE(read_trusted_networks(file_).empty());
  EXPECT_TRUE(sink.contains("trusted networks: read failed, none trusted"));
  EXPECT_FALSE(set_network_trusted({"n", "r", false}, true));
  EXPECT_TRUE(fs::is_directory(file_));
}

// The entry without an id comes second, after a valid one, so this also shows that a partly good
// list is not written in part. The refusal comes while the text is being made, before the target
// is touched.
TEST_F(LanTrust, WriteRefusesAnEntryWithoutAnIdAndKeepsTheOldFile) {
  ASSERT_TRUE(write_trusted_networks(file_, TrustFile{{{"a", "r", false}}}));
  const std::string before = platform::testing::read_test_file(file_);
  auto refused = write_trusted_networks(file_, TrustFile{{{"a", "r", false}, {"", "r", false}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, records::IoErrorKind::InvalidData);
  EXPECT_EQ(platform::testing::read_test_file(file_), before);
}

// Each change rewrites the whole file, so without the lock two threads could load the same list
// and the later write would drop the other's entry.
TEST_F(LanTrust, ChangesFromManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and counter together make each id unique, from "net-0-0" to "net-7-9", so no call
        // replaces another's entry.
        const std::string id = "net-" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(set_network_trusted({id, "r", false}, true));
      }
    });
  }
  // All writers must finish before the file is read, and a std::thread destroyed while still
  // joinable would end the process.
  for (auto& th : threads) th.join();
  const auto ids = ids_of(read_trusted_networks(file_));
  // 8 threads times 10 ids gives 80 entries. With the loop below finding each expected id, the
  // exact count also rules out duplicates and strays.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = "net-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_NE(std::ranges::find(ids, id), ids.end()) << id;
    }
  }
}

}  // namespace
}  // namespace vexo::core::lan_trust
