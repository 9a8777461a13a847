/*
 * Runs the tag list builder and the shipped lookups against real files in a state directory made
 * fresh for each test. A test stores a geoip.dat with a chosen fetch time, asks for a tag, then
 * checks the status, the slot and how many times the log reports a stored list. That log count is
 * what tells a reused list from a rebuilt one, since both return Found.
 */
#include "core/geoip_dat/tag_list.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/geo_cache/source_refs.hpp"
#include "core/geoip_dat/geoip_dat_test_support.hpp"
#include "base/log/log.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geoip_dat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using geo_cache::Clock;

constexpr std::string_view kDatUrl = "https://geo.test/geoip.dat";

class TagListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir("geoip_tag_list", info->name());
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  }
  static fs::path slot(std::string_view url) { return *geo_cache::cache_slot_path(url); }
  // Writes the file and its fetch record together. The caller picks the time because the builder
  // compares it with the list's own record to decide on a rebuild.
  static void put_dat(const std::string& bytes, Clock::time_point fetched) {
    fs::create_directories(slot(kDatUrl).parent_path());
    platform::testing::write_test_file(slot(kDatUrl), bytes);
    geo_cache::write_fetch_record(kDatUrl, slot(kDatUrl), fetched);
  }
  static std::size_t stored(const log::CaptureSink& sink) {
    std::size_t n = 0;
    // The comparison adds 1 for each matching event and 0 for the others.
    for (const auto& e : sink.events()) n += e.message == "geoip.dat tag list stored";
    return n;
  }
  fs::path dir_;
};

const std::string kFile = dat_entry("US", {dat_range(v4(8, 8, 8, 0), 24)}) +
                          dat_entry("RU", {dat_range(v4(5, 0, 0, 1), 8), dat_range(v4(77, 1, 0, 0), 33)}) +
                          dat_entry("ZZ", {dat_range("bad", 8)});

TEST_F(TagListTest, BuiltOnceAndRebuiltAfterANewDownload) {
  const auto t1 = Clock::time_point{} + 1700000000s;
  put_dat(kFile, t1);
  log::CaptureSink sink;
  const TagListResult first = geoip_tag_list(kDatUrl, "RU");
  ASSERT_EQ(first.status, TagListStatus::Found);
  // The tag was asked for as "RU" but the slot's URL has it in lower case, which is why both
  // spellings share one list.
  EXPECT_EQ(first.slot, slot(std::string(kDatUrl) + "#vexo-geoip-tag=ru"));
  EXPECT_EQ(first.header,
            (rule_set::RuleSetHeader{1, 1, rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Text}));
  // The list takes over the geoip.dat's time, not the time of the build.
  EXPECT_EQ(geo_cache::read_fetch_record(first.slot), t1);
  EXPECT_EQ(stored(sink), 1u);

  // The same tag in another case: the same slot, not written again.
  const TagListResult again = geoip_tag_list(kDatUrl, "ru");
  EXPECT_EQ(again.status, TagListStatus::Found);
  EXPECT_EQ(again.slot, first.slot);
  EXPECT_EQ(stored(sink), 1u);

  // The bytes are the same and only the fetch time moves by 60 seconds, so the second store is due
  // to the time alone.
  put_dat(kFile, t1 + 60s);
  EXPECT_EQ(geoip_tag_list(kDatUrl, "ru").status, TagListStatus::Found);
  EXPECT_EQ(stored(sink), 2u);
  EXPECT_EQ(geo_cache::read_fetch_record(first.slot), t1 + 60s);

  auto rules = shipped_geo_lookups().tag_list_rules(kDatUrl, "RU");
  EXPECT_EQ(rules.state, LookupState::Found);
  EXPECT_EQ(rules.value, std::vector<std::string>{"5.0.0.0/8"});
}

TEST_F(TagListTest, NoDataAndNoSuchTag) {
  // Nothing is stored yet, so this is NoData; the same call for a tag the file lacks becomes
  // NoSuchTag once the file is there.
  EXPECT_EQ(geoip_tag_list(kDatUrl, "ru").status, TagListStatus::NoData);
  EXPECT_EQ(geoip_tag_list("  ", "ru").status, TagListStatus::NoData);
  put_dat(kFile, Clock::time_point{} + 1700000000s);
  EXPECT_EQ(geoip_tag_list(kDatUrl, "de").status, TagListStatus::NoSuchTag);
  EXPECT_EQ(geoip_tag_list(kDatUrl, "zz").status, TagListStatus::NoSuchTag);  // no usable range
  EXPECT_EQ(shipped_geo_lookups().tag_list_rules(kDatUrl, "de").state, LookupState::Absent);
  EXPECT_EQ(shipped_geo_lookups().tag_list_rules("https://none.test/geoip.dat", "ru").state, LookupState::NoData);
}

// A provider that puts the tag slots where no file can be written.
class BlockedTagSlots final : public geo_cache::SlotPathProvider {
 public:
  explicit BlockedTagSlots(fs::path blocker) : blocker_(std::move(blocker)) {}
  // Only URLs with the tag marker are diverted. The geoip.dat itself still resolves to its normal
  // slot, so the builder gets as far as writing the list.
  std::expected<fs::path, records::IoError> slot_path(std::string_view url) const override {
    if (url.find(geo_cache::kGeoipTagMarker) == std::string_view::npos) return geo_cache::cache_slot_path(url);
    return blocker_ / "tag.dat";
  }

 private:
  fs::path blocker_;
};

TEST_F(TagListTest, ListThatCannotBeStored) {
  put_dat(kFile, Clock::time_point{} + 1700000000s);
  // A regular file stands where the tag slot needs a directory, so `a-file/tag.dat` can be neither
  // created nor read.
  platform::testing::write_test_file(dir_ / "a-file", "x");
  const BlockedTagSlots blocked(dir_ / "a-file");
  log::CaptureSink sink;
  // RU's range is extracted, so the status is not NoSuchTag. The write fails, no earlier list
  // exists to read a header from, and NoData results.
  EXPECT_EQ(geoip_tag_list(kDatUrl, "ru", blocked).status, TagListStatus::NoData);
  EXPECT_TRUE(sink.contains("geoip.dat tag list not stored"));
}

TEST_F(TagListTest, OtherLookupsWithoutData) {
  namespace pb = engine::geosite::test;
  const auto& lookups = shipped_geo_lookups();
  EXPECT_EQ(lookups.geosite_category("https://geo.test/geosite.dat", "cn").state, LookupState::NoData);
  EXPECT_EQ(lookups.country("https://geo.test/geoip.mmdb", "1.1.1.1").state, LookupState::NoData);
  const ListRules none = lookups.list_rules("https://lists.test/ads.txt");
  EXPECT_FALSE(none.rules);
  EXPECT_FALSE(none.header_readable);

  const std::string geosite_url = "https://geo.test/geosite.dat";
  // Field 1 holds the domain's type and field 2 its text, which come back below as `{2, "a.cn",
  // {}}` with no attributes.
  const std::string site = pb::file_with_domains("cn", {pb::varint_field(1, 2) + pb::len_field(2, "a.cn")});
  fs::create_directories(slot(geosite_url).parent_path());
  platform::testing::write_test_file(slot(geosite_url), site);
  geo_cache::write_fetch_record(geosite_url, slot(geosite_url), Clock::now());
  // Stored as "cn" and asked for as "CN": the category's case does not matter.
  auto cn = lookups.geosite_category(geosite_url, "CN");
  ASSERT_EQ(cn.state, LookupState::Found);
  EXPECT_EQ(cn.value->domains, (std::vector<GeositeDomain>{{2, "a.cn", {}}}));
  // The file is now cached and readable, so a category it lacks is Absent, where the same URL gave
  // NoData before.
  EXPECT_EQ(lookups.geosite_category(geosite_url, "ru").state, LookupState::Absent);
}

}  // namespace
}  // namespace vexo::core::geoip_dat
