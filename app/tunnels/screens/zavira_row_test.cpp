#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/zavira_row.hpp"

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QCursor>
#include <QCoreApplication>
#include <QLabel>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <optional>
#include <vector>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/control/zavira_list_actions.hpp"

namespace vexo::app::tunnels::screens {
namespace zavira_row_test_detail {

using namespace std::chrono_literals;
using action_testing::ActionHost;
using namespace control_testing;

const texts::AppLocalizations& englishZaviraRow() {
  static auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

const AutoTime kNow = AutoTime(std::chrono::seconds(1767225600));

ZaviraEntry wireGuard(std::optional<std::string> endpoint = "203.0.113.7:51820") {
  WireGuardZaviraEntry e;
  e.id = "wg1";
  e.displayName = "Home";
  e.previewEndpoint = std::move(endpoint);
  return e;
}

ZaviraEntry clash(std::vector<std::string> names) {
  ClashZaviraEntry e;
  e.id = "c1";
  e.displayName = "Provider";
  e.previewProxyNames = std::move(names);
  return e;
}

TEST(ZaviraRowTexts, KindLineShowsTheEndpointOrAtMostThreeProxyNames) {
  EXPECT_EQ(zaviraKindText(wireGuard()), "203.0.113.7:51820");
  EXPECT_EQ(zaviraKindText(wireGuard(std::nullopt)), "WireGuard");
  EXPECT_EQ(zaviraKindText(clash({"a", "b", "c", "d", "e"})), "clash · a, b, c");
  EXPECT_EQ(zaviraKindText(clash({"a"})), "clash · a");
}

struct SubtitleCase {
  const char* name;
  ZaviraRowFacts facts;
  QString text;
  RowTone tone;
};

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// failure text; every entry is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ZaviraRowTexts, SubtitleTakesTheFirstThatApplies) {
  ZaviraRowFacts failed{.failureText = QStringLiteral("handshake timeout"), .memberState = AutoServerState::working};
  ZaviraRowFacts live{.active = true, .phase = RowPhase::connected, .handshakeMs = 1234};
  ZaviraRowFacts fast{.active = true, .phase = RowPhase::connected, .handshakeMs = 999};
  ZaviraRowFacts noHandshake{.active = true, .phase = RowPhase::connected};
  const std::vector<SubtitleCase> cases = {
      {"failure first", failed, "handshake timeout", RowTone::error},
      {"member working", {.memberState = AutoServerState::working}, "in use through Auto", RowTone::accent},
      {"paused, no time", {.memberState = AutoServerState::paused}, "not answering · check failed", RowTone::warning},
      {"paused today",
       {.memberState = AutoServerState::paused, .pausedUntil = kNow + 2h},
       "not answering · paused until " + timeRangeText(kNow + 2h, kNow),
       RowTone::warning},
      {"not answering", {.memberState = AutoServerState::notAnswering}, "not answering · check failed", RowTone::error},
      {"probation", {.memberState = AutoServerState::probation}, "back · waiting for traffic", RowTone::warning},
      {"no address", {.memberState = AutoServerState::noAddress}, "address not found", RowTone::error},
      {"live seconds", live, "1.23s · live", RowTone::accent},
      {"live ms", fast, "999ms · live", RowTone::accent},
      {"connected without handshake", noHandshake, "203.0.113.7:51820", RowTone::muted},
      {"connecting", {.active = true, .phase = RowPhase::connecting}, "connecting…", RowTone::warning},
      {"disconnecting", {.active = true, .phase = RowPhase::disconnecting}, "disconnecting…", RowTone::warning},
      {"idle", {}, "203.0.113.7:51820", RowTone::muted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RowLine line = zaviraRowSubtitle(englishZaviraRow(), wireGuard(), c.facts, kNow);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.tone, c.tone);
  }
}

#pragma GCC diagnostic pop

TEST(ZaviraRowTexts, PausedUntilAnotherDayShowsTheDateInFront) {
  const ZaviraRowFacts facts{.memberState = AutoServerState::paused, .pausedUntil = kNow + 30h};
  const QString text = *zaviraMemberStateText(englishZaviraRow(), facts, kNow);
  EXPECT_EQ(text, "not answering · paused until " + timeRangeText(kNow + 30h, kNow));
  EXPECT_TRUE(timeRangeText(kNow + 30h, kNow).contains(' '));
}

TEST(ZaviraRowTexts, IconAndDotFollowFailureAndPhase) {
  struct Case {
    ZaviraRowFacts facts;
    RowIconLook look;
  };
  const std::vector<Case> cases = {
      {{.failureText = QStringLiteral("x")}, {true, RowTone::error, RowIconBackground::errorContainer, RowTone::error}},
      {{.active = true, .phase = RowPhase::connected},
       {false, RowTone::accent, RowIconBackground::accentFaint, RowTone::accent}},
      {{.active = true, .phase = RowPhase::connecting},
       {false, RowTone::accent, RowIconBackground::accentFaint, RowTone::warning}},
      {{.active = true, .phase = RowPhase::failed},
       {false, RowTone::accent, RowIconBackground::accentFaint, RowTone::error}},
      {{.memberState = AutoServerState::paused},
       {false, RowTone::warning, RowIconBackground::surfaceVariant, std::nullopt}},
      {{}, {false, RowTone::muted, RowIconBackground::surfaceVariant, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(zaviraRowIconLook(c.facts), c.look);
}

TEST(ZaviraRowTexts, TrailingTimeIsGoneWhileConnectedOrOverridden) {
  WireGuardZaviraEntry used = std::get<WireGuardZaviraEntry>(wireGuard());
  used.lastUsedAt = std::chrono::time_point_cast<std::chrono::microseconds>(kNow - 90s);
  const ZaviraRowFacts connected{.active = true, .phase = RowPhase::connected, .handshakeMs = 20};
  EXPECT_EQ(zaviraRowTrailingText(englishZaviraRow(), used, connected, false, kNow), std::nullopt);
  EXPECT_EQ(zaviraRowTrailingText(englishZaviraRow(), used, {}, true, kNow), std::nullopt);
  EXPECT_EQ(zaviraRowTrailingText(englishZaviraRow(), used, {}, false, kNow), std::optional<QString>("1m ago"));
  EXPECT_EQ(zaviraRowTrailingText(englishZaviraRow(), wireGuard(), {}, false, kNow), std::optional<QString>("—"));
}

TEST(ZaviraRowTexts, MenuLabelsAreTheCataloguesInOrder) {
  QStringList labels;
  for (const char* v : kZaviraMenuValues) labels << zaviraRowMenuLabel(englishZaviraRow(), QString::fromLatin1(v));
  EXPECT_EQ(labels, (QStringList{"Rename", "Duplicate", "Share via QR", "Export config", "Delete tunnel"}));
}

TEST(RouterAnchor, KeepsAnAnchoredEntryInsideTheView) {
  EXPECT_EQ(shell::Router::anchoredPlace(QRect(100, 50, 0, 0), QSize(200, 100), QSize(800, 600)), QPoint(100, 50));
  EXPECT_EQ(shell::Router::anchoredPlace(QRect(750, 580, 0, 0), QSize(200, 100), QSize(800, 600)), QPoint(592, 492));
  EXPECT_EQ(shell::Router::anchoredPlace(QRect(0, 0, 0, 0), QSize(200, 100), QSize(800, 600)), QPoint(8, 8));
}

struct QtFirst {
  QtFirst() { testing::ensureQtApp(); }
};

class ZaviraRowWidgetTest : public ::testing::Test, QtFirst {
 protected:
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  ActionHost ui{clock};
};

TEST_F(ZaviraRowWidgetTest, GeometryPlainTextAndGestures) {
  int taps = 0;
  WireGuardZaviraEntry e = std::get<WireGuardZaviraEntry>(wireGuard());
  e.displayName = "<b>Provider</b>";
  auto* row = new ZaviraRow(e, {.onTap = [&] { ++taps; }}, &ui.widget);
  row->setClock(clock);
  row->setLongPressDelay(500ms);
  row->resize(360, 64);
  ui.widget.show();
  QCoreApplication::processEvents();

  // 36 px square, the 10 px dot 2 px outside its top right.
  EXPECT_EQ(ZaviraRow::iconSquareRect(), QRect(0, 2, 36, 36));
  EXPECT_EQ(ZaviraRow::dotRect().right() - ZaviraRow::iconSquareRect().right(), 2);
  EXPECT_EQ(ZaviraRow::iconSquareRect().top() - ZaviraRow::dotRect().top(), 2);
  EXPECT_EQ(ZaviraRow::dotRect().size(), QSize(10, 10));
  auto* title = row->findChild<QLabel*>("zavira-row-title");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), "<b>Provider</b>");

  // A tap.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(100, 30));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(ui.topDialog(), nullptr);

  // A right click opens the menu at the pointer; a click outside closes it.
  QContextMenuEvent context(QContextMenuEvent::Mouse, QPoint(40, 20), QCursor::pos());
  QCoreApplication::sendEvent(row, &context);
  QCoreApplication::processEvents();
  ASSERT_NE(ui.topDialog(), nullptr);
  EXPECT_EQ(ui.topDialog()->objectName(), "zavira-row-menu");
  EXPECT_EQ(ui.topDialog()->findChild<QPushButton*>("zavira-row-menu-delete")->text(), "Delete tunnel");
  ui.router->pop();
  QCoreApplication::processEvents();
  EXPECT_EQ(ui.topDialog(), nullptr);

  // A long press on the clock opens it at the row, without a tap.
  QTest::mousePress(row, Qt::LeftButton, {}, QPoint(100, 30));
  clock->advance(499ms);
  EXPECT_EQ(ui.topDialog(), nullptr);
  clock->advance(1ms);
  QCoreApplication::processEvents();
  ASSERT_NE(ui.topDialog(), nullptr);
  EXPECT_EQ(ui.topDialog()->objectName(), "zavira-row-menu");
  QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(100, 30));
  EXPECT_EQ(taps, 1);
  ui.router->pop();
  QCoreApplication::processEvents();
}

// A row on the controller rig: the models come from the scope, the menu's
// actions go through the router's own dialogs.
class ZaviraRowOnModelsTest : public ::testing::Test, QtFirst {
 protected:
  ZaviraRowOnModelsTest() {
    const auto borrowed = [](auto* model) {
      return std::shared_ptr<std::remove_pointer_t<decltype(model)>>(model, [](auto*) {});
    };
    scope.provide(borrowed(&r.list));
    scope.provide(borrowed(&r.store));
    scope.provide(borrowed(&r.controller));
    scope.provide(borrowed(&r.appState));
    shell::attachScope(&ui.widget, &scope);
    row = new ZaviraRow(*r.list.entryById("a"), {}, &ui.widget);
    row->setClock(r.clock);
    row->resize(360, 64);
    ui.widget.show();
    QCoreApplication::processEvents();
  }
  QString subtitle() const { return row->findChild<QLabel*>("zavira-row-subtitle")->text(); }
  QWidget* chooseFromMenu(const char* value) {
    QContextMenuEvent context(QContextMenuEvent::Mouse, QPoint(20, 20), QCursor::pos());
    QCoreApplication::sendEvent(row, &context);
    EXPECT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; }));
    ui.topDialog()->findChild<QPushButton*>(QStringLiteral("zavira-row-menu-") + value)->click();
    EXPECT_TRUE(
        runUntil([&] { return ui.topDialog() != nullptr && ui.topDialog()->objectName() != "zavira-row-menu"; }));
    return ui.topDialog();
  }

  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  ActionHost ui{r.clock};
  shell::ProviderScope scope;
  QPointer<ZaviraRow> row;
};

TEST_F(ZaviraRowOnModelsTest, FailureShowsFor300SecondsAndAStatsTickLeavesTheRowAlone) {
  EXPECT_EQ(subtitle(), zaviraKindText(*r.list.entryById("a")));
  r.list.markFailed("a");
  ASSERT_TRUE(runUntil([&] { return subtitle() == "connection error"; }));
  r.clock->advance(299s);
  row->refresh();
  EXPECT_EQ(subtitle(), "connection error");
  r.clock->advance(1s);
  row->refresh();
  EXPECT_EQ(subtitle(), zaviraKindText(*r.list.entryById("a")));

  r.core.streamItem(id::ZaviraHandle_events,
                    bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  r.core.streamItem(id::ZaviraHandle_events, bridge::ZaviraEvent{bridge::ZaviraEvent::HandshakeCompleted{1234}});
  auto connecting = r.controller.connect(*r.list.entryById("a"), &r.appState, false);
  r.settle(connecting);
  ASSERT_TRUE(runUntil([&] { return subtitle() == "1.23s · live"; }));
  EXPECT_FALSE(row->findChild<QLabel*>("zavira-row-trailing")->isVisible());
  const int redraws = row->redraws();
  emit r.controller.changed();  // what a statistics tick does
  emit r.controller.changed();
  QCoreApplication::processEvents();
  EXPECT_EQ(row->redraws(), redraws);
}

TEST_F(ZaviraRowOnModelsTest, RenameFromTheMenuSavesOnEnter) {
  QWidget* dialog = chooseFromMenu("rename");
  ASSERT_NE(dialog, nullptr);
  auto* field = dialog->findChild<QLineEdit*>("rename-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "wg a");
  field->setText("  Office ");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(
      runUntil([&] { return entryCustomName(*r.list.entryById("a")) == std::optional<std::string>("Office"); }));
}

TEST_F(ZaviraRowOnModelsTest, DeleteFromTheMenuDisconnectsRemovesAndGoesHome) {
  r.core.streamItem(id::ZaviraHandle_events,
                    bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  auto connecting = r.controller.connect(*r.list.entryById("a"), &r.appState, false);
  r.settle(connecting);
  ui.router->go("/other");
  QWidget* dialog = chooseFromMenu("delete");
  ASSERT_NE(dialog, nullptr);
  // The catalogue's own text (its English reads "Permanently remove ...").
  EXPECT_EQ(dialog->findChild<QLabel*>("delete-text")->text(), texts::deletePermanently(englishZaviraRow(), "wg a"));
  dialog->findChild<QPushButton*>("delete-confirm")->click();
  ASSERT_TRUE(runUntil([&] { return r.list.entryById("a") == nullptr; }));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_TRUE(r.controller.idle());
  ASSERT_TRUE(runUntil([&] { return ui.router->currentLocation() == "/"; }));
}

// A page of rows under its own router, for the screenshots of the menu and
// the two dialogs.
class RowsScreen final : public QWidget {
 public:
  RowsScreen() {
    shell::provideLocalizedTexts(this, ::vexo::app::testing::testCatalogue());
    shell::RouterConfig config;
    config.routes.push_back(shell::RouteDef{
        .path = "/", .builder = [this](const shell::RouteState&) {
          auto* page = new QWidget;
          auto* column = new QVBoxLayout(page);
          column->setSpacing(6);
          WireGuardZaviraEntry home = std::get<WireGuardZaviraEntry>(wireGuard());
          home.lastUsedAt = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                                    2h);
          first = new ZaviraRow(home, {.selected = true});
          column->addWidget(first);
          ClashZaviraEntry provider = std::get<ClashZaviraEntry>(clash({"Amsterdam", "Frankfurt", "Helsinki", "Oslo"}));
          provider.removedFromSubAt = provider.lastUsedAt;
          column->addWidget(new ZaviraRow(provider, {}));
          AutoMemberRow member;
          member.name = "Frankfurt";
          member.state = AutoServerState::working;
          ClashZaviraEntry server = std::get<ClashZaviraEntry>(clash({"Frankfurt"}));
          server.displayName = "Frankfurt";
          column->addWidget(new ZaviraRow(server, {.member = member}));
          column->addStretch(1);
          return page;
        }});
    router = std::make_unique<shell::Router>(std::move(config));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(router->view());
    shell::setPageRouter(this, router.get());
    router->go("/");
  }
  std::unique_ptr<shell::Router> router;
  QPointer<ZaviraRow> first;

 protected:
  // The theme's background under the rows, as the home screen has it.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), shell::themeOf(this).colors.background); }
};

TEST(ZaviraRowGrab, MenuRenameAndDeleteInBothLooks) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  const auto screenWith = [](std::function<void(RowsScreen*)> open) {
    return [open] {
      auto* screen = new RowsScreen;
      QCoreApplication::processEvents();
      open(screen);
      return static_cast<QWidget*>(screen);
    };
  };
  QStringList files;
  files += testing::grabScreens(
      QStringLiteral("zavira-row-menu"),
      screenWith([](RowsScreen* s) { (void)s->first->openMenu(QRect(QPoint(120, 40), QSize(0, 0))); }), looks);
  files += testing::grabScreens(QStringLiteral("zavira-row-rename"), screenWith([](RowsScreen* s) {
                                  (void)routerZaviraItemDialogs().rename(s->first, QStringLiteral("Home"));
                                }),
                                looks);
  files += testing::grabScreens(QStringLiteral("zavira-row-delete"), screenWith([](RowsScreen* s) {
                                  (void)routerZaviraItemDialogs().confirmDelete(s->first, QStringLiteral("Home"));
                                }),
                                looks);
  EXPECT_FALSE(files.isEmpty());
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace zavira_row_test_detail
}  // namespace vexo::app::tunnels::screens
