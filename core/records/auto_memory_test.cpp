/*
 * Checks the automatic-group records, documents and file operations from the inside out: single
 * records first, then whole documents as text, then reads and writes in a real folder. Record and
 * document tests work on JSON text in memory and touch no disk. The file tests share a fixture
 * that gives them a folder and small helpers; they plant raw bytes, go through the public readers
 * or update_auto_file(), and compare the exact bytes left behind. The last one forks to show that
 * the lock serialises whole updates across processes.
 */
#include "core/records/auto_memory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::records {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A text that does not parse is recorded as a failure and yields null, so the caller goes on with
// its remaining cases instead of dereferencing an empty result.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Each test works in a folder requested under its own name. read() and write() bypass the code
// under test, so damaged bytes can be planted and results compared byte for byte, while set()
// takes the real locked path.
class AutoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir("records_auto", info->name());
  }
  std::string read(std::string_view file) const { return platform::testing::read_test_file(dir_ / file); }
  void write(std::string_view file, std::string_view text) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next call reads it. Binary mode keeps them unaltered.
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }
  // Sets `key` to `value` in `file` under the lock.
  std::expected<void, WgError> set(std::string_view file, const std::string& key, Value value) const {
    // `value` is captured by reference and moved from, which is sound because update_auto_file()
    // calls the change at most once, and before it returns.
    return update_auto_file(dir_, file, [&](Value& document) -> std::expected<bool, WgError> {
      document[key] = std::move(value);
      return true;
    });
  }
  // Names every leftover ".tmp" file directly in the folder; after a successful update the rename
  // has consumed the temporary, so the list should be empty.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
};

// ---- Records ----

TEST(KeyMemoryRecord, ReadsObjectAndArrayFormsWithTheirDefaults) {
  // "b" before "a" is deliberate: a reader that sorted the marks would fail the comparison.
  const KeyMemory marked{true, {"b", "a"}, {{"m", Measured{7, std::nullopt, std::nullopt, std::nullopt}}}};
  struct Case {
    const char* text;
    KeyMemory expected;
  };
  // The third text carries unknown keys ("x", "y") and a null speed, the fourth an array that
  // stops after the first position; both must equal the full array form. The last case holds the
  // largest 32-bit and 64-bit values, and a speed of 0, which is present and not the same as
  // absent.
  for (const Case& c : std::vector<Case>{
           {"{}", {}},
           {"[]", {}},
           {R"({"only_marked":true,"marked":["b","a"],"measured":{"m":{"ping_ms":7,"speed_bps":null,"x":1}},"y":2})",
            marked},
           {R"([true,["b","a"],{"m":[7]}])", marked},
           {R"([true,["b","a"],{"m":[7,null,null,null]}])", marked},
           {R"({"measured":{"m":{}}})", {false, {}, {{"m", Measured{}}}}},
           {R"({"measured":{"m":{"ping_ms":4294967295,"ping_at_ms":18446744073709551615,"speed_bps":0}}})",
            {false, {}, {{"m", Measured{4294967295u, 18446744073709551615u, 0, std::nullopt}}}}},
       }) {
    auto memory = read_key_memory(parsed(c.text));
    ASSERT_TRUE(memory) << c.text << ": " << memory.error();
    EXPECT_EQ(*memory, c.expected) << c.text;
  }
}

// Covers values just outside the range (4294967296 is one past the 32-bit maximum), wrong types,
// and arrays with more positions than the record has fields: four for KeyMemory, five for
// Measured. One bad measurement fails the whole KeyMemory, not just that member.
TEST(KeyMemoryRecord, AValueOfTheWrongFormOrWidthFailsTheRecord) {
  for (const char* bad : {
           R"({"measured":{"m":{"ping_ms":-1}}})",
           R"({"measured":{"m":{"ping_ms":4294967296}}})",
           R"({"measured":{"m":{"ping_at_ms":1.5}}})",
           R"({"measured":{"m":{"speed_bps":-3}}})",
           R"({"measured":{"m":{"speed_at_ms":"5"}}})",
           R"({"measured":{"m":5}})",
           R"({"measured":[]})",
           R"({"only_marked":"yes"})",
           R"({"only_marked":null})",
           R"({"marked":[1]})",
           R"({"marked":"a"})",
           R"([true,[],{},1])",
           R"({"measured":{"m":[1,2,3,4,5]}})",
           "5",
           "\"text\"",
       }) {
    EXPECT_FALSE(read_key_memory(parsed(bad))) << bad;
  }
  // The message starts with the key at fault and gives the accepted range, so a change to the
  // field's width shows up here as well.
  EXPECT_EQ(read_measured(parsed(R"({"ping_ms":-1})")).error(),
            "ping_ms: the integer -1 is out of range 0..=4294967295");
}

TEST(KeyMemoryRecord, WritesEveryKeyInOrderAndOnlyThePresentMeasurements) {
  KeyMemory memory;
  memory.only_marked = true;
  memory.marked = {"z", "a"};
  // Members are inserted out of order: the map sorts them by byte, so "B" (0x42) comes before "a"
  // (0x61), "b" (0x62) and the two-byte letter starting with 0xC3. The marks "z", "a" stay as
  // given. The member without values is written as {}, so its name survives the round trip.
  memory.measured["b"] = Measured{12, 5, std::nullopt, 9};
  memory.measured["B"] = Measured{std::nullopt, std::nullopt, 800, 4};
  memory.measured["\xC3\xA9"] = Measured{};
  memory.measured["a"] = Measured{1, 2, 3, 4};
  const std::string text = write_key_memory(memory).dump();
  EXPECT_EQ(text,
            "{\"only_marked\":true,\"marked\":[\"z\",\"a\"],\"measured\":{\"B\":{\"speed_bps\":800,"
            "\"speed_at_ms\":4},\"a\":{\"ping_ms\":1,\"ping_at_ms\":2,\"speed_bps\":3,\"speed_at_ms\":4},"
            "\"b\":{\"ping_ms\":12,\"ping_at_ms\":5,\"speed_at_ms\":9},\"\xC3\xA9\":{}}}");
  EXPECT_EQ(write_key_memory(KeyMemory{}).dump(), R"({"only_marked":false,"marked":[],"measured":{}})");
  EXPECT_EQ(write_measured(Measured{}).dump(), "{}");
  // What is written reads back the same.
  EXPECT_EQ(read_key_memory(Value(write_key_memory(memory))), memory);
}

// ---- Documents ----

TEST(AutoMemoryDocument, EachKeyStandsOnItsOwn) {
  // Four entries here do not simply read as themselves or sit beside ones that do: "neg", "wide"
  // and "odd" are unreadable records, and "empty" is a valid one with nothing set. The document as
  // a whole must still parse.
  auto document = parse_auto_file(kAutoMemoryFile,
                                  R"({"empty":{},"neg":{"measured":{"m":{"ping_ms":-1}}},)"
                                  R"("wide":{"only_marked":true,"measured":{"m":{"ping_ms":4294967296}}},)"
                                  R"("bare":{"measured":{"m":{}}},"good":{"marked":["x"]},"odd":5})");
  ASSERT_TRUE(document);
  // "wide" sets only_marked to true, yet the default is expected: a failed record is dropped
  // whole, with no salvage of its good fields.
  for (const char* key : {"empty", "neg", "wide", "odd", "missing"})
    EXPECT_EQ(key_memory_in(*document, key), KeyMemory{}) << key;
  // Not the default: a member with no measurements is still listed by name.
  EXPECT_EQ(key_memory_in(*document, "bare"), (KeyMemory{false, {}, {{"m", Measured{}}}}));
  EXPECT_EQ(key_memory_in(*document, "good").marked, std::vector<std::string>{"x"});
}

TEST(AutoMemoryDocument, RepeatedNamesKeepTheLaterEntryButARecordMayNotRepeatAKey) {
  // Group keys and member names are data: the later entry stands.
  auto maps = parse_auto_file(kAutoMemoryFile, R"({"k":{"marked":["old"]},"other":{},)"
                                               R"("k":{"measured":{"m":{"ping_ms":1},"m":{"ping_ms":2}}}})");
  ASSERT_TRUE(maps);
  // The later "k" replaces the earlier one entirely. Nothing is merged, so the mark "old" is gone,
  // and inside it the second "m" wins with a ping of 2.
  EXPECT_EQ(key_memory_in(*maps, "k"), (KeyMemory{false, {}, {{"m", Measured{2, {}, {}, {}}}}}));
  EXPECT_TRUE(maps->contains("other"));
  // In the array form the measured map is position 2 instead of a named key, so the repeat rule
  // has to recognise that path too.
  auto array_form = parse_auto_file(kAutoMemoryFile, R"({"k":[false,[],{"m":{},"m":{"ping_ms":3}}]})");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(key_memory_in(*array_form, "k").measured.at("m").ping_ms, 3u);
  // A record's key given twice breaks the strict rules: no object.
  EXPECT_FALSE(parse_auto_file(kAutoMemoryFile, R"({"k":{"only_marked":true,"only_marked":false}})"));
  // The repeated key sits one level below the member name, inside a Measured, where strictness
  // applies again.
  EXPECT_FALSE(parse_auto_file(kAutoMemoryFile, R"({"k":{"measured":{"m":{"ping_ms":1,"ping_ms":2}}}})"));
  // The other files hold nothing of ours inside: any repeat keeps the later.
  auto only = parse_auto_file(kAutoOnlyFile, R"({"k":{"a":1,"a":2}})");
  ASSERT_TRUE(only);
  EXPECT_EQ((*only)["k"]["a"], 2);
}

TEST(AutoMemoryDocument, TextsThatHoldNoObjectGiveNone) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Two hundred levels exceed the limit of 64. The array version would be refused anyway for not
  // being an object; this one has an object at the top, so it depends on the depth limit alone.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 200; ++i) s += "}";
    return s;
  }();
  for (std::string_view file : {kAutoMemoryFile, kAutoLastGoodFile, kAutoOnlyFile}) {
    // Besides truncated input and other JSON types, the list holds two documents in one text, a
    // byte order mark before the object, and a string with a byte that is not valid UTF-8.
    for (std::string_view text :
         {std::string_view(""), std::string_view("{\"k\":{\"marked\":[\"a\""), std::string_view("[{\"k\":{}}]"),
          std::string_view("\"text\""), std::string_view("null"), std::string_view("{} {}"),
          std::string_view("\xEF\xBB\xBF{}"), std::string_view("{\"k\":\"\xFF\"}"), std::string_view(deep),
          std::string_view(deep_object)}) {
      EXPECT_FALSE(parse_auto_file(file, text)) << file << ": " << text.substr(0, 40);
    }
    EXPECT_TRUE(parse_auto_file(file, " {} "));
  }
}

TEST(AutoMemoryDocument, WrittenTextHasKeysAscendingAndKeepsWhatItDoesNotOwn) {
  // Only "b" has all three keys and nothing else, so rewriting it yields an equal value and it
  // gets declaration order: only_marked first, and ping_ms before speed_bps. "B" has an unknown
  // key and the accented entry lacks two, so their canonical forms differ and they are dumped as
  // read.
  auto document = parse_auto_file(
      kAutoMemoryFile, R"({"b":{"measured":{"y":{"speed_bps":1,"ping_ms":2}},"marked":[],"only_marked":false},)"
                       R"("\u00e9":{"measured":{}},"B":{"marked":["m"],"future":true},"a":[true],"A":5})");
  ASSERT_TRUE(document);
  // Records written by these rules get their key order back; others (a
  // missing key, an unknown one, the array form, no record) stay as read.
  EXPECT_EQ(auto_file_text(kAutoMemoryFile, *document),
            "{\"A\":5,\"B\":{\"future\":true,\"marked\":[\"m\"]},\"a\":[true],"
            "\"b\":{\"only_marked\":false,\"marked\":[],\"measured\":{\"y\":{\"ping_ms\":2,\"speed_bps\":1}}},"
            "\"\xC3\xA9\":{\"measured\":{}}}");
  auto last_good = parse_auto_file(kAutoLastGoodFile, R"({"z":"m1","a":3,"m":"m2","n":null})");
  ASSERT_TRUE(last_good);
  EXPECT_EQ(auto_file_text(kAutoLastGoodFile, *last_good), R"({"a":3,"m":"m2","n":null,"z":"m1"})");
  // The number and the null are skipped by this reader although the writer above kept them.
  EXPECT_EQ(last_good_entries(*last_good), (std::map<std::string, std::string>{{"m", "m2"}, {"z", "m1"}}));
  auto only = parse_auto_file(kAutoOnlyFile, R"({"k2":{"x":[1,"a",null,{"q":false}]},"k1":["m"]})");
  ASSERT_TRUE(only);
  EXPECT_EQ(auto_file_text(kAutoOnlyFile, *only), R"({"k1":["m"],"k2":{"x":[1,"a",null,{"q":false}]}})");
  // Each text reads back as the document it was written from.
  EXPECT_EQ(parse_auto_file(kAutoMemoryFile, auto_file_text(kAutoMemoryFile, *document)), document);
  EXPECT_EQ(parse_auto_file(kAutoLastGoodFile, auto_file_text(kAutoLastGoodFile, *last_good)), last_good);
  EXPECT_EQ(parse_auto_file(kAutoOnlyFile, auto_file_text(kAutoOnlyFile, *only)), only);
}

// ---- Files ----

TEST_F(AutoFiles, MissingOrObjectlessFilesReadAsEmptyWithoutAWarning) {
  // Collects the log events of the calls below. A missing file and a text without an object are
  // ordinary empty results; a warning is reserved for a read that fails.
  log::CaptureSink logs;
  EXPECT_EQ(load_key_memory(dir_, "k"), KeyMemory{});
  EXPECT_EQ(load_last_good_member(dir_, "k"), std::nullopt);
  write(kAutoMemoryFile, "[1,2]");
  write(kAutoLastGoodFile, "{\"k\":");
  EXPECT_EQ(load_key_memory(dir_, "k"), KeyMemory{});
  EXPECT_EQ(load_last_good_member(dir_, "k"), std::nullopt);
  EXPECT_EQ(read_auto_file(dir_, kAutoOnlyFile), Value::object());
  EXPECT_TRUE(logs.events().empty());

  write(kAutoLastGoodFile, R"({"text":"PROXY-a","number":12})");
  EXPECT_EQ(load_last_good_member(dir_, "text"), "PROXY-a");
  EXPECT_EQ(load_last_good_member(dir_, "number"), std::nullopt);
}

TEST_F(AutoFiles, AFileThatCannotBeReadGivesDefaultsAndIsNeverReplaced) {
  // A folder under the file's name: it exists and no read succeeds.
  fs::create_directories(dir_ / kAutoMemoryFile / "inside");
  // Reading a directory fails with an error other than "not found", so each read below also goes
  // through the 50 ms retry before giving up.
  fs::create_directories(dir_ / kAutoLastGoodFile);
  {
    log::CaptureSink logs;
    EXPECT_EQ(load_key_memory(dir_, "k"), KeyMemory{});
    EXPECT_EQ(load_last_good_member(dir_, "k"), std::nullopt);
    EXPECT_TRUE(logs.contains("auto memory: the file could not be read"));
    EXPECT_TRUE(logs.contains("auto last good: the file could not be read"));
  }
  EXPECT_EQ(read_auto_file(dir_, kAutoMemoryFile).error().system_text(), "Is a directory (os error 21)");
  // Stays false because the update returns at the failed read, before it calls the change.
  bool changed = false;
  auto update = update_auto_file(dir_, kAutoMemoryFile, [&](Value&) -> std::expected<bool, WgError> {
    changed = true;
    return true;
  });
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), "auto file auto_memory.json: Is a directory (os error 21)");
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::exists(dir_ / kAutoMemoryFile / "inside"));
  // Setting a copy aside is for text that was read but does not parse; here there was no text to
  // keep.
  EXPECT_FALSE(fs::exists(dir_ / "auto_memory.json.corrupt"));
  EXPECT_FALSE(set(kAutoLastGoodFile, "k", "m"));
}

// Hostile texts in the file's place: readers get the defaults, the next
// write keeps the damaged text aside before it replaces it.
TEST_F(AutoFiles, ADamagedFileIsKeptAsideBeforeTheNextWrite) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"k\":";
  deep += "{}" + std::string(200, '}');
  // In order: a cut-off text, an array at the top, nesting past the limit, a key repeated inside a
  // record, and a byte that is not valid UTF-8.
  for (const std::string& damaged :
       {std::string(R"({"auto-a":{"only_marked":tr)"), std::string(R"([{"auto-a":{"only_marked":true}}])"), deep,
        std::string(R"({"auto-a":{"marked":["x"],"marked":["y"]},"auto-b":{}})"),
        std::string("{\"auto-a\":\"\xC0\"}")}) {
    write(kAutoMemoryFile, damaged);
    EXPECT_EQ(load_key_memory(dir_, "auto-a"), KeyMemory{});
    log::CaptureSink logs;
    ASSERT_TRUE(set(kAutoMemoryFile, "auto-new", Value(write_key_memory(KeyMemory{true, {"m"}, {}}))));
    // Every turn uses the same copy name, so from the second turn on this also shows that a newer
    // copy replaces the previous one.
    EXPECT_EQ(read("auto_memory.json.corrupt"), damaged);
    EXPECT_TRUE(logs.contains("auto memory: the file holds no JSON object; a copy is kept aside"));
    // The update starts from an empty object, so even the "auto-b" entry of the fourth text is
    // left in the copy alone.
    EXPECT_EQ(read(kAutoMemoryFile), R"({"auto-new":{"only_marked":true,"marked":["m"],"measured":{}}})");
  }
  write(kAutoOnlyFile, "[]");
  log::CaptureSink logs;
  ASSERT_TRUE(set(kAutoOnlyFile, "k", Value::array()));
  EXPECT_TRUE(logs.contains("auto only: the file holds no JSON object; a copy is kept aside"));
  EXPECT_EQ(read("auto_only.json.corrupt"), "[]");
}

TEST_F(AutoFiles, AWriteKeepsEveryOtherKeyAsItWasRead) {
  write(kAutoMemoryFile,
        R"({"z":{"marked":["a"]},"bad":{"measured":{"m":{"ping_ms":-1}}},"m":{"only_marked":false,"marked":[],)"
        R"("measured":{"p":{}}}, "a":7})");
  ASSERT_TRUE(update_auto_file(dir_, kAutoMemoryFile, [](Value& document) -> std::expected<bool, WgError> {
    // "bad" does not read, so this starts from the default. The result is stored under "n",
    // leaving the unreadable entry in the document to be written back untouched.
    KeyMemory memory = key_memory_in(document, "bad");
    memory.measured["q"].ping_ms = 4;
    document["n"] = Value(write_key_memory(memory));
    return true;
  }));
  // Keys come out ascending and the space before "a" is gone: values are preserved, the formatting
  // is not.
  EXPECT_EQ(read(kAutoMemoryFile),
            R"({"a":7,"bad":{"measured":{"m":{"ping_ms":-1}}},)"
            R"("m":{"only_marked":false,"marked":[],"measured":{"p":{}}},)"
            R"("n":{"only_marked":false,"marked":[],"measured":{"q":{"ping_ms":4}}},"z":{"marked":["a"]}})");
  // The lock file stays behind after the update; its presence does not mean that someone holds the
  // lock.
  EXPECT_TRUE(fs::exists(dir_ / "auto_memory.json.lock"));
  EXPECT_TRUE(temporaries().empty());
  // A change that writes nothing leaves the file alone.
  const auto before = fs::last_write_time(dir_ / kAutoMemoryFile);
  // Returning false ends the update before the temporary is written. A rewrite, even with equal
  // content, would rename a new file into place with its own modification time.
  ASSERT_TRUE(update_auto_file(dir_, kAutoMemoryFile, [](Value&) -> std::expected<bool, WgError> { return false; }));
  EXPECT_EQ(fs::last_write_time(dir_ / kAutoMemoryFile), before);
  // The change's own failure is the update's.
  auto refused = update_auto_file(dir_, kAutoMemoryFile, [](Value&) -> std::expected<bool, WgError> {
    return std::unexpected(WgError::Clash("no"));
  });
  ASSERT_FALSE(refused);
  // The text has no "auto file ..." prefix: an error from the change is passed on as it is.
  EXPECT_EQ(refused.error().text(), "no");
}

TEST_F(AutoFiles, TheFolderIsCreatedAndAFailedWriteLeavesTheOldFile) {
  // Neither level exists yet, so the update has to create both before it can open its lock file
  // there.
  fs::path nested = dir_ / "state" / "vexo-wg-client";
  ASSERT_TRUE(update_auto_file(nested, kAutoLastGoodFile, [](Value& document) -> std::expected<bool, WgError> {
    document["k"] = "m1";
    return true;
  }));
  EXPECT_EQ(platform::testing::read_test_file(nested / kAutoLastGoodFile), R"({"k":"m1"})");
  EXPECT_EQ(load_last_good_member(nested, "k"), "m1");

  // Something that is no temporary of ours sits under the writer's
  // temporary name "<file>.<pid>.tmp": the write fails, nothing changes.
  write(kAutoLastGoodFile, R"({"k":"old"})");
  // The update runs in this process, so its temporary name carries this same pid. A directory
  // cannot be opened for writing as a file, and having content keeps it from being removed like a
  // stray temporary.
  const fs::path blocker = dir_ / fmt::format("auto_last_good.json.{}.tmp", ::getpid());
  fs::create_directories(blocker / "x");
  auto failed = set(kAutoLastGoodFile, "k", "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("auto file auto_last_good.json: ")) << failed.error().text();
  EXPECT_EQ(read(kAutoLastGoodFile), R"({"k":"old"})");
  EXPECT_TRUE(fs::exists(blocker / "x"));
}

TEST_F(AutoFiles, TwoProcessesWritingTheirOwnKeysLoseNothing) {
  constexpr int kEach = 200;
  // Parent and child run the same loop on the same folder with disjoint keys, "parent-0" to
  // "parent-199" and "child-0" to "child-199".
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  bool ok = true;
  for (int i = 0; i < kEach; ++i) {
    // set() stands before `&& ok` so that it still runs after an earlier failure; the other way
    // round, the first failure would skip all later writes.
    ok = set(kAutoMemoryFile, fmt::format("{}-{}", who, i), Value(write_key_memory(KeyMemory{}))).has_value() && ok;
  }
  // The child must leave here, or it would return into the test runner and carry on with it. Its
  // outcome travels back as the exit status.
  if (child == 0) ::_exit(ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto document = read_auto_file(dir_, kAutoMemoryFile);
  ASSERT_TRUE(document);
  // 400 keys. If the lock did not cover the read as well as the rename, one process could write
  // back a document read before the other's update, and the lost keys would make this smaller.
  EXPECT_EQ(document->size(), 2u * kEach);
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace vexo::core::records
