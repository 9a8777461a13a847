/*
 * Tests the link launcher, the secure storage and the registrar that serves them with connectivity
 * over channels. Fakes and Linux versions are held to the same tables and steps, so the fakes can
 * stand in for them elsewhere. Allowed links go to the fake alone, and the storage test points the
 * configuration directory at a temporary one. The registrar test sends calls through an in-process
 * link and compares the answers in the order they arrive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fake/fake_data_protection.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "uikit/method_channel.hpp"
#include "uikit/plugins/connectivity.hpp"
#include "uikit/plugins/plugin_registrar.hpp"
#include "uikit/plugins/secure_storage.hpp"
#include "uikit/plugins/url_launcher.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::uikit {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart, and removing the directory first clears what an
// earlier run with the same id left. An unset or empty variable falls back to the system's
// temporary directory.
fs::path temp_dir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                 ("uikit_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(UrlLauncher, OnlyWebLinksAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTP://example.com", true},
      {"http://user@host:8080/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"JavaScript://example.com/%0aalert(1)", false},
      {"clash://install-config?url=x", false},
      {"https:example.com", false},
      {"https://", false},
      {"https://:80/", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"example.com", false},
      {"", false},
  };
  FakeUrlLauncher fake;
  LinuxUrlLauncher linux_launcher;
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(check_web_url(url).has_value(), allowed) << url;
    // The real launcher is given only the refused links, since an allowed one would be handed to
    // the desktop.
    if (!allowed) {
      EXPECT_FALSE(linux_launcher.open(url)) << url;  // refused before anything is launched
    }
    EXPECT_EQ(fake.open(url).has_value(), allowed) << url;
  }
  // Accepted links are recorded in order and unchanged, so the capitals of "HTTP" stay.
  EXPECT_EQ(fake.opened,
            (std::vector<std::string>{"https://example.com/a?b#c", "HTTP://example.com", "http://user@host:8080/"}));
}

TEST(UrlLauncher, OnlyCanonicalTelegramProxyLinksAreOpenedOfTheirScheme) {
  // One spelling is accepted for each link: fixed order of parameters, no extra ones, and the
  // scheme in lower case, unlike web links. A port of 0443 fails for its leading zero and 65536
  // for exceeding 65535; "h%2" is a cut-off escape. A password may stand without a user, but a
  // secret is required for "proxy".
  const std::pair<const char*, bool> cases[] = {
      {"tg://proxy?server=h.example&port=443&secret=ee00ff", true},
      {"tg://socks?server=10.0.0.1&port=1080", true},
      {"tg://socks?server=h&port=1080&user=u&pass=p%26q", true},
      {"tg://socks?server=h&port=1080&pass=p", true},
      {"tg://socks?server=h&port=1080&pass=p&user=u", false},
      {"tg://proxy?server=h&port=443", false},
      {"tg://proxy?port=443&server=h&secret=ee", false},
      {"tg://proxy?server=h&port=0443&secret=ee", false},
      {"tg://proxy?server=h&port=65536&secret=ee", false},
      {"tg://proxy?server=h%2&port=1&secret=ee", false},
      {"tg://proxy?server=h&port=1&secret=ee&x=1", false},
      {"tg://proxy?server=h h&port=1&secret=ee", false},
      {"tg://resolve?domain=x", false},
      {"TG://proxy?server=h&port=1&secret=ee", false},
      {"tg://socks?server=h&port=1&username=u", false},
  };
  FakeUrlLauncher fake;
  LinuxUrlLauncher linux_launcher;
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(check_telegram_proxy_url(url).has_value(), allowed) << url;
    if (!allowed) {
      EXPECT_FALSE(linux_launcher.open(url)) << url;
    }
    // open takes these links beside the web links, so a link passes if it fits either check.
    EXPECT_EQ(fake.open(url).has_value(), allowed) << url;
  }
}

// Runs the same steps against any storage. A failed ASSERT leaves only this helper, so the calling
// test goes on after it.
void storage_round_trip(SecureStorage& s) {
  auto none = s.read("token");
  // A result has two levels: the outer one says whether the read worked, the inner one whether the
  // key has a value.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The byte 0xff is not valid UTF-8, so a storage has to keep values as raw bytes.
  ASSERT_TRUE(s.write("token", "s3cr\xff\x00t"));
  // An empty value is still a value; the last check tells it from a missing key and shows that
  // removing "token" left it alone.
  ASSERT_TRUE(s.write("other", ""));
  auto got = s.read("token");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("s3cr\xff\x00t"));
  ASSERT_TRUE(s.remove("token"));
  ASSERT_TRUE(s.remove("token"));  // a missing key is fine
  EXPECT_FALSE(*s.read("token"));
  EXPECT_EQ(*s.read("other"), std::optional<std::string>(""));
}

TEST(SecureStorage, FakeRoundTrip) {
  FakeSecureStorage fake;
  storage_round_trip(fake);
  // With the flag set a read must be an error, not the empty optional that means a missing key.
  fake.fail = true;
  EXPECT_FALSE(fake.read("x"));
}

TEST(SecureStorage, LinuxRoundTripInAUserOnlySealedFile) {
  auto dir = temp_dir("storage");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  bool had_xdg = old_xdg != nullptr;
  // Copied because setenv may invalidate the pointer from getenv. The flag is kept apart so that
  // an unset variable can be told from an empty one at the end.
  std::string saved_xdg = had_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // The path follows XDG_CONFIG_HOME, so the variable has to be set before the storage is built;
  // otherwise the test would write into the user's own configuration.
  EXPECT_EQ(default_secure_storage_path(), dir / "vexo-zavira" / "secure_storage.bin");
  platform::LinuxDataProtection protection(platform::default_user_key_path());
  LinuxSecureStorage storage(default_secure_storage_path(), protection);
  storage_round_trip(storage);
  ASSERT_TRUE(storage.write("password", "hunter2-secret"));

  struct stat st {};
  ASSERT_EQ(::stat(default_secure_storage_path().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode; 0600 is read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(default_secure_storage_path(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // The raw bytes are searched for the value just written, which must not stand in the file as
  // plain text.
  EXPECT_EQ(raw.find("hunter2-secret"), std::string::npos);

  // A second instance reads what the first wrote.
  LinuxSecureStorage again(default_secure_storage_path(), protection);
  EXPECT_EQ(*again.read("password"), std::optional<std::string>("hunter2-secret"));

  // A file sealed for someone else is an error, not an empty store.
  platform::FakeDataProtection other;
  // Same file, different protection: only the unsealing can make the read fail, as the instance
  // above has just read it.
  LinuxSecureStorage foreign(default_secure_storage_path(), other);
  EXPECT_FALSE(foreign.read("password"));
  fs::remove_all(dir);
  // The environment belongs to the whole process, so later tests would otherwise look into the
  // removed directory.
  if (had_xdg) {
    ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(PluginRegistrar, ServesThePluginsOverChannels) {
  ManualExecutor loop;
  MessengerLink link(loop);
  auto conn = std::make_shared<FakeConnectivity>();
  auto storage = std::make_shared<FakeSecureStorage>();
  auto launcher = std::make_shared<FakeUrlLauncher>();
  std::vector<Value> changes;
  std::vector<std::string> answers;
  MethodResultCallbacks cb;
  // Flattens each answer into a text for comparison: strings keep their content, null becomes
  // "ok:null", and the true that a launch returns becomes "ok:other".
  cb.on_success = [&](Value v) {
    auto* s = v.get_if<std::string>();
    answers.push_back(s ? "ok:" + *s : v.is_null() ? "ok:null" : "ok:other");
  };
  cb.on_error = [&](std::string code, std::string, Value) { answers.push_back("error:" + code); };
  cb.on_not_implemented = [&] { answers.push_back("not_implemented"); };
  auto& messenger = link.app();
  // Sits on the app side of the link, so it does not collide with the registrar's handler of the
  // same channel name on the host side.
  MethodChannel(messenger, "vexo/connectivity").set_method_call_handler([&](const MethodCall& call, MethodResult r) {
    if (call.method == "changed") changes.push_back(call.arguments);
    r.success();
  });
  {
    PluginRegistrar registrar(link.host());
    registrar.register_connectivity(conn);
    registrar.register_secure_storage(storage);
    registrar.register_url_launcher(launcher);
    EXPECT_TRUE(registrar.has("vexo/url_launcher"));

    conn->set(Reachability::online);
    loop.run_all();
    EXPECT_EQ(changes, (std::vector<Value>{Value("online")}));

    MethodChannel(messenger, "vexo/connectivity").invoke_method("check", Value(), cb);
    MethodChannel store(messenger, "vexo/secure_storage");
    store.invoke_method("write", ValueMap{{Value("key"), Value("k")}, {Value("value"), Value("v")}}, cb);
    store.invoke_method("read", ValueMap{{Value("key"), Value("k")}}, cb);
    // The key is an int32 instead of a string, so the handler answers "bad_args" before the
    // storage is asked.
    store.invoke_method("read", ValueMap{{Value("key"), Value(std::int32_t{1})}}, cb);
    store.invoke_method("delete", ValueMap{{Value("key"), Value("k")}}, cb);
    // Repeats the earlier read after the delete; where that gave "v", a null is expected now.
    store.invoke_method("read", ValueMap{{Value("key"), Value("k")}}, cb);
    MethodChannel urls(messenger, "vexo/url_launcher");
    urls.invoke_method("launch", Value("file:///etc/passwd"), cb);
    urls.invoke_method("launch", Value("https://example.com"), cb);
    urls.invoke_method("nope", Value(), cb);
    loop.run_all();
    // One entry for each call above, in call order. A write and a delete succeed with null, which
    // looks the same as reading a missing key, so the position tells them apart.
    EXPECT_EQ(answers, (std::vector<std::string>{"ok:online", "ok:null", "ok:v", "error:bad_args", "ok:null", "ok:null",
                                                 "error:refused", "ok:other", "not_implemented"}));
    // The refused file link must leave no trace in the launcher.
    EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://example.com"}));
  }
  // The registrar's destructor has run, so its handlers are off the host messenger although the
  // plugins are still held here.
  EXPECT_FALSE(link.host().has_handler("vexo/secure_storage"));
  conn->set(Reachability::disconnected);  // no listener left
  EXPECT_EQ(loop.pending(), 0u);
}

TEST(Connectivity, LinuxBackendAnswersWithoutCrashing) {
  // Created first because QNetworkInformation needs a running application object.
  testing::qt_test_app();
  LinuxConnectivity conn;
  auto name = reachability_name(conn.reachability());
  EXPECT_FALSE(name.empty());
  // Whether a backend loads depends on the machine, so both cases pass; without one the value has
  // to be unknown.
  if (!conn.has_backend()) {
    EXPECT_EQ(conn.reachability(), Reachability::unknown);
  }
}

}  // namespace
}  // namespace vexo::uikit
