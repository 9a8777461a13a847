// The running tunnel end to end with the built core library, TUN off, driven
// through the controller as the screens drive it: a WireGuard entry through
// the passthrough connect to wireguard-go, a Clash selector over VMess
// (v2ray) and Trojan through the engine-YAML connect, a routing connect
// whose preset needs geo data the lab does not have, a VMess link read out
// of a QR picture (drawn by qrencode) and imported through the core, and the
// groups page's choice between two trojan servers. The tunnel's events fill
// the controller's sub-models; curl goes through the engine's mixed port
// only, to servers of the lab.
//
// The controller's probes ask the public check hosts through the tunnel, so
// the lab runs only in its own network namespace, where no name resolves and
// no route leads off the machine.

#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_checks.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/common/qr_image.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_core_lab_test_support.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/proxy_group_actions.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "base/encoding/base64.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace {

using lab::settle;
namespace v2 = engine::proxy::vmess::v2ray_test;
namespace tj = engine::proxy::trojan::trojan_test;
namespace ts = engine::test_support;

// Runs the loop until `done` holds or `ms` have passed: the core's events
// come a moment after what caused them.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer waited;
  waited.start();
  testing::runUntil([&] { return done() || waited.elapsed() > ms; });
  return done();
}

ZaviraEntry clashEntry(const std::string& entryId) {
  ClashZaviraEntry e;
  e.id = entryId;
  e.displayName = "clash " + entryId;
  e.createdAt = store_testing::atSeconds(1767225600);
  return e;
}

class ControlCoreLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    lab::closeLabBase();
    lab::closeLabNetwork();
  }

  void SetUp() override {
    const lab::LabNetwork& net = lab::labNetwork();
    if (!net.wgWhy.empty()) {
      GTEST_SKIP() << "the lab needs its network namespace (the controller's probes ask public hosts): " << net.wgWhy;
    }
    (void)lab::controlLabBase();
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    const bridge::CoreApi& api = lab_.api();
    ASSERT_EQ(lab::quietEngine(api, lab_.mixedPort()), "");

    store_ = std::make_unique<ZaviraStore>([dir = dir_.path()] { return dir / "tunnels.json"; },
                                           std::make_shared<uikit::FakeSecureStorage>());
    list_ = std::make_unique<ZaviraListModel>(*store_);
    starter_ = std::make_unique<ZaviraStarter>(api, makeDnsContextHooks(api));
    controller_ = std::make_unique<ActiveZaviraController>(*starter_, *list_, *store_, common::systemClock(),
                                                           TimerFactory{},
                                                           [this](const std::string& line) { log_.push_back(line); });
    appState_ = std::make_unique<shell::AppStateModel>(api,
                                                       control_testing::quietAppStateOptions(common::systemClock()));
    appState_->routingEnabled = false;
    QObject::connect(controller_->trafficHistory().get(), &TrafficHistoryModel::changed, [this] { ++ticks_; });
  }

  void TearDown() override {
    if (controller_) {
      auto done = controller_->disconnect(true);
      settle(done);
    }
    if (HasFailure()) {
      for (const auto& line : log_) std::cerr << "log: " << line << "\n";
      for (std::size_t i = 0; i < 2; ++i) std::cerr << "trojan " << i << ":\n" << lab_.log(i) << "\n";
      if (lab::labNetwork().wg) std::cerr << "wireguard-go:\n" << lab::labNetwork().wg->log_tail() << "\n";
    }
    controller_.reset();
  }

  void save(const ZaviraEntry& entry, const std::string& content) {
    auto saving = list_->save(entry, content);
    ASSERT_TRUE(settle(saving));
    ASSERT_FALSE(saving.failed()) << shell::errorText(saving.error());
  }

  // The controller's connect, until the tunnel runs.
  void connect(const ZaviraEntry& entry) {
    auto connecting = controller_->connect(entry, appState_.get(), false);
    ASSERT_TRUE(settle(connecting));
    ASSERT_TRUE(waitFor([&] { return connected(); })) << "phase " << controller_->phase().index() << " "
                                                      << (std::holds_alternative<PhaseFailed>(controller_->phase())
                                                              ? std::get<PhaseFailed>(controller_->phase()).errorText
                                                              : std::string());
    ASSERT_NE(controller_->runningSession(), nullptr);
  }

  bool connected() const { return std::holds_alternative<PhaseConnected>(controller_->phase()); }

  std::optional<std::int64_t> handshakeMs() const {
    const auto* c = std::get_if<PhaseConnected>(&controller_->phase());
    return c ? c->handshakeMs : std::nullopt;
  }

  // The first fetch, once the engine's port answers (a few tries).
  lab::Fetched fetchSoon(const std::string& url) {
    lab::Fetched fetched;
    for (int i = 0; i < 20; ++i) {
      fetched = lab::fetchThrough(lab_.mixedPort(), url);
      testing::runPending();
      if (fetched.exitCode == 0) break;
    }
    return fetched;
  }

  // A connection to `port` the connections model holds, open or closed.
  bool connectionTo(std::uint32_t port, bool closed) const {
    const auto& held = controller_->connections()->connections();
    return std::any_of(held.begin(), held.end(), [&](const auto& c) {
      return c.second.port == std::optional<std::uint32_t>(port) && c.second.closedAt.has_value() == closed;
    });
  }

  const ProxyGroupView* groupOf(const std::string& name) const {
    const auto& snapshot = controller_->proxies()->snapshot();
    if (!snapshot) return nullptr;
    for (const auto& g : snapshot->groups) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  static std::string labBaseHttps() { return lab::labBase().nginx->https(lab::kLabPage); }

  std::string trojanProxy(std::size_t server, std::string_view name) const {
    return "  - {name: " + std::string(name) +
           ", type: trojan, server: 127.0.0.1, port: " + std::to_string(lab_.serverPort(server)) +
           ", password: " + tj::kPassword + ", sni: localhost}\n";
  }

  lab::AutoCoreLab lab_;
  ts::ScratchDir dir_{"control-lab-store"};
  std::unique_ptr<ZaviraStore> store_;
  std::unique_ptr<ZaviraListModel> list_;
  std::unique_ptr<ZaviraStarter> starter_;
  std::unique_ptr<ActiveZaviraController> controller_;
  std::unique_ptr<shell::AppStateModel> appState_;
  std::vector<std::string> log_;
  int ticks_ = 0;
};

TEST_F(ControlCoreLabTest, WireGuardThroughPassthroughCarriesCurlAndShowsItsConnection) {
  const ZaviraEntry entry = store_testing::wireGuard("wg-lab");
  save(entry, lab::wireguardConf());
  ASSERT_FALSE(HasFatalFailure());
  connect(entry);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(controller_->runningSession()->backendKind(), bridge::ZaviraBackendKind::wireguardViaClashRouting);
  EXPECT_EQ(controller_->activeZaviraId(), std::optional<std::string>("wg-lab"));
  EXPECT_TRUE(waitFor([&] { return appState_->lastActiveZaviraId == std::optional<std::string>("wg-lab"); }))
      << "the anchor was not written";

  const auto hello = fetchSoon(lab::wgUrl(lab::kWgWebPort, "hello.txt"));
  ASSERT_EQ(hello.exitCode, 0) << hello.error;
  EXPECT_EQ(hello.body, lab::kWgPageText);

  // A request that stays open lives through a few ticks: they show it, the
  // handshake reaches the phase, and the connections model keeps it, closed
  // once it ends.
  lab::SilentListener silent;
  const std::uint16_t silentPort = silent.start(lab::wgts::kWgGoTunnelAddress);
  ASSERT_NE(silentPort, 0);
  lab::HeldFetch held;
  ASSERT_TRUE(held.start(lab_.mixedPort(), lab::wgUrl(silentPort, "held")));
  const int ticksBefore = ticks_;
  EXPECT_TRUE(waitFor([&] { return connectionTo(silentPort, false); })) << "the open request was never listed";
  EXPECT_TRUE(waitFor([&] { return handshakeMs().has_value(); })) << "no handshake reached the phase";
  EXPECT_TRUE(waitFor([&] { return held.exited().has_value(); }));
  silent.close();
  EXPECT_TRUE(waitFor([&] { return connectionTo(silentPort, true); })) << "the ended request was not kept closed";
  EXPECT_GE(ticks_, ticksBefore + 2);
  const auto* phase = std::get_if<PhaseConnected>(&controller_->phase());
  ASSERT_NE(phase, nullptr);
  ASSERT_TRUE(phase->stats.has_value());
  EXPECT_GT(phase->stats->rx_bytes, 0u);
  EXPECT_FALSE(controller_->trafficHistory()->samples().empty());

  // The user's disconnect ends the tunnel and clears the anchor.
  auto done = controller_->disconnect(false);
  ASSERT_TRUE(settle(done));
  EXPECT_TRUE(controller_->idle());
  EXPECT_EQ(controller_->runningSession(), nullptr);
  EXPECT_TRUE(waitFor([&] { return !appState_->lastActiveZaviraId.has_value(); })) << "the anchor stayed";
}

TEST_F(ControlCoreLabTest, ClashSelectorOverVmessAndTrojanFillsTheProxiesModel) {
  v2::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  const std::string yaml = "mixed-port: " + std::to_string(lab_.mixedPort()) +
                           "\nmode: rule\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " +
                           std::to_string(v2ray.port()) + ", uuid: " + v2::kUserId +
                           ", alterId: 0, cipher: aes-128-gcm}\n" + trojanProxy(0, "tj") +
                           "proxy-groups:\n  - {name: PROXY, type: select, proxies: [vm, tj]}\n"
                           "rules:\n  - MATCH,PROXY\n";
  const ZaviraEntry entry = clashEntry("clash-lab");
  save(entry, yaml);
  ASSERT_FALSE(HasFatalFailure());
  connect(entry);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(controller_->runningSession()->backendKind(), bridge::ZaviraBackendKind::clash);

  ASSERT_TRUE(waitFor([&] { return groupOf("PROXY") != nullptr; })) << "no snapshot with the selector";
  const ProxyGroupView group = *groupOf("PROXY");
  EXPECT_EQ(group.kind, bridge::ProxyGroupKind{bridge::ProxyGroupKind::Selector{}});
  EXPECT_EQ(group.members, (std::vector<std::string>{"vm", "tj"}));
  EXPECT_TRUE(group.current == "vm" || group.current == "tj") << group.current;
  for (const std::string name : {"vm", "tj"})
    EXPECT_TRUE(controller_->proxies()->snapshot()->proxies.contains(name)) << name;

  // The groups page's choice: the member chosen carries curl's page, and the
  // next snapshot shows the choice: VMess, then Trojan.
  QWidget page;
  shell::provideLocalizedTexts(&page, texts::catalogueForLocale(QLocale(QLocale::English)));
  shell::ScaffoldMessenger messenger(&page, std::make_shared<testing::ManualClock>());
  shell::appScaffoldMessengerKey().attach(&messenger);
  QWidget* row = new QWidget(&page);
  const auto choose = [&](const std::string& member) {
    auto choosing = chooseProxyGroupMember(row, *controller_, "PROXY", member);
    ASSERT_TRUE(settle(choosing));
    ASSERT_TRUE(choosing.get()) << "the engine refused " << member;
    EXPECT_TRUE(waitFor([&] { return groupOf("PROXY") && groupOf("PROXY")->current == member; }))
        << "the snapshot never showed " << member;
  };
  // A member the group does not have is refused by the engine: the mark
  // goes and the red snack bar says so.
  auto refused = chooseProxyGroupMember(row, *controller_, "PROXY", "nobody");
  ASSERT_TRUE(settle(refused));
  EXPECT_FALSE(refused.get());
  EXPECT_FALSE(controller_->proxies()->isSelecting("PROXY"));
  ASSERT_NE(messenger.currentWidget(), nullptr);
  EXPECT_TRUE(messenger.currentWidget()->findChild<QLabel*>()->text().startsWith("Failed to switch: "));
  EXPECT_EQ(messenger.colors().background, QColor::fromRgba(kFailedSwitchBackground));
  shell::appScaffoldMessengerKey().detach(&messenger);
  const std::string nginxPort = std::to_string(lab::labBase().nginx->https_port());
  choose("vm");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t trojanBefore = lab_.carried(0);
  const auto first = fetchSoon(labBaseHttps());
  EXPECT_TRUE(first.ok()) << first.exitCode << " " << first.error;
  EXPECT_NE(ts::read_text(v2ray.access_log()).find(":" + nginxPort), std::string::npos)
      << ts::read_text(v2ray.access_log());
  EXPECT_EQ(lab_.carried(0), trojanBefore);

  choose("tj");
  ASSERT_FALSE(HasFatalFailure());
  const auto second = lab::fetchThrough(lab_.mixedPort(), labBaseHttps());
  EXPECT_TRUE(second.ok()) << second.exitCode << " " << second.error;
  EXPECT_EQ(lab_.carried(0), trojanBefore + 1);

  // A stop for an exit keeps the anchor for the next start.
  ASSERT_TRUE(waitFor([&] { return appState_->lastActiveZaviraId == std::optional<std::string>("clash-lab"); }));
  auto done = controller_->disconnect(true);
  ASSERT_TRUE(settle(done));
  EXPECT_TRUE(controller_->idle());
  testing::runPending();
  EXPECT_EQ(appState_->lastActiveZaviraId, std::optional<std::string>("clash-lab"));
}

TEST_F(ControlCoreLabTest, RoutingConnectWithoutGeoDataStillCarriesTraffic) {
  // A preset whose country and site rules need geo files the lab does not
  // have; its sources point at the lab's nginx, which has none of them.
  bridge::Preset preset;
  preset.id = "lab-routing";
  preset.default_action = "proxy";
  preset.geoip_url = lab::labBase().nginx->https("missing-country.mmdb");
  preset.geosite_url = lab::labBase().nginx->https("missing-geosite.dat");
  preset.rules = {{"geoip:ru", "direct"}, {"geosite:category-ads", "block"}};
  auto saving = lab_.api().savePreset(preset);
  ASSERT_TRUE(settle(saving));
  ASSERT_FALSE(saving.failed()) << shell::errorText(saving.error());
  appState_->routingEnabled = true;
  appState_->activePresetId = preset.id;

  const ZaviraEntry entry = clashEntry("routing-lab");
  save(entry, "proxies:\n" + trojanProxy(1, "lab-b"));
  ASSERT_FALSE(HasFatalFailure());
  connect(entry);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(controller_->runningSession()->backendKind(), bridge::ZaviraBackendKind::proxyViaClashRouting);

  const std::size_t before = lab_.carried(1);
  const auto fetched = fetchSoon(labBaseHttps());
  EXPECT_TRUE(fetched.ok()) << fetched.exitCode << " " << fetched.error;
  EXPECT_EQ(lab_.carried(1), before + 1);
}

TEST_F(ControlCoreLabTest, AVmessLinkFromAQrPictureIsImportedSavedAndCarriesCurl) {
  const auto qrencode = ts::require_program("qrencode", "qrencode");
  if (!qrencode) GTEST_SKIP() << qrencode.error();
  v2::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  const std::string payload = R"({"v":"2","ps":"qr lab","add":"127.0.0.1","port":")" + std::to_string(v2ray.port()) +
                              R"(","id":")" + v2::kUserId + R"(","aid":"0","net":"tcp","type":"none","tls":""})";
  const std::string link = "vmess://" + encoding::base64_encode(std::span(
                                            reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));

  // The picture as a user would save it from another device's screen.
  const auto picture = dir_.path() / "vmess.png";
  const auto drawn = ts::run_program({*qrencode, "-o", picture.string(), "-s", "6", link}, dir_.path());
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  const auto bytes = common::readQrImageFile(picture);
  ASSERT_TRUE(bytes.has_value());
  auto reading = common::decodeQrFromImage(*bytes);
  ASSERT_TRUE(settle(reading));
  ASSERT_TRUE(reading.get().has_value()) << "no QR code found";
  EXPECT_EQ(reading.get()->toStdString(), link);

  // The import: the core reads the link into its configuration, the list
  // saves it as a Clash entry named as the link names itself.
  auto parsing = lab_.api().parseProtocolUrl(reading.get()->toStdString());
  ASSERT_TRUE(settle(parsing));
  ASSERT_FALSE(parsing.failed()) << shell::errorText(parsing.error());
  EXPECT_EQ(parsing.get().name, "qr lab");
  ClashZaviraEntry entry = std::get<ClashZaviraEntry>(clashEntry("qr-lab"));
  entry.displayName = parsing.get().name;
  save(entry, parsing.get().proxy);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(list_->entryById("qr-lab") != nullptr) << "the imported entry was not saved";

  // The connect button, pressed as on the home screen, starts the tunnel.
  std::optional<bridge::Future<void>> connecting;
  shell::ConnectButton button({.onPressed = [&] { connecting = controller_->connect(entry, appState_.get(), false); }},
                              common::systemClock());
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
  ASSERT_TRUE(connecting.has_value()) << "the button did not start the connect";
  ASSERT_TRUE(settle(*connecting));
  ASSERT_FALSE(connecting->failed()) << shell::errorText(connecting->error());
  ASSERT_TRUE(waitFor([&] { return connected(); })) << "phase " << controller_->phase().index();
  const auto fetched = fetchSoon(labBaseHttps());
  EXPECT_TRUE(fetched.ok()) << fetched.exitCode << " " << fetched.error;
  const std::string nginxPort = std::to_string(lab::labBase().nginx->https_port());
  EXPECT_NE(ts::read_text(v2ray.access_log()).find(":" + nginxPort), std::string::npos)
      << ts::read_text(v2ray.access_log());
}

// The groups page's choice on the real engine: a selector over the lab's
// two trojan servers. Choosing the second moves curl's next page to it (its
// log counts the connection); a member the engine refuses leaves the choice
// as it was and shows the red snack bar.
TEST_F(ControlCoreLabTest, ChoosingTheSecondTrojanMovesCurlsTrafficAndARefusalShowsRed) {
  const std::string yaml = "mixed-port: " + std::to_string(lab_.mixedPort()) + "\nmode: rule\nproxies:\n" +
                           trojanProxy(0, "first") + trojanProxy(1, "second") +
                           "proxy-groups:\n  - {name: PROXY, type: select, proxies: [first, second]}\n"
                           "rules:\n  - MATCH,PROXY\n";
  const ZaviraEntry entry = clashEntry("clash-two-trojans");
  save(entry, yaml);
  ASSERT_FALSE(HasFatalFailure());
  connect(entry);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitFor([&] { return groupOf("PROXY") != nullptr; })) << "no snapshot with the selector";
  if (groupOf("PROXY")->current != "first") {
    auto setUp = controller_->runningSession()->selectProxy("PROXY", "first");
    ASSERT_TRUE(settle(setUp));
    ASSERT_TRUE(waitFor([&] { return groupOf("PROXY")->current == "first"; }));
  }

  // The page's row lives under the app's catalogue and messenger.
  QWidget host;
  host.resize(800, 600);
  shell::provideLocalizedTexts(&host, texts::catalogueForLocale(QLocale(QStringLiteral("en"))));
  shell::ScaffoldMessenger messenger(&host, common::systemClock());
  shell::appScaffoldMessengerKey().attach(&messenger);
  auto* row = new QWidget(&host);
  host.show();

  const auto first = fetchSoon(labBaseHttps());
  EXPECT_TRUE(first.ok()) << first.exitCode << " " << first.error;
  const std::size_t firstCarried = lab_.carried(0);
  EXPECT_GE(firstCarried, 1u);
  EXPECT_EQ(lab_.carried(1), 0u);

  auto choosing = chooseProxyGroupMember(row, *controller_, "PROXY", "second");
  ASSERT_TRUE(settle(choosing));
  EXPECT_TRUE(choosing.get());
  EXPECT_TRUE(waitFor([&] { return groupOf("PROXY") && groupOf("PROXY")->current == "second"; }))
      << "the snapshot never showed the second server";
  EXPECT_FALSE(controller_->proxies()->isSelecting("PROXY"));
  const auto second = lab::fetchThrough(lab_.mixedPort(), labBaseHttps());
  EXPECT_TRUE(second.ok()) << second.exitCode << " " << second.error;
  EXPECT_EQ(lab_.carried(1), 1u) << lab_.log(1);
  EXPECT_EQ(lab_.carried(0), firstCarried);
  EXPECT_EQ(shell::shownSnackText(messenger), "");

  auto refused = chooseProxyGroupMember(row, *controller_, "PROXY", "nobody");
  ASSERT_TRUE(settle(refused));
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(shell::shownSnackText(messenger).startsWith("Failed to switch: "))
      << shell::shownSnackText(messenger).toStdString();
  EXPECT_EQ(messenger.colors().background, QColor::fromRgba(kFailedSwitchBackground));
  EXPECT_FALSE(controller_->proxies()->isSelecting("PROXY"));
  EXPECT_EQ(groupOf("PROXY")->current, "second");
  const auto third = lab::fetchThrough(lab_.mixedPort(), labBaseHttps());
  EXPECT_TRUE(third.ok()) << third.exitCode << " " << third.error;
  EXPECT_EQ(lab_.carried(1), 2u);
  shell::appScaffoldMessengerKey().detach(&messenger);
}

}  // namespace
}  // namespace vexo::app::tunnels
