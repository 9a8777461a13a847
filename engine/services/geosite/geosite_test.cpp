/*
 * Checks the geosite decoder, the category scan, the entry code reader and the loader against
 * files built byte by byte with the support helpers. Damaged input is listed in tables whose rows
 * carry the exact error text or the expected result, so a changed message or a looser check shows
 * up by the row's name. The loader tests run against a local HTTP server and a directory of their
 * own, and judge by the files left there and the number of requests made.
 */
#include "engine/services/geosite/geosite.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/services/geosite/geosite_loader.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/services/geosite/proto_wire.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::geosite {
namespace {

using namespace test;

// "CN" and "cn" are kept apart by "google" so that joining them cannot rely on neighbouring
// entries. The first entry has one domain of each type from 0 to 3, and its attributes cover a
// flag and a negative number. The last category has no domains at all.
GeoSiteList sample() {
  GeoSiteList list;
  list.entry.push_back({"CN",
                        {{0, "baidu", {}},
                         {1, "^ad[0-9]+\\.example\\.cn$", {}},
                         {2, "qq.com", {{"ads", true}, {"weight", std::int64_t{-3}}}},
                         {3, "www.163.com", {}}}});
  list.entry.push_back({"google", {{2, "google.com", {}}, {2, "ünï.example", {}}}});
  list.entry.push_back({"cn", {{3, "more.cn", {}}}});
  list.entry.push_back({"empty", {}});
  return list;
}

TEST(GeositeDecode, OwnEncodingReadsBack) {
  const std::string file = encode(sample());
  auto list = geosite_list_decode(bytes_of(file));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entry.size(), 4u);
  const GeoSite& cn = list->entry[0];
  EXPECT_EQ(cn.country_code, "CN");
  ASSERT_EQ(cn.domain.size(), 4u);
  // The sample gives the domain at index n the type n, so the index serves as the expected value.
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(cn.domain[kind].type, kind);
  EXPECT_EQ(cn.domain[1].value, "^ad[0-9]+\\.example\\.cn$");
  ASSERT_EQ(cn.domain[2].attribute.size(), 2u);
  EXPECT_EQ(cn.domain[2].attribute[0].key, "ads");
  EXPECT_EQ(cn.domain[2].attribute[0].typed_value, (decltype(Attribute::typed_value){true}));
  // A negative number has to survive the unsigned varint it travels in.
  EXPECT_EQ(cn.domain[2].attribute[1].typed_value, (decltype(Attribute::typed_value){std::int64_t{-3}}));
  EXPECT_EQ(list->entry[1].domain[1].value, "ünï.example");
  EXPECT_TRUE(list->entry[3].domain.empty());

  // Categories by lower-cased name; CN and cn join in file order.
  GeoSiteData data(std::move(*list));
  // Four entries make three categories, since "CN" and "cn" share one.
  EXPECT_EQ(data.category_count(), 3u);
  auto joined = data.lookup("cn");
  ASSERT_TRUE(joined);
  // Four domains from "CN" and one from "cn", which therefore lands at index 4.
  ASSERT_EQ(joined->size(), 5u);
  EXPECT_EQ((*joined)[2].kind, 2);
  ASSERT_EQ((*joined)[2].attributes.size(), 2u);
  EXPECT_EQ((*joined)[2].attributes[0].key, "ads");
  EXPECT_EQ((*joined)[4].value, "more.cn");
  EXPECT_TRUE(data.lookup("GOOGLE"));
  // A category without domains is found and empty, while "private" was never in the file and is
  // not found.
  ASSERT_TRUE(data.lookup("empty"));
  EXPECT_TRUE(data.lookup("empty")->empty());
  EXPECT_FALSE(data.lookup("private"));
}

// Covers what the decoder accepts beyond the plain layout: unknown fields, repeated values and an
// empty file.
TEST(GeositeDecode, FieldRules) {
  // Unknown fields are skipped by wire type, groups with their ends.
  {
    // The unknown fields follow the known ones: field 15 with four bytes, field 9 with eight, and
    // group 10. The varint field 1 inside the group belongs to the group and is not the domain's
    // type.
    const std::string domain = varint_field(1, 2) + len_field(2, "a.example") + tag(15, 5) + "\1\2\3\4" + tag(9, 1) +
                               std::string(8, 'x') + tag(10, 3) + varint_field(1, 5) + tag(10, 4);
    // An unknown field at list level, after the entry, has to be skipped as well.
    const std::string file = file_with_domains("x", {domain}) + tag(7, 0) + varint(300);
    auto list = geosite_list_decode(bytes_of(file));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->entry.at(0).domain.at(0).value, "a.example");
  }
  // A later flag or number replaces the earlier one.
  {
    // Fields 2 and 3 fill the same variant, so the flag from field 2 must give way to the 7 from
    // field 3.
    const std::string attr = len_field(1, "k") + varint_field(2, 1) + varint_field(3, 7);
    const std::string file = file_with_domains("x", {varint_field(1, 2) + len_field(3, attr)});
    auto list = geosite_list_decode(bytes_of(file));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->entry[0].domain[0].attribute[0].typed_value, (decltype(Attribute::typed_value){std::int64_t{7}}));
  }
  EXPECT_TRUE(geosite_list_decode({}));
}

// Compares whole messages, so both the path in front and the fault behind it are fixed by the
// test.
TEST(GeositeDecode, DamageIsRefusedWithItsPlace) {
  const std::string in_domain = "GeoSiteList.entry: GeoSite.domain: ";
  // The list itself is level 1, so the 100th opening tag already exceeds the limit and the end
  // tags are never reached. They are there so that depth is the only fault in the input.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += tag(20, 3);
  for (int i = 0; i < 101; ++i) deep += tag(20, 4);
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  // Faults at list level have no path in front; those inside an entry name each message on the
  // way. In "length past its entry" the code claims 9 bytes where its entry has 2 left, so the
  // limit tested is the entry's own. In "tenth byte too big" nine bytes already supply 63 bits,
  // which leaves room for one more, and 0x02 would need a second.
  const std::vector<Case> cases = {
      {"value not UTF-8", file_with_domains("x", {len_field(2, "\xff\xfe")}),
       in_domain + "Domain.value: invalid UTF-8"},
      {"type as bytes", file_with_domains("x", {len_field(1, "ab")}), in_domain + "Domain.type: wrong wire type 2"},
      {"name not UTF-8", len_field(1, len_field(1, "\xc0\xaf")),
       "GeoSiteList.entry: GeoSite.country_code: invalid UTF-8"},
      {"entry as varint", varint_field(1, 5), "GeoSiteList.entry: wrong wire type 0"},
      {"truncated tag", "\x80", "truncated varint"},
      {"truncated length", tag(1, 2) + "\xff", "GeoSiteList.entry: truncated varint"},
      {"overlong varint", tag(1, 2) + std::string(10, '\x80') + "\x01", "GeoSiteList.entry: varint over 10 bytes"},
      {"tenth byte too big", tag(1, 2) + std::string(9, '\xff') + "\x02", "GeoSiteList.entry: varint over 10 bytes"},
      {"length past the end", tag(1, 2) + varint(5) + "abc", "GeoSiteList.entry: length 5 past the end of the data"},
      {"huge length", tag(1, 2) + varint(~0ull),
       "GeoSiteList.entry: length 18446744073709551615 past the end of the data"},
      {"length past its entry", len_field(1, tag(1, 2) + varint(9) + "ab"),
       "GeoSiteList.entry: GeoSite.country_code: length 9 past the end of the data"},
      {"field number 0", varint_field(0, 1), "field number 0"},
      {"tag over 32 bits", varint(1ull << 35), "tag over 32 bits"},
      {"wire type 6", tag(3, 6), "invalid wire type 6"},
      {"stray end of group", tag(3, 4), "end of group 3 without its start"},
      {"group without end", tag(3, 3) + varint_field(1, 1), "group 3 has no end"},
      {"wrong end of group", tag(3, 3) + tag(4, 4), "end of group 4 inside group 3"},
      {"truncated fixed", tag(3, 1) + "1234", "truncated 64-bit field"},
      {"nesting", deep, "nesting over 100 levels"},
  };
  // ASSERT_FALSE leaves the test at the first file that is wrongly accepted, because there is no
  // error to compare then; a wrong text only marks its own row.
  for (const Case& c : cases) {
    auto list = geosite_list_decode(bytes_of(c.file));
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error(), c.error) << c.name;
  }
}

TEST(GeositeWire, VarintAndSkip) {
  // 300 does not fit in seven bits, so it is written as 0xac 0x02: the low seven bits, 44, with
  // the continuation bit set, then 2.
  const std::string two = varint(300);
  wire::SpanSource in(bytes_of(two));
  auto v = wire::read_varint(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 300u);
  EXPECT_EQ(v->length, 2u);
  // The largest 64-bit value fills all ten bytes a varint may have, so this is the accepted side
  // of the length limit.
  const std::string max = varint(~0ull);
  wire::SpanSource m(bytes_of(max));
  EXPECT_EQ(wire::read_varint(m)->value, ~0ull);

  // Each wire type skips its own size; group types cannot be skipped.
  const std::string data = varint(1000) + "12345678" + varint(3) + "abc" + "wxyz";
  wire::SpanSource s(bytes_of(data));
  // The result counts every byte passed over, the length prefix included: "abc" takes 1 + 3 = 4.
  // The four skips use up all 18 bytes, which is why a fifth one fails.
  EXPECT_EQ(wire::skip_field(s, 0), 2u);
  EXPECT_EQ(wire::skip_field(s, 1), 8u);
  EXPECT_EQ(wire::skip_field(s, 2), 4u);
  EXPECT_EQ(wire::skip_field(s, 5), 4u);
  EXPECT_FALSE(wire::skip_field(s, 5));
  for (std::uint32_t t : {3u, 4u, 6u, 7u}) {
    // Each type gets a fresh source, so the refusal comes from the type and not from input already
    // used up.
    wire::SpanSource g(bytes_of(data));
    EXPECT_FALSE(wire::skip_field(g, t)) << t;
  }
}

// The same table runs through the span and the stream scan, which have to agree on every row.
TEST(GeositeScan, CategoryNames) {
  using Names = std::optional<std::set<std::string>>;
  const std::string good = encode(sample());
  // Field 1 of a Domain is its type and must be a varint; here it is written as bytes.
  const std::string bad_domain = file_with_domains("x", {len_field(1, "ab")});
  struct Case {
    std::string name;
    std::string file;
    Names names;
  };
  // The rows of 1024 and 1025 bytes sit on both sides of the name limit. The group row is well
  // formed, and the decoder would skip it, but the scan refuses groups.
  const std::vector<Case> cases = {
      {"sample", good, std::set<std::string>{"cn", "google", "empty"}},
      {"CN cn PRIVATE", file_with_domains("CN", {}) + file_with_domains("cn", {}) + file_with_domains("PRIVATE", {}),
       std::set<std::string>{"cn", "private"}},
      {"empty file", "", std::set<std::string>{}},
      {"unknown list field", varint_field(4, 1) + file_with_domains("a", {}), std::set<std::string>{"a"}},
      {"list field as varint", varint_field(1, 5), std::nullopt},
      {"domain type as bytes", bad_domain, std::nullopt},
      {"domain field 0", file_with_domains("x", {varint_field(0, 1)}), std::nullopt},
      {"name of 1024 bytes", len_field(1, len_field(1, std::string(1024, 'a'))),
       std::set<std::string>{std::string(1024, 'a')}},
      {"name of 1025 bytes", len_field(1, len_field(1, std::string(1025, 'a'))), std::nullopt},
      {"name not UTF-8", len_field(1, len_field(1, "\xff")), std::nullopt},
      {"cut short", good.substr(0, good.size() - 1), std::nullopt},
      {"field 0", varint_field(0, 1), std::nullopt},
      {"group", tag(2, 3) + tag(2, 4), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_geosite_categories(bytes_of(c.file)), c.names) << c.name;
    std::istringstream stream(c.file);
    EXPECT_EQ(scan_geosite_categories(stream, c.file.size()), c.names) << c.name << " (stream)";
  }
  // A stream shorter than its count, or a count that cuts an entry.
  std::istringstream shorter(good);
  // One byte more is claimed than the stream holds, so the scan looks for another tag and finds
  // the end.
  EXPECT_FALSE(scan_geosite_categories(shorter, good.size() + 1));
  std::istringstream cut(good);
  // The count now ends two bytes before the last entry does, so that entry's length exceeds what
  // is left.
  EXPECT_FALSE(scan_geosite_categories(cut, good.size() - 2));

  std::string many;
  // The loop includes its upper bound and so writes 100001 different names, one more than the scan
  // allows.
  for (std::size_t i = 0; i <= kMaxCategories; ++i)
    many += file_with_domains(std::string("c").append(std::to_string(i)), {});
  EXPECT_FALSE(scan_geosite_categories(bytes_of(many)));
}

// ---- the loader

using http::test::fresh_dir;
using http::test::read_file;
using http::test::response;
using http::test::TestServer;
using http::test::write_file;

// Every test gets its own server, client and directory, so request counts and file counts start
// from zero.
class GeositeLoad : public ::testing::Test {
 protected:
  GeositeLoad()
      : server_([](const std::string& request_target) {
          // Without a '?' find() gives npos and substr keeps the whole target. The tests force a
          // download with a fragment, which an HTTP client does not send, so the paths below still
          // match.
          const std::string target = request_target.substr(0, request_target.find('?'));
          if (target == "/geosite.dat") return response("200 OK", encode(sample()));
          // The entry claims 50 bytes and one follows: the download succeeds and only decoding
          // fails.
          if (target == "/damaged.dat") return response("200 OK", tag(1, 2) + varint(50) + "x");
          return response("404 Not Found", "<html>missing</html>");
        }) {}
  void SetUp() override {
    auto client = http::create_download_client(nullptr);
    ASSERT_TRUE(client);
    client_ = *client;
    // The directory is named after the running test, which keeps the tests from seeing each
    // other's files.
    dir_ = fresh_dir(std::string("geosite_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The stored name is the same whatever the target, so one test can load different addresses over
  // the same file.
  std::expected<std::shared_ptr<const GeoSiteData>, EngineError> load(const std::string& target) {
    return test_support::run(load_geosite(dir_ / "geosite.dat", server_.base() + target, *client_));
  }
  // Counts whatever is in the directory, so a temporary download left behind shows up.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  TestServer server_;
  http::EngineHTTPClientPtr client_;
  std::filesystem::path dir_;
};

// The request count tells a download from a read of the stored file: the first load makes one, the
// second none, and the forced one makes the second.
TEST_F(GeositeLoad, DownloadsMissingFileOnceAndKeepsIt) {
  auto data = load("/geosite.dat");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_TRUE((*data)->lookup("google"));
  EXPECT_EQ(read_file(dir_ / "geosite.dat"), encode(sample()));
  ASSERT_TRUE(load("/geosite.dat"));
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_TRUE(load("/geosite.dat#force=true"));
  EXPECT_EQ(server_.requests().size(), 2u);
  // The temporary sibling was renamed over the old file, so no second file remains.
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(GeositeLoad, FailuresKeepTheStoredFile) {
  // Nothing stored and a 404: no file is left behind.
  auto missing = load("/missing.dat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid config: geosite download failed: data download failed: 404 Not Found");
  EXPECT_EQ(files_in_dir(), 0u);

  // A forced download that fails or does not decode leaves the good file.
  const std::string good = encode(sample());
  write_file(dir_ / "geosite.dat", good);
  auto failed = load("/missing.dat#force=true");
  ASSERT_FALSE(failed);
  auto damaged = load("/damaged.dat#force=true");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(),
            "invalid config: geosite decode failed: GeoSiteList.entry: length 50 past the end of the data");
  // Neither the 404 nor the damaged body may touch the stored bytes, and both temporary files must
  // be gone.
  EXPECT_EQ(read_file(dir_ / "geosite.dat"), good);
  EXPECT_EQ(files_in_dir(), 1u);

  // A damaged stored file is reported, not replaced behind the user's back.
  write_file(dir_ / "geosite.dat",
             "\x0a\x05"
             "ab");
  // The stored bytes announce an entry of 5 bytes and hold 2. The file exists and nothing forces a
  // download, so the loader reads it and reports the fault.
  auto stored = load("/geosite.dat");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(),
            "invalid config: geosite decode failed: GeoSiteList.entry: length 5 past the end of the data");
  // The three requests are the ones for the missing, the forced missing and the forced damaged
  // file; loading the damaged stored file added none.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(GeositeLoad, OversizedFileIsRefused) {
  // The comma expression first creates the empty file and then yields its path, which resize_file
  // extends to one byte over the limit.
  std::filesystem::resize_file((write_file(dir_ / "geosite.dat", ""), dir_ / "geosite.dat"), kMaxGeositeFile + 1);
  auto big = load("/geosite.dat");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "invalid config: geosite decode failed: the file is over the 67108864-byte limit");
  // The refused file keeps its size: a stored file that cannot be used is neither removed nor cut.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "geosite.dat"), kMaxGeositeFile + 1);
}

}  // namespace
}  // namespace vexo::engine::geosite

namespace {

using vexo::engine::geosite::read_geosite_entry_code;
namespace gtw = vexo::engine::geosite::test;

// `code` is none for an entry that must be refused and an empty string for a sound entry without a
// code.
struct EntryCodeCase {
  const char* name;
  std::string entry;
  std::optional<std::string> code;
};

TEST(GeositeEntryCode, ReadsTheFirstCodeAndRefusesMalformedEntries) {
  // A complete Domain record. Behind a code it makes the reader stop looking at fields, which the
  // last row depends on.
  const std::string domain = gtw::len_field(2, gtw::varint_field(1, 2) + gtw::len_field(2, "a.example"));
  const std::string long_code(1025, 'x');
  // The same group tag appears twice: in front of the code it makes the entry fail, while behind a
  // code and a domain it is passed over unread.
  const std::vector<EntryCodeCase> cases = {
      {"code and domain", gtw::len_field(1, "cn") + domain, "cn"},
      {"two codes keep the first", gtw::len_field(1, "cn") + gtw::len_field(1, "us"), "cn"},
      {"no code", domain, ""},
      {"1024 bytes", gtw::len_field(1, std::string(1024, 'x')), std::string(1024, 'x')},
      {"1025 bytes", gtw::len_field(1, long_code), std::nullopt},
      {"domain type as bytes", gtw::len_field(1, "cn") + gtw::len_field(2, gtw::len_field(1, "x")), std::nullopt},
      {"a group", gtw::tag(3, 3) + gtw::len_field(1, "cn"), std::nullopt},
      {"field 0", gtw::tag(0, 0) + gtw::varint(1), std::nullopt},
      {"code as varint", gtw::varint_field(1, 5), std::nullopt},
      {"field 2 as varint is passed over", gtw::varint_field(2, 7) + gtw::len_field(1, "ru"), "ru"},
      {"invalid UTF-8", gtw::len_field(1, "\xff"), std::nullopt},
      {"rest unread after code and domain", gtw::len_field(1, "cn") + domain + gtw::tag(3, 3), "cn"},
  };
  for (const auto& c : cases) {
    // The extra text follows the entry in the stream but lies outside the given length, so a
    // reader that went too far would meet bytes that are not part of the entry.
    std::istringstream in(c.entry + "trailing");
    EXPECT_EQ(read_geosite_entry_code(in, c.entry.size()), c.code) << c.name;
  }
  // A length past the data.
  std::istringstream cut(gtw::len_field(1, "cn"));
  // The data is 4 bytes long and 10 are claimed. The code "cn" reads well, but the search for the
  // next field meets the end of the stream, so the result is none and not "cn".
  EXPECT_EQ(read_geosite_entry_code(cut, 10), std::nullopt);
}

}  // namespace
