/*
 * Checks the settings record against real files, with a fake data protection and a captured log. A
 * typical test writes a document or saves a record, reads it back, and compares the whole AppState
 * together with the warnings that were logged. The fixture steers get_app_state() and
 * save_app_state() to path_ through the environment, which they consult on each call. The
 * environment and the installed data protection are shared by the whole process, so tests of this
 * fixture must not run at the same time in one process.
 */
#include "core/records/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "platform/fake/fake_data_protection.hpp"

namespace vexo::core::records {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below rely on. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// None means that the event lacks the key, which is different from an empty value. With a repeated
// key the first one counts.
std::optional<std::string> field(const log::Event& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

// Points the state base at a fresh folder through XDG_STATE_HOME (read on
// every call) and installs the fake data protection.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEXO_TEST_TMP");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name makes the folder its own.
    dir_ = fs::path(base ? base : "/tmp") / "app_state" / info->name();
    // Clears what an earlier run left. TearDown() does not delete the folder, so the files of a
    // finished test can still be looked at.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied into a string at once, because the setenv() below may invalidate the pointer that
    // getenv() returned.
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_xdg_ = old;
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    // The fixture keeps its own handle, through which tests make protection fail or count the
    // calls.
    fake_ = std::make_shared<platform::FakeDataProtection>();
    platform::set_data_protection(fake_);
    // Spelled out instead of taken from app_state_path(), so a change of the folder or file name
    // makes the tests fail.
    path_ = dir_ / "vexo-wg-client" / "app_state.json";
    log::set_max_level(log::Level::Info);
  }
  void TearDown() override {
    // An unset variable is restored as unset and not as an empty one, hence the optional.
    if (old_xdg_) {
      ::setenv("XDG_STATE_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    platform::set_data_protection(nullptr);
  }

  void write_file(std::string_view text) {
    // An ofstream does not create folders, and tests call this before any save has made one.
    fs::create_directories(path_.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    std::ofstream(path_, std::ios::binary) << text;
  }

  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) out.push_back(e.path().filename());
    // The iterator gives entries in no particular order. The sorted list lets a test show that no
    // temporary file stayed behind.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path path_;
  std::optional<std::string> old_xdg_;
  std::shared_ptr<platform::FakeDataProtection> fake_;
};

// The exact text of a default record, without a newline at the end. A changed default, key order
// or indentation shows up as a difference, and a new field has to be added here too.
const std::string kDefaultDocument = R"({
  "routing_enabled": true,
  "active_preset_id": null,
  "kill_switch_enabled": false,
  "allow_lan_mode": "auto",
  "log_level": "Info",
  "auto_connect_on_launch": false,
  "reconnect_on_network_change": true,
  "last_active_zavira_id": null,
  "tun_enabled": true,
  "system_proxy_mode": "DoNotChange",
  "system_proxy_snapshot": null,
  "mixed_port": 7890,
  "system_proxy_bypass": "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*",
  "system_proxy_bypass_local": true,
  "default_dns": {
    "direct_mode": "network",
    "direct": [],
    "remote": [
      "1.1.1.1",
      "8.8.8.8",
      "9.9.9.9"
    ]
  },
  "lan_proxy_mode": "never",
  "lan_proxy_auth": null,
  "experiments": {
    "ai_via_comss": false,
    "corporate_connections": false,
    "auto_select": false
  },
  "shipped_preset_dns_cleared": false,
  "reach_probe": {
    "global": [],
    "domestic": [],
    "country": null,
    "download_check_off": false
  }
})";

TEST(AppStateRecord, DefaultsEnumerationsAndConstants) {
  EXPECT_EQ(default_system_proxy_bypass().size(), 174u);
  EXPECT_EQ(default_remote_dns(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(builtin_direct_dns().size(), 2u);
  // An empty object leaves each field at its initial value, so the field tables and the record
  // agree on the defaults.
  EXPECT_EQ(parse_app_state("{}"), AppState{});

  EXPECT_EQ(static_cast<int>(AllowLanMode::Auto), 2);
  EXPECT_EQ(static_cast<int>(LanProxyMode::Auto), 1);
  EXPECT_EQ(allow_lan_mode_from_index(2), AllowLanMode::Auto);
  // The first index past the three names; the checks for 5 and 2 below probe the same edge of the
  // longer and the shorter table.
  EXPECT_EQ(allow_lan_mode_from_index(3), std::nullopt);
  EXPECT_EQ(lan_proxy_mode_from_index(1), LanProxyMode::Auto);
  EXPECT_EQ(system_proxy_mode_from_index(2), SystemProxyMode::Clear);
  EXPECT_EQ(log_level_from_index(4), LogLevel::Trace);
  EXPECT_EQ(log_level_from_index(5), std::nullopt);
  EXPECT_EQ(direct_mode_from_index(1), DirectMode::Custom);
  EXPECT_EQ(direct_mode_from_index(2), std::nullopt);
  EXPECT_EQ(name(AllowLanMode::Always), "always");
  EXPECT_EQ(name(SystemProxyMode::DoNotChange), "DoNotChange");
  EXPECT_EQ(name(LogLevel::Warn), "Warn");
}

struct DocCase {
  const char* what;
  std::string text;
  // Empty: the document is rejected and the defaults are read.
  std::function<void(const AppState&)> check;
};

// Each document goes through the same file. An accepted one must log nothing and then pass its own
// check; a rejected one must log one warning and give the complete defaults. For example, 70000
// does not fit mixed_port, so the "tun_enabled": false beside it must not survive either: the
// result has tun_enabled true again.
TEST_F(AppStateTest, DocumentsReadWholeOrNotAtAll) {
  // The legacy cases are built from the function itself, so they stay in step with the list that
  // to_default_dns() compares against.
  const std::vector<std::string> legacy = builtin_direct_dns();
  const std::string legacy_json = "[\"" + legacy[0] + "\", \"" + legacy[1] + "\"]";
  const std::string legacy_reversed = "[\"" + legacy[1] + "\", \"" + legacy[0] + "\"]";
  using Strings = std::vector<std::string>;
  const std::vector<DocCase> cases = {
      {"empty object", "{}", [](const AppState& s) { EXPECT_EQ(s, AppState{}); }},
      {"empty file", "", {}},
      {"white space only", " \n", {}},
      {"extra key", R"({"foo": {"bar": [1]}, "mixed_port": 1234})",
       [](const AppState& s) { EXPECT_EQ(s.mixed_port, 1234); }},
      {"mixed_port too wide", R"({"tun_enabled": false, "mixed_port": 70000})", {}},
      {"mixed_port 0 reads as stored", R"({"mixed_port": 0})", [](const AppState& s) { EXPECT_EQ(s.mixed_port, 0); }},
      {"mixed_port as text", R"({"mixed_port": "7890"})", {}},
      {"mixed_port as float", R"({"mixed_port": 7890.0})", {}},
      {"log_level lower case", R"({"tun_enabled": false, "log_level": "info"})", {}},
      {"log_level", R"({"log_level": "Debug"})", [](const AppState& s) { EXPECT_EQ(s.log_level, LogLevel::Debug); }},
      {"log_level unit object", R"({"log_level": {"Trace": null}})",
       [](const AppState& s) { EXPECT_EQ(s.log_level, LogLevel::Trace); }},
      {"flag null", R"({"routing_enabled": null})", {}},
      {"flag as number", R"({"kill_switch_enabled": 1})", {}},
      {"optional texts", R"({"active_preset_id": "p1", "last_active_zavira_id": null})",
       [](const AppState& s) {
         EXPECT_EQ(s.active_preset_id, "p1");
         EXPECT_EQ(s.last_active_zavira_id, std::nullopt);
       }},
      {"lan_proxy_auth null", R"({"lan_proxy_auth": null, "lan_proxy_mode": "always"})",
       [](const AppState& s) {
         EXPECT_EQ(s.lan_proxy_auth, std::nullopt);
         EXPECT_EQ(s.lan_proxy_mode, LanProxyMode::Always);
       }},
      {"lan_proxy_auth without password", R"({"lan_proxy_auth": {"user": "u"}})", {}},
      {"lan_proxy_auth with a numeric password", R"({"lan_proxy_auth": {"user": "u", "password": 5}})", {}},
      {"snapshot without proxy_enable", R"({"system_proxy_snapshot": {"proxy_server": "x"}})", {}},
      {"snapshot", R"({"system_proxy_snapshot": {"proxy_enable": 1, "proxy_override": "<local>"}})",
       [](const AppState& s) {
         // The key left out reads as none, while the required proxy_enable is present.
         EXPECT_EQ(s.system_proxy_snapshot, (SystemProxySnapshot{1, std::nullopt, "<local>"}));
       }},
      {"snapshot as array", R"({"system_proxy_snapshot": [0, "127.0.0.1:7890"]})",
       [](const AppState& s) {
         // In array form the values are taken by position: 0 is proxy_enable, the text is
         // proxy_server, and the missing third value is none.
         EXPECT_EQ(s.system_proxy_snapshot, (SystemProxySnapshot{0, "127.0.0.1:7890", std::nullopt}));
       }},
      {"allow_lan_mode auto is index 2, lan_proxy_mode auto index 1",
       R"({"allow_lan_mode": "auto", "lan_proxy_mode": "auto"})",
       [](const AppState& s) {
         EXPECT_EQ(static_cast<int>(s.allow_lan_mode), 2);
         EXPECT_EQ(static_cast<int>(s.lan_proxy_mode), 1);
       }},
      {"allow_lan_mode unknown", R"({"allow_lan_mode": "sometimes"})", {}},
      {"legacy default direct list", R"({"default_dns": {"direct": )" + legacy_json + R"(, "remote": ["10.0.0.1"]}})",
       [](const AppState& s) {
         // Exactly the old default pair means the network's servers: the mode becomes Network and
         // the list is emptied, while the remote list is kept.
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Network, {}, {"10.0.0.1"}}));
       }},
      {"legacy list in the other order", R"({"default_dns": {"direct": )" + legacy_reversed + "}}",
       [&](const AppState& s) {
         // The same two addresses swapped are not equal to the default list, so they count as the
         // user's own choice. The missing "remote" takes the default.
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Custom, {legacy[1], legacy[0]}, default_remote_dns()}));
       }},
      {"legacy list with a third address",
       R"({"default_dns": {"direct": [")" + legacy[0] + R"(", ")" + legacy[1] + R"(", "10.9.9.9"]}})",
       [&](const AppState& s) {
         // Three entries against two: the pair at the front does not make this the old default.
         EXPECT_EQ(s.default_dns,
                   (DefaultDns{DirectMode::Custom, {legacy[0], legacy[1], "10.9.9.9"}, default_remote_dns()}));
       }},
      {"older form with another address", R"({"default_dns": {"direct": ["10.1.1.1"]}})",
       [](const AppState& s) {
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Custom, {"10.1.1.1"}, default_remote_dns()}));
       }},
      {"older form, empty direct", R"({"default_dns": {"direct": [], "remote": []}})",
       [](const AppState& s) {
         // An empty "direct" means Network, and the empty "remote" stays empty because the default
         // stands in for a missing key alone.
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Network, {}, {}}));
       }},
      {"unknown direct_mode", R"({"default_dns": {"direct_mode": "bogus", "direct": []}})",
       [](const AppState& s) { EXPECT_EQ(s.default_dns, DefaultDns{}); }},
      {"unknown direct_mode falls back to the older form",
       R"({"default_dns": {"direct_mode": 7, "direct": ["10.2.2.2"]}})",
       [](const AppState& s) { EXPECT_EQ(s.default_dns.direct_mode, DirectMode::Custom); }},
      {"null direct_mode with the legacy list",
       R"({"default_dns": {"direct_mode": null, "direct": )" + legacy_json + "}}",
       [](const AppState& s) { EXPECT_EQ(s.default_dns, DefaultDns{}); }},
      {"custom without a list", R"({"default_dns": {"direct_mode": "custom"}})",
       [](const AppState& s) {
         // The explicit mode is kept even without a list; the legacy rule that turns an empty list
         // into Network does not apply.
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Custom, {}, default_remote_dns()}));
       }},
      {"direct_mode as index", R"({"default_dns": {"direct_mode": 1, "direct": ["10.3.3.3"]}})",
       [](const AppState& s) { EXPECT_EQ(s.default_dns.direct, Strings{"10.3.3.3"}); }},
      {"explicit network keeps its list", R"({"default_dns": {"direct_mode": {"network": null}, "direct": ["x"]}})",
       [](const AppState& s) {
         // With an explicit mode the list is kept, whereas the legacy branch would clear it when
         // it chose Network. The {"network": null} form of a variant is accepted as well.
         EXPECT_EQ(s.default_dns, (DefaultDns{DirectMode::Network, {"x"}, default_remote_dns()}));
       }},
      {"default_dns direct of the wrong form", R"({"default_dns": {"direct_mode": "network", "direct": 5}})", {}},
      {"default_dns malformed direct_mode", R"({"default_dns": {"direct_mode": [1,}})", {}},
      {"default_dns repeated key", R"({"default_dns": {"remote": [], "remote": []}})", {}},
      {"default_dns null", R"({"default_dns": null})", {}},
      {"experiments", R"({"experiments": {"auto_select": true}})",
       [](const AppState& s) {
         // The two flags not given stay false.
         EXPECT_EQ(s.experiments, (Experiments{false, false, true}));
       }},
      {"experiments null", R"({"experiments": null})", {}},
      {"reach_probe", R"({"reach_probe": {"country": "ru", "domestic": ["a"]}})",
       [](const AppState& s) {
         EXPECT_EQ(s.reach_probe, (ReachProbe{{}, {"a"}, "ru", false}));
       }},
      {"reach_probe list of numbers", R"({"reach_probe": {"global": [1]}})", {}},
      {"key given twice", R"({"tun_enabled": false, "tun_enabled": false})", {}},
      {"unknown key given twice", R"({"foo": 1, "foo": 1})", {}},
      {"array form", R"([false, "p1", true])",
       [](const AppState& s) {
         // Three values fill the first three fields in table order; the fields after them keep
         // their defaults, such as port 7890.
         EXPECT_FALSE(s.routing_enabled);
         EXPECT_EQ(s.active_preset_id, "p1");
         EXPECT_TRUE(s.kill_switch_enabled);
         EXPECT_EQ(s.mixed_port, 7890);
       }},
      {"array form too long",
       [] {
         std::string t = "[true";
         // One value before the loop and twenty in it make 21, one more than the record has
         // fields.
         for (int i = 0; i < 20; ++i) t += ",true";
         return t + "]";
       }(),
       {}},
      {"not a record", R"("settings")", {}},
      {"trailing text", R"({} {})", {}},
      {"invalid UTF-8", "{\"active_preset_id\": \"\xFF\"}", {}},
      {"byte order mark", "\xEF\xBB\xBF{}", {}},
      {"hostile nesting in an ignored key",
       "{\"foo\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.text);
    // Created after the file is written and destroyed with each round, so the events belong to one
    // read.
    log::CaptureSink capture;
    AppState s = read_app_state_file(path_);
    auto events = capture.events();
    if (c.check) {
      // The message is evaluated only when the check fails, that is when there is at least one
      // event, so front() is not called on an empty list.
      EXPECT_TRUE(events.empty()) << log::format_event(events.front());
      c.check(s);
    } else {
      // ASSERT and not EXPECT, because the lines below index events[0]. It leaves the whole test,
      // so the remaining cases do not run after such a failure.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "vexo_wg_core::app_state");
      EXPECT_EQ(events[0].message, "app_state parse failed; using defaults");
      EXPECT_TRUE(field(events[0], "error")) << log::format_event(events[0]);
      EXPECT_EQ(s, AppState{});
    }
  }
}

TEST_F(AppStateTest, MissingFileGivesDefaultsSilently) {
  log::CaptureSink capture;
  EXPECT_EQ(get_app_state(), AppState{});
  EXPECT_TRUE(capture.events().empty());
  // Reading must not create the state folder; that is left to a save.
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

TEST_F(AppStateTest, UnreadableFileWarns) {
  // A folder cannot be read as a file whatever the account's permissions, so this failure also
  // occurs when the tests run as root. It is not "not found", hence the warning.
  fs::create_directories(path_);  // a folder where the file should be
  log::CaptureSink capture;
  EXPECT_EQ(get_app_state(), AppState{});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "app_state read failed");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_TRUE(field(events[0], "error"));
}

TEST_F(AppStateTest, SaveWritesEveryKeyInOrder) {
  ASSERT_TRUE(save_app_state(AppState{}));
  EXPECT_EQ(slurp(path_), kDefaultDocument);
  // The temporary sibling has been renamed over the file, so just one name remains.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"app_state.json"});

  // Unknown keys are read past and dropped at the next save.
  write_file(R"({"foo": 1, "reach_probe": {"country": "ru"}, "routing_enabled": false})");
  AppState s = get_app_state();
  EXPECT_FALSE(s.routing_enabled);
  ASSERT_TRUE(save_app_state(s));
  // The ordered variant keeps the keys as they stand in the file; plain nlohmann::json would sort
  // them and hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(slurp(path_));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Also shows that "foo" is gone and that the keys missing from the hand-written file have been
  // filled in.
  EXPECT_EQ(keys, std::vector<std::string>(kAppStateKeys.begin(), kAppStateKeys.end()));
  EXPECT_EQ(keys.front(), "routing_enabled");
  EXPECT_EQ(keys.back(), "reach_probe");
  EXPECT_EQ(doc["reach_probe"]["country"], "ru");
}

// Each of the twenty fields gets a value other than its default, so a field that is not written or
// not read comes back as the default and fails the comparison. A new field belongs in this list as
// well.
TEST_F(AppStateTest, EverythingRoundTrips) {
  AppState s;
  s.routing_enabled = false;
  s.active_preset_id = "preset-1";
  s.kill_switch_enabled = true;
  s.allow_lan_mode = AllowLanMode::Never;
  s.log_level = LogLevel::Trace;
  s.auto_connect_on_launch = true;
  s.reconnect_on_network_change = false;
  s.last_active_zavira_id = "z";
  s.tun_enabled = false;
  s.system_proxy_mode = SystemProxyMode::Set;
  s.system_proxy_snapshot = SystemProxySnapshot{1, "10.0.0.1:8080", std::nullopt};
  // The largest 16-bit value; the document cases show that 70000 is refused.
  s.mixed_port = 65535;
  s.system_proxy_bypass = "localhost";
  s.system_proxy_bypass_local = false;
  s.default_dns = DefaultDns{DirectMode::Custom, {"10.0.0.53"}, {"9.9.9.9"}};
  s.lan_proxy_mode = LanProxyMode::Auto;
  // A quote, a space and a two-byte UTF-8 character have to come through protection and base64
  // unchanged.
  s.lan_proxy_auth = LanProxyAuth{"user", "pa\"ss \xC3\xA9"};
  s.experiments = Experiments{true, true, true};
  s.shipped_preset_dns_cleared = true;
  s.reach_probe = ReachProbe{{"g"}, {"d1", "d2"}, "ru", true};
  ASSERT_TRUE(save_app_state(s));
  log::CaptureSink capture;
  EXPECT_EQ(get_app_state(), s);
  // A record the code has written itself must read back without a warning.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(AppStateTest, SaveCreatesTheFolderAndReportsItsFailure) {
  // Makes sure that the folder seen afterwards comes from the save and not from SetUp().
  ASSERT_FALSE(fs::exists(path_.parent_path()));
  ASSERT_TRUE(save_app_state(AppState{}));
  EXPECT_TRUE(fs::exists(path_));

  // A file where the state folder should be: creating the folder fails.
  fs::remove_all(path_.parent_path());
  std::ofstream(path_.parent_path()) << "in the way";
  // The failure arrives as an error value and not as an exception, because save_locked() uses the
  // error_code form of create_directories().
  auto failed = save_app_state(AppState{});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text.empty());
}

TEST_F(AppStateTest, PasswordIsNeverStoredInClear) {
  const std::string secret = "Sup3r-Secret-Pw";
  AppState s;
  s.lan_proxy_auth = LanProxyAuth{"alice", secret};
  ASSERT_TRUE(save_app_state(s));
  const std::string text = slurp(path_);
  // Searches the raw text, so the password would be found under any key.
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  auto doc = nlohmann::json::parse(text);
  // The object form marks a protected password; a plain string here would be the older clear form.
  ASSERT_TRUE(doc["lan_proxy_auth"]["password"].is_object()) << text;
  EXPECT_TRUE(doc["lan_proxy_auth"]["password"]["protected"].is_string());
  EXPECT_EQ(doc["lan_proxy_auth"]["user"], "alice");
  // Opening the blob gives back the same user and password, so protection loses nothing.
  EXPECT_EQ(get_app_state().lan_proxy_auth, s.lan_proxy_auth);
  // Not shown by the description either.
  const std::string shown = describe_app_state(s);
  EXPECT_EQ(shown.find(secret), std::string::npos);
  EXPECT_NE(shown.find("<hidden>"), std::string::npos);
}

TEST_F(AppStateTest, PasswordsOfEveryLengthRoundTrip) {
  // Every padding case of the blob's text form.
  for (std::string pw : {"a", "ab", "abc", "abcd", "abcde", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"}) {
    AppState s;
    s.lan_proxy_auth = LanProxyAuth{"u", pw};
    auto text = serialize_app_state(s);
    ASSERT_TRUE(text) << text.error().text;
    // Compares the expected value with the record directly, so a parse error counts as unequal and
    // fails too. No file is involved.
    EXPECT_EQ(parse_app_state(*text), s) << pw;
  }
}

TEST_F(AppStateTest, OlderPlainPasswordIsProtectedAtTheNextSave) {
  const std::string secret = "Old-Plain-Pw";
  // The password is a plain string here, which the codec reads as not protected.
  write_file(R"({"lan_proxy_auth": {"user": "bob", "password": ")" + secret + R"("}, "mixed_port": 1080})");
  AppState s = get_app_state();
  EXPECT_EQ(s.lan_proxy_auth, (LanProxyAuth{"bob", secret}));
  EXPECT_EQ(s.mixed_port, 1080);
  ASSERT_TRUE(save_app_state(s));
  EXPECT_EQ(slurp(path_).find(secret), std::string::npos);
  // One save makes one call, and reading the clear text before it made none.
  EXPECT_EQ(fake_->protect_calls, 1);
  // The second read goes through the blob and must give the same record as the clear form did.
  EXPECT_EQ(get_app_state(), s);
}

TEST_F(AppStateTest, ProtectionFailureFailsTheSaveAndKeepsTheFile) {
  AppState before;
  before.mixed_port = 1111;
  ASSERT_TRUE(save_app_state(before));
  const std::string old_text = slurp(path_);

  // Switched on after the first save, whose text is what has to survive.
  fake_->fail_protect = true;
  AppState s;
  s.lan_proxy_auth = LanProxyAuth{"carol", "Never-In-Clear"};
  auto saved = save_app_state(s);
  ASSERT_FALSE(saved);
  // The word comes from protect_password(), which shows that the save failed at that step.
  EXPECT_NE(saved.error().text.find("protect"), std::string::npos) << saved.error().text;
  // save_locked() builds the text before it writes, so the failed save leaves the file byte for
  // byte as it was.
  EXPECT_EQ(slurp(path_), old_text);
  // No temporary file either, since the write was never begun.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"app_state.json"});
}

// Three ways in which a well-formed protected password cannot be opened. Each one must cost the
// credentials alone: the port and the proxy mode next to them are still read.
TEST_F(AppStateTest, UnopenablePasswordDropsOnlyTheCredentials) {
  AppState s;
  s.mixed_port = 2222;
  s.lan_proxy_mode = LanProxyMode::Always;
  s.lan_proxy_auth = LanProxyAuth{"dave", "pw"};
  ASSERT_TRUE(save_app_state(s));
  const std::string saved = slurp(path_);

  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"another user's blob", [&] { fake_->fail_unprotect = true; }},
      {"not base64",
       [&] {
         write_file(R"({"mixed_port": 2222, "lan_proxy_mode": "always",
                       "lan_proxy_auth": {"user": "dave", "password": {"protected": "%%%"}}})");
       }},
      {"not a blob",
       [&] {
         // This text is valid base64, so decoding succeeds and the refusal has to come from
         // unprotect().
         write_file(R"({"mixed_port": 2222, "lan_proxy_mode": "always",
                       "lan_proxy_auth": {"user": "dave", "password": {"protected": "QUJD"}}})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good file and the working fake are restored before prepare(), so one case does not carry
    // over into the next.
    write_file(saved);
    fake_->fail_unprotect = false;
    c.prepare();
    log::CaptureSink capture;
    AppState read = get_app_state();
    EXPECT_EQ(read.lan_proxy_auth, std::nullopt);
    EXPECT_EQ(read.mixed_port, 2222);
    EXPECT_EQ(read.lan_proxy_mode, LanProxyMode::Always);
    auto events = capture.events();
    // A single event: the password warning, with no parse failure beside it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "vexo_wg_core::app_state");
    EXPECT_TRUE(field(events[0], "error"));
  }
  // A protected password without its blob is a wrong form: the document fails.
  write_file(R"({"lan_proxy_auth": {"user": "dave", "password": {}}})");
  log::CaptureSink capture;
  // Here the defaults come back whole, unlike in the cases above, because the missing "protected"
  // key fails in the codec before any opening is tried.
  EXPECT_EQ(get_app_state(), AppState{});
  EXPECT_TRUE(capture.contains("app_state parse failed; using defaults"));
}

TEST_F(AppStateTest, DamagedFileIsKeptAsideBeforeDefaultsAreUsed) {
  const fs::path copy = path_.string() + ".corrupt";
  // The port does not fit, so the document is refused, and the preset id is what the copy has to
  // preserve.
  write_file(R"({"mixed_port": 70000, "active_preset_id": "precious"})");
  {
    log::CaptureSink capture;
    EXPECT_EQ(get_app_state(), AppState{});
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "app_state parse failed; using defaults");
    // The warning names the copy, so a user can find it from the log.
    EXPECT_EQ(field(events[0], "copy"), copy.string());
  }
  EXPECT_EQ(slurp(copy), R"({"mixed_port": 70000, "active_preset_id": "precious"})");

  // Reading the same damage again leaves the copy as it is.
  struct stat first {};
  // The inode number tells whether the copy is still the same file. Writing a new file and
  // renaming it into place would give another number even with equal content.
  ASSERT_EQ(::stat(copy.c_str(), &first), 0);
  get_app_state();
  struct stat second {};
  ASSERT_EQ(::stat(copy.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  // New damage replaces the older copy; a save then leaves the copy alone.
  write_file("{\"mixed_port\":");
  // The content now differs from the copy, so this read replaces it.
  get_app_state();
  EXPECT_EQ(slurp(copy), "{\"mixed_port\":");
  ASSERT_TRUE(save_app_state(AppState{}));
  EXPECT_EQ(slurp(path_), kDefaultDocument);
  // Saving good settings replaces the damaged file and leaves the copy, so the old content can
  // still be recovered.
  EXPECT_EQ(slurp(copy), "{\"mixed_port\":");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"app_state.json", "app_state.json.corrupt"}));

  // An empty file counts as damaged too.
  write_file("");
  get_app_state();
  EXPECT_EQ(slurp(copy), "");
}

TEST_F(AppStateTest, HugeFileIsRefusedWithoutCrashing) {
  // Five MiB of well-formed JSON, so it is the size and not the syntax that gets it refused.
  write_file("{\"system_proxy_bypass\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}");
  log::CaptureSink capture;
  EXPECT_EQ(get_app_state(), AppState{});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  // "read failed" and not "parse failed": the bytes never reach the parser.
  EXPECT_EQ(events[0].message, "app_state read failed");
  EXPECT_TRUE(field(events[0], "copy"));
  // The content was never in memory, so this copy is made from the file itself and must be
  // complete.
  EXPECT_EQ(fs::file_size(path_.string() + ".corrupt"), fs::file_size(path_));
}

TEST_F(AppStateTest, CopyingAHugeFileAsideFollowsNoPlantedLink) {
  // The copy once went through "<copy>.<pid>.<n>.tmp" with copy_file(),
  // which wrote through a link planted under that name.
  write_file("{\"system_proxy_bypass\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}");
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "untouched";
  // Rebuilds the name up to the counter, with this process's own id.
  const std::string stem = path_.filename().string() + ".corrupt." + std::to_string(::getpid()) + ".";
  // The links take the counter values 0 to 63, so the test does not need to know which one would
  // come next.
  for (int n = 0; n < 64; ++n) fs::create_symlink(victim, path_.parent_path() / (stem + std::to_string(n) + ".tmp"));
  log::CaptureSink capture;
  EXPECT_EQ(get_app_state(), AppState{});
  // "untouched" is 9 characters long; a copy through a link would have changed the size.
  EXPECT_EQ(fs::file_size(victim), 9u) << "the copy was written through a link";
  EXPECT_EQ(fs::file_size(path_.string() + ".corrupt"), fs::file_size(path_));
  // file_size() follows links and would be satisfied by a link to a full copy; is_symlink() looks
  // at the name itself.
  EXPECT_FALSE(fs::is_symlink(path_.string() + ".corrupt"));
}

// Thread 3 in step 7 gives "3-7", so each update in the test below adds a text of its own.
std::string fmt_pair(int t, int i) { return std::to_string(t) + "-" + std::to_string(i); }

// Eight threads make ten updates each, all appending to one list in the file. If a load and its
// save could be separated by another thread's save, that thread's entry would be lost and fewer
// than 80 would remain.
TEST_F(AppStateTest, ConcurrentUpdatesKeepEveryChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Capturing by reference is enough here, as the change is called before update_app_state()
        // returns.
        auto r = update_app_state([&](AppState& s) { s.reach_probe.global.push_back(fmt_pair(t, i)); });
        EXPECT_TRUE(r) << r.error().text;
      }
    });
  }
  // All threads must be done before the final read, and a std::thread destroyed without a join
  // would end the program.
  for (auto& th : threads) th.join();
  AppState s = get_app_state();
  EXPECT_EQ(s.reach_probe.global.size(), static_cast<std::size_t>(kThreads * kEach));
  // unique() finds only neighbouring duplicates, so the list is sorted first. The order of the
  // entries depends on the threads and is not checked.
  std::sort(s.reach_probe.global.begin(), s.reach_probe.global.end());
  EXPECT_EQ(std::unique(s.reach_probe.global.begin(), s.reach_probe.global.end()), s.reach_probe.global.end());
  EXPECT_EQ(folder_names(), std::vector<std::string>{"app_state.json"});
}

}  // namespace
}  // namespace vexo::core::records
