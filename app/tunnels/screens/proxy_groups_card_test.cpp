// The proxy groups card: "Test all" only with two listed groups, the sweep
// through every group of the snapshot one after another with at most three
// probes in flight, and the delays shown as they arrive.

#include "app/tunnels/screens/proxy_groups_card.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/shell/localized_texts.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace control_testing;

ProxyGroupView cardGroup(std::string name, std::vector<std::string> members, bool automatic = false) {
  ProxyGroupView g{std::move(name), {bridge::ProxyGroupKind::Selector{}}, members.front(), members, {}};
  if (automatic) g.autoGroup = AutoGroupView{g.name, std::nullopt, {}};
  return g;
}

TEST(ProxyGroupsCardRules, TestAllNeedsTwoListedGroups) {
  const struct {
    std::vector<ProxyGroupView> groups;
    bool testAll;
  } cases[] = {
      {{}, false},
      {{cardGroup("v2ray", {"a"})}, false},
      {{cardGroup("v2ray", {"a"}), cardGroup("Auto", {"a"}, true)}, false},  // the automatic one is not listed
      {{cardGroup("v2ray", {"a"}), cardGroup("trojan", {"b"})}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(showsTestAll(ProxiesView{c.groups, {}}), c.testAll) << c.groups.size();
}

class ProxyGroupsCardTest : public ::testing::Test {
 protected:
  ProxyGroupsCardTest() {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, texts::catalogueForLocale(QLocale("en")));
  }
  void connectWith(std::vector<ProxyGroupView> groups) {
    r.connectSaved("a");
    r.controller.proxies()->applySnapshot(ProxiesView{std::move(groups), {}});
  }
  QString delayShown(const std::string& member) {
    runPending();
    auto* label = host.findChild<QLabel*>(QString::fromStdString("proxy-group-delay-" + member));
    return label ? label->text() : QStringLiteral("<none>");
  }

  QTemporaryDir dir;
  ControllerRig r{dir.path().toStdString()};
  QWidget host;
};

TEST_F(ProxyGroupsCardTest, WithNoTunnelTestAllDoesNothing) {
  r.controller.proxies()->applySnapshot(
      ProxiesView{{cardGroup("v2ray", {"a"}), cardGroup("trojan", {"b"})}, {}});
  ProxyGroupsCard card(r.controller, &host);
  card.testAll();
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay), 0);
}

TEST_F(ProxyGroupsCardTest, TestAllSweepsEveryGroupAtMostThreeProbesAtOnce) {
  connectWith({cardGroup("v2ray", {"v1", "v2", "v3", "v4", "v5", "v6", "v7"}), cardGroup("trojan", {"t1", "t2"}),
               cardGroup("Auto", {"u1"}, true)});
  auto* card = new ProxyGroupsCard(r.controller, &host);
  runPending();
  auto* all = card->findChild<QPushButton*>(QStringLiteral("proxy-groups-test-all"));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->text(), QStringLiteral("Test all"));
  ASSERT_NE(card->findChild<QPushButton*>(QStringLiteral("proxy-group-test-trojan")), nullptr);
  EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("proxy-group-test-Auto")), nullptr);

  auto held = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  all->click();
  // Seven members of "v2ray": three at a time, the fourth only after one ended.
  int released = 0;
  for (int round = 0; round < 7; ++round) {
    ASSERT_TRUE(runUntil([&] { return held.waiting() > 0; }));
    EXPECT_LE(held.waiting(), 3);
    if (round == 0) EXPECT_EQ(held.waiting(), 3);
    if (round == 2) {
      ASSERT_TRUE(held.releaseWithError(bridge::WgError{bridge::WgError::ZaviraInit{"probe"}}));  // v3 fails
    } else {
      ASSERT_TRUE(held.releaseWith(std::uint32_t(100 + round)));
    }
    ++released;
  }
  EXPECT_EQ(delayShown("v1"), QStringLiteral("100 ms"));
  EXPECT_EQ(delayShown("v3"), QStringLiteral("\u2014"));
  // Then "trojan", then the automatic group the card does not list.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(held.releaseWith(std::uint32_t(20 + i)));
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  ASSERT_TRUE(held.releaseWith(std::uint32_t{30}));
  ASSERT_TRUE(runUntil([&] { return r.controller.proxies()->delays().size() == 10; }));
  EXPECT_EQ(delayShown("t2"), QStringLiteral("21 ms"));
  EXPECT_EQ(r.controller.proxies()->delays().at("u1"), 30);
  EXPECT_EQ(released, 7);
}

}  // namespace
}  // namespace vexo::app::tunnels
