#include "engine/app/profile/cache_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace vexo::engine::profile {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class CacheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEXO_TEST_TMP");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "cache_store_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "cache.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Options whose save task makes `passes` passes and then ends; writes
  // run on the test's own io_context.
  CacheStoreOptions counted(int passes, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
    CacheStoreOptions o;
    o.blocking_executor = io_.get_executor();
    o.wait_for_pass = [passes, calls]() -> asio::awaitable<bool> { co_return ++*calls <= passes; };
    return o;
  }
  // Options whose save task waits until close() cancels it.
  CacheStoreOptions until_closed(std::shared_ptr<int> calls = std::make_shared<int>(0)) {
    CacheStoreOptions o;
    o.blocking_executor = io_.get_executor();
    o.wait_for_pass = [calls]() -> asio::awaitable<bool> {
      ++*calls;
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return true;
    };
    return o;
  }

  CacheStore open(bool remember, CacheStoreOptions options) {
    return load_cache_file(io_.get_executor(), path_, remember, std::move(options));
  }

  // Runs `body` and every task it leaves until none is left. The limit only
  // keeps a broken test from hanging.
  template <class F>
  void run(F body) {
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    io_.run_for(std::chrono::seconds(20));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "test task did not finish";
    done.get();
    ASSERT_TRUE(io_.stopped()) << "a save task is still running";
  }

  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  Db file_db() const {
    auto db = read_cache_db(file_text());
    EXPECT_TRUE(db) << db.error();
    return db ? *db : Db{};
  }

  asio::io_context io_;
  fs::path dir_;
  std::string path_;
};

TEST_F(CacheStoreTest, MissingFileWarnsStartsEmptyAndTheFirstPassCreatesIt) {
  log::CaptureSink logs;
  auto calls = std::make_shared<int>(0);
  CacheStore store = open(true, counted(1, calls));
  EXPECT_TRUE(logs.contains("failed to read cache file: No such file or directory, initializing a new one"));
  run([&]() -> asio::awaitable<void> {
    const Db snapshot = co_await store.snapshot();
    EXPECT_EQ(snapshot, Db{});
    co_return;
  });
  EXPECT_EQ(*calls, 2);  // one pass, then the end
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(file_db(), Db{});
  for (const char* key : {"selected", "ip_to_host", "host_to_ip", "smart_stats", "smart_policy_priority"}) {
    EXPECT_NE(file_text().find(key), std::string::npos) << key;
  }
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheStoreTest, ALinkPlantedAtTheOldTemporaryNameIsNotFollowed) {
  // The save once wrote "cache.db.tmp" opened with O_TRUNC and followed a
  // link there, so anyone able to plant one could make it overwrite a file
  // of the user's choosing with the cache's content.
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, path_ + ".tmp");
  CacheStore store = open(true, counted(0));
  run([&]() -> asio::awaitable<void> {
    co_await store.remember_selection("Proxy", "node-a");
    EXPECT_TRUE(co_await store.flush());
    co_await store.close();
  });
  std::ifstream in(victim);
  std::string victim_text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(victim_text, "untouched");
  EXPECT_TRUE(fs::is_symlink(path_ + ".tmp"));
  EXPECT_EQ(file_db().selected.at("Proxy"), "node-a");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cache.db", "cache.db.tmp", "victim.txt"}));
}

TEST_F(CacheStoreTest, WithTheSwitchOffTheFileIsReadButNeverWritten) {
  write_file(
      "selected: {Proxy: node-a}\n"
      "ip_to_host: {198.18.0.3: a.example}\n"
      "host_to_ip: {b.example: 198.18.0.4}\n"
      "smart_stats: {s: {penalty: {n: {value: 2.5, last_update_secs: 9}}, site_stats: {}}}\n");
  const std::string before = file_text();
  auto calls = std::make_shared<int>(0);
  CacheStore store = open(false, counted(5, calls));
  EXPECT_FALSE(store.remember_selections());
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await store.selected_member("Proxy"), std::nullopt);
    co_await store.remember_selection("Proxy", "node-b");
    EXPECT_EQ(co_await store.selected_member("Proxy"), std::nullopt);
    EXPECT_EQ(co_await store.lookup_fake_ip("198.18.0.3"), "a.example");
    EXPECT_EQ(co_await store.lookup_fake_ip("b.example"), "198.18.0.4");
    auto smart = co_await store.smart_stats_of("s");
    EXPECT_TRUE(smart && smart->penalty.at("n").value == 2.5);
    co_await store.put_ip_to_host("198.18.0.7", "c.example");
    EXPECT_FALSE(co_await store.flush());
    co_await store.close();
  });
  EXPECT_EQ(*calls, 0);  // no save task
  EXPECT_EQ(file_text(), before);
}

TEST_F(CacheStoreTest, BadFileGivesAnEmptyStoreAndTheFirstPassReplacesIt) {
  struct Case {
    std::string text;
    std::string log;
  };
  const Case cases[] = {
      {"selected: {a: b", "failed to parse cache file: "},
      {"selected:\n  a: b\nsmart_stats: {g: {penalty: {}}}\n", "failed to parse cache file: "},
      {"a: 1\n---\nb: 2\n", "failed to parse cache file: "},
      {std::string("\0\0\0garbage", 10), "failed to parse cache file: "},
      {"selected: {a: \"\xFF\xFE\"}\n",
       "failed to read cache file: stream did not contain valid UTF-8, "
       "initializing a new one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    log::CaptureSink logs;
    CacheStore store = open(true, counted(0));
    bool logged = false;
    for (const auto& e : logs.events()) {
      if (e.message.rfind(c.log, 0) == 0) {
        logged = true;
        EXPECT_EQ(e.level, c.log.rfind("failed to read", 0) == 0 ? log::Level::Warn : log::Level::Error);
      }
    }
    EXPECT_TRUE(logged);
    // What was refused is kept, replacing the copy of the case before.
    std::ifstream kept(path_ + ".corrupt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.text);
    run([&]() -> asio::awaitable<void> {
      const Db snapshot = co_await store.snapshot();
      EXPECT_EQ(snapshot, Db{});
      // Untouched until the store writes.
      EXPECT_EQ(file_text(), c.text);
      co_await store.remember_selection("G", "m");
      EXPECT_TRUE(co_await store.flush());
      co_await store.close();
    });
    EXPECT_EQ(file_db().selected, (std::map<std::string, std::string>{{"G", "m"}}));
    io_.restart();
  }
}

// /dev/zero once grew the memory without bound and a FIFO held the start
// forever: only a regular file of sane size is read, anything else is moved
// aside unread and the store starts empty.
TEST_F(CacheStoreTest, AnEntryThatIsNoCacheFileIsMovedAsideUnread) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type kept_as;
    std::string log;
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink,
       "not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo,
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory, "not a regular file"},
      {"oversized file",
       [](const fs::path& p) {
         std::ofstream(p) << "selected: {}\n";
         fs::resize_file(p, 16 * 1024 * 1024 + 1);  // sparse: nothing much is written
       },
       fs::file_type::regular, "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path_);
    log::CaptureSink logs;
    auto opened = std::async(std::launch::async, [&] { return open(true, counted(0)); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "opening the store hangs";
      // A writer releases an open blocked on the FIFO.
      ::close(::open(path_.c_str(), O_WRONLY | O_NONBLOCK));
    }
    CacheStore store = opened.get();
    EXPECT_TRUE(logs.contains(fmt::format("failed to read cache file: {}, initializing a new one", c.log)));
    EXPECT_TRUE(logs.contains(fmt::format("kept the unusable cache file as {}.corrupt", path_)));
    EXPECT_EQ(fs::symlink_status(path_ + ".corrupt").type(), c.kept_as);
    run([&]() -> asio::awaitable<void> {
      const Db snapshot = co_await store.snapshot();
      EXPECT_EQ(snapshot, Db{});
      co_await store.remember_selection("G", "m");
      EXPECT_TRUE(co_await store.flush());
      co_await store.close();
    });
    EXPECT_EQ(fs::symlink_status(path_).type(), fs::file_type::regular);
    EXPECT_EQ(file_db().selected, (std::map<std::string, std::string>{{"G", "m"}}));
    fs::remove(path_);
    io_.restart();
  }
}

TEST_F(CacheStoreTest, FakeIpLookupsAndPairRemoval) {
  CacheStore store = open(true, counted(0));
  run([&]() -> asio::awaitable<void> {
    co_await store.put_ip_to_host("k", "from-ip-map");
    co_await store.put_host_to_ip("k", "from-host-map");
    EXPECT_EQ(co_await store.lookup_fake_ip("k"), "from-ip-map");
    EXPECT_EQ(co_await store.lookup_fake_ip("missing"), std::nullopt);

    // The host has since moved to another address: deleting the old
    // address still removes both entries.
    co_await store.put_ip_to_host("198.18.0.1", "a.example");
    co_await store.put_host_to_ip("a.example", "198.18.0.2");
    co_await store.put_ip_to_host("198.18.0.1", "a.example");  // replaces
    auto host = co_await store.lookup_fake_ip("198.18.0.1");
    co_await store.remove_fake_ip_pair("198.18.0.1", host.value_or(""));
    EXPECT_EQ(co_await store.lookup_fake_ip("198.18.0.1"), std::nullopt);
    EXPECT_EQ(co_await store.lookup_fake_ip("a.example"), std::nullopt);

    // An address neither map knows changes nothing.
    Db before = co_await store.snapshot();
    auto none = co_await store.lookup_fake_ip("198.18.0.99");
    co_await store.remove_fake_ip_pair("198.18.0.99", none.value_or(""));
    EXPECT_EQ(co_await store.snapshot(), before);
    co_await store.close();
  });
}

TEST_F(CacheStoreTest, SelectionsAndStatisticsSurviveARestartIncludingNan) {
  SmartStateData stats;
  stats.penalty["n1"] = {std::numeric_limits<double>::quiet_NaN(), 5};
  stats.site_stats["site"]["n1"] = {{1.25, std::numeric_limits<double>::infinity()}, {true, false}, 77};
  {
    CacheStore store = open(true, until_closed());
    run([&]() -> asio::awaitable<void> {
      co_await store.remember_selection("Proxy", "node-a");
      co_await store.remember_selection("Proxy", "node-b");
      co_await store.put_smart_stats("smart:Auto", stats);
      co_await store.put_host_to_ip("x.example", "198.18.0.9");
      co_await store.close();  // the engine's stop
    });
  }
  io_.restart();
  CacheStore again = open(true, until_closed());
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await again.selected_member("Proxy"), "node-b");
    EXPECT_EQ(co_await again.lookup_fake_ip("x.example"), "198.18.0.9");
    auto back = co_await again.smart_stats_of("smart:Auto");
    EXPECT_TRUE(back.has_value());
    if (back) {
      EXPECT_TRUE(std::isnan(back->penalty.at("n1").value));
      EXPECT_EQ(back->penalty.at("n1").last_update_secs, 5u);
      const auto& site = back->site_stats.at("site").at("n1");
      EXPECT_EQ(site.delay_history.at(0), 1.25);
      EXPECT_TRUE(std::isinf(site.delay_history.at(1)));
      EXPECT_EQ(site.success_history, (std::vector<bool>{true, false}));
      EXPECT_EQ(site.last_attempt_secs, 77u);
    }
    co_await again.close();
  });
}

// Changes made just before the stop reach the file; afterwards the store
// never writes again and its task is gone.
TEST_F(CacheStoreTest, CloseWritesTheLastChangesAndEndsTheSaveTask) {
  auto calls = std::make_shared<int>(0);
  CacheStore store = open(true, until_closed(calls));
  run([&]() -> asio::awaitable<void> {
    co_await store.remember_selection("Proxy", "last-second");
    EXPECT_TRUE(store.owns_file());
    co_await store.close();
    EXPECT_FALSE(store.owns_file());
    co_await store.remember_selection("Proxy", "after-stop");
    EXPECT_FALSE(co_await store.flush());
    co_await store.close();  // twice is harmless
  });
  // run() returned with nothing left on the context: the wait was cancelled.
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(file_db().selected.at("Proxy"), "last-second");
}

TEST_F(CacheStoreTest, TheSaveTaskWritesEveryPassWithTheCurrentContent) {
  auto calls = std::make_shared<int>(0);
  CacheStoreOptions o;
  o.blocking_executor = io_.get_executor();
  CacheStore* self = nullptr;
  std::vector<std::string> seen;
  // Each wait first records what the previous pass wrote, then changes the
  // store for the next one.
  o.wait_for_pass = [&, calls]() -> asio::awaitable<bool> {
    int n = ++*calls;
    if (n > 1) seen.push_back(file_db().selected.at("G"));
    if (n > 3) co_return false;
    co_await self->remember_selection("G", "pass-" + std::to_string(n));
    co_return true;
  };
  CacheStore store = open(true, std::move(o));
  self = &store;
  run([&]() -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(seen, (std::vector<std::string>{"pass-1", "pass-2", "pass-3"}));
}

// An idle store leaves the file alone: a pass writes (and syncs) only after
// a change, and so does the stop; setting a value it already holds is no
// change.
TEST_F(CacheStoreTest, PassesWriteOnlyAfterAChange) {
  Db stored;
  stored.selected["G"] = "kept";
  stored.ip_to_host["198.18.0.1"] = "a.test";
  write_file(*write_cache_db(stored));
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();  // each write renames a new file over it
  auto calls = std::make_shared<int>(0);
  CacheStore* self = nullptr;
  std::vector<bool> rewritten;  // after each pass
  auto last = first;
  CacheStoreOptions o;
  o.blocking_executor = io_.get_executor();
  o.wait_for_pass = [&, calls]() -> asio::awaitable<bool> {
    const int n = ++*calls;
    if (n > 1) {
      rewritten.push_back(inode() != last);
      last = inode();
    }
    if (n == 2) co_await self->remember_selection("G", "kept");                 // the same value
    if (n == 3) co_await self->put_ip_to_host("198.18.0.1", "a.test");          // the same value
    if (n == 4) co_await self->remove_fake_ip_pair("198.18.0.9", "none.test");  // nothing to remove
    if (n == 5) co_await self->remember_selection("G", "changed");
    co_return n <= 6;
  };
  CacheStore store = open(true, std::move(o));
  self = &store;
  run([&]() -> asio::awaitable<void> { co_return; });
  // Passes 1 to 4 had nothing new, pass 5 the new selection, pass 6 nothing.
  EXPECT_EQ(rewritten, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(file_db().selected.at("G"), "changed");

  io_.restart();
  const auto before_close = inode();
  run([&]() -> asio::awaitable<void> { co_await store.close(); });
  EXPECT_EQ(inode(), before_close) << "nothing changed since the last write";
}

// A reload opens a new store over the same file; the replaced one must not
// write its older content over the new store's.
TEST_F(CacheStoreTest, AReplacedStoreNeverWritesAgain) {
  log::CaptureSink logs;
  auto old_calls = std::make_shared<int>(0);
  CacheStore old_store = open(true, counted(3, old_calls));
  run([&]() -> asio::awaitable<void> {
    co_await old_store.remember_selection("G", "old");
    EXPECT_TRUE(co_await old_store.flush());
  });
  io_.restart();

  auto old_waits = std::make_shared<int>(0);
  CacheStore replaced = open(true, counted(3, old_waits));  // its task sees the next store at once
  CacheStore current = open(true, until_closed());
  EXPECT_FALSE(replaced.owns_file());
  EXPECT_TRUE(current.owns_file());
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await current.selected_member("G"), "old");  // from the file
    co_await current.remember_selection("G", "new");
    EXPECT_TRUE(co_await current.flush());
    co_await replaced.remember_selection("G", "stale");
    EXPECT_FALSE(co_await replaced.flush());
    co_await replaced.close();
    EXPECT_EQ(file_db().selected.at("G"), "new");
    co_await current.close();
  });
  EXPECT_EQ(*old_waits, 1);  // ended after its first wait, without a write
  EXPECT_EQ(file_db().selected.at("G"), "new");
}

TEST_F(CacheStoreTest, FailuresAreLoggedAndMemoryIsKept) {
  // The folder of the file is missing: the write fails.
  path_ = (dir_ / "missing" / "cache.db").string();
  log::CaptureSink logs;
  CacheStore store = open(true, counted(0));
  run([&]() -> asio::awaitable<void> {
    co_await store.remember_selection("G", "m");
    EXPECT_FALSE(co_await store.flush());
    EXPECT_EQ(co_await store.selected_member("G"), "m");
    co_await store.close();
  });
  EXPECT_TRUE(logs.contains("failed to write cache file: No such file or directory"));

  // A text the writer cannot encode.
  path_ = (dir_ / "cache.db").string();
  io_.restart();
  CacheStore other = open(true, counted(0));
  run([&]() -> asio::awaitable<void> {
    co_await other.put_ip_to_host("198.18.0.1", "bad\xFF");
    EXPECT_FALSE(co_await other.flush());
    EXPECT_EQ(co_await other.lookup_fake_ip("198.18.0.1"), "bad\xFF");
    co_await other.close();
  });
  EXPECT_TRUE(logs.contains("failed to serialize cache file: a text is not valid UTF-8"));
  EXPECT_FALSE(fs::exists(path_));
}

// The default worker thread does the write; the engine's task resumes on
// its own executor.
TEST_F(CacheStoreTest, WritesOnTheDefaultWorker) {
  CacheStoreOptions o;
  o.wait_for_pass = []() -> asio::awaitable<bool> { co_return false; };
  CacheStore store = open(true, std::move(o));
  run([&]() -> asio::awaitable<void> {
    co_await store.remember_selection("G", "worker");
    EXPECT_TRUE(co_await store.flush());
    EXPECT_TRUE(io_.get_executor().running_in_this_thread());
    co_await store.close();
  });
  EXPECT_EQ(file_db().selected.at("G"), "worker");
}

}  // namespace
}  // namespace vexo::engine::profile
