// The preset functions in process, against a fresh state folder and, for the
// downloads, nginx on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/presets_convert.hpp"
#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/preset/storage.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::bridge::api {
namespace {

using core::records::WgErrorKind;
using engine::test_support::run;

// A stored preset with one rule of each action and one fixed DNS answer.
constexpr std::string_view kPresetYaml = R"(name: Home
description: three rules
default: direct
geoip_url: https://geo.test/Country.mmdb
geosite_url: https://geo.test/geosite.dat
rules:
  - entry: ads.example
    action: block
  - entry: bank.example
    action: direct
  - entry: video.example
    action: proxy
dns:
  hosts:
    router.lan: 192.168.1.1
)";

// Shares the name "Home" with kPresetYaml and lists a single site, which the import turns into one
// direct rule.
constexpr std::string_view kHappJson =
    R"({"Name":"Home","Geoipurl":"","Geositeurl":"https://geo.test/geosite.dat","DirectSites":["d.example"]})";

// Runs each test on a fresh state folder, so a listing starts out empty and the same preset names
// can be used again from test to test.
class PresetsApiTest : public ::testing::Test {
 protected:
  void SetUp() override { core::api::testing::fresh_api_state_base(); }

  // A preset that survives a save and a read unchanged. Its hosts are written in key order,
  // because the stored record keeps them by key and a different order here would break the
  // comparison of whole presets. It has no source URL, so it counts as the user's own preset and
  // cannot be updated from the network.
  static Preset sample(std::string name = "Mine") {
    Preset p;
    p.name = std::move(name);
    p.description = "edited";
    p.default_action = "proxy";
    p.geoip_url = "https://geo.test/Country.mmdb";
    p.geosite_url = "https://geo.test/geosite.dat";
    // One block, one direct and two proxy rules: the summary counts 1, 1 and 2 show a proxy count
    // that was mixed up with another.
    p.rules = {{"ads.example", "block"}, {"bank.example", "direct"}, {"a.example", "proxy"}, {"b.example", "proxy"}};
    p.dns_hosts = {{"a.lan", "10.0.0.1"}, {"b.lan", "10.0.0.2"}};
    p.dns_remote = {"1.1.1.1"};
    return p;
  }

  static std::vector<std::string> listed_names() {
    auto listed = Impl<id::list_presets>::call();
    // EXPECT and not ASSERT, since the fatal macros need a function returning void. A failed
    // listing is recorded here and then gives an empty vector.
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> names;
    if (listed) {
      for (const auto& s : *listed) names.push_back(s.name);
    }
    return names;
  }
};

// Checks kind and full text of an error. The fatal assertion comes first because error() may not
// be read from a result that holds a value; it leaves this helper only, so the calling test goes
// on to its next line.
void expect_failure(const auto& got, WgErrorKind kind, std::string_view text) {
  ASSERT_FALSE(got.has_value()) << text;
  EXPECT_EQ(got.error().kind(), kind) << got.error().display();
  EXPECT_EQ(got.error().text(), text);
}

// The first listing runs before the presets folder is created, the second on the folder once it
// exists but holds nothing.
TEST_F(PresetsApiTest, AnEmptyOrMissingFolderListsNothing) {
  EXPECT_TRUE(listed_names().empty());
  std::filesystem::create_directories(*core::preset::presets_dir());
  EXPECT_TRUE(listed_names().empty());
}

// Follows a preset through both conversions: save_preset turns it into a record and answers with
// the summary, read_preset loads the record and turns it back.
TEST_F(PresetsApiTest, SaveThenReadGivesThePresetBackWithItsSummary) {
  Preset in = sample();
  // Id and version are both set, as a lone one would be dropped on saving and the comparison with
  // the input would fail.
  in.catalog_id = "ru-basic";
  in.catalog_version = 3;
  auto saved = Impl<id::save_preset>::call(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(saved->name, "Mine");
  EXPECT_EQ(saved->block_rules, 1u);
  EXPECT_EQ(saved->direct_rules, 1u);
  EXPECT_EQ(saved->proxy_rules, 2u);
  EXPECT_EQ(saved->dns_hosts, 2u);
  EXPECT_EQ(saved->catalog_id, "ru-basic");

  auto read = Impl<id::read_preset>::call("Mine");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Compares whole presets, so a field that either conversion forgets shows up here as soon as the
  // sample gives it a value other than the default.
  EXPECT_EQ(*read, in);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Mine"});
}

// The subscription install puts an origin on the stored preset; reading it and saving it again as
// a user's edit must lose that origin.
TEST_F(PresetsApiTest, SaveDropsTheSubscriptionOriginAndAHalfCatalogueOrigin) {
  ASSERT_TRUE(Impl<id::install_subscription_preset>::call(std::string(kPresetYaml), "Home", "sub-1", 1700000000, "f00d")
                  .has_value());
  auto read = Impl<id::read_preset>::call("Home");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->subscription_id, "sub-1");

  // The edit still carries subscription_id "sub-1" from the read, so it is the conversion on
  // saving that drops it.
  Preset edited = *read;
  edited.catalog_id = "only-an-id";  // no version: not a catalogue origin
  auto saved = Impl<id::save_preset>::call(edited);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(saved->subscription_id, std::nullopt);
  EXPECT_EQ(saved->catalog_id, std::nullopt);
  // Read again from storage, because the summary above was built from the record in memory and
  // does not prove what was written.
  auto again = Impl<id::read_preset>::call("Home");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->subscription_id, std::nullopt);
  EXPECT_EQ(again->catalog_id, std::nullopt);
  EXPECT_EQ(again->catalog_version, std::nullopt);
}

// Each case fails in preset_from_bridge, which save_preset calls before it writes, so the closing
// listing must be empty.
TEST_F(PresetsApiTest, SaveRefusesUnknownActionsAndStoresNothing) {
  struct Case {
    std::string default_action;
    std::string rule_action;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Proxy", "proxy", R"(default action must be "direct" or "proxy", got "Proxy")"},
      {"", "proxy", R"(default action must be "direct" or "proxy", got "")"},
      {"direct", "reject", R"(rule action must be block, direct or proxy, got "reject")"},
      {"direct", "Block", R"(rule action must be block, direct or proxy, got "Block")"},
      // The default is checked first.
      {"block", "reject", R"(default action must be "direct" or "proxy", got "block")"},
  };
  for (const auto& c : cases) {
    Preset p = sample();
    p.default_action = c.default_action;
    // Appended behind the four valid rules of the sample, so the check has to get past these to
    // reach the bad one.
    p.rules.push_back({"x.example", c.rule_action});
    expect_failure(Impl<id::save_preset>::call(p), WgErrorKind::PresetParse, c.text);
  }
  EXPECT_TRUE(listed_names().empty());
}

// update_preset searches the listing itself and builds its own message without quotes, while the
// other three functions here report the id in quotes. The texts are compared in full, so a change
// to either form fails here.
TEST_F(PresetsApiTest, AbsentIdsNameTheIdQuotedExceptInUpdate) {
  expect_failure(Impl<id::read_preset>::call("Nope"), WgErrorKind::PresetParse, R"(preset "Nope" not found)");
  expect_failure(Impl<id::set_preset_ai_via_comss>::call("Nope", true), WgErrorKind::PresetParse,
                 R"(preset "Nope" not found)");
  expect_failure(Impl<id::duplicate_preset>::call("Nope", "Copy"), WgErrorKind::PresetParse,
                 R"(preset "Nope" not found)");
  expect_failure(run(Impl<id::update_preset>::call("Nope")), WgErrorKind::PresetParse, "preset Nope not found");

  ASSERT_TRUE(Impl<id::save_preset>::call(sample()).has_value());
  // The missing source URL is found before a download begins, so this needs no server.
  expect_failure(run(Impl<id::update_preset>::call("Mine")), WgErrorKind::PresetFetch, "preset Mine has no source_url");
}

// Name, source and catalogue origin are the copy's own matter, while the rules come over from the
// original.
TEST_F(PresetsApiTest, DuplicateTrimsTheNameAndDropsTheOrigin) {
  Preset in = sample();
  in.source_url = "https://presets.test/mine.yaml";
  in.last_updated = 1700000000;
  in.catalog_id = "c";
  in.catalog_version = 1;
  ASSERT_TRUE(Impl<id::save_preset>::call(in).has_value());
  // Gives the duplicate below a name to collide with.
  ASSERT_TRUE(Impl<id::save_preset>::call(sample("Other")).has_value());

  expect_failure(Impl<id::duplicate_preset>::call("Mine", "  "), WgErrorKind::PresetParse, "new preset name is empty");
  // The name is trimmed before the conflict check: " Other " meets the stored "Other", and the
  // error text is the trimmed name alone.
  expect_failure(Impl<id::duplicate_preset>::call("Mine", " Other "), WgErrorKind::PresetNameConflict, "Other");

  auto copy = Impl<id::duplicate_preset>::call("Mine", "  Copy ");
  ASSERT_TRUE(copy.has_value()) << copy.error().display();
  EXPECT_EQ(copy->name, "Copy");
  EXPECT_EQ(copy->source_url, std::nullopt);
  EXPECT_EQ(copy->last_updated, std::nullopt);
  EXPECT_EQ(copy->catalog_id, std::nullopt);
  EXPECT_EQ(copy->proxy_rules, 2u);
  // Copy was stored last yet is expected first: the listing is compared in name order, not in the
  // order of saving.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Copy", "Mine", "Other"}));
}

// Deleting is repeatable: a name that was never stored and one that is already gone both count as
// success.
TEST_F(PresetsApiTest, DeleteRemovesThePresetAndAnAbsentOneIsNoError) {
  ASSERT_TRUE(Impl<id::save_preset>::call(sample()).has_value());
  EXPECT_TRUE(Impl<id::delete_preset>::call("Nope").has_value());
  EXPECT_TRUE(Impl<id::delete_preset>::call("Mine").has_value());
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(Impl<id::delete_preset>::call("Mine").has_value());
}

// Reads the real asset from the source tree, so a change to that pack's name, default action or
// number of rules has to be made here too.
TEST_F(PresetsApiTest, TheShippedStarterPackInstallsUnderItsOwnName) {
  const char* source = std::getenv("VEXO_SOURCE_DIR");
  // Without the variable there is no path to the assets, so the test is skipped and does not fail.
  if (source == nullptr) GTEST_SKIP() << "VEXO_SOURCE_DIR is not set (run through ctest)";
  std::ifstream in(std::filesystem::path(source) / "assets/presets/starter-packs/russian-default-all.yaml");
  ASSERT_TRUE(in) << "the starter pack is missing";
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With no name passed, the preset takes the one in the document; the third argument becomes its
  // catalogue id.
  auto installed = Impl<id::install_yaml_as_preset>::call(yaml, std::nullopt, "russian-default-all");
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(installed->name, "Russian Default All");
  auto read = Impl<id::read_preset>::call("Russian Default All");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->catalog_id, "russian-default-all");
  EXPECT_EQ(read->default_action, "proxy");
  EXPECT_EQ(read->rules.size(), 3u);
}

// The first text of a pair is both the file name without its extension and the catalogue id, the
// second is the name inside the document. A new pack is covered once its pair is added.
TEST_F(PresetsApiTest, EveryListedStarterPackInstallsUnderItsOwnName) {
  const char* source = std::getenv("VEXO_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VEXO_SOURCE_DIR is not set (run through ctest)";
  const std::pair<const char*, const char*> packs[] = {{"ai-services", "AI Services"},
                                                       {"streaming", "Streaming Bundle"},
                                                       {"social-unblock", "Social Unblock"},
                                                       {"ad-block", "Ad-block Lite"}};
  for (const auto& [pack, name] : packs) {
    std::ifstream in(std::filesystem::path(source) / "assets/presets/starter-packs" / (std::string(pack) + ".yaml"));
    // Fatal, so the loop ends at the first pack that fails and the later ones are not tried; the
    // pack is printed to tell which one it was.
    ASSERT_TRUE(in) << pack;
    const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto installed = Impl<id::install_yaml_as_preset>::call(yaml, std::nullopt, pack);
    ASSERT_TRUE(installed.has_value()) << pack << ": " << installed.error().display();
    EXPECT_EQ(installed->name, name);
    auto read = Impl<id::read_preset>::call(name);
    ASSERT_TRUE(read.has_value()) << pack;
    EXPECT_EQ(read->catalog_id, pack);
    EXPECT_FALSE(read->rules.empty()) << pack;
  }
}

// A catalogue id makes a valid version necessary. The refused cases come first and must leave the
// folder empty, then one install shows the origin being stored.
TEST_F(PresetsApiTest, InstallYamlChecksTheCatalogueOrigin) {
  // The upper bound is the largest unsigned 32-bit number; the cases below try -1, 4294967296 as
  // the first value above it, and the fraction 1.5.
  const std::string kNotAVersion = "catalog asset's catalog_version is not a whole number from 0 to 4294967295";
  // The text ends in a line break, so a line appended to it becomes a new key at the top level. On
  // its own it has no catalog_version.
  const std::string yaml(kPresetYaml);
  struct Case {
    std::string yaml;
    std::optional<std::string> catalog_id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {yaml, "x", "catalog asset has no catalog_version"},
      {yaml + "catalog_version: -1\n", "x", kNotAVersion},
      {yaml + "catalog_version: 4294967296\n", "x", kNotAVersion},
      {yaml + "catalog_version: 1.5\n", "x", kNotAVersion},
      {yaml + "catalog_version: 2\n", "  ", "catalog asset id is empty"},
  };
  for (const auto& c : cases) {
    expect_failure(Impl<id::install_yaml_as_preset>::call(c.yaml, std::nullopt, c.catalog_id), WgErrorKind::PresetParse,
                   c.text);
  }
  // The list is never closed, so the YAML itself is unreadable. Only the start of the message is
  // compared, which leaves the wording after it free.
  auto bad = Impl<id::install_yaml_as_preset>::call("rules: [", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), WgErrorKind::PresetParse);
  EXPECT_TRUE(bad.error().text().starts_with("preset YAML: ")) << bad.error().text();
  EXPECT_TRUE(listed_names().empty());

  // The given name is trimmed and wins over the "Home" in the document.
  auto installed = Impl<id::install_yaml_as_preset>::call(yaml + "catalog_version: 7\n", " Basic ", "ru-basic");
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(installed->name, "Basic");
  auto read = Impl<id::read_preset>::call("Basic");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->catalog_id, "ru-basic");
  EXPECT_EQ(read->catalog_version, 7u);
  EXPECT_EQ(read->dns_hosts, (std::vector<TextPair>{{"router.lan", "192.168.1.1"}}));
}

// An id or a name of a single space is refused like an empty one.
TEST_F(PresetsApiTest, InstallSubscriptionPresetNeedsAnIdAndAName) {
  const std::string yaml(kPresetYaml);
  expect_failure(Impl<id::install_subscription_preset>::call(yaml, "Home", " ", std::nullopt, "f"),
                 WgErrorKind::PresetParse, "subscription id is empty");
  expect_failure(Impl<id::install_subscription_preset>::call(yaml, " ", "sub", std::nullopt, "f"),
                 WgErrorKind::PresetParse, "subscription preset name is empty");
  // The profile renamed: the subscription's old preset goes.
  ASSERT_TRUE(Impl<id::install_subscription_preset>::call(yaml, "Old", "sub", 1, "f").has_value());
  // Same subscription id with another name, so this is a rename: "New" takes the place of "Old"
  // and the listing holds one preset, not two.
  auto renamed = Impl<id::install_subscription_preset>::call(yaml, "New", "sub", 2, "g");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
  EXPECT_EQ(renamed->subscription_id, "sub");
  EXPECT_EQ(listed_names(), std::vector<std::string>{"New"});
}

// The import clears the source URL before storing, so even the same text pasted twice conflicts
// with itself. A refused paste must leave the stored preset untouched.
TEST_F(PresetsApiTest, AHappProfileNeverReplacesAStoredPresetOfItsName) {
  auto imported = run(Impl<id::import_happ_preset>::call(std::string(kHappJson)));
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  // The id handed back is the name the preset was stored under, which is what read_preset takes.
  EXPECT_EQ(imported->preset_id, "Home");
  auto read = Impl<id::read_preset>::call("Home");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->rules, (std::vector<TextPair>{{"d.example", "direct"}}));

  // A second paste of the same name, and a paste over the user's own preset.
  expect_failure(run(Impl<id::import_happ_preset>::call(std::string(kHappJson))), WgErrorKind::PresetNameConflict,
                 "Home");
  ASSERT_TRUE(Impl<id::save_preset>::call(sample("Own")).has_value());
  std::string over(kHappJson);
  // Six characters are the name with its two quotes; searching with the quotes makes sure that the
  // whole JSON value is replaced.
  over.replace(over.find("\"Home\""), 6, "\"Own\"");
  expect_failure(run(Impl<id::import_happ_preset>::call(over)), WgErrorKind::PresetNameConflict, "Own");
  auto own = Impl<id::read_preset>::call("Own");
  ASSERT_TRUE(own.has_value());
  // Compared with a newly built sample, so a partial overwrite by the refused import would show.
  EXPECT_EQ(*own, sample("Own"));

  // The JSON breaks off after the key, so the import fails while reading it and never gets to
  // storing.
  auto unreadable = run(Impl<id::import_happ_preset>::call("{\"Name\":"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("happ JSON: ")) << unreadable.error().text();
}

// The conversion hands the preset back for the caller to use; the listing at the end proves that
// neither the good nor the refused input reached the folder.
TEST_F(PresetsApiTest, ConvertClashYamlStoresNothing) {
  // Two Clash rules give one preset rule: REJECT becomes a block rule, while the catch-all
  // MATCH,DIRECT becomes the default action "direct".
  const std::string clash = "rules:\n  - DOMAIN-SUFFIX,ads.example,REJECT\n  - MATCH,DIRECT\n";
  auto converted = Impl<id::convert_clash_yaml_to_preset>::call(clash, std::nullopt);
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  EXPECT_EQ(converted->name, "Imported from Clash");
  EXPECT_EQ(converted->description, "Converted from a Clash classic YAML.");
  EXPECT_EQ(converted->default_action, "direct");
  ASSERT_EQ(converted->rules.size(), 1u);
  EXPECT_EQ(converted->rules[0].second, "block");
  auto named = Impl<id::convert_clash_yaml_to_preset>::call(clash, "Work");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "Work");
  expect_failure(Impl<id::convert_clash_yaml_to_preset>::call("proxies: []\n", std::nullopt), WgErrorKind::PresetParse,
                 "missing or empty `rules:` block — not a Clash config");
  EXPECT_TRUE(listed_names().empty());
}

// The flag is written by its own function and not through save_preset, so it is read back from
// storage to show that it was kept.
TEST_F(PresetsApiTest, AiViaComssIsStoredAndClearingShippedDnsRunsOnce) {
  ASSERT_TRUE(Impl<id::save_preset>::call(sample()).has_value());
  ASSERT_TRUE(Impl<id::set_preset_ai_via_comss>::call("Mine", true).has_value());
  auto read = Impl<id::read_preset>::call("Mine");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->ai_via_comss);

  (void)Impl<id::clear_shipped_preset_dns>::call();
  // The count of the first call was left unchecked; this second one is expected to have nothing
  // more to clear.
  EXPECT_EQ(Impl<id::clear_shipped_preset_dns>::call(), 0u);
}

// Adds a local nginx to the fresh state folder, so that downloads run through the real HTTP path
// without leaving the machine.
class PresetsDownloadTest : public PresetsApiTest {
 protected:
  // Hides the base version, which therefore has to be called here, or the tests would run without
  // a fresh state folder.
  void SetUp() override {
    PresetsApiTest::SetUp();
    nginx_.emplace(dir_.path());
    // A machine where nginx cannot start skips these tests, with the start error as the reason; a
    // skip in SetUp keeps the test body from running.
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
  }
  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while its folder still exists.
  engine::test_support::ScratchDir dir_{"presets-api-download"};
  // Optional because the server is created in SetUp, after the base fixture is ready.
  std::optional<engine::test_support::Nginx> nginx_;
};

// Both addresses serve the same document, so the name "Home" is the same and the source URL alone
// decides between replacing and PresetNameConflict.
TEST_F(PresetsDownloadTest, AddFromUrlReplacesOnlyAPresetOfTheSameUrl) {
  nginx_->serve("a.yaml", kPresetYaml);
  nginx_->serve("b.yaml", kPresetYaml);
  const std::string a = nginx_->http("a.yaml");
  auto first = run(Impl<id::add_preset_from_url>::call(a));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->name, "Home");
  // The document names no source; the URL is put on the record after the download.
  EXPECT_EQ(first->source_url, a);
  // The time comes from the system clock, so only its presence is checked.
  EXPECT_TRUE(first->last_updated.has_value());
  EXPECT_EQ(first->block_rules, 1u);

  auto again = run(Impl<id::add_preset_from_url>::call(a));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  expect_failure(run(Impl<id::add_preset_from_url>::call(nginx_->http("b.yaml"))), WgErrorKind::PresetNameConflict,
                 "Home");
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Home"});
}

// Adds a preset, changes the document behind its URL and updates it: the rules must be the new
// ones, the name and the URL the old ones.
TEST_F(PresetsDownloadTest, UpdateKeepsTheStoredNameAndSource) {
  nginx_->serve("home.yaml", kPresetYaml);
  const std::string url = nginx_->http("home.yaml");
  ASSERT_TRUE(run(Impl<id::add_preset_from_url>::call(url)).has_value());
  // The source now names the preset otherwise and holds one more rule.
  std::string renamed(kPresetYaml);
  // Ten characters cover "name: Home" exactly, so the line break after it stays.
  renamed.replace(renamed.find("name: Home"), 10, "name: Renamed");
  const std::string last = "    action: proxy\n";
  // The text occurs once, in the last rule, so the new rule lands at the end of the list and
  // before the dns section.
  renamed.insert(renamed.find(last) + last.size(), "  - entry: more.example\n    action: proxy\n");
  // Served under the same path, so the stored URL now leads to the changed document.
  nginx_->serve("home.yaml", renamed);

  auto updated = run(Impl<id::update_preset>::call("Home"));
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(updated->name, "Home");
  EXPECT_EQ(updated->source_url, url);
  // video.example and the added more.example make two, which proves that the new document was
  // stored.
  EXPECT_EQ(updated->proxy_rules, 2u);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Home"});
}

// The two failures lie on either side of the download: one request gets no document, the other
// gets one that cannot be parsed. Both return before the storing step.
TEST_F(PresetsDownloadTest, DownloadAndDocumentFailuresStoreNothing) {
  nginx_->serve("bad.yaml", "rules: [\n");
  auto missing = run(Impl<id::add_preset_from_url>::call(nginx_->http("missing.yaml")));
  // The message gives the status and the host, without the port or the path, so it can be compared
  // in full although the server's address is set at run time.
  expect_failure(missing, WgErrorKind::PresetFetch, "HTTP 404 Not Found from 127.0.0.1");
  auto bad = run(Impl<id::add_preset_from_url>::call(nginx_->http("bad.yaml")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), WgErrorKind::PresetParse);
  EXPECT_TRUE(bad.error().text().starts_with("preset YAML: ")) << bad.error().text();
  EXPECT_TRUE(listed_names().empty());
}

}  // namespace
}  // namespace vexo::bridge::api
