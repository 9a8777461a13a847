/*
 * Checks the list entry against hand-filled records, and runs the one-time cleanup on real preset
 * files in a scratch state folder. The cleanup tests store presets, call the cleanup, then read
 * the files back and compare the returned count, the captured log events and the app state flag.
 * Failures are provoked by putting a folder where a file belongs, or a file where a folder
 * belongs. The flag lives on between the calls of one test, so the order of the steps is part of
 * what is tested.
 */
#include "core/preset/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "core/preset/preset_test_state.hpp"
#include "core/preset/storage.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::preset {
namespace {

namespace fs = std::filesystem;
using records::RuleAction;
using testing::event_field;
using testing::minimal_preset;

TEST(PresetSummary, Fields) {
  PresetRecord empty = minimal_preset("Empty");
  PresetSummary want;
  want.name = "Empty";
  EXPECT_EQ(preset_summary(empty), want);  // four zero counters, nothing optional

  PresetRecord full = minimal_preset("Full");
  full.description = "d";
  full.last_updated = 12;
  full.source_url = "https://s.example/full.yaml";
  full.subscription = SubscriptionOrigin{"sub-1", std::nullopt, "fp"};
  // The counters go by action alone: "bad entry" still makes the one direct rule, beside two block
  // rules and one proxy rule.
  full.rules = {PresetRule{"a.example", RuleAction::Block}, PresetRule{"b.example", RuleAction::Proxy},
                PresetRule{"c.example", RuleAction::Block}, PresetRule{"bad entry", RuleAction::Direct}};
  full.dns.hosts = {{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}};
  const PresetSummary summary = preset_summary(full);
  EXPECT_EQ(summary.name, "Full");
  EXPECT_EQ(summary.description, "d");
  EXPECT_EQ(summary.last_updated, 12u);
  EXPECT_EQ(summary.block_rules, 2u);
  EXPECT_EQ(summary.direct_rules, 1u);
  EXPECT_EQ(summary.proxy_rules, 1u);
  EXPECT_EQ(summary.dns_hosts, 2u);
  EXPECT_EQ(summary.source_url, full.source_url);
  EXPECT_EQ(summary.catalog_id, std::nullopt);
  EXPECT_EQ(summary.subscription_id, "sub-1");

  // The subscription origin stays in place, so this also covers a record that has both.
  full.catalog = CatalogOrigin{"ad-block", 1};
  EXPECT_EQ(preset_summary(full).catalog_id, "ad-block");
}

class ShippedDns : public testing::ScratchStateTest {
 protected:
  // The servers come from the same functions the cleanup reads, so no address is repeated here.
  // The cases need the three to differ: were r1_ equal to d2_, the "Roscom ads list" preset would
  // match its id and be cleared.
  void SetUp() override {
    ScratchStateTest::SetUp();
    const auto direct = records::builtin_direct_dns();
    d1_ = direct.at(0);
    d2_ = direct.at(1);
    r1_ = records::default_remote_dns().at(0);
  }

  // A catalogue preset (or a user's when `catalog` is empty) with this
  // direct list, stored under its own name.
  void store(const std::string& name, const std::string& catalog, std::vector<std::string> direct) {
    PresetRecord p = minimal_preset(name);
    if (!catalog.empty()) p.catalog = CatalogOrigin{catalog, 1};
    p.dns.direct = std::move(direct);
    // ASSERT_TRUE leaves only this helper, which has to return void for it; the calling test goes
    // on.
    ASSERT_TRUE(save_preset_file(p).has_value());
  }

  std::vector<std::string> direct_of(const std::string& file) {
    auto p = read_preset_at(presets_ / file);
    EXPECT_TRUE(p.has_value()) << file;
    return p ? p->dns.direct : std::vector<std::string>{"<none>"};
  }

  std::string d1_, d2_, r1_;
};

TEST_F(ShippedDns, ClearsOnlyTheListsShippedForTheId) {
  // The first four presets hold the list of their own id and make up the expected count of 4. Each
  // of the other five misses the match and has to come back unchanged.
  store("Roscom", "roscomvpn", {d1_, d2_});
  store("Russian", "russian-default-all", {d1_, d2_});
  store("Ads", "ad-block", {d1_, r1_});
  store("Social", "social-unblock", {d1_});
  store("Roscom ads list", "roscomvpn", {d1_, r1_});          // the list of another id
  store("Social two", "social-unblock", {d1_, "192.0.2.1"});  // length differs
  store("Mine", "", {d1_, d2_});                              // no catalogue origin
  store("Other id", "custom", {d1_, d2_});
  store("Reordered", "roscomvpn", {d2_, d1_});

  log::CaptureSink sink;
  auto cleared = clear_shipped_dns_sections();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(*cleared, 4u);
  EXPECT_EQ(event_field(sink, "shipped preset dns: cleared", "cleared"), "4");
  for (const char* file : {"roscom.yaml", "russian.yaml", "ads.yaml", "social.yaml"}) {
    EXPECT_TRUE(direct_of(file).empty()) << file;
  }
  EXPECT_EQ(direct_of("roscom-ads-list.yaml"), (std::vector<std::string>{d1_, r1_}));
  EXPECT_EQ(direct_of("social-two.yaml"), (std::vector<std::string>{d1_, "192.0.2.1"}));
  EXPECT_EQ(direct_of("mine.yaml"), (std::vector<std::string>{d1_, d2_}));
  EXPECT_EQ(direct_of("other-id.yaml"), (std::vector<std::string>{d1_, d2_}));
  EXPECT_EQ(direct_of("reordered.yaml"), (std::vector<std::string>{d2_, d1_}));
  EXPECT_TRUE(records::get_app_state().shipped_preset_dns_cleared);

  // Once done, the folder is never read again: neither a new shipped list
  // nor a folder that cannot be listed changes the answer.
  store("Late", "roscomvpn", {d1_, d2_});
  // An expected equals a plain value only when it holds one, so an error would fail this line as
  // well.
  EXPECT_EQ(clear_shipped_dns_sections(), 0u);
  EXPECT_EQ(direct_of("late.yaml"), (std::vector<std::string>{d1_, d2_}));
  // The presets path now names a plain file, which gives an error while the flag is unset. The 0
  // below therefore shows that the flag is consulted before the folder is read.
  fs::rename(presets_, state_ / "moved");
  std::ofstream(presets_) << "not a folder";
  EXPECT_EQ(clear_shipped_dns_sections(), 0u);
}

TEST_F(ShippedDns, AFailedSaveKeepsTheFlagUnset) {
  store("Ads", "ad-block", {d1_, r1_});
  // "Streaming" lies in another file while a folder stands at its own.
  PresetRecord streaming = minimal_preset("Streaming");
  streaming.catalog = CatalogOrigin{"streaming", 1};
  streaming.dns.direct = {d1_, r1_};
  put("elsewhere.yaml", preset_yaml_text(streaming).value());
  // The save goes to the file named after the preset, not to the one it was read from. The folder
  // there has content, so not even a plain remove could clear it away.
  fs::create_directories(presets_ / "streaming.yaml" / "inside");

  log::CaptureSink sink;
  auto cleared = clear_shipped_dns_sections();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "1 preset(s) could not be saved");
  EXPECT_EQ(event_field(sink, "shipped preset dns: some saves failed", "failed"), "1");
  // One cleared beside one failed: the failure costs only its own preset, though the call as a
  // whole returns an error.
  EXPECT_EQ(event_field(sink, "shipped preset dns: some saves failed", "cleared"), "1");
  EXPECT_TRUE(direct_of("ads.yaml").empty());
  EXPECT_FALSE(records::get_app_state().shipped_preset_dns_cleared);

  // The next start tries again; what was cleared no longer matches.
  fs::remove_all(presets_ / "streaming.yaml");
  EXPECT_EQ(clear_shipped_dns_sections(), 1u);
  EXPECT_TRUE(direct_of("streaming.yaml").empty());
  EXPECT_TRUE(records::get_app_state().shipped_preset_dns_cleared);
}

TEST_F(ShippedDns, FolderFailuresEndTheStepAndFlagFailuresAreOnlyLogged) {
  // Opening an ofstream creates no parent folders, so without this line the blocking file would
  // not come into being.
  fs::create_directories(state_);
  std::ofstream(presets_) << "not a folder";
  EXPECT_EQ(clear_shipped_dns_sections(), std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_FALSE(records::get_app_state().shipped_preset_dns_cleared);
  // The plain file has to go first, or the store below would have no folder to write to.
  fs::remove(presets_);

  // The flag cannot be saved: the count still comes back.
  store("Social", "social-unblock", {d1_});
  // A folder with content at the state file's path makes the flag's save fail. The flag still
  // reads as unset, so the pass runs, and the preset is already written when that save is tried.
  fs::create_directories(state_ / "app_state.json" / "inside");
  log::CaptureSink sink;
  EXPECT_EQ(clear_shipped_dns_sections(), 1u);
  EXPECT_TRUE(event_field(sink, "shipped preset dns: the done flag was not saved", "error").has_value());
  EXPECT_TRUE(direct_of("social.yaml").empty());
}

}  // namespace
}  // namespace vexo::core::preset
