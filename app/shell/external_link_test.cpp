/*
 * Runs both openers over tables of accepted and refused addresses, with a fake launcher that
 * records what reaches it. Rows are checked by the return value and by the record, so a refusal
 * that still let the address through would show. At the end of each test the fake is told to fail,
 * and the opener must answer false.
 */
#include "app/shell/external_link.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app/shell/provider_scope.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::shell {
namespace {

// A widget under a scope that provides a recording launcher.
struct LauncherScope {
  LauncherScope() {
    scope.provide(std::shared_ptr<uikit::UrlLauncher>(links));
    attachScope(&root, &scope);
  }
  bool qtApp = (testing::ensureQtApp(), true);  // before the widget member
  // Shared with the scope, so a test reads the record and sets `fail` on the very object the
  // opener finds.
  std::shared_ptr<uikit::FakeUrlLauncher> links = std::make_shared<uikit::FakeUrlLauncher>();
  ProviderScope scope;
  QWidget root;
};

TEST(OpenExternalLink, OnlyAbsoluteWebAddressesReachTheLauncher) {
  LauncherScope rig;
  auto& links = rig.links;
  // A child of the root, so the launcher has to be found by walking up from the context.
  auto* inner = new QWidget(&rig.root);

  const struct {
    const char* address;
    bool opened;
  } cases[] = {
      {"https://notes.example/en", true},
      {"HTTP://notes.example/ru?v=2", true},
      {"  https://notes.example/padded  ", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tg://proxy?server=a&port=1&secret=b", false},
      {"notes.example/en", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the count below belongs to this address alone.
    links->opened.clear();
    EXPECT_EQ(openExternalLink(inner, QString::fromUtf8(c.address)), c.opened) << c.address;
    EXPECT_EQ(links->opened.size(), c.opened ? 1u : 0u) << c.address;
  }
  // What the launcher gets is the parsed address, without the blanks.
  openExternalLink(inner, QStringLiteral("  https://notes.example/padded  "));
  EXPECT_EQ(links->opened.back(), "https://notes.example/padded");

  // A launcher that fails answers false.
  links->fail = true;
  EXPECT_FALSE(openExternalLink(inner, QStringLiteral("https://notes.example/en")));
}

TEST(OpenTelegramProxyLink, OnlyTheCanonicalMessengerLinkReachesTheLauncher) {
  LauncherScope rig;
  auto& links = rig.links;
  QWidget& root = rig.root;

  const struct {
    const char* link;
    bool opened;
  } cases[] = {
      {"tg://proxy?server=a.example&port=443&secret=ee00", true},
      {"tg://socks?server=127.0.0.1&port=1080&user=u&pass=p", true},
      {"TG://proxy?server=a.example&port=443&secret=ee00", false},
      {"https://t.me/proxy?server=a.example&port=443&secret=ee00", false},
      {"https://notes.example/en", false},
      {"tg://resolve?domain=someone", false},
      {"tg://proxy?server=a b&port=443&secret=ee00", false},
      {"", false},
  };
  for (const auto& c : cases) {
    links->opened.clear();
    EXPECT_EQ(openTelegramProxyLink(&root, c.link), c.opened) << c.link;
    // The text is compared too: unlike a web address, a proxy link arrives exactly as it was
    // given.
    EXPECT_EQ(links->opened, c.opened ? std::vector<std::string>{c.link} : std::vector<std::string>{}) << c.link;
  }
  // The web opener still refuses the messenger's scheme.
  EXPECT_FALSE(openExternalLink(&root, QStringLiteral("tg://proxy?server=a.example&port=443&secret=ee00")));
  links->fail = true;
  EXPECT_FALSE(openTelegramProxyLink(&root, "tg://proxy?server=a.example&port=443&secret=ee00"));
}

}  // namespace
}  // namespace vexo::app::shell
