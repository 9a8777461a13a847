/*
 * Runs the resolved-hosts store against real files in a folder of each test's own. The fixture
 * plants an old store as raw text or as a record, the test calls write_resolved_hosts or
 * read_resolved_hosts, and the file is then decoded straight through the records functions, so
 * most results do not rest on the reader under test. A captured log tells the quiet outcomes from
 * the reported ones. The StoredAnswerFor test needs no file: it picks addresses out of a store
 * built in memory.
 */
#include "core/resolved_hosts/resolved_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::resolved_hosts {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Passed in as the time of each write, so ages and cut-offs do not depend on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;

// Reading and writing report an unreadable file with different lines, which lets a test tell which
// of the two gave up.
constexpr std::string_view kDamaged = "resolved hosts: the store is damaged; reading it as empty";
constexpr std::string_view kCannotRead = "resolved hosts: the store cannot be read; reading it as empty";
constexpr std::string_view kNotWriting = "resolved hosts: the store cannot be read; not writing it";

// make_address throws on text that is no address, so a typo in a test fails it at once.
std::vector<Address> ips(std::initializer_list<std::string_view> texts) {
  std::vector<Address> out;
  for (auto text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

class ResolvedHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The last folder is only named here, not created: put creates it, and a test that writes
    // without put first relies on write_resolved_hosts to do so.
    dir_ = platform::testing::fresh_test_dir(std::string("resolved_hosts_") + info->test_suite_name(), info->name()) /
           "vexo-wg-client";
  }

  fs::path file() const { return dir_ / kStoreFileName; }

  void put(std::string_view text) const {
    fs::create_directories(dir_);
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // next call reads it. Opening it also cuts off whatever an earlier put left.
    std::ofstream(file(), std::ios::binary) << text;
  }

  void put(const records::StoreFile& store) const {
    auto text = records::write_store_file(store);
    // ASSERT leaves only this function, not the test that called it, and compiles only because put
    // returns void.
    ASSERT_TRUE(text.has_value());
    put(*text);
  }

  // Decodes the file without read_resolved_hosts. The function returns a value, so it cannot use
  // ASSERT; a failed read is recorded with EXPECT and answered with an empty store.
  records::StoreFile stored() const {
    auto text = records::read_state_file(file());
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    auto store = records::read_store_file(*text);
    EXPECT_TRUE(store.has_value()) << *text;
    return store ? *store : records::StoreFile{};
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty list instead of an exception. The order
    // of a directory listing is unspecified, hence the sort.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes a fresh answer for `fresh` over the store `old` and checks that
  // the store is cut to its limit, with `kept` in it and `dropped` not.
  void expect_trimmed(const records::StoreFile& old, const std::string& fresh, const std::vector<std::string>& kept,
                      const std::vector<std::string>& dropped) {
    put(old);
    write_resolved_hosts(dir_, {{fresh, ips({"203.0.113.7"})}}, {}, kNow);
    const auto store = stored();
    // Exactly the limit: a write that cut away more than it had to would fail here as well.
    ASSERT_EQ(store.hosts.size(), kMaxEntries);
    for (const auto& host : kept) EXPECT_TRUE(store.hosts.contains(host)) << host;
    for (const auto& host : dropped) EXPECT_FALSE(store.hosts.contains(host)) << host;
  }

  fs::path dir_;
  // GoogleTest builds a new fixture for each test, so no test sees another's log lines.
  log::CaptureSink log_;
};

// No file is the normal state before the first write, so it must not be reported as damage.
TEST_F(ResolvedHostsTest, AMissingStoreReadsEmptyWithoutAWord) {
  EXPECT_TRUE(read_resolved_hosts(dir_).hosts.empty());
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(ResolvedHostsTest, WritesAFreshAnswerAndReadsItBack) {
  write_resolved_hosts(dir_, {{"sub.example.org", ips({"203.0.113.7", "2001:DB8::1"})}}, {}, kNow);
  const auto store = read_resolved_hosts(dir_);
  ASSERT_EQ(store.hosts.size(), 1u);
  const auto& entry = store.hosts.at("sub.example.org");
  EXPECT_EQ(entry.at, kNow);
  // The IPv6 address went in as 2001:DB8::1 and comes back in lower case: the store holds the
  // address's canonical text, not the caller's spelling.
  EXPECT_EQ(entry.ips, (std::vector<std::string>{"203.0.113.7", "2001:db8::1"}));
  // Compact JSON, and no temporary left behind.
  EXPECT_EQ(platform::testing::read_test_file(file()),
            R"({"hosts":{"sub.example.org":{"ips":["203.0.113.7","2001:db8::1"],"at":1800000000}}})");
  EXPECT_EQ(folder(), std::vector<std::string>{"resolved_hosts.json"});
  // Readable and writable by the owner alone.
  EXPECT_EQ(platform::testing::file_mode(file()), 0600u);
}

TEST_F(ResolvedHostsTest, KeepsTheNewest512) {
  records::StoreFile old;
  for (int i = 1; i <= 600; ++i) {
    // The number is the age in seconds: host1 is the newest of the old entries, host600 the
    // oldest.
    old.hosts["host" + std::to_string(i) + ".test"] = records::Entry{{"198.51.100.1"}, kNow - i};
  }
  // The fresh answer takes one of the 512 places, which leaves 511 for host1 to host511; host512
  // is the first one out.
  expect_trimmed(old, "fresh.test", {"fresh.test", "host511.test"}, {"host512.test", "host600.test"});
}

TEST_F(ResolvedHostsTest, EqualTimesKeepTheGreaterKeys) {
  records::StoreFile old;
  for (int i = 0; i < 513; ++i) {
    char key[16];
    // Padding to three digits makes the text order of the keys the same as their number order,
    // which the tie-break below depends on.
    std::snprintf(key, sizeof key, "h%03d.test", i);
    old.hosts[key] = records::Entry{{"198.51.100.1"}, kNow};
  }
  // 513 old entries and the fresh one make 514 with the same time, two too many, so the two
  // smallest keys go.
  expect_trimmed(old, "h999.test", {"h002.test", "h999.test"}, {"h000.test", "h001.test"});
}

TEST_F(ResolvedHostsTest, DropsEntriesOlderThan180Days) {
  records::StoreFile old;
  old.hosts["old.test"] = records::Entry{{"198.51.100.1"}, kNow - 181 * kDay};
  // Exactly at the limit still counts as young enough; only a greater age is dropped.
  old.hosts["limit.test"] = records::Entry{{"198.51.100.2"}, kNow - kMaxEntryAgeSeconds};
  old.hosts["recent.test"] = records::Entry{{"198.51.100.3"}, kNow - 179 * kDay};
  // A time ahead of the clock is kept. An unsigned now minus at would wrap to a huge age here and
  // drop it.
  old.hosts["future.test"] = records::Entry{{"198.51.100.4"}, kNow + 400 * kDay};
  // Too old to survive by itself, so its presence afterwards comes from the fresh answer.
  old.hosts["same.test"] = records::Entry{{"198.51.100.5"}, kNow - 300 * kDay};
  put(old);
  // A fresh answer replaces the older entry of its key.
  write_resolved_hosts(dir_, {{"same.test", ips({"203.0.113.9"})}}, {}, kNow);
  const auto store = stored();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : store.hosts) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"future.test", "limit.test", "recent.test", "same.test"}));
  EXPECT_EQ(store.hosts.at("same.test"), (records::Entry{{"203.0.113.9"}, kNow}));
}

TEST_F(ResolvedHostsTest, ForgetsKeysAndWritesOnlyWhenSomethingChanged) {
  // Nothing to add or forget: no file at all.
  write_resolved_hosts(dir_, {}, {}, kNow);
  // A fresh answer without addresses is nothing to add, so it must not create a file either.
  write_resolved_hosts(dir_, {{"empty.test", {}}}, {}, kNow);
  EXPECT_FALSE(fs::exists(file()));

  records::StoreFile old;
  old.hosts["a.test"] = records::Entry{{"198.51.100.1"}, kNow - 10};
  // Long outdated, yet age alone is no reason to write: it stays until something else changes the
  // store.
  old.hosts["b.test"] = records::Entry{{"198.51.100.2"}, kNow - 20 * 365 * kDay};
  put(old);
  // Forgetting a key that is not there changes nothing: the old file (with
  // its outdated entry) stays as it was.
  const std::vector<std::string> absent = {"c.test"};
  write_resolved_hosts(dir_, {}, absent, kNow);
  EXPECT_EQ(stored(), old);

  const std::vector<std::string> forget = {"a.test"};
  write_resolved_hosts(dir_, {}, forget, kNow);
  // Removing a.test is a real change, and the same write drops the outdated b.test, so nothing
  // remains.
  EXPECT_TRUE(stored().hosts.empty());
}

TEST_F(ResolvedHostsTest, ADamagedStoreReadsEmptyAndIsReplaced) {
  // JSON cut off in the middle, as a partly written file would be.
  put("{\"hosts\": {\"x.test\": ");
  EXPECT_TRUE(read_resolved_hosts(dir_).hosts.empty());
  EXPECT_TRUE(log_.contains(kDamaged));
  // An address that is none damages the store too.
  put(R"({"hosts":{"x.test":{"ips":["not an address"],"at":1}}})");
  // Without this the line from the first damaged store would satisfy the next check.
  log_.clear();
  EXPECT_TRUE(read_resolved_hosts(dir_).hosts.empty());
  EXPECT_TRUE(log_.contains(kDamaged));

  write_resolved_hosts(dir_, {{"fresh.test", ips({"203.0.113.7"})}}, {}, kNow);
  // Damage does not block writing: the new store starts from empty and holds the fresh entry
  // alone.
  EXPECT_EQ(stored().hosts.size(), 1u);
  EXPECT_TRUE(stored().hosts.contains("fresh.test"));
}

TEST_F(ResolvedHostsTest, AStoreThatCannotBeReadIsNotOverwritten) {
  // A folder in the file's place cannot be read as a file.
  fs::create_directories(file());
  EXPECT_TRUE(read_resolved_hosts(dir_).hosts.empty());
  EXPECT_TRUE(log_.contains(kCannotRead));
  write_resolved_hosts(dir_, {{"fresh.test", ips({"203.0.113.7"})}}, {}, kNow);
  EXPECT_TRUE(log_.contains(kNotWriting));
  EXPECT_TRUE(fs::is_directory(file()));
  // The write gave up before trying. Replacing a store that exists but cannot be read would lose
  // its entries, unlike a damaged one, which has none to give.
  EXPECT_FALSE(log_.contains("resolved hosts: could not write the store"));
}

TEST_F(ResolvedHostsTest, AFailedWriteIsLoggedAndLeavesTheOldStore) {
  records::StoreFile old;
  old.hosts["old.test"] = records::Entry{{"198.51.100.1"}, kNow - 10};
  put(old);
  // A folder with content under the temporary's name: the write cannot go
  // through.
  fs::create_directories(dir_ / ("resolved_hosts.json." + std::to_string(::getpid()) + ".tmp") / "x");
  write_resolved_hosts(dir_, {{"fresh.test", ips({"203.0.113.7"})}}, {}, kNow);
  EXPECT_TRUE(log_.contains("resolved hosts: could not write the store"));
  // The failure at the temporary leaves the store file itself untouched.
  EXPECT_EQ(stored(), old);
}

TEST(StoredAnswerFor, PrefersIpv4AndGivesIpv6OnlyWhenWanted) {
  records::StoreFile store;
  // The IPv6 address comes first, so the expected IPv4 answer shows a preference by family, not by
  // position.
  store.hosts["both.test"] = records::Entry{{"2001:db8::1", "203.0.113.1", "203.0.113.2"}, 1};
  store.hosts["v6.test"] = records::Entry{{"2001:db8::2"}, 1};
  // A known name without addresses must answer none, the same as an unknown name, and not an empty
  // list.
  store.hosts["none.test"] = records::Entry{{}, 1};
  struct Case {
    std::string_view name;
    bool want_v6;
    std::optional<std::vector<Address>> want;
  };
  const Case cases[] = {
      {"both.test", false, ips({"203.0.113.1", "203.0.113.2"})},
      {"both.test", true, ips({"203.0.113.1", "203.0.113.2"})},
      {"v6.test", true, ips({"2001:db8::2"})},
      {"v6.test", false, std::nullopt},
      {"none.test", true, std::nullopt},
      {"missing.test", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_answer_for(store, c.name, c.want_v6), c.want) << c.name;
}

}  // namespace
}  // namespace vexo::core::resolved_hosts
