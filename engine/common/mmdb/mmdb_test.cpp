/*
 * Runs load_mmdb against a local HTTP server and checks what ends up in memory, on disk, in the
 * log and in the server's request list. The database it serves is assembled byte by byte by
 * TinyMmdb, so the expected lookups follow from the tree and data written there. The fixture maps
 * request targets to a good database, a body that is no database, or a 404. Its load() joins a
 * target to the server's base address and runs the coroutine to its result. Counting requests is
 * how the tests tell a reused file from a fetched one.
 */
#include "engine/common/mmdb/mmdb.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/log/log.hpp"
#include "engine/common/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::mmdb {
namespace {

using http::test::fresh_dir;
using http::test::read_file;
using http::test::response;
using http::test::TestServer;
using http::test::write_file;
using test_support::run;

// A minimal MaxMind DB writer, enough for an IPv4 database with one
// network: 1.0.0.0/8 → {country: {iso_code: JP}, autonomous_system_number:
// 64500, autonomous_system_organization: "Example Net Organisation Ltd."}.
class TinyMmdb {
 public:
  static std::string build() {
    TinyMmdb w;
    // The data section: one map.
    std::string data;
    // Data is written in reading order: a map header gives the number of pairs, and keys and
    // values follow one after the other. The outer map has 3 pairs, and the value of "country" is
    // itself a map of 1, so a new field also needs its count raised.
    w.map(data, 3);
    w.str(data, "country");
    w.map(data, 1);
    w.str(data, "iso_code");
    w.str(data, "JP");
    w.str(data, "autonomous_system_number");
    w.uint(data, 6, 64500, 4);
    w.str(data, "autonomous_system_organization");  // 30 bytes: the longer size form
    w.str(data, "Example Net Organisation Ltd.");

    // The search tree: 8 nodes for the bits of the first octet 00000001;
    // every other branch holds no data. 24-bit records.
    constexpr std::uint32_t kNodes = 8;
    // A record equal to the node count means "no data for this branch".
    constexpr std::uint32_t kEmpty = kNodes;
    // A record above the node count points into the data section at record - node count - 16. Here
    // 24 - 8 - 16 = 0, the start of the outer map.
    constexpr std::uint32_t kData = kNodes + 16;  // data offset 0
    std::string tree;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      // Node i tests bit i of the address, highest first. In 00000001 the first seven bits are 0,
      // so nodes 0 to 6 continue on the left; node 7 needs a 1, so its right record leads to the
      // data.
      const bool one = i == 7;
      const std::uint32_t follow = i == 7 ? kData : i + 1;
      const std::uint32_t left = one ? kEmpty : follow;
      const std::uint32_t right = one ? follow : kEmpty;
      for (std::uint32_t record : {left, right}) {
        // Records are big-endian and 3 bytes wide, matching the record_size of 24 in the metadata.
        // A node is therefore 6 bytes and the tree 48.
        tree.push_back(static_cast<char>((record >> 16) & 0xff));
        tree.push_back(static_cast<char>((record >> 8) & 0xff));
        tree.push_back(static_cast<char>(record & 0xff));
      }
    }

    // The marker by which a reader finds the metadata: 3 raw bytes and the 11 characters of the
    // name, hence the length 14.
    std::string meta("\xab\xcd\xefMaxMind.com", 14);
    // The count must equal the number of key and value pairs written below, from node_count to
    // description.
    w.map(meta, 9);
    w.str(meta, "node_count");
    w.uint(meta, 6, kNodes, 4);
    w.str(meta, "record_size");
    w.uint(meta, 5, 24, 2);
    w.str(meta, "ip_version");
    w.uint(meta, 5, 4, 2);
    w.str(meta, "database_type");
    w.str(meta, "Vexo-Test");
    w.str(meta, "languages");
    // Types above 7 don't fit the three type bits. The control byte then has type 0 and holds just
    // the size, and the next byte holds the type minus 7.
    meta.push_back(static_cast<char>(1));  // extended type: array of 1
    meta.push_back(static_cast<char>(11 - 7));
    w.str(meta, "en");
    w.str(meta, "binary_format_major_version");
    w.uint(meta, 5, 2, 2);
    w.str(meta, "binary_format_minor_version");
    w.uint(meta, 5, 0, 2);
    w.str(meta, "build_epoch");
    meta.push_back(static_cast<char>(8));  // extended type: uint64 in 8 bytes
    meta.push_back(static_cast<char>(9 - 7));
    for (int i = 7; i >= 0; --i) meta.push_back(static_cast<char>((1700000000ULL >> (8 * i)) & 0xff));
    w.str(meta, "description");
    w.map(meta, 1);
    w.str(meta, "en");
    w.str(meta, "test");

    // The 16 zero bytes separate the tree from the data section; they are the 16 that kData adds
    // to its record. The metadata comes last, behind its marker.
    return tree + std::string(16, '\0') + data + meta;
  }

 private:
  // A control byte has the type in its top three bits and the size in the low five. A map of 3
  // gives 0xe3. The count has to stay below 29, where the longer size forms begin.
  void map(std::string& out, std::uint8_t count) { out.push_back(static_cast<char>((7 << 5) | count)); }
  void str(std::string& out, std::string_view text) {
    // Sizes below 29 fit the control byte. From 29 on, the low bits hold 29 and one more byte
    // holds the rest: the 30-byte key writes 0x5d 0x01, and the 29-byte organisation name 0x5d
    // 0x00. This form reaches 284 bytes.
    if (text.size() < 29) {
      out.push_back(static_cast<char>((2 << 5) | text.size()));
    } else {
      out.push_back(static_cast<char>((2 << 5) | 29));
      out.push_back(static_cast<char>(text.size() - 29));
    }
    out.append(text);
  }
  // Writes the value big-endian in a fixed number of bytes, leading zeros included. 64500 with
  // type 6 in 4 bytes becomes 0xc4 00 00 fb f4.
  void uint(std::string& out, int type, std::uint64_t value, int bytes) {
    out.push_back(static_cast<char>((type << 5) | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
};

router::IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

class MmdbTest : public ::testing::Test {
 protected:
  MmdbTest()
      : server_([](const std::string& request_target) {
          // The query is cut off before comparing, so "/good.mmdb?force=true" gets the same
          // database as "/good.mmdb".
          const std::string target = request_target.substr(0, request_target.find('?'));
          if (target == "/good.mmdb") return response("200 OK", TinyMmdb::build());
          if (target == "/bad.mmdb") return response("200 OK", "not a database");
          return response("404 Not Found", "");
        }) {}
  void SetUp() override {
    auto client = http::create_download_client(nullptr);
    ASSERT_TRUE(client);
    client_ = *client;
    // The folder is named after the running test, which keeps the files of different tests apart.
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
  // An IPv4-mapped IPv6 address has to find the entry of the IPv4 address inside it.
  EXPECT_EQ((*db)->lookup_country(ip("::ffff:1.200.3.4")), "JP");
  EXPECT_EQ((*db)->lookup_asn(ip("1.2.3.4")), "AS64500 Example Net Organisation Ltd.");
  // The first two leave the tree at different nodes: 9 is 00001001 and turns right at node 4,
  // while 0 turns left at node 7. The third is an IPv6 address asked of an IPv4 database, which
  // has to read as "not found" as well.
  for (const char* missing : {"9.9.9.9", "0.0.0.1", "2001:db8::1"}) {
    EXPECT_EQ((*db)->lookup_country(ip(missing)), std::unexpected(std::string("country not found"))) << missing;
    EXPECT_EQ((*db)->lookup_asn(ip(missing)), std::unexpected(std::string("asn not found"))) << missing;
  }
}

TEST_F(MmdbTest, ExistingFileIsOnlyFetchedWhenForced) {
  write_file(dir_ / "db.mmdb", TinyMmdb::build());
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb"));
  EXPECT_TRUE(server_.requests().empty());
  // The force flag is accepted both as a fragment and as a query. With the file already valid, the
  // two forced loads account for both requests counted below.
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb#force=true"));
  ASSERT_TRUE(load(dir_ / "db.mmdb", "/good.mmdb?force=true"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(MmdbTest, CorruptFileIsReplaced) {
  write_file(dir_ / "db.mmdb", "garbage");
  // The sink has to exist before the load, since the warning is logged while loading.
  log::CaptureSink logs;
  auto db = load(dir_ / "db.mmdb", "/good.mmdb");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(server_.requests().size(), 1u);
  bool warned = false;
  for (const auto& e : logs.events()) {
    // The middle of the message is the reader's own reason, so just the text around it is
    // compared.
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
  auto bad = load(dir_ / "b.mmdb", "/bad.mmdb");
  ASSERT_FALSE(bad);
  const std::string prefix = "cant open mmdb `" + (dir_ / "b.mmdb").string() + "`: ";
  EXPECT_TRUE(bad.error().text().starts_with(prefix)) << bad.error().text();
  // Some reason must follow the prefix; its wording is left open.
  EXPECT_GT(bad.error().text().size(), prefix.size());
  // The file is absent at first, so one download fetches it and a second follows when it doesn't
  // open. After that the load gives up.
  EXPECT_EQ(server_.requests().size() - before, 2u);
}

}  // namespace
}  // namespace vexo::engine::mmdb
