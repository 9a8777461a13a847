// The country database's update against nginx on loopback (HTTPS with a
// test CA the download trusts beside the system's roots) and the real core
// library, which decides what a database is.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "app/routing/country_database_download.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "engine/testing/mmdb_writer.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::app::routing {
namespace country_lab_test {

using namespace std::chrono_literals;
namespace ts = engine::test_support;
using shell::CountryDatabaseError;
using shell::CountryDatabaseSource;

// Keeps the packed bytes in a std::string because that is the body type serve() takes; 16 + 15
// again selects the gzip wrapper.
std::string gzipText(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A missing file reads as empty text instead of throwing, so a comparison with an expected
// database fails with a readable difference.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// are on disk before a model loads them.
void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The mirrors of 15 January 2027: January, then December 2026.
constexpr char kCurrent[] = "free/dbip-country-lite-2027-01.mmdb.gz";
constexpr char kPrevious[] = "free/dbip-country-lite-2026-12.mmdb.gz";

// Gives a test its own folder, web server, issue list and model, with the core taken from the
// shared lab base. A test serves files under its own folder name, builds the model on that folder
// and runs update(); results are then read from the model, the disk, the core's lookup, lines_ and
// issues_.
class CountryDatabaseLab : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnels::lab::LabBase& base = tunnels::lab::labBase();
    // Without a usable lab the test is skipped, not failed. TearDown still runs after a skip, and
    // resetting the empty model_ is harmless.
    if (!base.why.empty()) GTEST_SKIP() << base.why;
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    nginx_ = std::make_unique<ts::Nginx>(root_ / "nginx");
    // A slow mirror: a few bytes at a time, for cancels and stalls.
    nginx_->add_https_config(" location /slow/ { limit_rate 512; }");
    std::filesystem::create_directories(root_ / "nginx");
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    files_ = shell::countryDatabaseFiles(root_ / "support", root_ / "assets");
    // The shipped copy that start-up falls back to when no downloaded file exists. Its country
    // differs from those the tests look up, so a lookup can tell which database is loaded.
    writeFile(files_.bundled, ts::build_mmdb({{"10.0.0.0/8", "RU"}}));
  }

  // Ends the model while the server, issue list and log lines that its calls refer to still exist.
  void TearDown() override { model_.reset(); }

  void serve(const std::string& name, const std::string& body) {
    // Names such as "a/free/..." contain folders, which have to exist under the server's root
    // before the file is written.
    std::filesystem::create_directories((nginx_->root() / name).parent_path());
    nginx_->serve(name, body);
  }

  std::unique_ptr<shell::CountryDatabaseDownloader> makeModel(
      const std::string& folder, std::shared_ptr<common::Clock> clock = common::systemClock()) {
    CountryDatabaseDownloadSettings settings;
    // Only the download base moves to loopback. sourceAddress keeps its default, which is why log
    // lines and issue keys below still name the public source.
    settings.endpoints.downloadBase = nginx_->https(folder);
    settings.extraRoots = {nginx_->ca()};
    settings.clock = clock;
    // Fixes the date the mirrors are chosen by, so kCurrent is tried first and kPrevious second
    // whenever the test runs. It is separate from `clock`, which the downloads and the model share
    // for their time limits.
    settings.now = [] { return std::chrono::sys_days{std::chrono::year{2027} / 1 / 15} + 9h; };
    settings.log = [this](const std::string& line) { lines_.push_back(line); };
    auto calls = countryDatabaseCalls(api(), &issues_, settings);
    return std::make_unique<shell::CountryDatabaseDownloader>(files_, calls, clock);
  }

  // The core is not rebuilt for a test, so a lookup answers from the database loaded last; a test
  // loads or updates before it looks up.
  const bridge::CoreApi& api() const { return tunnels::lab::labBase().core->api(); }

  // Waits without reading the result: a failed update shows in the model's errorKind() and
  // errorDetail().
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }

  // Loads what is on disk, as start-up does.
  void loadAtStart(shell::CountryDatabaseDownloader& model) {
    auto loading = model.loadAtStart();
    settle(loading);
  }

  std::size_t filesInGeoFolder() const {
    std::size_t n = 0;
    // With the error code a missing folder counts as 0 entries instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(files_.downloaded.parent_path(), ec)) {
      (void)e;
      ++n;
    }
    return n;
  }

  QTemporaryDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<ts::Nginx> nginx_;
  shell::CountryDatabaseFiles files_;
  RoutingIssuesModel issues_{[](const std::string&) {}};
  std::vector<std::string> lines_;
  std::unique_ptr<shell::CountryDatabaseDownloader> model_;
};

TEST_F(CountryDatabaseLab, AnUpdateStoresAndLoadsTheMonthlyFile) {
  const std::string database = ts::build_mmdb({{"198.51.100.0/24", "DE"}}, "DBIP-Country-Lite");
  serve("a/" + std::string(kCurrent), gzipText(database));
  model_ = makeModel("a");
  loadAtStart(*model_);
  EXPECT_EQ(model_->source(), CountryDatabaseSource::bundled);

  auto updating = model_->update();
  settle(updating);
  EXPECT_FALSE(model_->errorKind()) << model_->errorDetail();
  EXPECT_EQ(model_->source(), CountryDatabaseSource::cached);
  // The size is that of the unpacked database, not of the gzip that was transferred.
  EXPECT_EQ(model_->sizeBytes(), database.size());
  EXPECT_TRUE(model_->updatedAt());
  EXPECT_EQ(fileText(files_.downloaded), database);
  EXPECT_EQ(filesInGeoFolder(), 1u);
  // The address lies in the served /24, so "DE" can only come from the new file: the core uses it
  // at once, without a restart.
  const auto country = api().geoLookupCountry("198.51.100.7");
  ASSERT_TRUE(country);
  EXPECT_EQ(country->code, "DE");
  EXPECT_TRUE(issues_.issues().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CountryDatabaseLab, APreviousMonthAfterA404IsStoredWithoutAnIssue) {
  const std::string database = ts::build_mmdb({{"203.0.113.0/24", "NL"}});
  // Only the previous month is served, as in the first days of a month before the new file
  // appears. The 404 for the current one is dropped once a later mirror succeeds.
  serve("b/" + std::string(kPrevious), gzipText(database));
  model_ = makeModel("b");
  auto updating = model_->update();
  settle(updating);
  EXPECT_FALSE(model_->errorKind()) << model_->errorDetail();
  EXPECT_EQ(fileText(files_.downloaded), database);
  EXPECT_TRUE(issues_.issues().empty());
}

TEST_F(CountryDatabaseLab, BothMonthsMissingKeepTheOldDatabaseAndListOneIssue) {
  const std::string old = ts::build_mmdb({{"192.0.2.0/24", "FR"}});
  writeFile(files_.downloaded, old);
  model_ = makeModel("c");
  loadAtStart(*model_);
  ASSERT_EQ(model_->source(), CountryDatabaseSource::cached);

  // Two failed updates give two log lines but one issue, since both carry the same kind and key.
  for (int round = 0; round < 2; ++round) {
    auto updating = model_->update();
    settle(updating);
  }
  EXPECT_EQ(model_->errorKind(), CountryDatabaseError::other);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("db-ip download (download.db-ip.com) failed on every mirror: HTTP 404 (GET <url>", 0), 0u)
      << lines_[0];
  // Tokens a source address may carry never reach the log.
  EXPECT_EQ(lines_[0].find("127.0.0.1"), std::string::npos) << lines_[0];
  const auto issues = issues_.issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, tunnels::RoutingIssueKind::downloadFailed);
  EXPECT_EQ(issues[0].key, CountryDatabaseEndpoints{}.sourceAddress);
  EXPECT_EQ(issues[0].detail, "HTTP 404");
  EXPECT_EQ(fileText(files_.downloaded), old);
  EXPECT_EQ(model_->source(), CountryDatabaseSource::cached);
  const auto country = api().geoLookupCountry("192.0.2.9");
  ASSERT_TRUE(country);
  EXPECT_EQ(country->code, "FR");
}

TEST_F(CountryDatabaseLab, AGzipTheCoreRefusesLeavesTheStoredFileAsItWas) {
  const std::string old = ts::build_mmdb({{"192.0.2.0/24", "FR"}});
  writeFile(files_.downloaded, old);
  const auto before = std::filesystem::last_write_time(files_.downloaded);
  // The gzip itself is sound, so unpacking succeeds and the refusal comes from the core, whose
  // text is looked for in errorDetail().
  serve("d/" + std::string(kCurrent), gzipText("this is no MaxMind database"));
  model_ = makeModel("d");
  loadAtStart(*model_);
  auto updating = model_->update();
  settle(updating);
  EXPECT_EQ(model_->errorKind(), CountryDatabaseError::other);
  EXPECT_NE(model_->errorDetail().find("mmdb"), std::string::npos) << model_->errorDetail();
  EXPECT_EQ(fileText(files_.downloaded), old);
  // Equal content alone would also pass if the old bytes had been written back; the unchanged time
  // shows that the stored file was not touched.
  EXPECT_EQ(std::filesystem::last_write_time(files_.downloaded), before);
  EXPECT_EQ(filesInGeoFolder(), 1u);  // no temporary left behind
  const auto country = api().geoLookupCountry("192.0.2.9");
  ASSERT_TRUE(country);
  EXPECT_EQ(country->code, "FR");
}

// 64 KiB of a database at 512 bytes a second: minutes, unless stopped.
std::string slowBody() { return gzipText(ts::build_mmdb({{"10.0.0.0/8", "RU"}})) + std::string(65536, 'x'); }

TEST_F(CountryDatabaseLab, ACancelDuringTheBodyEndsTheUpdateWithoutAFailure) {
  // The filler is appended after compression and so keeps its size on the wire: 65536 / 512 = 128
  // s, far longer than the cancel needs.
  serve("slow/e/" + std::string(kCurrent), slowBody());
  model_ = makeModel("slow/e");
  auto updating = model_->update();
  // Waits for the first bytes so that the cancel lands in the body and not while connecting.
  ASSERT_TRUE(testing::runUntil([&] { return model_->receivedBytes() > 0; }));
  EXPECT_EQ(model_->currentMirror(), "DB-IP Lite (current month)");
  model_->cancel();
  settle(updating);
  EXPECT_EQ(model_->errorKind(), CountryDatabaseError::updateCancelled);
  EXPECT_EQ(model_->errorDetail(), "");
  EXPECT_FALSE(model_->busy());
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(issues_.issues().empty());
  EXPECT_FALSE(std::filesystem::exists(files_.downloaded));
}

TEST_F(CountryDatabaseLab, AMirrorSilentForThirtySecondsStalls) {
  serve("slow/f/" + std::string(kCurrent), slowBody());
  // Time limits follow this clock and move only by advance(), while the bytes still arrive in real
  // time.
  auto clock = std::make_shared<testing::ManualClock>();
  model_ = makeModel("slow/f", clock);
  auto updating = model_->update();
  ASSERT_TRUE(testing::runUntil([&] { return model_->receivedBytes() > 0; }));
  // 29 s between chunks are not yet a stall.
  const auto received = model_->receivedBytes();
  // Traced against the 30 s limit: 29 s pass, then a new chunk arrives and the wait starts over.
  // The next 30 s count from that chunk and reach the limit; a test that skipped the wait for more
  // bytes could not tell a restarted limit from a running total.
  clock->advance(29s);
  ASSERT_TRUE(testing::runUntil([&] { return model_->receivedBytes() > received; }));
  EXPECT_TRUE(model_->busy());
  clock->advance(30s);
  settle(updating);
  EXPECT_EQ(model_->errorKind(), CountryDatabaseError::downloadStalled);
  ASSERT_EQ(lines_.size(), 1u);
  // The previous month is not served here, yet the reason stays "timed out": the first mirror's
  // failure is the one reported.
  EXPECT_NE(lines_[0].find("failed on every mirror: timed out"), std::string::npos) << lines_[0];
}

}  // namespace country_lab_test
}  // namespace vexo::app::routing
