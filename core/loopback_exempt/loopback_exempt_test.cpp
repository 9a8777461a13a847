// The Store apps' loopback exemptions: what an add exempts and records,
// what a removal takes out, the ledger file, and the failures of each step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/loopback_exempt/exempt_list.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"
#include "core/records/windows_support.hpp"
#include "platform/fake/fake_loopback_exemptions.hpp"
#include "platform/fake/fake_security_ids.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::loopback_exempt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

constexpr std::string_view kTarget = "vexo_wg_core::loopback_exempt";
const std::string kForeign = "S-1-15-2-111-222";  // someone else's exemption

fs::path fresh_ledger_base() {
  static const fs::path base = platform::testing::fresh_test_dir("loopback_exempt",
                                                                 "state." + std::to_string(::getpid()));
  records::set_state_base(base);
  fs::remove_all(base);
  return base;
}

std::vector<std::string> upper(std::vector<std::string> sids) {
  for (auto& s : sids) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return sids;
}

std::vector<log::Event> events_at(const log::CaptureSink& sink, log::Level level) {
  std::vector<log::Event> out;
  for (auto& e : sink.events()) {
    if (e.target == kTarget && e.level == level) out.push_back(e);
  }
  return out;
}

class LoopbackExempt : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fresh_ledger_base();
    platform::set_security_ids(ids_);
    platform::set_loopback_exemptions(list_);
    auto path = loopback_ledger_path();
    ASSERT_TRUE(path);
    ledger_ = *path;
    store_ = store_app_loopback_sids();
    ASSERT_EQ(store_.size(), 7u);
  }
  void TearDown() override {
    platform::set_loopback_exemptions(nullptr);
    platform::set_security_ids(nullptr);
    fs::remove_all(base_);
  }

  std::vector<std::string> first(std::size_t n) const { return {store_.begin(), store_.begin() + n}; }
  std::vector<std::string> rest(std::size_t n) const { return {store_.begin() + n, store_.end()}; }
  void put_ledger(std::string_view text) {
    fs::create_directories(ledger_.parent_path());
    std::ofstream(ledger_, std::ios::binary) << text;
  }

  fs::path base_;
  fs::path ledger_;
  std::vector<std::string> store_;
  std::shared_ptr<platform::FakeSecurityIds> ids_ = std::make_shared<platform::FakeSecurityIds>();
  std::shared_ptr<platform::FakeLoopbackExemptions> list_ = std::make_shared<platform::FakeLoopbackExemptions>();
};

TEST_F(LoopbackExempt, StoreAppSidsFollowTheFamilyNames) {
  for (std::size_t i = 0; i < kStoreAppFamilyNames.size(); ++i) {
    EXPECT_EQ(store_[i], records::derive_app_container_sid(kStoreAppFamilyNames[i], ids_));
  }
  ids_->refuse_name(std::string(kStoreAppFamilyNames[2]), static_cast<std::int32_t>(0x80070005u));
  log::CaptureSink sink;
  auto sids = store_app_loopback_sids();
  EXPECT_EQ(sids.size(), 6u);
  EXPECT_EQ(std::ranges::find(sids, store_[2]), sids.end());
  const auto warnings = events_at(sink, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "loopback exemption: no SID");
  EXPECT_EQ(warnings[0].fields.at(0).value,
            "DeriveAppContainerSidFromAppContainerName(Microsoft.AccountsControl_cw5n1h2txyewy): 0x80070005");
  EXPECT_EQ(ids_->outstanding(), 0u);
}

TEST_F(LoopbackExempt, AllSevenAlreadyExemptChangesNothing) {
  list_->set_texts(upper(store_));
  sync_loopback_exemptions(true);
  EXPECT_EQ(list_->replaces(), 0u);
  EXPECT_FALSE(fs::exists(ledger_));
  EXPECT_EQ(list_->texts(), upper(store_));
}

TEST_F(LoopbackExempt, AddsAndRecordsOnlyWhatWasMissing) {
  auto before = first(3);
  before.insert(before.begin(), kForeign);
  list_->set_texts(before);
  {
    log::CaptureSink sink;
    sync_loopback_exemptions(true);
    const auto infos = events_at(sink, log::Level::Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].message, "loopback exemption: Store apps may reach the system proxy");
    EXPECT_EQ(infos[0].fields.at(0).key, "added");
    EXPECT_EQ(infos[0].fields.at(0).value, "4");
  }
  auto after = before;
  for (const auto& s : rest(3)) after.push_back(s);
  EXPECT_EQ(list_->texts(), after);
  EXPECT_EQ(read_loopback_ledger(ledger_), rest(3));
  EXPECT_EQ(platform::testing::read_test_file(ledger_).substr(0, 14), "{\n  \"added\": [");

  // A second add finds everything exempt and records nothing new.
  sync_loopback_exemptions(true);
  EXPECT_EQ(list_->replaces(), 1u);
  EXPECT_EQ(read_loopback_ledger(ledger_), rest(3));

  // The removal takes out exactly ours and deletes the ledger.
  log::CaptureSink sink;
  remove_loopback_exemptions();
  EXPECT_EQ(list_->texts(), before);
  EXPECT_FALSE(fs::exists(ledger_));
  const auto infos = events_at(sink, log::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "loopback exemption: removed ours");
  EXPECT_EQ(infos[0].fields.at(0).value, "4");
}

TEST_F(LoopbackExempt, RemovalWithoutOursNeverReadsTheSystemList) {
  struct Case {
    const char* what;
    std::optional<std::string> ledger_text;
    bool warns;
  };
  for (const Case& c :
       {Case{"no ledger", std::nullopt, false}, Case{"empty ledger", R"({"added": []})", false},
        Case{"corrupt ledger", R"({"added": "S-1-15-2-1"})", true}, Case{"not JSON", "{\"added\": [", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ledger_.parent_path());
    if (c.ledger_text) put_ledger(*c.ledger_text);
    list_->set_texts(store_);
    const auto reads = list_->reads();
    log::CaptureSink sink;
    remove_loopback_exemptions();
    EXPECT_EQ(list_->reads(), reads);
    EXPECT_EQ(list_->texts(), store_);
    EXPECT_EQ(sink.contains("loopback exemption: record corrupt; ignoring it"), c.warns);
  }
}

TEST_F(LoopbackExempt, RemovalMatchesSidsWhateverTheirCase) {
  struct Case {
    const char* what;
    std::vector<std::string> ledger;
    std::vector<std::string> system;
    std::vector<std::string> system_after;
    std::size_t infos;
  };
  const std::vector<Case> cases{
      {"upper-case record, lower-case system", upper(first(2)), first(2), {}, 1},
      {"same case, foreign kept", first(2), {kForeign, store_[1], store_[0]}, {kForeign}, 1},
      {"removed by hand", first(2), {kForeign}, {kForeign}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_loopback_ledger(ledger_, c.ledger));
    list_->set_texts(c.system);
    const auto replaces = list_->replaces();
    log::CaptureSink sink;
    remove_loopback_exemptions();
    EXPECT_EQ(list_->texts(), c.system_after);
    EXPECT_FALSE(fs::exists(ledger_));
    EXPECT_EQ(events_at(sink, log::Level::Info).size(), c.infos);
    EXPECT_EQ(list_->replaces() - replaces, c.infos);  // nothing to take out: the list is not rewritten
    EXPECT_TRUE(events_at(sink, log::Level::Warn).empty());
  }
}

TEST_F(LoopbackExempt, AFailedAddLeavesTheListAndPutsTheLedgerBack) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> ledger;  // none: no file
    bool fail_read;
    std::string error;
  };
  const std::vector<Case> cases{
      {"replace refused, earlier record kept", std::vector<std::string>{kForeign}, false,
       "NetworkIsolationSetAppContainerConfig: error 5 (needs administrator rights)"},
      {"replace refused, no record before", std::nullopt, false,
       "NetworkIsolationSetAppContainerConfig: error 5 (needs administrator rights)"},
      {"list unreadable", std::nullopt, true, "NetworkIsolationGetAppContainerConfig: error 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ledger_.parent_path());
    if (c.ledger) {
      ASSERT_TRUE(write_loopback_ledger(ledger_, *c.ledger));
    }
    const std::string ledger_before = platform::testing::read_test_file(ledger_);
    list_->set_texts(first(1));
    list_->fail_replaces_with(c.fail_read ? std::nullopt : std::optional<std::uint32_t>(5));
    list_->fail_reads_with(c.fail_read ? std::optional<std::uint32_t>(31) : std::nullopt);
    log::CaptureSink sink;
    sync_loopback_exemptions(true);
    EXPECT_EQ(list_->texts(), first(1));
    EXPECT_EQ(fs::exists(ledger_), c.ledger.has_value());
    EXPECT_EQ(platform::testing::read_test_file(ledger_), ledger_before);
    const auto warnings = events_at(sink, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "loopback exemption not added; the Microsoft Store cannot connect while the system proxy is on");
    EXPECT_EQ(warnings[0].fields.at(0).value, c.error);
    EXPECT_TRUE(events_at(sink, log::Level::Info).empty());
  }
  list_->fail_replaces_with(std::nullopt);
  list_->fail_reads_with(std::nullopt);
}

TEST_F(LoopbackExempt, AFailedRemovalKeepsTheLedgerForTheNextTry) {
  ASSERT_TRUE(write_loopback_ledger(ledger_, first(2)));
  list_->set_texts(first(2));
  for (bool fail_read : {true, false}) {
    SCOPED_TRACE(fail_read ? "read fails" : "replace fails");
    list_->fail_reads_with(fail_read ? std::optional<std::uint32_t>(5) : std::nullopt);
    list_->fail_replaces_with(fail_read ? std::nullopt : std::optional<std::uint32_t>(87));
    log::CaptureSink sink;
    remove_loopback_exemptions();
    EXPECT_EQ(read_loopback_ledger(ledger_), first(2));
    EXPECT_EQ(list_->texts(), first(2));
    const auto warnings = events_at(sink, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "loopback exemption not removed; will retry");
    EXPECT_EQ(warnings[0].fields.at(0).value,
              fail_read ? "NetworkIsolationGetAppContainerConfig: error 5 (needs administrator rights)"
                        : "NetworkIsolationSetAppContainerConfig: error 87");
  }
  list_->fail_reads_with(std::nullopt);
  list_->fail_replaces_with(std::nullopt);
  remove_loopback_exemptions();
  EXPECT_TRUE(list_->texts().empty());
  EXPECT_FALSE(fs::exists(ledger_));
}

TEST_F(LoopbackExempt, LedgerFileWritesDeletesAndReads) {
  ASSERT_TRUE(write_loopback_ledger(ledger_, {}));  // nothing to delete: success
  EXPECT_FALSE(fs::exists(ledger_));
  ASSERT_TRUE(write_loopback_ledger(ledger_, first(1)));
  EXPECT_EQ(platform::testing::read_test_file(ledger_), "{\n  \"added\": [\n    \"" + store_[0] + "\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(ledger_.string() + ".tmp"));
  ASSERT_TRUE(write_loopback_ledger(ledger_, {}));
  EXPECT_FALSE(fs::exists(ledger_));

  // A folder in the ledger's place: unreadable, and neither written nor removed.
  fs::create_directories(ledger_ / "inner");
  log::CaptureSink sink;
  EXPECT_TRUE(read_loopback_ledger(ledger_).empty());
  EXPECT_TRUE(sink.contains("loopback exemption: record unreadable"));
  auto written = write_loopback_ledger(ledger_, first(1));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("write " + ledger_.string() + ": ")) << written.error();
  auto removed = write_loopback_ledger(ledger_, {});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("remove " + ledger_.string() + ": ")) << removed.error();
}

TEST(MergeMissingSids, AppendsWhatTheListLacksInWantedOrder) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> wanted;
    MergedSids expected;
  };
  const std::vector<Case> cases{
      {{}, {}, {{}, {}}},
      {{"S-1-1"}, {}, {{"S-1-1"}, {}}},
      {{}, {"S-1-2", "S-1-1"}, {{"S-1-2", "S-1-1"}, {"S-1-2", "S-1-1"}}},
      {{"s-1-15-2-7", "S-1-9"}, {"S-1-15-2-7", "S-1-3"}, {{"s-1-15-2-7", "S-1-9", "S-1-3"}, {"S-1-3"}}},
      {{"S-1-15-2-7"},
       {"S-1-15-2-70"},
       {{"S-1-15-2-7", "S-1-15-2-70"}, {"S-1-15-2-70"}}},  // a prefix is not the same SID
  };
  for (const auto& c : cases) EXPECT_EQ(merge_missing_sids(c.list, c.wanted), c.expected);
}

TEST_F(LoopbackExempt, ExemptListTextsAndTheirErrors) {
  const std::vector<std::string> texts{kForeign, store_[0]};
  ASSERT_TRUE(set_loopback_exempt_sids(texts));
  EXPECT_EQ(get_loopback_exempt_sids(), texts);

  const std::vector<std::string> bad{store_[0], "not-a-sid"};
  auto refused = set_loopback_exempt_sids(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not-a-sid is not a SID: error 1337");
  EXPECT_EQ(list_->texts(), texts);

  ids_->fail_sid_text_with(5);
  auto unreadable = get_loopback_exempt_sids();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "ConvertSidToStringSidW: error 5 (needs administrator rights)");
  ids_->fail_sid_text_with(std::nullopt);
  EXPECT_EQ(ids_->outstanding(), 0u);
  EXPECT_EQ(ids_->bad_releases(), 0u);
}

}  // namespace
}  // namespace vexo::core::loopback_exempt
