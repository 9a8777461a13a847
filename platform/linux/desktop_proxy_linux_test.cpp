// The system proxy on the desktops: the texts it maps (bypass lists,
// servers, GSettings literals), and in a scratch home with GSettings on
// its key-file back end and a kioslaverc, each desktop pointed at the local
// proxy and then given back exactly what it held, also by a service made
// anew (the next start after a crash), with a proxy of ours left on
// switched off.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/internet_settings.hpp"
#include "platform/linux/desktop_proxy_linux.hpp"
#include "platform/testing/desktop_home.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

namespace dp = desktop_proxy;
using testing::DesktopHome;
using testing::DesktopState;

TEST(DesktopProxyText, BypassListsAndServers) {
  struct Case {
    std::string_view text;
    std::vector<std::string> hosts;
  };
  for (const auto& c : {
           Case{"localhost;127.*;10.*;172.16.*;192.168.*;<local>",
                {"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.0.0/16"}},
           Case{" ;intranet; *.lan ;;", {"intranet", "*.lan"}},
           Case{"1.2.3.*;300.*;a.*;*.b", {"1.2.3.0/24", "300.*", "a.*", "*.b"}},
           Case{"<local>", {}},
       }) {
    EXPECT_EQ(dp::bypass_hosts(c.text), c.hosts) << c.text;
  }
  using Servers = std::map<std::string, std::string>;
  EXPECT_EQ(dp::servers_by_protocol("127.0.0.1:7890"),
            (Servers{{"ftp", "127.0.0.1:7890"}, {"http", "127.0.0.1:7890"}, {"https", "127.0.0.1:7890"}}));
  EXPECT_EQ(dp::servers_by_protocol("http=corp:3128;socks=s:1080;gopher=g:70"),
            (Servers{{"http", "corp:3128"}, {"socks", "s:1080"}}));
  EXPECT_TRUE(dp::servers_by_protocol(" ").empty());
}

TEST(DesktopProxyText, GVariantLiterals) {
  for (const std::string text : {"", "corp.example", "it's", "back\\slash", "é \"q\""}) {
    EXPECT_EQ(dp::parse_gvariant_string(dp::gvariant_string(text)), text);
  }
  EXPECT_EQ(dp::parse_gvariant_string("\"it's\""), "it's");
  EXPECT_EQ(dp::parse_gvariant_string("'\\u00e9'"), "é");
  EXPECT_EQ(dp::parse_gvariant_string("'open"), std::nullopt);
  EXPECT_EQ(dp::parse_gvariant_string("8080"), std::nullopt);
  EXPECT_EQ(dp::parse_gvariant_strings("['localhost', '127.0.0.0/8', '::1']"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_EQ(dp::parse_gvariant_strings("@as []"), std::vector<std::string>{});
  EXPECT_EQ(dp::parse_gvariant_strings("['a' 'b']"), std::nullopt);
  EXPECT_EQ(dp::gvariant_strings({}), "@as []");
  EXPECT_EQ(dp::gvariant_strings({"a", "b'c"}), "['a', 'b\\'c']");
}

constexpr const char* kKdeUsers =
    "[Cache]\nMaxCacheSize=51200\n\n"
    "[Proxy Settings]\nNoProxyFor=intranet\nProxy Config Script=http://wpad.corp/wpad.dat\n"
    "ProxyType=2\nReversedException=true\nhttpProxy=http://corp 3128\n";

class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopHome::gsettings_installed()) {
      GTEST_SKIP() << "gsettings and the GNOME proxy schemas are not installed (libglib2.0-bin, "
                      "gsettings-desktop-schemas)";
    }
    home_.emplace(
        testing::fresh_test_dir("desktop_proxy", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  std::optional<DesktopHome> home_;
};

// Each user setup: pointed at 127.0.0.1:7891 with the bypass list, then
// back to exactly what it was.
TEST_F(DesktopProxy, SetAndRestoreGiveBackEveryValue) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> gnome;  // schema, key, value
    std::optional<std::string> kde;
  };
  const std::vector<Case> cases{
      {"autoconfig on both",
       {{"org.gnome.system.proxy", "mode", "'auto'"},
        {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/wpad.dat'"},
        {"org.gnome.system.proxy", "ignore-hosts", "['intranet']"},
        {"org.gnome.system.proxy.https", "host", "'secure.corp'"},
        {"org.gnome.system.proxy.https", "port", "8443"}},
       kKdeUsers},
      {"a manual proxy of the user's",
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'corp'"},
        {"org.gnome.system.proxy.http", "port", "3128"},
        {"org.gnome.system.proxy.socks", "host", "'socks.corp'"},
        {"org.gnome.system.proxy.socks", "port", "1080"}},
       std::nullopt},
      {"nothing set anywhere", {}, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_->config());
    std::filesystem::create_directories(home_->config());
    for (const auto& g : c.gnome) ASSERT_TRUE(home_->set(g[0], g[1], g[2]));
    if (c.kde) testing::write_test_file(home_->kioslaverc(), *c.kde);
    const DesktopState before = home_->state();

    auto service = make_platform_internet_settings();
    auto snapshot = service->read();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(service->write({1, "127.0.0.1:7891", "localhost;10.*;<local>"}));
    EXPECT_EQ(home_->get("org.gnome.system.proxy", "mode"), "'manual'");
    for (const char* schema :
         {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp"}) {
      EXPECT_EQ(home_->get(schema, "host"), "'127.0.0.1'") << schema;
      EXPECT_EQ(home_->get(schema, "port"), "7891") << schema;
    }
    EXPECT_EQ(home_->get("org.gnome.system.proxy.socks", "host"), "''");
    EXPECT_EQ(home_->get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '10.0.0.0/8']");
    if (c.kde) {
      const std::string kde = testing::read_test_file(home_->kioslaverc());
      for (const char* line :
           {"ProxyType=1\n", "httpProxy=http://127.0.0.1 7891\n", "httpsProxy=http://127.0.0.1 7891\n",
            "NoProxyFor=localhost,10.0.0.0/8\n", "socksProxy=\n"}) {
        EXPECT_NE(kde.find(line), std::string::npos) << line << " in\n" << kde;
      }
      EXPECT_EQ(kde.find("ReversedException=true"), std::string::npos) << kde;
    }
    // The switch alone, as a live change of mode does, keeps the values
    // kept before the first change.
    ASSERT_TRUE(service->write({0, "127.0.0.1:7891", "localhost;10.0.0.0/8"}));
    EXPECT_EQ(home_->get("org.gnome.system.proxy", "mode"), "'none'");

    ASSERT_TRUE(service->restore(*snapshot));
    EXPECT_EQ(home_->state(), before);
    EXPECT_FALSE(std::filesystem::exists(home_->config() / "vexo-wg-client" / "desktop_proxy_saved"));
  }
}

// The next start restores with a service of its own; a snapshot that
// records our own proxy as off (the lost run's) leaves the manual proxy
// off and everything else as the user had it.
TEST_F(DesktopProxy, ANewServiceRestoresWhatALostRunKept) {
  ASSERT_TRUE(home_->set("org.gnome.system.proxy", "mode", "'manual'"));
  ASSERT_TRUE(home_->set("org.gnome.system.proxy.http", "host", "'127.0.0.1'"));
  ASSERT_TRUE(home_->set("org.gnome.system.proxy.http", "port", "7891"));
  ASSERT_TRUE(home_->set("org.gnome.system.proxy", "ignore-hosts", "['intranet']"));
  testing::write_test_file(home_->kioslaverc(), "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7891\n");
  const DesktopState before = home_->state();

  auto snapshot = make_platform_internet_settings()->read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (InternetSettingsValues{1, "127.0.0.1:7891", "intranet"}));
  ASSERT_TRUE(make_platform_internet_settings()->write({1, "127.0.0.1:7891", "localhost"}));
  EXPECT_NE(home_->state(), before);

  snapshot->proxy_enable = 0;
  ASSERT_TRUE(make_platform_internet_settings()->restore(*snapshot));
  EXPECT_EQ(home_->get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(home_->get("org.gnome.system.proxy", "ignore-hosts"), "['intranet']");
  EXPECT_EQ(home_->get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(testing::read_test_file(home_->kioslaverc()),
            "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 7891\n");
}

// A snapshot that is not the kept one (an older run's) is written through
// the mapping, and a bad value is refused before anything changes.
TEST_F(DesktopProxy, AnotherSnapshotIsWrittenAsItsValues) {
  auto service = make_platform_internet_settings();
  ASSERT_TRUE(service->write({1, "127.0.0.1:7891", "localhost"}));
  const DesktopState set = home_->state();
  auto refused = service->write({1, "127.0.0.1:1\nx", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  EXPECT_EQ(home_->state(), set);

  ASSERT_TRUE(service->restore({1, "http=corp:3128;https=corp:3129", "intranet;*.lan"}));
  EXPECT_EQ(home_->get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(home_->get("org.gnome.system.proxy.http", "host"), "'corp'");
  EXPECT_EQ(home_->get("org.gnome.system.proxy.https", "port"), "3129");
  EXPECT_EQ(home_->get("org.gnome.system.proxy.ftp", "host"), "''");
  EXPECT_EQ(home_->get("org.gnome.system.proxy", "ignore-hosts"), "['intranet', '*.lan']");
  EXPECT_FALSE(std::filesystem::exists(home_->config() / "vexo-wg-client" / "desktop_proxy_saved"));
}

}  // namespace
}  // namespace vexo::platform
