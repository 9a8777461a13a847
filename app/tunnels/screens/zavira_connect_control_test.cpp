#include "app/tunnels/screens/zavira_connect_control.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/app_state_model.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;

// A model the scope shares without owning it (the rig owns it).
template <class T>
std::shared_ptr<T> connectControlUnowned(T& model) {
  return std::shared_ptr<T>(std::shared_ptr<void>{}, &model);
}

class ZaviraConnectControlTest : public ::testing::Test {
 protected:
  ZaviraConnectControlTest() {
    scope.provide(connectControlUnowned(r.controller));
    scope.provide(connectControlUnowned(r.appState));
    scope.provide(std::static_pointer_cast<common::Clock>(r.clock));
    shell::attachScope(&ui.widget, &scope);
    shell::appScaffoldMessengerKey().attach(&ui.messenger);
    r.appState.tunEnabled = false;
    r.appState.isAdministrator = false;
  }
  ~ZaviraConnectControlTest() override { shell::appScaffoldMessengerKey().detach(&ui.messenger); }

  ZaviraConnectControl* controlFor(const std::string& entryId) {
    auto* control = new ZaviraConnectControl(*r.list.entryById(entryId), &ui.widget);
    ui.widget.show();
    control->show();
    runPending();
    return control;
  }
  void connectedNext() {
    r.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  }
  void press(ZaviraConnectControl* control) {
    QTest::mouseClick(control->button(), Qt::LeftButton, {}, control->button()->rect().center());
    runPending();
  }
  QPushButton* dialogButton(const QString& text) {
    QWidget* dialog = ui.topDialog();
    if (dialog == nullptr) return nullptr;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->accessibleName() == text) return b;
    }
    return nullptr;
  }
  bool connected(const std::string& entryId) {
    return std::holds_alternative<PhaseConnected>(r.controller.phase()) && r.controller.activeZaviraId() == entryId;
  }

  bool appReady = (testing::ensureQtApp(), true);
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  action_testing::ActionHost ui{r.clock};
  shell::ProviderScope scope;
};

TEST_F(ZaviraConnectControlTest, APressConnectsAndASecondPressDisconnects) {
  ZaviraConnectControl* control = controlFor("a");
  EXPECT_EQ(control->objectName(), QStringLiteral("zavira-connect-button"));
  EXPECT_EQ(control->button()->diameter(), 108);
  EXPECT_EQ(control->button()->phase(), common::ConnectButtonPhase::idle);
  connectedNext();
  press(control);
  ASSERT_TRUE(runUntil([&] { return connected("a"); }));
  runPending();
  EXPECT_EQ(control->button()->phase(), common::ConnectButtonPhase::on);
  press(control);
  ASSERT_TRUE(runUntil([&] { return r.controller.idle(); }));
  runPending();
  EXPECT_EQ(control->button()->phase(), common::ConnectButtonPhase::idle);
}

TEST_F(ZaviraConnectControlTest, SwitchTunnelsAsksAndCancelKeepsTheFirst) {
  ZaviraConnectControl* a = controlFor("a");
  ZaviraConnectControl* b = controlFor("b");
  connectedNext();
  press(a);
  ASSERT_TRUE(runUntil([&] { return connected("a"); }));
  // The other tunnel's button shows idle while "a" runs.
  runPending();
  EXPECT_EQ(b->button()->phase(), common::ConnectButtonPhase::idle);

  press(b);
  ASSERT_NE(ui.topDialog(), nullptr);
  const auto labels = ui.topDialog()->findChildren<QLabel*>();
  QStringList texts;
  for (QLabel* label : labels) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Switch tunnels?"))) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("wg a is currently active. Disconnect it and connect wg b?")))
      << texts.join("|").toStdString();
  QPushButton* cancel = dialogButton(QStringLiteral("Cancel"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return ui.topDialog() == nullptr; }));
  runPending();
  EXPECT_TRUE(connected("a"));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);

  press(b);
  QPushButton* confirm = dialogButton(QStringLiteral("Disconnect & Connect"));
  ASSERT_NE(confirm, nullptr);
  connectedNext();
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return connected("b"); }));
  runPending();
  EXPECT_EQ(b->button()->phase(), common::ConnectButtonPhase::on);
  EXPECT_EQ(a->button()->phase(), common::ConnectButtonPhase::idle);
}

TEST_F(ZaviraConnectControlTest, TunWithoutAdministratorRightsSaysSoForFourSeconds) {
  r.appState.tunEnabled = true;
  ZaviraConnectControl* control = controlFor("a");
  EXPECT_TRUE(control->blocked());
  EXPECT_EQ(control->toolTip(), QStringLiteral("TUN mode requires administrator rights"));
  press(control);
  const std::string refusal =
      "TUN mode requires administrator rights — restart the app as administrator, or turn TUN off to connect as a "
      "local proxy.";
  EXPECT_EQ(ui.snackText(), refusal);
  EXPECT_TRUE(r.controller.idle());
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 0);
  r.clock->advance(3999ms);
  runPending();
  EXPECT_EQ(ui.snackText(), refusal);
  r.clock->advance(1ms);
  runPending();
  ASSERT_TRUE(runUntil([&] { return ui.snackText().empty(); }));
}

TEST_F(ZaviraConnectControlTest, TheBlockLiftsWhenTheAppStateChanges) {
  r.appState.tunEnabled = true;
  ZaviraConnectControl* control = controlFor("a");
  ASSERT_TRUE(control->blocked());
  r.appState.isAdministrator = true;
  emit r.appState.changed();
  runPending();
  EXPECT_FALSE(control->blocked());
  EXPECT_EQ(control->toolTip(), QString());
}

TEST_F(ZaviraConnectControlTest, SwitchTunnelsQuestionInBothLooks) {
  const auto looks = shell::themeGrabLooks();
  const ZaviraEntry running = *r.list.entryById("a");
  const ZaviraEntry pressed = *r.list.entryById("b");
  std::vector<std::unique_ptr<action_testing::ActionHost>> hosts;
  const QStringList files = app::testing::grabScreens(
      QStringLiteral("switch-tunnels-question"),
      [&] {
        auto* root = new QWidget;
        auto host = std::make_unique<action_testing::ActionHost>(r.clock);
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(0, 0, 0, 0);
        host->router->view()->setParent(root);
        column->addWidget(host->router->view());
        routerSwitchConfirmation()(&host->widget, running, pressed);
        runPending();
        hosts.push_back(std::move(host));
        return root;
      },
      looks);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
