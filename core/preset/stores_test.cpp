#include "core/preset/stores.hpp"

#include <gtest/gtest.h>

#include "core/preset/preset_test_state.hpp"
#include "core/preset/storage.hpp"

namespace vexo::core::preset {
namespace {

using records::RuleAction;
using records::WgError;
using records::WgErrorKind;
using testing::minimal_preset;

class PresetStores : public testing::ScratchStateTest {
 protected:
  static std::string asset(std::string_view name, std::string_view extra = "") {
    return std::string("name: ") + std::string(name) +
           "\ndescription: d\ndefault: proxy\ngeoip_url: https://g.example/c.mmdb\ngeosite_url: https://g.example/s.dat\n"
           "rules:\n  - entry: example.org\n    action: proxy\ndns:\n  ai_via_comss: true\n"
           "  prefer_connection_dns: true\n" +
           std::string(extra);
  }

  static PresetRecord stored(std::string_view name) {
    auto all = load_presets();
    EXPECT_TRUE(all) << all.error();
    for (auto& p : *all) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no stored preset " << name;
    return {};
  }

  static std::vector<std::string> stored_names() {
    std::vector<std::string> names;
    const std::vector<PresetRecord> all = load_presets().value();
    for (const auto& p : all) names.push_back(p.name);
    return names;
  }
};

TEST_F(PresetStores, CatalogAssetsCarryTheirIdAndVersion) {
  auto installed = read_catalog_asset(asset("Base", "catalog_version: 7\n"), std::string_view("  Mine  "), "roscomvpn");
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->name, "Mine");
  EXPECT_EQ(installed->catalog, (CatalogOrigin{"roscomvpn", 7}));
  EXPECT_EQ(installed->subscription, std::nullopt);
  EXPECT_FALSE(installed->dns.ai_via_comss);

  // Without an id nothing of the catalogue is recorded, and a blank name
  // keeps the document's.
  auto plain = read_catalog_asset(asset("Base", "catalog_version: 7\n"), std::string_view(" "), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "Base");
  EXPECT_EQ(plain->catalog, std::nullopt);

  const std::string bad_version = "catalog asset's catalog_version is not a whole number from 0 to 4294967295";
  struct Case {
    std::string extra;
    std::optional<std::string_view> id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"catalog_version: -1\n", "a", bad_version},
      {"catalog_version: 4294967296\n", "a", bad_version},
      {"catalog_version: seven\n", "a", bad_version},
      {"", "a", "catalog asset has no catalog_version"},
      {"catalog_version: 7\n", "   ", "catalog asset id is empty"},
      {"default: sideways\n", "a", ""},
  };
  for (const auto& c : cases) {
    auto result = read_catalog_asset(asset("Base", c.extra), std::nullopt, c.id);
    ASSERT_FALSE(result) << c.extra;
    EXPECT_EQ(result.error().kind(), WgErrorKind::PresetParse) << c.extra;
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().text().starts_with("preset YAML: ")) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
  EXPECT_EQ(read_catalog_asset(asset("Base", "catalog_version: 4294967295\n"), std::nullopt, "a")->catalog,
            (CatalogOrigin{"a", 4294967295u}));
}

TEST_F(PresetStores, ARenamedSubscriptionPresetReplacesTheOldOneAndKeepsTheAiChoice) {
  const SubscriptionOrigin origin{"sub-1", 100, "f1"};
  ASSERT_TRUE(install_subscription_as_preset(asset("ignored"), "A", origin));
  ASSERT_TRUE(set_ai_via_comss("A", true));
  // Another subscription's preset and the user's own stay.
  ASSERT_TRUE(install_subscription_as_preset(asset("x"), "Other", SubscriptionOrigin{"sub-2", {}, ""}));
  ASSERT_TRUE(save_preset_file(minimal_preset("Mine")));

  const SubscriptionOrigin updated{"sub-1", 200, "f2"};
  auto b = install_subscription_as_preset(asset("ignored"), "  B ", updated);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->name, "B");
  EXPECT_EQ(b->subscription, updated);
  EXPECT_TRUE(b->dns.ai_via_comss);
  EXPECT_FALSE(b->dns.prefer_connection_dns);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B", "Mine", "Other"}));
  EXPECT_EQ(stored("B"), *b);

  // Installed again under the same name, it keeps the choice made on it.
  ASSERT_TRUE(set_ai_via_comss("B", false));
  EXPECT_FALSE(install_subscription_as_preset(asset("ignored"), "B", updated)->dns.ai_via_comss);
}

TEST_F(PresetStores, ASubscriptionNeverReplacesAPresetItDidNotInstall) {
  PresetRecord mine = minimal_preset("Shared name");
  mine.description = "the user's own";
  ASSERT_TRUE(save_preset_file(mine));
  ASSERT_TRUE(install_subscription_as_preset(asset("x"), "Theirs", SubscriptionOrigin{"sub-2", {}, ""}));

  for (std::string_view name : {"Shared name", "Theirs"}) {
    auto refused = install_subscription_as_preset(asset("x"), name, SubscriptionOrigin{"sub-1", {}, ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), WgError::PresetNameConflict(std::string(name)));
  }
  EXPECT_EQ(stored("Shared name"), mine);
  EXPECT_EQ(stored("Theirs").subscription->id, "sub-2");

  EXPECT_EQ(install_subscription_as_preset(asset("x"), "N", SubscriptionOrigin{" ", {}, ""}).error(),
            WgError::PresetParse("subscription id is empty"));
  EXPECT_EQ(install_subscription_as_preset(asset("x"), " \t", SubscriptionOrigin{"s", {}, ""}).error(),
            WgError::PresetParse("subscription preset name is empty"));
  EXPECT_TRUE(install_subscription_as_preset("rules: [", "N", SubscriptionOrigin{"s", {}, ""})
                  .error()
                  .text()
                  .starts_with("preset YAML: "));
}

TEST_F(PresetStores, AFetchedPresetReplacesOnlyOneFromTheSameAddress) {
  PresetRecord fetched = minimal_preset("Downloaded");
  fetched.source_url = "https://lists.example/a.yaml";
  fetched.last_updated = 10;
  fetched.catalog = CatalogOrigin{"roscomvpn", 1};
  fetched.subscription = SubscriptionOrigin{"s", {}, ""};
  fetched.dns.ai_via_comss = true;
  auto first = store_fetched_preset(fetched);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->catalog, std::nullopt);
  EXPECT_EQ(first->subscription, std::nullopt);
  EXPECT_FALSE(first->dns.ai_via_comss);

  fetched.last_updated = 20;
  ASSERT_TRUE(store_fetched_preset(fetched));
  EXPECT_EQ(stored("Downloaded").last_updated, 20u);

  PresetRecord elsewhere = fetched;
  elsewhere.source_url = "https://other.example/a.yaml";
  EXPECT_EQ(store_fetched_preset(elsewhere).error(), WgError::PresetNameConflict("Downloaded"));

  // A pasted profile has no address; it must not replace the user's own
  // preset of the same name, which has none either.
  PresetRecord mine = minimal_preset("Mine");
  mine.description = "own";
  ASSERT_TRUE(save_preset_file(mine));
  PresetRecord pasted = minimal_preset("Mine");
  EXPECT_EQ(store_fetched_preset(pasted).error(), WgError::PresetNameConflict("Mine"));
  EXPECT_EQ(stored("Mine"), mine);
  EXPECT_EQ(stored("Downloaded").last_updated, 20u);
}

TEST_F(PresetStores, EveryRuleOfAFetchedPresetIsChecked) {
  PresetRecord preset = minimal_preset("Lists");
  preset.geosite_url = "https://lists.example/geosite.dat";
  preset.rules = {{"example.org", RuleAction::Proxy},
                  {"https://user:secret@lists.example/a.txt?token=1", RuleAction::Block},
                  {"localhost", RuleAction::Direct}};
  EXPECT_EQ(store_fetched_preset(preset).error(),
            WgError::PresetEntryInvalid(
                "rules #2: https://lists.example/\xe2\x80\xa6 (list URL must not carry credentials)"));

  preset.rules[1].entry = "https://lists.example/a.txt";
  EXPECT_EQ(store_fetched_preset(preset).error(),
            WgError::PresetEntryInvalid("rules #3: localhost (entry has no dot \xe2\x80\x94 not a domain or IP)"));

  preset.rules[2].entry = "https://lists.example/geosite.dat";
  EXPECT_EQ(store_fetched_preset(preset).error(),
            WgError::PresetEntryInvalid("rules #3: https://lists.example/\xe2\x80\xa6 (the list is the preset's "
                                        "geosite_url: a list and a geo file cannot share a cache slot)"));
  EXPECT_TRUE(load_presets()->empty());
}

}  // namespace
}  // namespace vexo::core::preset
