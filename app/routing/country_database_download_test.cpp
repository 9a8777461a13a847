/*
 * Exercises the download's pieces without a network: month arithmetic, failure wording and
 * unpacking as plain functions, then the clean-up, slot refresh and slot repair against a fake
 * core. The fixture gives a test one fake core, one issue list and one list of log lines. A step
 * scripts the core's answer, waits for the future, then reads what was logged and listed. State
 * runs on between the steps of a test: lines_ is cleared before its lines are compared again,
 * while call counts and issues carry over.
 */
#include "app/routing/country_database_download.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <QTemporaryDir>

#include "app/routing/routing_issues_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace country_download_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tunnels::RoutingIssueKind;
namespace id = bridge::id;

// 13:00 UTC on the given day, so a case can add up to almost eleven hours and still be on the same
// date.
std::chrono::system_clock::time_point utcDay(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + 13h;
}

Bytes gzipBytes(const std::string& text) {
  z_stream stream{};
  // Window bits of 16 + 15 make zlib write a gzip header and trailer around the largest window;
  // plain 15 would give a zlib stream, which is not what the monthly files are.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, text.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH is enough because the buffer was sized by deflateBound for the whole
  // input; total_out then gives the length to trim to.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(CountryDatabaseMirrors, CurrentMonthThenThePreviousOneInUtc) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    const char* current;
    const char* previous;
  };
  // January must step back across the year, 2027-01 to 2026-12. The last case is 13:00 + 10 h 59
  // min = 23:59 on 31 March: taking a month off the full date would give 31 February, so the step
  // has to be made on year and month alone.
  const Case cases[] = {
      {"mid-year", utcDay(2026, 12, 18), "2026-12", "2026-11"},
      {"1 January", utcDay(2027, 1, 1), "2027-01", "2026-12"},
      {"31 March, late in the day", utcDay(2099, 3, 31) + 10h + 59min, "2099-03", "2099-02"},
  };
  const CountryDatabaseEndpoints endpoints;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mirrors = countryDatabaseMirrors(endpoints, c.now);
    ASSERT_EQ(mirrors.size(), 2u);
    // Compares label and address together through the struct's defaulted equality, so a changed
    // label fails here too.
    EXPECT_EQ(mirrors[0], (CountryDatabaseMirror{"DB-IP Lite (current month)",
                                                 std::string("https://download.db-ip.com/free/dbip-country-lite-") +
                                                     c.current + ".mmdb.gz"}));
    EXPECT_EQ(mirrors[1], (CountryDatabaseMirror{"DB-IP Lite (previous month)",
                                                 std::string("https://download.db-ip.com/free/dbip-country-lite-") +
                                                     c.previous + ".mmdb.gz"}));
  }
}

TEST(CountryDatabaseFailures, ReasonsByKind) {
  struct Case {
    std::exception_ptr failure;
    const char* reason;
  };
  // HttpStatusError and CountryDatabaseFormatError both derive from std::runtime_error, so they
  // have to be told apart before the general case that the last row covers. The address in the
  // first row carries a query, and the expected reason keeps the status code alone.
  const Case cases[] = {
      {std::make_exception_ptr(HttpStatusError(404, "https://h/x?token=1")), "HTTP 404"},
      {std::make_exception_ptr(shell::CountryDatabaseStalled("chunk stall")), "timed out"},
      {std::make_exception_ptr(shell::CountryDatabaseNetworkError("ConnectionRefusedError")), "network error"},
      {std::make_exception_ptr(CountryDatabaseFormatError("not a valid gzip file")), "not a valid file"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "download failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(downloadFailureReason(c.failure), c.reason);
  // Unlike the short reason, what() holds the full address, so text built from it needs redacting
  // before it is logged.
  EXPECT_STREQ(HttpStatusError(503, "https://h/a").what(), "GET https://h/a \u2192 503");
}

TEST(CountryDatabaseGunzip, UnpacksWholeStreamsOnlyAndWithinTheCap) {
  const std::string text(100000, 'x');
  const Bytes packed = gzipBytes(text);
  EXPECT_EQ(gunzipCountryDatabase(packed, 1u << 20), Bytes(text.begin(), text.end()));
  // Half the stream still starts with a valid gzip header, so this fails only if the unpacker
  // insists on reaching the stream's end. The 100 plain bytes have no gzip header at all.
  const Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  const Bytes plain(text.begin(), text.begin() + 100);
  EXPECT_THROW(gunzipCountryDatabase(cut, 1u << 20), CountryDatabaseFormatError);
  EXPECT_THROW(gunzipCountryDatabase(plain, 1u << 20), CountryDatabaseFormatError);
  EXPECT_THROW(gunzipCountryDatabase({}, 1u << 20), CountryDatabaseFormatError);
  // A small file that unpacks beyond the cap is refused, not held whole.
  EXPECT_THROW(gunzipCountryDatabase(packed, 50000), CountryDatabaseFormatError);
}

// sink() captures the fixture, so an operation given it must finish before the test ends;
// settled() sees to that by waiting. issues_ gets a log callback that drops its text, which keeps
// the issue list's own lines out of the counts made on lines_.
class CountryDatabaseCoreCalls : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureQtApp(); }

  template <class T>
  T settled(bridge::Future<T> f) {
    // Waits for readiness before get(), which gives queued work the chance to complete the future.
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    return f.get();
  }

  shell::LogSink sink() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }

  testing::FakeCoreApi core_;
  RoutingIssuesModel issues_{[](const std::string&) {}};
  std::vector<std::string> lines_;
  const CountryDatabaseEndpoints endpoints_;
};

TEST_F(CountryDatabaseCoreCalls, RetiredSlotCleanUpLogsTheCountAndSettlesItsIssue) {
  // The core's error text carries an address on purpose: the log line must keep its prefix while
  // the host disappears from it.
  core_.fail(id::clean_retired_geo_slots, bridge::WgError{bridge::WgError::Clash{"disk https://x.example/a?k=1"}});
  settled(cleanRetiredGeoSlots(core_.api(), &issues_, sink()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("geo cache: retired-slot cleanup failed: ", 0), 0u) << lines_[0];
  EXPECT_EQ(lines_[0].find("x.example"), std::string::npos) << lines_[0];
  ASSERT_EQ(issues_.issues().size(), 1u);
  EXPECT_EQ(issues_.issues()[0].kind, RoutingIssueKind::cleanupFailed);
  EXPECT_EQ(issues_.issues()[0].key, "cleanup:retired");
  EXPECT_EQ(issues_.issues()[0].subject, "geo-cache");

  lines_.clear();
  // A later success removes the issue the failed run added, so the list reflects the latest
  // outcome.
  core_.answer(id::clean_retired_geo_slots, std::uint64_t{3});
  settled(cleanRetiredGeoSlots(core_.api(), &issues_, sink()));
  EXPECT_EQ(lines_, (std::vector<std::string>{"geo cache: removed 3 retired slot(s)"}));
  EXPECT_TRUE(issues_.issues().empty());

  lines_.clear();
  // Removing nothing is the ordinary start-up and stays silent. The null issue list shows that the
  // clean-up also works without one.
  core_.answer(id::clean_retired_geo_slots, std::uint64_t{0});
  settled(cleanRetiredGeoSlots(core_.api(), nullptr, sink()));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CountryDatabaseCoreCalls, SlotRefreshSettlesTheDatabaseIssuesOrAddsOne) {
  const std::string key = endpoints_.sourceAddress;
  // A refused store is reported as false and as an issue, not as a failed future, so settled() can
  // read the result directly.
  core_.fail(id::store_dbip_geoip, bridge::WgError{bridge::WgError::Clash{"slot busy"}});
  EXPECT_FALSE(settled(refreshClashGeoipSlot(core_.api(), Bytes{1}, &issues_, endpoints_, sink())));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("clash geoip slot (download.db-ip.com) refresh failed: ", 0), 0u) << lines_[0];
  EXPECT_EQ(issues_.indexOf(RoutingIssueKind::downloadFailed, key), 0);

  struct Case {
    bool settleMissing;
    bool missingStays;
  };
  // The first pass settles both issues, the second must leave missingAtConnect listed.
  // downloadFailed goes in both. In the first pass the failure above is still listed under the
  // same key, so the -1 below also shows that adding it again left no second entry behind.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    issues_.add({RoutingIssueKind::downloadFailed, key, "download.db-ip.com", bridge::SourceRole::geoip, "HTTP 404"});
    issues_.add({RoutingIssueKind::missingAtConnect, key, "download.db-ip.com", bridge::SourceRole::geoip, {}});
    core_.answer(id::store_dbip_geoip, std::uint64_t{10});
    EXPECT_TRUE(settled(refreshClashGeoipSlot(core_.api(), Bytes{1}, &issues_, endpoints_, sink(), c.settleMissing)));
    EXPECT_EQ(issues_.indexOf(RoutingIssueKind::downloadFailed, key), -1);
    EXPECT_EQ(issues_.indexOf(RoutingIssueKind::missingAtConnect, key) >= 0, c.missingStays);
    issues_.resolve(RoutingIssueKind::missingAtConnect, key);
  }
}

TEST_F(CountryDatabaseCoreCalls, RepairWritesTheLoadedCopyOrLeavesItToARunningUpdate) {
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();
  const auto files = shell::countryDatabaseFiles(root / "support", root / "assets");
  std::filesystem::create_directories(files.bundled.parent_path());
  {
    std::FILE* f = std::fopen(files.bundled.c_str(), "wb");
    std::fputs("shipped", f);
    std::fclose(f);
  }
  // Keeps the model's download pending until the test ends it, which holds the model in its
  // updating state. It is declared before the model because the download call refers to it.
  bridge::Promise<Bytes> held;
  shell::CountryDatabaseCalls calls;
  calls.download = [&](shell::CountryDatabaseDownloader&) { return held.future(); };
  shell::CountryDatabaseDownloader model(files, calls);
  core_.answer(id::store_dbip_geoip, std::uint64_t{7});

  // Nothing loaded yet: nothing to rewrite from.
  settled(repairGeoIpSlot(core_.api(), model, &issues_, endpoints_, sink()));
  EXPECT_EQ(core_.calls(id::store_dbip_geoip), 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{"clash geoip slot (download.db-ip.com) repair: no country database "
                                              "is loaded to rewrite it from"}));

  // The shipped copy, no download ever made.
  lines_.clear();
  // Tells the model that the shipped copy is loaded without going through a real load; 7 is the
  // length of "shipped".
  model.recordInstalled(std::nullopt, 7, shell::CountryDatabaseSource::bundled);
  settled(repairGeoIpSlot(core_.api(), model, &issues_, endpoints_, sink()));
  // The fake's count is cumulative, so this 1 and the unchanged 1 after the next repair together
  // prove that the repair during an update stored nothing.
  EXPECT_EQ(core_.calls(id::store_dbip_geoip), 1);
  EXPECT_EQ(std::get<0>(core_.lastArgs<Bytes>(id::store_dbip_geoip)), Bytes({'s', 'h', 'i', 'p', 'p', 'e', 'd'}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"clash geoip slot (download.db-ip.com) rewritten from the loaded "
                                              "country database; it applies at the next connect"}));
  lines_.clear();

  // The update now waits on the held promise, so the repair finds it running and must not
  // overwrite the slot that the update is about to refresh.
  auto refreshing = model.update();
  settled(repairGeoIpSlot(core_.api(), model, &issues_, endpoints_, sink()));
  EXPECT_EQ(core_.calls(id::store_dbip_geoip), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{"clash geoip slot (download.db-ip.com) repair: left to the country "
                                              "database update that is running"}));
  // The update has to be over before the next step, or the repair would again be left to it and
  // never reach the file.
  held.set_error(std::make_exception_ptr(std::runtime_error("stop")));
  settled(refreshing);

  lines_.clear();
  // The model still counts the shipped copy as loaded, so the repair gets as far as reading and
  // fails there. That failure is listed under the database's usual key, where a later successful
  // refresh settles it.
  std::filesystem::remove(files.bundled);
  settled(repairGeoIpSlot(core_.api(), model, &issues_, endpoints_, sink()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("clash geoip slot (download.db-ip.com) repair: the loaded country database could not "
                            "be read: ",
                            0),
            0u)
      << lines_[0];
  EXPECT_EQ(issues_.indexOf(RoutingIssueKind::downloadFailed, endpoints_.sourceAddress), 0);
}

}  // namespace country_download_test
}  // namespace vexo::app::routing
