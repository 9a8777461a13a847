#include "core/preset/storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "core/preset/preset_test_state.hpp"

namespace vexo::core::preset {
namespace {

namespace fs = std::filesystem;
using records::RuleAction;
using records::WgError;
using records::WgErrorKind;
using testing::event_count;
using testing::event_field;
using testing::minimal_preset;

class PresetStorage : public testing::ScratchStateTest {
 protected:
  // A preset file holding `name`, with a description to tell copies apart.
  fs::path put_preset(const std::string& file, const std::string& name, const std::string& description = "") {
    PresetRecord record = minimal_preset(name);
    record.description = description;
    return put(file, preset_yaml_text(record).value());
  }

  void save(const PresetRecord& record) {
    auto saved = save_preset_file(record);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }

  std::vector<PresetRecord> listed() {
    auto presets = load_presets();
    EXPECT_TRUE(presets.has_value()) << presets.error();
    return presets.value_or(std::vector<PresetRecord>{});
  }

  std::vector<std::string> listed_names() {
    std::vector<std::string> out;
    for (const PresetRecord& p : listed()) out.push_back(p.name);
    return out;
  }

  std::optional<std::string> description_of(const std::string& name) {
    for (const PresetRecord& p : listed()) {
      if (p.name == name) return p.description;
    }
    return std::nullopt;
  }
};

void expect_error(const std::expected<void, WgError>& result, WgErrorKind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().text(), text);
}

TEST(PresetFileNames, SlugsStemsAndFiles) {
  struct Case {
    std::string name;
    std::string slug;
    std::string shared;
    std::string own;
  };
  const std::vector<Case> cases = {
      {"My  VPN!", "my-vpn", "my-vpn.yaml", "my-vpn.yaml"},
      {"--a", "a", "a.yaml", "a.yaml"},
      {"Привет", "", "preset.yaml", "preset-dd679c0b.yaml"},
      {"Мир", "", "preset.yaml", "preset-6b94b79a.yaml"},
      {"!!!", "", "preset.yaml", "preset-e84c538e.yaml"},  // ASCII without a slug
      {"Café", "caf", "caf.yaml", "caf-73473dcc.yaml"},    // a slug, but not ASCII
      {"../../etc/Passwd", "etc-passwd", "etc-passwd.yaml", "etc-passwd.yaml"},
      {"Ab12 - x9", "ab12-x9", "ab12-x9.yaml", "ab12-x9.yaml"},
  };
  const fs::path dir = "/p";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preset_slug(c.name), c.slug);
    EXPECT_EQ(preset_file_stem(c.name), c.slug.empty() ? "preset" : c.slug);
    EXPECT_EQ(preset_shared_file(dir, c.name), dir / c.shared);
    EXPECT_EQ(preset_own_file(dir, c.name), dir / c.own);
  }
}

TEST_F(PresetStorage, FolderAndExtensions) {
  EXPECT_EQ(presets_dir().value(), presets_);
  // A missing folder is empty and is not created by reading it.
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(fs::exists(presets_));

  put_preset("notes.txt", "Text");
  put_preset("upper.YAML", "Upper");
  put_preset("short.yml", "Short");
  put_preset("plain.yaml", "Plain");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Plain", "Short"}));
}

TEST_F(PresetStorage, CyrillicNamesFindTheirOwnFiles) {
  save(minimal_preset("Привет"));
  EXPECT_EQ(folder(), std::vector<std::string>{"preset.yaml"});

  // preset.yaml holds another preset: the second name goes to its own file,
  // and keeps finding it.
  PresetRecord world = minimal_preset("Мир");
  save(world);
  world.description = "again";
  save(world);
  EXPECT_EQ(folder(), (std::vector<std::string>{"preset-6b94b79a.yaml", "preset.yaml"}));
  EXPECT_EQ(read_preset_at(presets_ / "preset-6b94b79a.yaml")->description, "again");

  PresetRecord hello = minimal_preset("Привет");
  hello.description = "updated";
  save(hello);
  EXPECT_EQ(read_preset_at(presets_ / "preset.yaml")->description, "updated");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Мир", "Привет"}));
}

TEST_F(PresetStorage, NameConflicts) {
  put_preset("my-vpn.yaml", "my vpn");
  expect_error(save_preset_file(minimal_preset("My VPN")), WgErrorKind::PresetNameConflict, "my vpn");
  EXPECT_EQ(folder(), std::vector<std::string>{"my-vpn.yaml"});

  // Both files of a Cyrillic name hold other presets: the own file's names it.
  put_preset("preset.yaml", "Other");
  put_preset("preset-dd679c0b.yaml", "Другой");
  expect_error(save_preset_file(minimal_preset("Привет")), WgErrorKind::PresetNameConflict, "Другой");
}

TEST_F(PresetStorage, APresetInTwoFilesListsOnceFromTheNewest) {
  const fs::path shared = put_preset("a.yaml", "A", "shared");
  const fs::path copy = put_preset("a-copy.yaml", "A", "copy");
  const fs::path old = put_preset("a-old.yml", "A", "old");
  put_preset("b.yaml", "B");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(shared, now);
  fs::last_write_time(copy, now);
  fs::last_write_time(old, now - std::chrono::hours(1));
  {
    log::CaptureSink sink;
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(description_of("A"), "shared");  // equal times: the shared file wins
    EXPECT_EQ(event_field(sink, "a preset held in two files is listed from the one written last", "copies"), "2");
    EXPECT_EQ(sink.events().at(0).target, "vexo_wg_core::preset::storage");
  }
  fs::last_write_time(copy, now + std::chrono::seconds(1));
  EXPECT_EQ(description_of("A"), "copy");
}

TEST_F(PresetStorage, AWriteMovesFromTheOwnFileToAFreedSharedFile) {
  put_preset("preset.yaml", "Other");
  save(minimal_preset("Привет"));
  save(minimal_preset("Мир"));
  EXPECT_EQ(folder(), (std::vector<std::string>{"preset-6b94b79a.yaml", "preset-dd679c0b.yaml", "preset.yaml"}));

  fs::remove(presets_ / "preset.yaml");
  PresetRecord hello = minimal_preset("Привет");
  hello.description = "moved";
  save(hello);
  EXPECT_EQ(folder(), (std::vector<std::string>{"preset-6b94b79a.yaml", "preset.yaml"}));
  EXPECT_EQ(read_preset_at(presets_ / "preset.yaml")->description, "moved");

  // The same when the shared file holds no preset (damaged): it is kept
  // aside, and the hashed copy goes.
  put("preset.yaml", "garbage: [");
  save(minimal_preset("Мир"));
  EXPECT_EQ(folder(), (std::vector<std::string>{"preset.yaml", "preset.yaml.corrupt"}));
  EXPECT_EQ(read_preset_at(presets_ / "preset.yaml")->name, "Мир");
}

TEST_F(PresetStorage, Duplicate) {
  PresetRecord source = minimal_preset("Src");
  source.source_url = "https://s.example/src.yaml";
  source.last_updated = 99;
  source.catalog = CatalogOrigin{"ad-block", 2};
  source.subscription = SubscriptionOrigin{"sub", 1, "fp"};
  source.rules = {PresetRule{"geosite:ads", RuleAction::Block}};
  source.dns.remote = {"9.9.9.9"};
  save(source);

  auto copy = duplicate_preset_files("Src", "  New copy \t");
  ASSERT_TRUE(copy.has_value()) << copy.error().display();
  PresetRecord want = source;
  want.name = "New copy";
  want.source_url.reset();
  want.last_updated.reset();
  want.catalog.reset();
  want.subscription.reset();
  EXPECT_EQ(*copy, want);
  EXPECT_EQ(*read_preset_at(presets_ / "new-copy.yaml"), want);
  EXPECT_EQ(*read_preset_at(presets_ / "src.yaml"), source);

  auto blank = duplicate_preset_files("Src", " \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), WgError::PresetParse("new preset name is empty"));
  auto taken = duplicate_preset_files("Src", " New copy ");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), WgError::PresetNameConflict("New copy"));
  auto missing = duplicate_preset_files("Nope", "Other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), WgError::PresetParse("preset \"Nope\" not found"));
}

TEST_F(PresetStorage, SetAiViaComss) {
  save(minimal_preset("Src"));
  const fs::path file = presets_ / "src.yaml";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  ASSERT_TRUE(set_ai_via_comss("Src", false).has_value());  // the value it has: nothing written
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_TRUE(set_ai_via_comss("Src", true).has_value());
  EXPECT_TRUE(read_preset_at(file)->dns.ai_via_comss);
  expect_error(set_ai_via_comss("src", true), WgErrorKind::PresetParse, "preset \"src\" not found");
}

TEST_F(PresetStorage, Delete) {
  put_preset("dup.yaml", "Dup");
  put_preset("mi.yaml", "mi");
  put_preset("preset.yaml", "Другой");
  put_preset("preset-dd679c0b.yaml", "Привет");
  ASSERT_TRUE(delete_preset_files("Dup").has_value());
  ASSERT_TRUE(delete_preset_files("MI").has_value());  // mi.yaml holds another name
  ASSERT_TRUE(delete_preset_files("Привет").has_value());
  ASSERT_TRUE(delete_preset_files("Nobody").has_value());
  EXPECT_EQ(folder(), (std::vector<std::string>{"mi.yaml", "preset.yaml"}));

  // Both copies of one name go.
  put_preset("preset-dd679c0b.yaml", "Привет");
  put_preset("preset.yaml", "Привет");
  ASSERT_TRUE(delete_preset_files("Привет").has_value());
  EXPECT_EQ(folder(), std::vector<std::string>{"mi.yaml"});
}

TEST_F(PresetStorage, AHostileFolderStillLists) {
  put_preset("good.yaml", "Good");
  put("legacy.yaml",
      "name: Legacy\ndefault: proxy\ngeoip_url: g\ngeosite_url: s\nroute_order: []\n"
      "rules: [{entry: a.example, action: tunnel}]\nblock: [b.example]\n");
  put("unknown.yaml",
      "name: U\ndefault: proxy\ngeoip_url: g\ngeosite_url: s\n"
      "rules: [{entry: a.example, action: tunnel}]\n");
  put("bad.yaml", "name: [unclosed\n");
  const std::string whole = preset_yaml_text(minimal_preset("Cut")).value();
  put("truncated.yaml", whole.substr(0, whole.find("geoip_url") + 5));  // cut in a key
  put("deep.yaml", "name: D\ndefault: proxy\ngeoip_url: g\ngeosite_url: s\nx: " + std::string(200, '[') +
                       std::string(200, ']') + "\n");
  put("latin1.yaml", "name: Caf\xe9\ndefault: proxy\ngeoip_url: g\ngeosite_url: s\n");
  put_preset("shout.YAML", "Shout");
  fs::create_directories(presets_ / "x.yaml");
  ASSERT_EQ(::mkfifo((presets_ / "y.yaml").c_str(), 0600), 0);
  const fs::path big = put("big.yaml", whole);
  fs::resize_file(big, kPresetFileMaxBytes + 1);

  log::CaptureSink sink;
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Good", "Legacy"}));
  std::set<std::pair<std::string, std::string>> warned;
  for (const log::Event& e : sink.events()) {
    if (e.message != "preset read" && e.message != "preset parse") continue;
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].key, "path");
    EXPECT_EQ(e.fields[1].key, "error");
    warned.emplace(e.message, fs::path(e.fields[0].value).filename().string());
  }
  const std::set<std::pair<std::string, std::string>> want = {
      {"preset read", "x.yaml"},      {"preset read", "y.yaml"},        {"preset read", "big.yaml"},
      {"preset read", "latin1.yaml"}, {"preset parse", "bad.yaml"},     {"preset parse", "truncated.yaml"},
      {"preset parse", "deep.yaml"},  {"preset parse", "unknown.yaml"},
  };
  EXPECT_EQ(warned, want);
  EXPECT_EQ(read_preset_at(presets_ / "y.yaml"), std::nullopt);
  EXPECT_EQ(read_preset_at(presets_ / "unknown.yaml"), std::nullopt);
}

TEST_F(PresetStorage, AFailedWriteLeavesEveryStoredPreset) {
  put_preset("a.yaml", "A");
  put_preset("elsewhere.yaml", "C", "old");
  fs::create_directories(presets_ / "c.yaml" / "inside");
  PresetRecord c = minimal_preset("C");
  c.description = "new";
  auto saved = save_preset_file(c);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), WgErrorKind::PresetParse);
  EXPECT_TRUE(saved.error().text().starts_with("write: ")) << saved.error().text();
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(description_of("C"), "old");
  EXPECT_EQ(folder(), (std::vector<std::string>{"a.yaml", "c.yaml", "elsewhere.yaml"}));  // no temporaries
}

TEST_F(PresetStorage, AWriteCutShortKeepsTheStoredFile) {
  PresetRecord p = minimal_preset("P");
  p.description = "stored";
  save(p);
  const std::string stored = read("p.yaml");

  // Files may grow to 4 KiB only: the new text (64 KiB) cannot be written.
  p.description = std::string(64 * 1024, 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_preset_file(p);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "write: File too large (os error 27)");
  EXPECT_EQ(read("p.yaml"), stored);
  EXPECT_EQ(folder(), std::vector<std::string>{"p.yaml"});
}

TEST_F(PresetStorage, WhatHoldsNoPresetAtTheTargetIsKeptAside) {
  put("my-vpn.yaml", "name: [damaged");
  log::CaptureSink sink;
  save(minimal_preset("My VPN"));
  EXPECT_EQ(read("my-vpn.yaml.corrupt"), "name: [damaged");
  EXPECT_EQ(read_preset_at(presets_ / "my-vpn.yaml")->name, "My VPN");
  constexpr std::string_view kKeptAside =
      "a file in the presets folder holds no readable preset and is kept aside before it is replaced";
  EXPECT_EQ(event_field(sink, kKeptAside, "copy"), (presets_ / "my-vpn.yaml.corrupt").string());
  EXPECT_TRUE(event_field(sink, kKeptAside, "error").has_value());

  // A FIFO is moved aside unread, so the save never blocks on it.
  ASSERT_EQ(::mkfifo((presets_ / "fifo.yaml").c_str(), 0600), 0);
  save(minimal_preset("FIFO"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(presets_ / "fifo.yaml.corrupt")));
  EXPECT_EQ(read_preset_at(presets_ / "fifo.yaml")->name, "FIFO");

  // When the copy cannot be made, nothing is written.
  put("keep.yaml", "not: a preset");
  fs::create_directories(presets_ / "keep.yaml.corrupt" / "inside");
  expect_error(save_preset_file(minimal_preset("Keep")), WgErrorKind::PresetParse,
               "write: keep.yaml holds no readable preset and could not be kept aside: Is a directory (os error 21)");
  EXPECT_EQ(read("keep.yaml"), "not: a preset");
}

TEST_F(PresetStorage, ALinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "not a preset";
  fs::create_directories(presets_);
  fs::create_symlink(victim, presets_ / "my-vpn.yaml");
  save(minimal_preset("My VPN"));
  EXPECT_EQ(platform::testing::read_test_file(victim), "not a preset");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(presets_ / "my-vpn.yaml")));
  EXPECT_EQ(read_preset_at(presets_ / "my-vpn.yaml")->name, "My VPN");
  EXPECT_EQ(fs::read_symlink(presets_ / "my-vpn.yaml.corrupt"), victim);

  // A link to a preset of the same name is read through, and replaced.
  const fs::path outside = dir_ / "outside.yaml";
  std::ofstream(outside) << preset_yaml_text(minimal_preset("Linked")).value();
  fs::create_symlink(outside, presets_ / "linked.yaml");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Linked", "My VPN"}));
  PresetRecord linked = minimal_preset("Linked");
  linked.description = "new";
  save(linked);
  EXPECT_EQ(read_preset_at(outside)->description, "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(presets_ / "linked.yaml")));
  EXPECT_EQ(read_preset_at(presets_ / "linked.yaml")->description, "new");
}

TEST_F(PresetStorage, HostileNamesStayInThePresetsFolder) {
  const std::vector<std::string> names = {
      "../../escape", "a/b",    "..",        ".", "/", "\\..\\x", "..\\..", std::string("nul\0inside", 10),
      "\x01\x1f\x7f", "Привет", "Мир/../..",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    save(minimal_preset(name));
  }
  // Nothing lands outside the folder, and every file in it is a preset file.
  EXPECT_EQ(platform::testing::read_test_file(dir_ / "escape.yaml"), "");
  std::vector<std::string> top;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) top.push_back(fs::relative(e.path(), dir_).string());
  EXPECT_EQ(top.size(), names.size() + 2) << ::testing::PrintToString(top);  // + the two folders
  for (const std::string& file : folder()) EXPECT_TRUE(file.ends_with(".yaml")) << file;

  std::set<std::string> listed_set;
  for (const std::string& n : listed_names()) listed_set.insert(n);
  EXPECT_EQ(listed_set, std::set<std::string>(names.begin(), names.end()));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto copy = duplicate_preset_files(name, name + " copy");
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    ASSERT_TRUE(set_ai_via_comss(name + " copy", true).has_value());
    ASSERT_TRUE(delete_preset_files(name).has_value());
    ASSERT_TRUE(delete_preset_files(name + " copy").has_value());
  }
  EXPECT_EQ(folder(), std::vector<std::string>{});
}

TEST_F(PresetStorage, AFileInThePlaceOfTheFolder) {
  fs::create_directories(state_);
  std::ofstream(presets_) << "x";
  auto presets = load_presets();
  ASSERT_FALSE(presets.has_value());
  EXPECT_EQ(presets.error(), "Not a directory (os error 20)");
  auto copy = duplicate_preset_files("A", "B");
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), WgError::PresetParse("list: Not a directory (os error 20)"));
  expect_error(set_ai_via_comss("A", true), WgErrorKind::PresetParse, "list: Not a directory (os error 20)");
  expect_error(save_preset_file(minimal_preset("A")), WgErrorKind::PresetParse, "mkdir: Not a directory (os error 20)");
  EXPECT_TRUE(delete_preset_files("A").has_value());  // no file holds it
}

}  // namespace
}  // namespace vexo::core::preset
