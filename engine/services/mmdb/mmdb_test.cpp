/*
 * Loads small generated databases through load_mmdb and checks the answers of the opened database,
 * the files left on disk and the requests that reached the server. The fixture's server picks its
 * answer by path: a good database, bytes that are no database, or a 404. The request list grows
 * during a test, so a count is either a total or a difference from an earlier one.
 */
#include "engine/services/mmdb/mmdb.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log/log.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/mmdb_writer.hpp"

namespace vexo::engine::mmdb {
namespace {

using http::test::fresh_dir;
using http::test::read_file;
using http::test::response;
using http::test::TestServer;
using http::test::write_file;
using test_support::run;

// One network: 1.0.0.0/8 → JP, AS64500 with a 29-byte organisation (the
// longer size form).
std::string tiny_db() {
  return test_support::build_mmdb({{"1.0.0.0/8", "JP", 64500, "Example Net Organisation Ltd."}});
}

router::IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

class MmdbTest : public ::testing::Test {
 protected:
  MmdbTest()
      : server_([](const std::string& request_target) {
          // The query is cut off before the comparison, so "/good.mmdb?force=true" gets the same
          // database as "/good.mmdb".
          const std::string target = request_target.substr(0, request_target.find('?'));
          if (target == "/good.mmdb") return response("200 OK", tiny_db());
          if (target == "/bad.mmdb") return response("200 OK", "not a database");
          return response("404 Not Found", "");
        }) {}
  void SetUp() override {
    auto client = http::create_download_client(nullptr);
    ASSERT_TRUE(client);
    client_ = *client;
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::expected<MaxMindDbPtr, EngineError> load(const std::filesystem::path& path, const std::string& target) {
    return run(load_mmdb(path, server_.base() + target, *client_));
  }

  TestServer server_;
  http::EngineHTTPClientPtr client_;
  std::filesystem::path dir_;
};

TEST_F(MmdbTest, DownloadsMissingFileAndLooksUp) {
  auto db = load(dir_ / "Country.mmdb", "/good.mmdb");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ((*db)->database_type(), "Vexo-Test");

  EXPECT_EQ((*db)->lookup_country(ip("1.2.3.4")), "JP");
  EXPECT_EQ((*db)->lookup_country(ip("::ffff:1.200.3.4")), "JP");
  EXPECT_EQ((*db)->lookup_asn(ip("1.2.3.4")), "AS64500 Example Net Organisation Ltd.");
  for (const char* missing : {"9.9.9.9", "0.0.0.1", "2001:db8::1"}) {
    EXPECT_EQ((*db)->lookup_country(ip(missing)), std::unexpected(std::string("country not found"))) << missing;
    EXPECT_EQ((*db)->lookup_asn(ip(missing)), std::unexpected(std::string("asn not found"))) << missing;
  }
}

TEST_F(MmdbTest, ExistingFileIsOnlyFetchedWhenForced) {
  write_file(dir_ / "db.mmdb", tiny_db());
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb"));
  EXPECT_TRUE(server_.requests().empty());
  // "force=true" counts wherever it stands in the URL, in a fragment as well as in a query. Each
  // forced load makes one request, so the total is 2, and the first load added none.
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb#force=true"));
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb?force=true"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(MmdbTest, CorruptFileIsReplaced) {
  write_file(dir_ / "db.mmdb", "garbage");
  log::CaptureSink logs;
  auto db = load(dir_ / "db.mmdb", "/good.mmdb");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(server_.requests().size(), 1u);
  bool warned = false;
  for (const auto& e : logs.events()) {
    // The text between the two ends comes from the database reader, so only the start and the end
    // are compared.
    if (e.level == log::Level::Warn && e.message.starts_with("invalid mmdb `" + (dir_ / "db.mmdb").string() + "`: ") &&
        e.message.ends_with(", trying to download again")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ((*db)->lookup_country(ip("1.1.1.1")), "JP");
}

TEST_F(MmdbTest, FailuresEndTheLoad) {
  // A corrupt file and a failing download: the file is gone afterwards.
  write_file(dir_ / "a.mmdb", "garbage");
  auto failed = load(dir_ / "a.mmdb", "/missing.mmdb");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mmdb download failed: data download failed: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.mmdb"));

  // Two downloads of something that is not a database.
  const auto before = server_.requests().size();
  // The missing file causes the first download; what arrives does not open, which causes the
  // second. When that does not open either, the load gives up instead of trying forever, hence
  // exactly 2 further requests.
  auto bad = load(dir_ / "b.mmdb", "/bad.mmdb");
  ASSERT_FALSE(bad);
  const std::string prefix = "cant open mmdb `" + (dir_ / "b.mmdb").string() + "`: ";
  EXPECT_TRUE(bad.error().text().starts_with(prefix)) << bad.error().text();
  EXPECT_GT(bad.error().text().size(), prefix.size());
  EXPECT_EQ(server_.requests().size() - before, 2u);
}

}  // namespace
}  // namespace vexo::engine::mmdb
