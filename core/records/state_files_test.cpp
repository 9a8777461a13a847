/*
 * Exercises the JSON records and the file helpers behind the state files. The record tests feed
 * literal JSON to a reader, compare the whole record, and then list near misses that must be
 * refused; the writer tests compare exact text, so a change in field order or layout shows up. The
 * I/O tests work on real files in folders that fresh_dir empties first.
 */
#include "core/records/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexo::core::records {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") / "records" / name;
  // Leftovers of an earlier run would upset the tests that list the folder. Each caller passes its
  // own name, so the tests don't delete each other's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  // Binary mode and a plain stream keep this check independent of read_state_file.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TrustFile, ReadsTheStoredNetworks) {
  EXPECT_EQ(read_trust_file("{}"), TrustFile{});
  EXPECT_EQ(read_trust_file(R"({"networks": []})"), TrustFile{});
  // Mixes both forms of a record in one list: an object, where the absent "wifi" means false, and
  // an array read by position. The unknown key "v" is ignored.
  auto f = read_trust_file(R"({"networks": [{"id": "n1", "router": "r1"}, ["n2", "r2", true]], "v": 9})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->networks, (std::vector<Stored>{{"n1", "r1", false}, {"n2", "r2", true}}));

  // A missing list reads as empty, but null does not, and a repeated key is refused even when both
  // values agree.
  for (const char* bad : {
           R"({"networks": [{"id": "n1"}]})",                           // no router
           R"({"networks": [{"router": "r"}]})",                        // no id
           R"({"networks": [{"id": "n", "router": "r", "wifi": 1}]})",  // a flag as a number
           R"({"networks": null})",                                     // the list is not optional
           R"({"networks": [], "networks": []})",
           R"({"networks": [{"id": "n", "id": "m", "router": "r"}]})",
           "",
       }) {
    EXPECT_FALSE(read_trust_file(bad)) << bad;
  }
  auto missing = read_trust_file(R"({"networks": [{"id": "n1"}]})");
  // The message has to name the missing field, so that a damaged file can be diagnosed from a log.
  EXPECT_NE(missing.error().find("router"), std::string::npos) << missing.error();
}

TEST(TrustFile, WritesPrettyAndRefusesAnEmptyId) {
  auto text = write_trust_file(TrustFile{{{"n1", "r1", true}}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n  \"networks\": [\n    {\n      \"id\": \"n1\",\n      \"router\": \"r1\",\n      \"wifi\": true\n"
            "    }\n  ]\n}");
  EXPECT_EQ(read_trust_file(*text), (TrustFile{{{"n1", "r1", true}}}));
  // The valid first network doesn't help: the empty id of the second refuses the whole file.
  auto refused = write_trust_file(TrustFile{{{"n1", "r1", false}, {"", "r2", false}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a network without an id");
  // The byte 0xFF never occurs in UTF-8, so the text can't be written as JSON.
  EXPECT_FALSE(write_trust_file(TrustFile{{{"bad\xFF", "r", false}}}));
}

TEST(StoreFile, ReadsHostsWithValidatedAddresses) {
  EXPECT_EQ(read_store_file("{}"), StoreFile{});
  // Covers the one place where a repeated name is allowed, and the largest 64-bit value of "at",
  // which would lose digits if it passed through a double.
  auto f = read_store_file(
      R"({"hosts": {"a.example": {"ips": ["192.0.2.1", "2001:DB8::0:1"], "at": 0},
                    "b.example": {"ips": [], "at": 18446744073709551615},
                    "a.example": {"ips": ["192.0.2.9"], "at": 5}}})");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->hosts.size(), 2u);
  // The later entry of a repeated host wins; addresses are kept canonical.
  EXPECT_EQ(f->hosts.at("a.example"), (Entry{{"192.0.2.9"}, 5}));
  EXPECT_EQ(f->hosts.at("b.example"), (Entry{{}, 18446744073709551615ull}));
  // In the array form "hosts" is the first value and has no name, yet a repeated host must still
  // keep the later entry.
  auto array_form = read_store_file(R"([{"h": [["2001:db8::0:1"], 1], "h": [["::1"], 2]}])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->hosts.at("h"), (Entry{{"::1"}, 2}));

  // The refused addresses are a plain word, one with a port, one with a leading zero and one with
  // a zone. The rest are a negative or fractional time, missing fields and repeated keys outside
  // the host map.
  for (const char* bad : {
           R"({"hosts": {"h": {"ips": ["not-an-ip"], "at": 1}}})",
           R"({"hosts": {"h": {"ips": ["192.0.2.1:53"], "at": 1}}})",
           R"({"hosts": {"h": {"ips": ["01.2.3.4"], "at": 1}}})",
           R"({"hosts": {"h": {"ips": ["fe80::1%eth0"], "at": 1}}})",
           R"({"hosts": {"h": {"ips": [], "at": -1}}})",
           R"({"hosts": {"h": {"ips": [], "at": 1.5}}})",
           R"({"hosts": {"h": {"ips": []}}})",
           R"({"hosts": {"h": {"at": 1}}})",
           R"({"hosts": {"h": {"ips": [], "at": 1, "at": 2}}})",  // inside an entry: a record again
           R"({"hosts": {}, "hosts": {}})",
       }) {
    EXPECT_FALSE(read_store_file(bad)) << bad;
  }
  EXPECT_NE(read_store_file(R"({"hosts": {"h": {"ips": ["nope"], "at": 1}}})").error().find("nope"), std::string::npos);
  // A NUL does not end the text: the address is refused, not cut short.
  auto nul = read_store_file(R"({"hosts": {"h": {"ips": ["192.0.2.1\u0000x"], "at": 1}}})");
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("is not an IP address"), std::string::npos) << nul.error();
}

TEST(StoreFile, WritesCompact) {
  StoreFile f;
  // Inserted as b, then a; the expected text has a first because the map sorts its names.
  f.hosts["b"] = Entry{{"2001:db8::1"}, 7};
  f.hosts["a"] = Entry{{}, 0};
  auto text = write_store_file(f);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"hosts":{"a":{"ips":[],"at":0},"b":{"ips":["2001:db8::1"],"at":7}}})");
  // The address is already canonical, so the round trip gives back an equal record.
  EXPECT_EQ(read_store_file(*text), f);
  f.hosts["c"] = Entry{{"999.1.1.1"}, 1};
  EXPECT_FALSE(write_store_file(f));
  // The explicit length of 11 (nine characters, the NUL and "x") keeps the tail; built from the
  // bare literal, the string would end at the NUL and be a valid address.
  f.hosts["c"] = Entry{{std::string("192.0.2.1\0x", 11)}, 1};
  EXPECT_FALSE(write_store_file(f));
}

TEST(LedgerFile, RequiresTheAddedList) {
  EXPECT_EQ(read_ledger_file(R"({"added": []})"), LedgerFile{});
  EXPECT_EQ(read_ledger_file(R"({"added": ["S-1-15-2-1"], "x": 1})"), (LedgerFile{{"S-1-15-2-1"}}));
  // The outer array is the record and its first value is the "added" list, which is why "[]" below
  // fails: it has no first value.
  EXPECT_EQ(read_ledger_file(R"([["a", "b"]])"), (LedgerFile{{"a", "b"}}));
  for (const char* bad : {"{}", "[]", R"({"added": null})", R"({"added": [1]})", R"({"added": "a"})"}) {
    EXPECT_FALSE(read_ledger_file(bad)) << bad;
  }
  EXPECT_NE(read_ledger_file("{}").error().find("added"), std::string::npos);
  auto text = write_ledger_file(LedgerFile{{"a"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"added\": [\n    \"a\"\n  ]\n}");
  // An empty ledger still writes its key, since the reader would refuse a file without it.
  EXPECT_EQ(write_ledger_file(LedgerFile{}), "{\n  \"added\": []\n}");
}

TEST(DohReply, ReadsTheAnswerRecords) {
  // Keys the record doesn't know, such as "Status", are skipped, and no "Answer" means no records.
  EXPECT_EQ(read_doh_reply(R"({"Status": 0, "Question": [{"name": "x.", "type": 1}]})"), DohReply{});
  auto r = read_doh_reply(
      R"({"Status": 0, "Answer": [{"name": "x.", "type": 1, "TTL": 60, "data": "192.0.2.1"},
                                  {"type": 28, "data": "2001:db8::1"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->answer, (std::vector<DohRecord>{{1, "192.0.2.1"}, {28, "2001:db8::1"}}));
  // Both fields are required. 65536 is one more than a 16-bit type can hold and must fail, not
  // wrap to 0.
  for (const char* bad : {R"({"Answer": [{"type": 1}]})", R"({"Answer": [{"data": "x"}]})",
                          R"({"Answer": [{"type": 65536, "data": "x"}]})",
                          R"({"Answer": [{"type": "A", "data": "x"}]})", R"({"Answer": {}})"}) {
    EXPECT_FALSE(read_doh_reply(bad)) << bad;
  }
}

TEST(StateFileIo, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  auto dir = fresh_dir("atomic");
  auto target = dir / "x.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  // The second write goes over an existing file, the case where a rename has to replace its
  // target.
  ASSERT_TRUE(write_file_atomically(target, "second, longer"));
  EXPECT_EQ(slurp(target), "second, longer");
  // A stale temporary of a fixed name from an interrupted run is replaced.
  std::ofstream(dir / "x.json.tmp") << "stale";
  ASSERT_TRUE(write_file_atomically(target, "third", dir / "x.json.tmp"));
  EXPECT_EQ(slurp(target), "third");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  // Only the target may remain: neither the random temporaries nor the stale fixed one are left
  // behind.
  EXPECT_EQ(left, std::vector<fs::path>{"x.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is that of the temporary, which the rename carries over to the target: read and write
  // for the user alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto name = unique_temp_sibling(target).filename().string();
  EXPECT_TRUE(name.starts_with("x.json." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // Two calls for the same target must differ, or two writers in one process could share a
  // temporary.
  EXPECT_NE(unique_temp_sibling(target), unique_temp_sibling(target));

  // The writer doesn't create the parent folder; the failure arrives as NotFound.
  auto no_folder = write_file_atomically(dir / "missing" / "x.json", "y");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().is_not_found());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(StateFileIo, BoundedRead) {
  auto dir = fresh_dir("read");
  auto missing = read_state_file(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  std::ofstream(dir / "small.json") << "0123456789";
  EXPECT_EQ(read_state_file(dir / "small.json"), "0123456789");
  // The file has ten bytes, one over this limit. The refusal is InvalidData, so it can't be
  // mistaken for a missing file.
  auto big = read_state_file(dir / "small.json", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoErrorKind::InvalidData);
  auto folder = read_state_file(dir);
  ASSERT_FALSE(folder);
  // Not NotFound, because callers treat that kind as an empty state.
  EXPECT_EQ(folder.error().kind, IoErrorKind::Other);
}

}  // namespace
}  // namespace vexo::core::records
