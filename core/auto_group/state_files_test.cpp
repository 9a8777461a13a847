#include "core/auto_group/state_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/auto_group/auto_group_test_support.hpp"
#include "base/log/log.hpp"

namespace vexo::core::auto_group {
namespace {

namespace fs = std::filesystem;
using StateFiles = testing::StateDirTest;

AutoMemberRaw member(std::string name, std::optional<std::uint32_t> ping = {},
                     std::optional<std::uint64_t> ping_at = {}, std::optional<std::uint64_t> speed = {},
                     std::optional<std::uint64_t> speed_at = {}) {
  return AutoMemberRaw{std::move(name), "", std::nullopt, ping, ping_at, speed, speed_at};
}

AutoGroupRaw group(std::string key, std::vector<AutoMemberRaw> members) {
  return AutoGroupRaw{std::move(key), std::nullopt, std::move(members)};
}

std::string field(const log::Event& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

TEST_F(StateFiles, MemoryIsWrittenCompactKeysAscendingRecordsInKeyOrder) {
  ASSERT_TRUE(record_auto_pings("auto-b", {{"z", 40, 7}, {"a", 10, 5}, {"a", 12, 6}}));
  ASSERT_TRUE(set_auto_marks("auto-a", true, {"m2", "m1"}));
  store_engine_measurements(group("auto-b", {member("a", {}, {}, 900, 8), member("z", 41, 9)}), 1'000);
  EXPECT_EQ(read("auto_memory.json"),
            R"({"auto-a":{"only_marked":true,"marked":["m2","m1"],"measured":{}},)"
            R"("auto-b":{"only_marked":false,"marked":[],"measured":{"a":{"ping_ms":12,"ping_at_ms":6,"speed_bps":900,)"
            R"("speed_at_ms":8},"z":{"ping_ms":41,"ping_at_ms":9}}}})");
  // A later delay keeps the stored speed; new marks keep the measurements.
  ASSERT_TRUE(record_auto_pings("auto-b", {{"a", 13, 10}}));
  ASSERT_TRUE(set_auto_marks("auto-b", false, {}));
  auto memory = load_auto_memory("auto-b");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->measured.at("a"), (Measured{13, 10, 900, 8}));
  EXPECT_TRUE(memory->marked.empty());
  EXPECT_EQ(load_auto_memory("never"), KeyMemory{});
  EXPECT_TRUE(fs::exists(dir_ / "auto_memory.json.lock"));
}

// A delay is stored as its 32 bits read as unsigned: a failed probe's -1
// reads back as 4294967295, which the memory's width holds.
TEST_F(StateFiles, ANegativeDelayIsStoredAsItsUnsignedBits) {
  ASSERT_TRUE(record_auto_pings("auto-neg", {{"t", -1, 3}}));
  EXPECT_EQ(read("auto_memory.json"),
            R"({"auto-neg":{"only_marked":false,"marked":[],"measured":{"t":{"ping_ms":4294967295,"ping_at_ms":3}}}})");
  EXPECT_EQ(load_auto_memory("auto-neg")->measured.at("t").ping_ms, 4294967295u);
}

TEST_F(StateFiles, EngineMeasurementsAreThrottledAndReplaceTheMap) {
  const std::string key = "auto-throttle";
  ASSERT_TRUE(record_auto_pings(key, {{"gone", 5, 1}}));
  store_engine_measurements(group(key, {member("a", 20, 100)}), 1'000'000);
  EXPECT_EQ(load_auto_memory(key)->measured, (std::map<std::string, Measured>{{"a", {20, 100, {}, {}}}}));
  store_engine_measurements(group(key, {member("a", 21, 101)}), 1'059'999);
  EXPECT_EQ(load_auto_memory(key)->measured.at("a").ping_ms, 20);
  store_engine_measurements(group(key, {member("a", 22)}), 1'060'000);
  EXPECT_EQ(load_auto_memory(key)->measured.at("a"), (Measured{22, std::nullopt, {}, {}}));

  store_engine_measurements(group("server-1", {member("a", 20, 100)}), 1);
  EXPECT_EQ(read("auto_memory.json").find("server-1"), std::string::npos);
  // Nothing measured for a key without measurements: no write at all.
  fs::remove(dir_ / "auto_memory.json");
  store_engine_measurements(group("auto-quiet", {member("a")}), 1);
  EXPECT_FALSE(fs::exists(dir_ / "auto_memory.json"));
}

TEST_F(StateFiles, AFileWithoutAnObjectIsKeptAsideBeforeItIsReplaced) {
  for (const char* damaged : {"[1,2]", "{\"auto-x\": ", "\"text\""}) {
    write("auto_memory.json", damaged);
    log::CaptureSink logs;
    ASSERT_TRUE(record_auto_pings("auto-new", {{"a", 1, 1}}));
    EXPECT_EQ(read("auto_memory.json.corrupt"), damaged);
    EXPECT_TRUE(logs.contains("auto memory: the file holds no JSON object; a copy is kept aside"));
    EXPECT_EQ(load_auto_memory("auto-new")->measured.size(), 1u);
  }
}

TEST_F(StateFiles, AFileThatCannotBeReadIsNeverReplaced) {
  // A folder under the file's name: it exists and no read succeeds.
  fs::create_directories(dir_ / "auto_memory.json");
  fs::create_directories(dir_ / "auto_last_good.json");
  // The texts carry the system's words only, no operation or path.
  const std::string is_a_folder = "Is a directory (os error 21)";
  auto recorded = record_auto_pings("auto-1", {{"a", 1, 1}});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().text(), "auto file auto_memory.json: " + is_a_folder);
  EXPECT_TRUE(fs::is_directory(dir_ / "auto_memory.json"));
  {
    // Readers get the defaults, with a warning.
    log::CaptureSink logs;
    EXPECT_EQ(load_auto_memory("auto-1"), KeyMemory{});
    EXPECT_TRUE(logs.contains("auto memory: the file could not be read"));
  }
  auto stored = store_last_good("auto-1", "m");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "auto file auto_last_good.json: " + is_a_folder);
  // Pruning with every pass failing (here a lock file that cannot be
  // opened, too) answers the memory pass's error.
  fs::create_directories(dir_ / "auto_only.json.lock");
  auto pruned = prune_auto_memory({});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().text(), "auto file auto_memory.json: " + is_a_folder);
  log::CaptureSink logs;
  EXPECT_EQ(load_last_good("auto-1"), std::nullopt);
  EXPECT_TRUE(logs.contains("auto last good: the file could not be read"));
}

TEST_F(StateFiles, LastGoodKeepsTheLatestSwitchAndDropsDamagedAutoEntries) {
  write("auto_last_good.json", R"({"auto-old":{"x":1},"PROXY":{"y":2},"auto-keep":"m"})");
  ASSERT_TRUE(store_last_good("auto-1", "PROXY-a"));
  ASSERT_TRUE(store_last_good("auto-1", "PROXY-b"));
  EXPECT_EQ(read("auto_last_good.json"), R"({"PROXY":{"y":2},"auto-1":"PROXY-b","auto-keep":"m"})");
  EXPECT_EQ(load_last_good("auto-1"), "PROXY-b");
  EXPECT_EQ(load_last_good("PROXY"), std::nullopt);
}

TEST_F(StateFiles, PruningForgetsWhatIsGoneInAllThreeFiles) {
  const std::string memory =
      R"({"PROXY":{"marked":[],"measured":{"x":{}},"only_marked":false},)"
      R"("auto-gone":{"marked":[],"measured":{},"only_marked":false},)"
      R"("auto-kept":{"marked":["g1"],"measured":{"g1":{"ping_ms":1},"g2":{"ping_ms":2},"m":{"ping_ms":3}},"only_marked":true},)"
      R"("auto-odd":5})";
  write("auto_memory.json", memory);
  write("auto_last_good.json", R"({"PROXY":"zzz","auto-gone":"m","auto-kept":"g1","auto-two":"m"})");
  KeepList keep{{"auto-kept", {"m"}}, {"auto-two", {"m"}}, {"auto-odd", {}}};
  log::CaptureSink logs;
  ASSERT_TRUE(prune_auto_memory(keep));
  // Records are written back in their key order, other values as read.
  EXPECT_EQ(read("auto_memory.json"),
            R"({"PROXY":{"only_marked":false,"marked":[],"measured":{"x":{}}},)"
            R"("auto-kept":{"only_marked":true,"marked":["g1"],"measured":{"m":{"ping_ms":3}}},"auto-odd":5})");
  EXPECT_EQ(read("auto_last_good.json"), R"({"PROXY":"zzz","auto-two":"m"})");
  // A missing restriction file is not created, only its lock.
  EXPECT_FALSE(fs::exists(dir_ / "auto_only.json"));
  EXPECT_TRUE(fs::exists(dir_ / "auto_only.json.lock"));
  std::map<std::string, std::string> seen;
  for (const auto& e : logs.events()) {
    if (e.message == "auto memory: forgot what is gone")
      seen["memory"] = field(e, "entries") + "/" + field(e, "members");
    if (e.message == "auto last good: forgot what is gone") seen["last"] = field(e, "entries");
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"memory", "1/2"}, {"last", "2"}}));

  // Everything kept: nothing written, nothing logged.
  write("auto_only.json", R"({"auto-kept":["a"],"auto-gone":[]})");
  ASSERT_TRUE(prune_auto_memory(keep));
  EXPECT_EQ(read("auto_only.json"), R"({"auto-kept":["a"]})");
  logs.clear();
  auto before = fs::last_write_time(dir_ / "auto_memory.json");
  ASSERT_TRUE(prune_auto_memory(keep));
  EXPECT_EQ(fs::last_write_time(dir_ / "auto_memory.json"), before);
  EXPECT_TRUE(logs.events().empty());
}

TEST(AutoOnly, NoRunningGroupTakesNothing) { EXPECT_FALSE(set_auto_only("auto-none-running", {{"a"}})); }

}  // namespace
}  // namespace vexo::core::auto_group
