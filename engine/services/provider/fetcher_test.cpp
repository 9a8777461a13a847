/*
 * Drives Fetcher<std::string> with a local nginx, a source that stalls, a plain file and a
 * scripted vehicle. The checks compare what initial and update return with what is in the cache
 * file and what was handed to on_update. An interval of 0 starts no loop, so those tests call
 * update themselves. With 3600 seconds the loop ticks once right away and then sleeps, and it
 * moves only while the test runs the io_context on which initial was started.
 */
#include "engine/services/provider/fetcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/log/log.hpp"
#include "engine/services/provider/provider_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::provider {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::Nginx;
using test_support::run;

// Takes every byte string, an HTML page as well: the vehicle alone must
// keep error pages out.
Fetcher<std::string>::Parser accept_all() {
  return [](std::string_view bytes) -> std::expected<std::string, std::string> { return std::string(bytes); };
}
// Refuses exactly one byte string, so a test can switch between good and damaged content by
// changing what is served or cached.
Fetcher<std::string>::Parser refuse(std::string bad) {
  return [bad](std::string_view bytes) -> std::expected<std::string, std::string> {
    if (bytes == bad) return std::unexpected(std::string("refused"));
    return std::string(bytes);
  };
}

// An on_update that keeps what it is handed.
Fetcher<std::string>::OnUpdate collect(std::vector<std::string>& into) {
  return [&into](std::string s) -> asio::awaitable<void> {
    into.push_back(std::move(s));
    co_return;
  };
}

http::EngineHTTPClientPtr client_trusting(const fs::path& ca) {
  http::DownloadClientOptions options;
  // The HTTPS server's certificate must chain to this CA file. value() throws when the file gives
  // no roots, which fails the test at this point.
  options.roots = tls::TrustedRoots::from_pem_file(ca).value();
  auto client = http::create_download_client(nullptr, nullptr, options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop reports an unchanged update only at trace level, and a test waits for that message.
    log::set_max_level(log::Level::Trace);
    // The skip returns from SetUp and the test body does not run, so no test sees the client that
    // is still null here.
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    client_ = client_trusting(nginx_.ca());
  }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  std::shared_ptr<HttpVehicle> vehicle(const std::string& url, const fs::path& cache,
                                       std::chrono::nanoseconds inactivity = kDefaultReadInactivity) {
    return std::make_shared<HttpVehicle>(url, cache, client_, inactivity);
  }
  // Runs `io` until `done` holds (the run's own limit fails the test).
  void run_until(asio::io_context& io, const std::function<bool()>& done) {
    // At most 1500 rounds of 10 ms, about 15 seconds. An io_context that ran out of work stays
    // stopped, and run_for would return at once without the restart.
    for (int i = 0; i < 1500 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done());
  }

  // The order matters: nginx_ is built from the path of dir_, and members are destroyed in
  // reverse, so the folder outlives the server that uses it.
  test_support::ScratchDir dir_{"fetcher"};
  Nginx nginx_{dir_.path()};
  http::EngineHTTPClientPtr client_;
};

TEST_F(FetcherTest, FirstLoadCreatesTheCacheAndItsFoldersOverHttpAndHttps) {
  nginx_.serve("list.txt", "a.test\nb.test\n");
  for (const auto& url : {nginx_.http("list.txt"), nginx_.https("list.txt")}) {
    const fs::path cache = dir_ / ("c" + std::to_string(url.size())) / "deep" / "list.txt";
    Fetcher<std::string> fetcher("rules", std::chrono::seconds(0), vehicle(url, cache), accept_all());
    auto loaded = run(fetcher.initial());
    ASSERT_TRUE(loaded) << url << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, "a.test\nb.test\n");
    EXPECT_EQ(test_support::read_text(cache), "a.test\nb.test\n");
    // Written through a sibling that is gone now.
    EXPECT_TRUE(test::others(cache.parent_path(), "list.txt").empty());
    EXPECT_EQ(fetcher.vehicle_type(), VehicleType::Http);
  }
  EXPECT_EQ(running_update_loops(), 0u);  // interval 0: never updates
}

TEST_F(FetcherTest, CachedStartUpdatesAtOnceAndTheDigestDecides) {
  nginx_.serve("list.txt", "same\n");
  const fs::path cache = dir_ / "cache" / "list.txt";
  fs::create_directories(cache.parent_path());
  test_support::write_text(cache, "same\n");
  test::age(cache);
  // Recorded after ageing, so the checks below can tell the time taken over from the file (equal)
  // from a later touch (greater).
  const auto aged = test::mtime(cache);

  log::CaptureSink logs;
  std::vector<std::string> installed;
  // Shared by the first load and the update loop: initial spawns the loop on the executor it runs
  // on.
  asio::io_context io;
  {
    Fetcher<std::string> fetcher("same-list", std::chrono::seconds(3600), vehicle(nginx_.http("list.txt"), cache),
                                 accept_all(), collect(installed));
    auto loaded = run(io, fetcher.initial());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(fetcher.updated_at(), aged);  // from the file
    // The first tick downloads "same\n", whose digest equals that of the cached bytes. So the file
    // is touched, not rewritten, and on_update is not called.
    run_until(io, [&] { return logs.contains("fetcher same-list no update"); });
    EXPECT_GT(test::mtime(cache), aged);
    EXPECT_GT(fetcher.updated_at(), aged);
    EXPECT_TRUE(installed.empty());

    // nginx's ETag and Last-Modified change with the file's time; the bytes
    // do not, so nothing is new.
    test::age(nginx_.root() / "list.txt");
    // Called directly, because the next tick of the loop is an hour away.
    auto again = run(io, fetcher.update());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->second);

    // Changed bytes: written, reported as changed.
    nginx_.serve("list.txt", "changed\n");
    auto changed = run(io, fetcher.update());
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->second);
    EXPECT_EQ(changed->first, "changed\n");
    EXPECT_EQ(test_support::read_text(cache), "changed\n");
    EXPECT_EQ(running_update_loops(), 1u);
  }
  // The loop ends with its fetcher.
  run_until(io, [] { return running_update_loops() == 0; });
}

TEST_F(FetcherTest, ACachedStartWithOtherBytesInstallsTheDownload) {
  nginx_.serve("list.txt", "fresh\n");
  const fs::path cache = dir_ / "list.txt";
  test_support::write_text(cache, "stale\n");
  log::CaptureSink logs;
  std::vector<std::string> installed;
  asio::io_context io;
  Fetcher<std::string> fetcher("moving", std::chrono::seconds(3600), vehicle(nginx_.http("list.txt"), cache),
                               accept_all(), collect(installed));
  auto loaded = run(io, fetcher.initial());
  ASSERT_TRUE(loaded);
  // The cached bytes are returned without asking the source, even though it already has newer
  // ones.
  EXPECT_EQ(*loaded, "stale\n");
  // The loop logs this only after the cache was replaced and on_update has finished, so the checks
  // below need no further waiting.
  run_until(io, [&] { return logs.contains("fetcher moving updated"); });
  // "stale\n" is not in the list: initial returns its content to the caller, and only updates go
  // through on_update.
  EXPECT_EQ(installed, std::vector<std::string>{"fresh\n"});
  EXPECT_EQ(test_support::read_text(cache), "fresh\n");
}

TEST_F(FetcherTest, ANotFoundPageChangesNothing) {
  const fs::path cache = dir_ / "list.txt";
  // Without a cache the first load fails.
  Fetcher<std::string> none("missing", std::chrono::seconds(0), vehicle(nginx_.http("nothing.txt"), cache),
                            accept_all());
  auto first = run(none.initial());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "server answered 404 Not Found");
  // initial ends at the failed read, before it parses or writes anything.
  EXPECT_FALSE(fs::exists(cache));

  // With one, an update fails and keeps the file and the digest.
  test_support::write_text(cache, "kept\n");
  Fetcher<std::string> cached("missing", std::chrono::seconds(0), vehicle(nginx_.http("nothing.txt"), cache),
                              accept_all());
  ASSERT_TRUE(run(cached.initial()));
  auto update = run(cached.update());
  ASSERT_FALSE(update);
  EXPECT_EQ(test_support::read_text(cache), "kept\n");
  nginx_.serve("nothing.txt", "kept\n");
  auto same = run(cached.update());
  ASSERT_TRUE(same);
  // This holds only if the failed update left the digest of "kept\n" in place; any other digest
  // would make these bytes count as new.
  EXPECT_TRUE(same->second);
}

TEST_F(FetcherTest, ContentThatDoesNotParseIsNeitherWrittenNorHashed) {
  nginx_.serve("list.txt", "good\n");
  const fs::path cache = dir_ / "list.txt";
  Fetcher<std::string> fetcher("p", std::chrono::seconds(0), vehicle(nginx_.http("list.txt"), cache), refuse("bad\n"));
  ASSERT_TRUE(run(fetcher.initial()));
  nginx_.serve("list.txt", "bad\n");
  // The parser runs before the digest is compared and before the cache is written, so refused
  // bytes reach neither.
  EXPECT_FALSE(run(fetcher.update()));
  EXPECT_EQ(test_support::read_text(cache), "good\n");
  // A damaged cache file at start is bypassed by the source.
  test_support::write_text(cache, "bad\n");
  nginx_.serve("list.txt", "good\n");
  Fetcher<std::string> restarted("p", std::chrono::seconds(0), vehicle(nginx_.http("list.txt"), cache),
                                 refuse("bad\n"));
  auto loaded = run(restarted.initial());
  ASSERT_TRUE(loaded);
  // Only the returned value comes from the source. The cache still holds "bad\n", and the fetcher
  // keeps the digest of those bytes, so the next update sees a difference and repairs the file.
  EXPECT_EQ(*loaded, "good\n");
}

TEST_F(FetcherTest, AnOversizedBodyFailsAndKeepsTheOldFile) {
  {
    std::ofstream big(nginx_.root() / "big.txt");
    // Seeking to offset 67108864 and writing one byte gives a file of 67108865 bytes.
    big.seekp(static_cast<std::streamoff>(kMaxProviderContent));
    big << "x";  // one byte past the cap, sparse
  }
  const fs::path cache = dir_ / "list.txt";
  test_support::write_text(cache, "old\n");
  Fetcher<std::string> fetcher("big", std::chrono::seconds(0), vehicle(nginx_.http("big.txt"), cache), accept_all());
  // Succeeds because the cache file exists, so the big file is not requested before the update.
  ASSERT_TRUE(run(fetcher.initial()));
  auto update = run(fetcher.update(), std::chrono::seconds(60));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "response body exceeds 67108864 bytes");
  EXPECT_EQ(test_support::read_text(cache), "old\n");
}

TEST_F(FetcherTest, AStalledSourceFailsAfterItsInactivityLimit) {
  // One that never answers, and one that stops in the middle of a body.
  const std::vector<std::string> prefixes = {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"};
  // The second prefix promises 100 bytes and sends the 7 of "partial", so neither response ever
  // completes and the 300 ms limit has to end the read.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    test_support::ScratchDir sub("stall");
    test::StallingSource source(sub.path(), prefixes[i]);
    ASSERT_TRUE(source.started()) << source.started().error();
    // There is no cache file, which forces initial to read the source. A failed load writes none,
    // so the second pass starts the same way.
    Fetcher<std::string> fetcher("stalled", std::chrono::seconds(0),
                                 vehicle(source.url(), dir_ / "stalled.txt", std::chrono::milliseconds(300)),
                                 accept_all());
    auto loaded = run(fetcher.initial());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), session::IoErrorKind::TimedOut) << i;
    // The state was never locked across the read.
    EXPECT_EQ(fetcher.updated_at(), SystemTime{});
  }
}

TEST_F(FetcherTest, ASecondInitialReplacesTheLoop) {
  nginx_.serve("list.txt", "x\n");
  asio::io_context io;
  {
    Fetcher<std::string> fetcher("twice", std::chrono::seconds(3600), vehicle(nginx_.http("list.txt"), dir_ / "l"),
                                 accept_all());
    ASSERT_TRUE(run(io, fetcher.initial()));
    // Finds the cache file the first call wrote and loads from it, then stops the first loop
    // before it spawns its own.
    ASSERT_TRUE(run(io, fetcher.initial()));
    run_until(io, [] { return running_update_loops() == 1; });
  }
  // The destructor only sets a flag and posts the cancelling of the timer. The loop leaves the
  // count when io runs again.
  run_until(io, [] { return running_update_loops() == 0; });
}

// A source whose answers are given in turn: the first read waits until it
// is let go, later ones answer at once. It counts the reads in flight.
class GatedVehicle final : public ProviderVehicle {
 public:
  // The gate's timer never expires by itself; only open() ends a wait on it.
  GatedVehicle(asio::io_context& io, fs::path path, std::vector<std::string> answers)
      : gate_(io, asio::steady_timer::time_point::max()), path_(std::move(path)), answers_(std::move(answers)) {}
  asio::awaitable<IoResult<std::string>> read() override {
    // Taken before any wait, so the answer depends on the order in which reads start, not on the
    // order in which they finish.
    const std::size_t number = reads_++;
    ++in_flight_;
    most_in_flight_ = std::max(most_in_flight_, in_flight_);
    // Counting starts at 0, so the read held here is the second one: initial uses read 0, the
    // first update is held as read 1, and the next update gets read 2. Cancelling the timer ends
    // the wait with an error code, which as_tuple returns instead of throwing.
    if (number == 1) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    --in_flight_;
    // Reads beyond the list repeat the last answer: with three answers, read number 5 gets index
    // 2.
    co_return answers_.at(std::min(number, answers_.size() - 1));
  }
  const fs::path& path() const override { return path_; }
  // Any kind but File makes the fetcher write the cache, which the test reads back at the end.
  VehicleType kind() const override { return VehicleType::Http; }
  // Wakes only a read that is already waiting. A call made earlier would have no effect on it, so
  // the test first runs io until the read is held.
  void open() { gate_.cancel(); }
  std::size_t reads() const { return reads_; }
  std::size_t most_in_flight() const { return most_in_flight_; }

 private:
  asio::steady_timer gate_;
  fs::path path_;
  std::vector<std::string> answers_;
  std::size_t reads_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

// A slow refresh and a quick one asked for at once: the second waits for
// the first, so the newest bytes are the ones kept and installed last.
TEST(FetcherUpdates, OfOneProviderRunOneAtATime) {
  test_support::ScratchDir dir("fetcher_turns");
  asio::io_context io;
  auto vehicle = std::make_shared<GatedVehicle>(io, dir / "list.txt",
                                                std::vector<std::string>{"first\n", "older\n", "newer\n"});
  std::vector<std::string> installed;
  Fetcher<std::string> fetcher("turns", std::chrono::seconds(0), vehicle, accept_all(), collect(installed));
  ASSERT_TRUE(run(io, fetcher.initial()));
  std::vector<bool> done;
  auto update = [&]() -> asio::awaitable<void> {
    auto result = co_await fetcher.update();
    EXPECT_TRUE(result);
    done.push_back(true);
  };
  io.restart();
  asio::co_spawn(io, update(), asio::detached);
  // Queues behind the first update, which keeps the write side of the updating lock while it waits
  // at the gate.
  asio::co_spawn(io, update(), asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  io.restart();
  // The quick read has not started beside the held one.
  EXPECT_EQ(vehicle->reads(), 2u);
  EXPECT_TRUE(done.empty());
  vehicle->open();
  // Runs one handler at a time and ends when both updates are done, or when five seconds pass
  // without a handler to run.
  while (done.size() < 2 && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(vehicle->most_in_flight(), 1u);
  // Each update hands over its content before it gives up its turn, so the order here is the order
  // of the reads.
  EXPECT_EQ(installed, (std::vector<std::string>{"older\n", "newer\n"}));
  EXPECT_EQ(test_support::read_text(dir / "list.txt"), "newer\n");
}

TEST(FileVehicleTest, ChangesAreReadAndTheFileIsOnlyTouched) {
  test_support::ScratchDir dir("file_vehicle");
  const auto file = dir / "rules.txt";
  test_support::write_text(file, "one\n");
  test::age(file);
  const auto aged = test::mtime(file);
  // The file is source and cache at once, so initial finds it through read_cache and takes its
  // modification time as the update time.
  Fetcher<std::string> fetcher("local", std::chrono::seconds(0), std::make_shared<FileVehicle>(file), accept_all());
  ASSERT_TRUE(run(fetcher.initial()));
  EXPECT_EQ(fetcher.updated_at(), aged);
  auto same = run(fetcher.update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->second);
  EXPECT_GT(test::mtime(file), aged);
  test_support::write_text(file, "two\n");
  auto changed = run(fetcher.update());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->second);
  EXPECT_EQ(changed->first, "two\n");
  // Files of this kind are not rewritten by the fetcher, so no temporary sibling can be left
  // beside them.
  EXPECT_EQ(test::others(dir.path(), "rules.txt"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexo::engine::provider
