// The live network functions that keep notes: the trusted LAN networks in
// their state file, the current network, the routing gaps of the last
// preset build and the rule providers that failed to load.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/load_errors.hpp"
#include "base/log/log.hpp"
#include "core/lan_trust/lan_trust.hpp"
#include "core/rule_set/rule_set.hpp"
#include "core/wrapper/preset_config.hpp"
#include "core/wrapper/wrapper_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::bridge {
namespace {

namespace records = core::records;
namespace wrapper = core::wrapper;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

auto trust(LanNetwork network, bool trusted) {
  return api::Impl<api::id::set_lan_network_trusted>::call(std::move(network), trusted);
}
std::vector<LanNetwork> trusted_list() { return api::Impl<api::id::lan_trusted_networks>::call(); }

class LiveNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = core::api::testing::fresh_api_state_base();
    file_ = base_ / records::kStateSubdir / core::lan_trust::kTrustedNetworksFile;
  }
  void TearDown() override {
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }

  std::filesystem::path base_;
  std::filesystem::path file_;
};

TEST_F(LiveNotes, TrustedNetworksReplaceAppendAndRemoveByFirstId) {
  const LanNetwork home{"home", "aa:bb", true, false};  // its own trusted flag is ignored
  const LanNetwork office{"office", "cc:dd", false, true};
  const LanNetwork home_moved{"home", "ee:ff", false, false};
  struct Step {
    LanNetwork network;
    bool trusted;
    std::vector<std::string> ids_after;
  };
  const std::vector<Step> steps{
      {home, true, {"home"}},
      {office, true, {"home", "office"}},
      {home_moved, true, {"home", "office"}},  // replaced in place
      {office, false, {"home"}},
      {LanNetwork{"nowhere", "", false, false}, false, {"home"}},  // not there: nothing written
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.network.id);
    const std::string before = platform::testing::read_test_file(file_);
    ASSERT_TRUE(trust(step.network, step.trusted));
    std::vector<std::string> ids;
    for (const auto& n : trusted_list()) {
      EXPECT_TRUE(n.trusted);
      ids.push_back(n.id);
    }
    EXPECT_EQ(ids, step.ids_after);
    if (step.network.id == "nowhere") {
      EXPECT_EQ(platform::testing::read_test_file(file_), before);
    }
  }
  EXPECT_THAT(trusted_list(), ElementsAre(LanNetwork{"home", "ee:ff", false, true}));
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
  EXPECT_THAT(platform::testing::read_test_file(file_),
              ::testing::HasSubstr("\"networks\": [\n    {\n      \"id\": \"home\",\n      \"router\": \"ee:ff\",\n"
                                   "      \"wifi\": false\n    }\n  ]"));

  auto refused = trust(LanNetwork{"", "aa:bb", true, true}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WgError::PresetParse("trusted networks: a network without an id"));
}

TEST_F(LiveNotes, UnusableTrustedNetworksFileListsNone) {
  EXPECT_TRUE(trusted_list().empty());  // no file: silently none
  std::filesystem::create_directories(file_.parent_path());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string warning;
  };
  const std::vector<Case> cases{
      {"malformed", [&] { std::ofstream(file_) << "{\"networks\": [{\"id\": 3}]}"; },
       "trusted networks: unreadable file, none trusted"},
      {"a folder in its place", [&] { std::filesystem::create_directories(file_); },
       "trusted networks: read failed, none trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file_);
    c.make();
    log::CaptureSink sink;
    EXPECT_TRUE(trusted_list().empty());
    EXPECT_TRUE(sink.contains(c.warning));
  }
}

TEST_F(LiveNotes, NoCurrentNetwork) { EXPECT_EQ(api::Impl<api::id::lan_current_network>::call(), std::nullopt); }

TEST_F(LiveNotes, RoutingGapsAreTakenOnce) {
  const std::string listed = "https://lists.example/a.txt";
  const std::string missing = "https://lists.example/b.txt";
  core::preset::PresetRecord preset;
  preset.name = "gaps";
  preset.geoip_url = "https://geo.example/Country.mmdb";
  preset.geosite_url = "https://geo.example/geosite.dat";
  preset.rules = {{"nodot", records::RuleAction::Block},
                  {listed, records::RuleAction::Direct},
                  {missing, records::RuleAction::Proxy}};
  wrapper::GeoLookups geo;
  geo.cached_rule_list = [&](std::string_view url) -> std::optional<wrapper::RuleListSlot> {
    if (url != listed) return std::nullopt;
    return wrapper::RuleListSlot{"/cache/a.list", vexo::rule_set::RuleSetBehavior::Domain,
                                 vexo::rule_set::RuleSetFormat::Text};
  };
  wrapper::take_routing_gaps();
  ASSERT_TRUE(wrapper::build_preset_config(preset, wrapper::testing::yaml_source(), true, 7890, wrapper::DnsInputs{},
                                           false, geo));

  auto gaps = api::Impl<api::id::take_routing_gaps>::call();
  ASSERT_TRUE(gaps);
  EXPECT_THAT(gaps->missing_sources, UnorderedElementsAre(MissingSource{preset.geoip_url, SourceRole::Geoip},
                                                          MissingSource{missing, SourceRole::List}));
  ASSERT_EQ(gaps->issues.size(), 1u);
  EXPECT_THAT(gaps->issues.front(), ::testing::HasSubstr("nodot"));
  EXPECT_THAT(gaps->details, ElementsAre(GapDetail{vexo::rule_set::cache_slot_name(listed), listed}));
  EXPECT_EQ(api::Impl<api::id::take_routing_gaps>::call(), std::nullopt);
}

// The slot keeps the latest stored record until one take; a failed build
// (a take at its start, no store) leaves it empty.
TEST_F(LiveNotes, RoutingGapsSlotKeepsTheLatestUntilOneTake) {
  wrapper::take_routing_gaps();
  EXPECT_EQ(api::Impl<api::id::take_routing_gaps>::call(), std::nullopt);
  wrapper::RoutingGaps first;
  first.skipped = {"first"};
  wrapper::RoutingGaps second;
  second.skipped = {"second"};
  wrapper::store_routing_gaps(first);
  wrapper::store_routing_gaps(second);
  auto taken = api::Impl<api::id::take_routing_gaps>::call();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->issues, std::vector<std::string>{"second"});
  EXPECT_EQ(api::Impl<api::id::take_routing_gaps>::call(), std::nullopt);

  wrapper::store_routing_gaps(first);
  // A source without a proxy: the build fails and leaves the slot empty.
  EXPECT_FALSE(wrapper::build_preset_config(core::preset::PresetRecord{}, wrapper::EngineYamlSource{"proxies: []\n"},
                                            true, 7890, wrapper::DnsInputs{}, false, wrapper::GeoLookups{}));
  EXPECT_EQ(api::Impl<api::id::take_routing_gaps>::call(), std::nullopt);
}

template <class T>
Bytes encoded(const T& value) {
  WireWriter w;
  wire_write(w, value);
  return w.take();
}

TEST(LiveWire, KillSwitchStateFirewallStatusAndRoutingGaps) {
  using engine::test_support::hex;
  // NetworkProfile: public, private, domain, unknown at 0 to 3.
  EXPECT_EQ(encoded(KillSwitchState{true, AllowLanMode::Auto, NetworkProfile::Domain}), hex("01 02000000 02000000"));
  EXPECT_EQ(encoded(KillSwitchState{}), hex("00 02000000 03000000"));
  EXPECT_EQ(encoded(FirewallRuleStatus{true, "x"}), hex("01 01 01000000 78"));
  EXPECT_EQ(encoded(std::optional<RoutingGaps>()), hex("00"));
  EXPECT_EQ(encoded(std::optional<RoutingGaps>(RoutingGaps{})), hex("01 00000000 00000000 00000000"));
  EXPECT_EQ(encoded(RoutingGaps{{{"u", SourceRole::GeoipDat}}, {"i"}, {{"k", "t"}}}),
            hex("01000000 01000000 75 03000000  01000000 01000000 69  01000000 01000000 6b 01000000 74"));
}

TEST_F(LiveNotes, RuleProviderFailuresStayInPlace) {
  core::clash_adapter::record_engine_error(log::Level::Error, "vexo_wg_core::router",
                                           "failed to initialize rule provider live-list: unreadable");
  const auto first = api::Impl<api::id::rule_provider_load_failures>::call();
  EXPECT_THAT(first, ::testing::Contains(std::string("live-list")));
  EXPECT_EQ(api::Impl<api::id::rule_provider_load_failures>::call(), first);
}

}  // namespace
}  // namespace vexo::bridge
