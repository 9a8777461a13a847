#include "app/shell/ui_log_test_support.hpp"
#include "app/shell/router.hpp"
#include "app/shell/ui_log.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "app/common/values.hpp"
#include "app/shell/route_table.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using testing::ensureQtApp;
using testing::runPending;
using testing::runUntil;

const RoutePlaceholder* topPlaceholder(const Router& router) {
  const auto entries = router.entries();
  if (entries.empty()) return nullptr;
  return dynamic_cast<const RoutePlaceholder*>(entries.back().widget);
}

QString arg(const PageSpec& spec, const char* name) {
  return spec.argument(QString::fromLatin1(name)).value_or("<absent>");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureQtApp(); }

  // The app's table with the corporate pages offered or not.
  std::unique_ptr<Router> appRouter(bool corporateOffered = false) {
    RouteTableHooks hooks;
    hooks.corporateOffered = [corporateOffered] { return corporateOffered; };
    auto router = buildRouter(std::move(hooks));
    router->view()->resize(1280, 720);
    return router;
  }
};

struct LocationCase {
  const char* location;
  bool corporate;
  const char* landsOn;  // the location finally shown
  const char* screen;   // the placeholder's screen
  const char* frames;   // joined with " > "
  std::vector<std::pair<const char*, const char*>> args;
  const char* key;
};

TEST_F(RouterTest, EachLocationBuildsItsPageWithItsArguments) {
  const std::vector<LocationCase> cases = {
      {"/zavira/abc?sub=s1",
       false,
       "/zavira/abc?sub=s1",
       "ZavirasPage",
       "",
       {{"selectedZaviraId", "abc"}, {"subscriptionFilter", "s1"}, {"listMode", "false"}},
       ""},
      // Only "sub" counts, and the main page takes no filter at all.
      {"/?sub=s1",
       false,
       "/?sub=s1",
       "ZavirasPage",
       "",
       {{"selectedZaviraId", "none"}, {"subscriptionFilter", "none"}, {"listMode", "false"}},
       ""},
      {"/tunnels?other=1&sub=x",
       false,
       "/tunnels?other=1&sub=x",
       "ZavirasPage",
       "",
       {{"listMode", "true"}, {"subscriptionFilter", "x"}},
       ""},
      {"/zavira/abc", false, "/zavira/abc", "ZavirasPage", "", {{"subscriptionFilter", "none"}}, ""},
      {"/splash", false, "/splash", "SplashScreen", "", {}, ""},
      {"/logs", false, "/logs", "LogsScreen", "SubPageFrame", {}, ""},
      {"/routing", false, "/routing", "RoutingScreen", "SubPageFrame", {}, ""},
      {"/settings", false, "/settings", "SettingsScreen", "SubPageFrame", {}, ""},
      {"/settings/general",
       false,
       "/settings/general",
       "GeneralSettingsScreen",
       "SubPageFrame > SettingsSectionFrame",
       {{"section", "general"}},
       ""},
      {"/settings/about",
       false,
       "/settings/about",
       "AboutScreen",
       "SubPageFrame > SettingsSectionFrame",
       {{"section", "about"}},
       ""},
      {"/preset/My%20Preset",
       false,
       "/preset/My%20Preset",
       "PresetScreen",
       "SubPageFrame",
       {{"name", "My Preset"}},
       ""},
      // A preset id is one segment: its encoded "/" and ".." are neither split nor resolved.
      {"/preset/a%2Fb", false, "/preset/a%2Fb", "PresetScreen", "SubPageFrame", {{"name", "a/b"}}, ""},
      {"/preset/..%2Fsettings%2Fgeneral",
       false,
       "/preset/..%2Fsettings%2Fgeneral",
       "PresetScreen",
       "SubPageFrame",
       {{"name", "../settings/general"}},
       ""},
      {"/preset/..", false, "/preset/..", "PresetScreen", "SubPageFrame", {{"name", ".."}}, ""},
      {"/preset/%3F%23%25", false, "/preset/%3F%23%25", "PresetScreen", "SubPageFrame", {{"name", "?#%"}}, ""},
      {"/preset-catalog", false, "/preset-catalog", "PresetCatalogScreen", "SubPageFrame", {}, ""},
      {"/preset-import-clash", false, "/preset-import-clash", "ClashPresetImportScreen", "SubPageFrame", {}, ""},
      {"/telemetry", false, "/telemetry", "StatisticsView", "SubPageFrame", {}, ""},
      {"/update", false, "/update", "UpdateScreen", "", {}, ""},
      {"/terms", false, "/terms", "TermsScreen", "", {{"onAccept", "none"}, {"onQuit", "none"}}, ""},
      // The guard: not offered lands on the list.
      {"/corporate/x", false, "/tunnels", "ZavirasPage", "", {{"listMode", "true"}}, ""},
      {"/corporate/new", false, "/tunnels", "ZavirasPage", "", {{"listMode", "true"}}, ""},
      {"/corporate/x",
       true,
       "/corporate/x",
       "ZavirasPage",
       "",
       {{"corporatePane", "CorporateDetailScreen(x)"}, {"backLocation", "none"}},
       "corporate-detail-x"},
      {"/corporate/x/settings",
       true,
       "/corporate/x/settings",
       "ZavirasPage",
       "",
       {{"corporatePane", "CorporateSettingsScreen(x)"}, {"backLocation", "/corporate/x"}},
       "corporate-settings-x"},
      // "new" is the first match, not an id.
      {"/corporate/new",
       true,
       "/corporate/new",
       "ZavirasPage",
       "",
       {{"corporatePane", "CorporateSettingsScreen(new profile)"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto router = appRouter(c.corporate);
    router->go(QString::fromUtf8(c.location));
    EXPECT_EQ(router->currentLocation(), QString::fromUtf8(c.landsOn));
    const RoutePlaceholder* page = topPlaceholder(*router);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->spec().screen, QString::fromUtf8(c.screen));
    EXPECT_EQ(page->spec().frames.join(" > "), QString::fromUtf8(c.frames));
    for (const auto& [name, value] : c.args) EXPECT_EQ(arg(page->spec(), name), QString::fromUtf8(value)) << name;
    EXPECT_EQ(page->spec().key, QString::fromUtf8(c.key));
  }
}

TEST_F(RouterTest, ChildRoutesMatchBelowTheirParentOnly) {
  auto router = appRouter();
  const MatchResult logs = router->match("/logs");
  ASSERT_EQ(logs.matches.size(), 2u);
  EXPECT_EQ(logs.matches[0].state.matchedLocation, "/");
  EXPECT_EQ(logs.matches[1].state.matchedLocation, "/logs");
  EXPECT_EQ(logs.matches[1].state.fullPath, "/logs");
  const MatchResult deep = appRouter(true)->match("/corporate/x/settings");
  ASSERT_EQ(deep.matches.size(), 1u);
  EXPECT_EQ(deep.matches[0].state.fullPath, "/corporate/:id/settings");
  EXPECT_EQ(*deep.matches[0].state.pathParameter("id"), "x");
  // A parameter never matches an empty segment, nor two of them.
  EXPECT_FALSE(router->match("/zavira/a/b").error.isEmpty());
  EXPECT_FALSE(router->match("/logs/extra").error.isEmpty());
}

TEST_F(RouterTest, UnknownLocationShowsTheErrorPageInPlainText) {
  auto router = appRouter();
  router->go("/nowhere");
  ASSERT_EQ(router->entries().size(), 1u);
  EXPECT_EQ(router->entries().back().widget->objectName(), "routerErrorPage");
  EXPECT_EQ(router->currentState()->error, "no routes for location: /nowhere");
  EXPECT_TRUE(router->currentMatches().front().route == nullptr);

  // Markup in a location stays text.
  router->go("/<b>bold</b>");
  auto* detail = router->entries().back().widget->findChild<QLabel*>("routerErrorDetail");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->textFormat(), Qt::PlainText);
  EXPECT_TRUE(detail->text().contains("<b>bold</b>")) << detail->text().toStdString();
}

TEST_F(RouterTest, PlaceholdersShowOutsideTextsAsPlainText) {
  auto router = appRouter();
  router->go("/zavira/%3Ci%3Ename%3C%2Fi%3E");
  const RoutePlaceholder* page = topPlaceholder(*router);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(arg(page->spec(), "selectedZaviraId"), "<i>name</i>");
  const auto labels = page->findChildren<QLabel*>();
  ASSERT_FALSE(labels.isEmpty());
  bool shown = false;
  for (const QLabel* label : labels) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    shown = shown || label->text().contains("<i>name</i>");
  }
  EXPECT_TRUE(shown);
}

TEST_F(RouterTest, PageKindsFollowTheTable) {
  const std::vector<std::pair<const char*, PageKind>> cases = {
      {"/splash", PageKind::NoTransition},     {"/", PageKind::NoTransition},
      {"/zavira/a", PageKind::NoTransition},   {"/tunnels", PageKind::NoTransition},
      {"/import", PageKind::FullScreenDialog}, {"/telemetry", PageKind::Standard},
      {"/report", PageKind::Standard},         {"/settings/appearance", PageKind::Standard},
      {"/logs", PageKind::Standard},           {"/update", PageKind::Standard},
  };
  for (const auto& [location, kind] : cases) {
    SCOPED_TRACE(location);
    auto router = appRouter();
    router->go(location);
    EXPECT_EQ(router->entries().back().kind, kind);
  }
}

TEST_F(RouterTest, StandardPagesSlideInWhileMainPagesReplaceEachOtherAtOnce) {
  auto router = appRouter();
  router->view()->show();
  router->go("/");
  router->go("/tunnels");
  EXPECT_FALSE(router->transitionRunning());
  EXPECT_EQ(router->entries().back().widget->pos(), QPoint(0, 0));

  router->go("/");
  QWidget* home = router->entries().front().widget;
  router->go("/settings/appearance");
  ASSERT_EQ(router->entries().size(), 2u);
  EXPECT_EQ(router->entries().front().widget, home) << "the main page under it keeps its state";
  EXPECT_TRUE(router->transitionRunning());
  EXPECT_TRUE(home->isVisible()) << "uncovered while the page slides in";
  EXPECT_GT(router->entries().back().widget->x(), 0);
  ASSERT_TRUE(runUntil([&] { return !router->transitionRunning(); }));
  EXPECT_EQ(router->entries().back().widget->geometry(), router->view()->rect());
  EXPECT_FALSE(home->isVisible()) << "covered pages are hidden, not destroyed";

  // Popped, it slides out above the page it uncovers, then goes.
  QPointer<QWidget> leaving = router->entries().back().widget;
  router->pop();
  EXPECT_EQ(router->currentLocation(), "/");
  EXPECT_TRUE(home->isVisible());
  ASSERT_NE(leaving, nullptr);
  EXPECT_TRUE(leaving->isVisible());
  ASSERT_TRUE(runUntil([&] { return leaving == nullptr; }));
}

TEST_F(RouterTest, ImportTakesTheLinkOfAnImportLinkRequestOnly) {
  struct Case {
    const char* name;
    std::any extra;
    const char* link;
  };
  const std::vector<Case> cases = {
      {"link request", ImportLinkRequest{"vless://u@h:443#n"}, "vless://u@h:443#n"},
      {"other extra", QString("vless://ignored"), "none"},
      {"no extra", std::any{}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = appRouter();
    router->go("/");
    router->push("/import", c.extra);
    const RoutePlaceholder* page = topPlaceholder(*router);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->spec().screen, "ImportScreen");
    EXPECT_EQ(arg(page->spec(), "link"), c.link);
    EXPECT_EQ(router->entries().back().kind, PageKind::FullScreenDialog);
  }
}

TEST_F(RouterTest, ReportTakesAReportContextOrNone) {
  auto router = appRouter();
  router->go("/");
  router->push("/report");
  EXPECT_EQ(arg(topPlaceholder(*router)->spec(), "context"), "none");
  router->push("/report", common::ReportContext::connectFailed("handshake timed out"));
  EXPECT_EQ(arg(topPlaceholder(*router)->spec(), "context"),
            "ReportContext(kind: ConnectFailed, detail: handshake timed out)");
  router->push("/report", QString("not a context"));
  EXPECT_EQ(arg(topPlaceholder(*router)->spec(), "context"), "none");
}

// /r1 -> /r2 -> ... -> /r6 -> /end, and /a <-> /b.
RouterConfig redirectChain() {
  RouterConfig config;
  config.initialLocation = "/end";
  for (int i = 1; i <= 6; ++i) {
    const QString next = i == 6 ? QString("/end") : QString("/r%1").arg(i + 1);
    config.routes.push_back(RouteDef{QString("/r%1").arg(i),
                                     [next](const RouteState&) { return std::optional(next); },
                                     {},
                                     [](const RouteState&) { return new QWidget; },
                                     {}});
  }
  config.routes.push_back(RouteDef{"/a",
                                   [](const RouteState&) { return std::optional<QString>("/b"); },
                                   {},
                                   [](const RouteState&) { return new QWidget; },
                                   {}});
  config.routes.push_back(RouteDef{"/b",
                                   [](const RouteState&) { return std::optional<QString>("/a"); },
                                   {},
                                   [](const RouteState&) { return new QWidget; },
                                   {}});
  // A redirect to itself lets the location stand.
  config.routes.push_back(RouteDef{"/self",
                                   [](const RouteState&) { return std::optional<QString>("/self"); },
                                   {},
                                   [](const RouteState&) { return new QWidget; },
                                   {}});
  config.routes.push_back(RouteDef{"/end", {}, {}, [](const RouteState&) { return new QWidget; }, {}});
  return config;
}

TEST_F(RouterTest, RedirectChainsStopAfterFive) {
  Router router(redirectChain());
  struct Case {
    const char* from;
    int redirects;
    const char* landsOn;  // empty: refused
    const char* error;
  };
  const std::vector<Case> cases = {
      {"/r6", 1, "/end", ""},
      {"/r2", 5, "/end", ""},
      {"/r1", 6, "", "too many redirects /r1 => /r2 => /r3 => /r4 => /r5 => /r6 => /end"},
      {"/a", 2, "", "redirect loop detected /a => /b => /a"},
      {"/self", 0, "/self", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const MatchResult result = router.match(c.from);
    EXPECT_EQ(result.redirects, c.redirects);
    EXPECT_EQ(result.error, QString::fromUtf8(c.error));
    router.go(c.from);
    if (*c.landsOn != '\0') {
      EXPECT_EQ(router.currentLocation(), c.landsOn);
      EXPECT_TRUE(router.currentState()->error.isEmpty());
    } else {
      EXPECT_EQ(router.entries().back().widget->objectName(), "routerErrorPage");
    }
  }
}

TEST_F(RouterTest, PushStacksAndPopSettlesWithTheResult) {
  auto router = appRouter();
  router->go("/");
  QWidget* home = router->entries().front().widget;
  EXPECT_FALSE(router->canPop());
  auto pushed = router->push("/telemetry");
  EXPECT_TRUE(router->canPop());
  EXPECT_EQ(router->currentLocation(), "/telemetry");
  EXPECT_FALSE(pushed.ready());
  router->pop(QString("done"));
  ASSERT_TRUE(pushed.ready());
  EXPECT_EQ(std::any_cast<QString>(pushed.get()), "done");
  EXPECT_EQ(router->currentLocation(), "/");
  EXPECT_EQ(router->entries().front().widget, home);
  // Nothing to pop below the first page.
  router->pop();
  EXPECT_EQ(router->currentLocation(), "/");

  // go replaces the stack: a pushed page's caller hears none.
  auto dropped = router->push("/report");
  router->go("/tunnels");
  ASSERT_TRUE(dropped.ready());
  EXPECT_FALSE(dropped.get().has_value());
  EXPECT_EQ(router->entries().size(), 1u);
}

TEST_F(RouterTest, ReplaceSwapsTheTopPageAndItsPushStillSettlesOnce) {
  auto router = appRouter();
  router->go("/");
  QWidget* home = router->entries().front().widget;
  auto pushed = router->push("/telemetry");
  router->replace("/report");
  EXPECT_EQ(router->currentLocation(), "/report");
  ASSERT_EQ(router->entries().size(), 2u);
  EXPECT_EQ(router->entries().front().widget, home);
  EXPECT_FALSE(router->transitionRunning());
  EXPECT_FALSE(pushed.ready());
  router->pop(QString("back"));
  ASSERT_TRUE(pushed.ready());
  EXPECT_EQ(std::any_cast<QString>(pushed.get()), "back");
  EXPECT_EQ(router->currentLocation(), "/");
  // Nothing stacked: it goes there.
  router->replace("/tunnels");
  EXPECT_EQ(router->currentLocation(), "/tunnels");
  EXPECT_EQ(router->entries().size(), 1u);
}

TEST_F(RouterTest, PopOfAChildPageGoesBackToItsParent) {
  auto router = appRouter();
  router->go("/logs");
  ASSERT_TRUE(router->canPop());
  router->pop();
  EXPECT_EQ(router->currentLocation(), "/");
}

TEST_F(RouterTest, DialogsAreEntriesAboveThePages) {
  auto router = appRouter();
  router->view()->show();
  router->go("/");
  auto* content = new QWidget;
  content->setMinimumSize(200, 100);
  auto closed = router->showDialog(content);
  EXPECT_TRUE(router->canPop());
  EXPECT_TRUE(router->entries().back().dialog);
  EXPECT_EQ(router->entries().back().widget, content);
  EXPECT_EQ(router->currentLocation(), "/") << "a dialog is not a route";
  EXPECT_EQ(router->currentMatches().size(), 1u);
  QWidget* barrier = content->parentWidget();
  // A click on the content keeps it; a click beside it closes it.
  QTest::mouseClick(barrier, Qt::LeftButton, {}, content->geometry().center());
  EXPECT_FALSE(closed.ready());
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_TRUE(closed.ready());
  EXPECT_FALSE(closed.get().has_value());
  EXPECT_FALSE(router->canPop());

  // Escape closes it too, with the keyboard taken from the page below.
  auto* again = new QWidget;
  auto escaped = router->showDialog(again);
  testing::runPending();
  EXPECT_TRUE(again->parentWidget()->hasFocus());
  QTest::keyClick(again->parentWidget(), Qt::Key_Escape);
  ASSERT_TRUE(escaped.ready());
  EXPECT_FALSE(escaped.get().has_value());

  auto* modal = new QWidget;
  auto answer = router->showDialog(modal, Router::DialogOptions{.barrierDismissible = false});
  QTest::mouseClick(modal->parentWidget(), Qt::LeftButton, {}, QPoint(2, 2));
  QTest::keyClick(modal->parentWidget(), Qt::Key_Escape);
  EXPECT_FALSE(answer.ready());
  router->pop(true);
  ASSERT_TRUE(answer.ready());
  EXPECT_TRUE(std::any_cast<bool>(answer.get()));
}

TEST_F(RouterTest, AViewKnowsItsRouterOnlyWhileTheRouterStands) {
  QWidget window;
  auto router = appRouter();
  QPointer<QWidget> view = router->view();
  view->setParent(&window);
  EXPECT_EQ(Router::ofView(view), router.get());
  EXPECT_EQ(Router::ofView(&window), nullptr);
  router.reset();
  ASSERT_TRUE(view) << "a placed view stays with its parent";
  EXPECT_EQ(Router::ofView(view), nullptr);
}

TEST_F(RouterTest, ListenersHearEveryChangeUntilRemoved) {
  auto router = appRouter();
  int calls = 0;
  const int id = router->addListener([&] { ++calls; });
  router->go("/");
  router->push("/logs");
  router->pop();
  EXPECT_EQ(calls, 3);
  router->removeListener(id);
  router->go("/tunnels");
  EXPECT_EQ(calls, 3);
  // A listener that removes itself while it runs.
  int once = 0;
  int self = 0;
  self = router->addListener([&] {
    ++once;
    router->removeListener(self);
  });
  router->go("/");
  router->go("/tunnels");
  EXPECT_EQ(once, 1);
}

TEST_F(RouterTest, StartsAtTheSplashUnlessThePlatformAsksForAnotherPlace) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "/splash"}, {"/", "/splash"}, {"/import", "/import"}};
  for (const auto& [platform, start] : cases) {
    SCOPED_TRACE(platform);
    auto router = buildRouter({}, platform);
    EXPECT_EQ(router->currentLocation(), start);
  }
}

// ---- snack bars ----

class SnackBarTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    host_ = std::make_unique<QWidget>();
    host_->resize(1280, 720);
    host_->show();
    clock_ = std::make_shared<testing::ManualClock>();
    messenger_ = std::make_unique<ScaffoldMessenger>(host_.get(), clock_);
  }
  std::unique_ptr<QWidget> host_;
  std::shared_ptr<testing::ManualClock> clock_;
  std::unique_ptr<ScaffoldMessenger> messenger_;
};

TEST_F(SnackBarTest, OneAtATimeEachForItsDuration) {
  SnackBar first;
  first.text = "first";
  first.duration = std::chrono::seconds(4);
  SnackBar second;
  second.text = "second";
  second.duration = std::chrono::seconds(8);
  auto a = messenger_->showSnackBar(first);
  auto b = messenger_->showSnackBar(second);
  EXPECT_TRUE(a.isShown());
  EXPECT_FALSE(b.isShown());
  EXPECT_EQ(messenger_->waitingCount(), 1);
  clock_->advance(std::chrono::milliseconds(3999));
  EXPECT_TRUE(a.isShown());
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(a.closed().ready());
  EXPECT_EQ(a.closed().get(), SnackBarClosedReason::Timeout);
  EXPECT_TRUE(b.isShown());
  auto* label = messenger_->currentWidget()->findChild<QLabel*>("snackBarContent");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "second");
  clock_->advance(std::chrono::seconds(8));
  EXPECT_EQ(b.closed().get(), SnackBarClosedReason::Timeout);
  EXPECT_EQ(messenger_->currentWidget(), nullptr);
}

TEST_F(SnackBarTest, ActionCloseIconAndCodeCloseWithTheirReasons) {
  UiTestLogSwitch testLog(true);
  int actions = 0;
  SnackBar bar;
  bar.text = "retry?";
  bar.actionLabel = "Retry";
  bar.onAction = [&] { ++actions; };
  bar.showCloseIcon = true;
  QStringList logged;
  const int sink = addUiLogSink([&](const QString& line) { logged << line; });
  auto withAction = messenger_->showSnackBar(bar);
  testing::runPending();
  // The action's place, for a test that clicks it; never the bar's text.
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("snack bar: action Retry at "))) << logged[0].toStdString();
  removeUiLogSink(sink);
  QTest::mouseClick(messenger_->currentWidget()->findChild<QPushButton*>("snackBarAction"), Qt::LeftButton);
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(withAction.closed().get(), SnackBarClosedReason::Action);

  auto dismissed = messenger_->showSnackBar(bar);
  QTest::mouseClick(messenger_->currentWidget()->findChild<QToolButton*>("snackBarClose"), Qt::LeftButton);
  EXPECT_EQ(dismissed.closed().get(), SnackBarClosedReason::Dismiss);
  EXPECT_EQ(actions, 1);

  auto hidden = messenger_->showSnackBar(bar);
  auto waiting = messenger_->showSnackBar(bar);
  waiting.close();  // still waiting: dropped
  EXPECT_EQ(waiting.closed().get(), SnackBarClosedReason::Hide);
  EXPECT_EQ(messenger_->waitingCount(), 0);
  messenger_->hideCurrentSnackBar();
  EXPECT_EQ(hidden.closed().get(), SnackBarClosedReason::Hide);

  auto x = messenger_->showSnackBar(bar);
  auto y = messenger_->showSnackBar(bar);
  messenger_->clearSnackBars();
  EXPECT_EQ(x.closed().get(), SnackBarClosedReason::Remove);
  EXPECT_EQ(y.closed().get(), SnackBarClosedReason::Remove);
  EXPECT_EQ(clock_->pendingCount(), 0u) << "no timer left behind";
}

TEST_F(SnackBarTest, TextIsPlainAndTheBarSitsAtTheBottomWithinTheHost) {
  SnackBar bar;
  bar.text = "<b>Office</b>: the session has ended.";
  messenger_->showSnackBar(bar);
  QWidget* shown = messenger_->currentWidget();
  ASSERT_NE(shown, nullptr);
  auto* label = shown->findChild<QLabel*>("snackBarContent");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), bar.text);
  const QRect g = shown->geometry();
  EXPECT_TRUE(host_->rect().contains(g));
  EXPECT_GT(g.top(), host_->height() / 2);
  EXPECT_LE(g.width(), host_->width() - 32);
  host_->resize(480, 800);
  EXPECT_TRUE(host_->rect().contains(shown->geometry()));
  EXPECT_EQ(shown->geometry().width(), 480 - 32);
}

TEST_F(SnackBarTest, ColoursComeFromTheHostsTheme) {
  const AppTheme light = lightAppTheme(AppAccent::mint, AppDensity::standard, {});
  installTheme(host_.get(), light);
  SnackBar bar;
  bar.text = "saved";
  bar.actionLabel = "Undo";
  messenger_->showSnackBar(bar);
  EXPECT_EQ(messenger_->colors().background, light.colors.surfaceHigh);
  EXPECT_EQ(messenger_->colors().text, light.colors.textPrimary);
  EXPECT_EQ(messenger_->colors().action, light.colors.accentPalette.accent);
  EXPECT_EQ(messenger_->colors().closeIcon, light.colors.textSecondary);
  // The next bar follows a theme changed meanwhile.
  const AppTheme warm = warmAppTheme();
  installTheme(host_.get(), warm);
  messenger_->hideCurrentSnackBar();
  messenger_->showSnackBar(bar);
  EXPECT_EQ(messenger_->colors().background, warm.colors.surfaceHigh);
  EXPECT_NE(warm.colors.surfaceHigh, light.colors.surfaceHigh);
  // A bar with a background of its own keeps the theme's other colours.
  messenger_->hideCurrentSnackBar();
  bar.background = QColor::fromRgba(0xFFEF5350);
  messenger_->showSnackBar(bar);
  EXPECT_EQ(messenger_->colors().background, QColor::fromRgba(0xFFEF5350));
  EXPECT_EQ(messenger_->colors().text, warm.colors.textPrimary);
}

TEST_F(SnackBarTest, TheKeyHasAMessengerOnlyWhileOneIsAttached) {
  EXPECT_EQ(appScaffoldMessengerKey().currentState(), nullptr);
  appScaffoldMessengerKey().attach(messenger_.get());
  EXPECT_EQ(appScaffoldMessengerKey().currentState(), messenger_.get());
  SnackBar bar;
  bar.text = "pending";
  auto handle = appScaffoldMessengerKey().currentState()->showSnackBar(bar);
  messenger_.reset();
  EXPECT_EQ(appScaffoldMessengerKey().currentState(), nullptr);
  ASSERT_TRUE(handle.closed().ready());
  EXPECT_EQ(handle.closed().get(), SnackBarClosedReason::Remove);
  handle.close();  // after the messenger went: nothing
}

// ---- after the frame ----

TEST_F(RouterTest, AfterNextFrameRunsBehindAPaintNotBefore) {
  QWidget window;
  window.resize(320, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  runPending();
  std::vector<std::string> order;
  afterNextFrame([&] {
    order.push_back("first");
    // Registered while the batch runs: waits for the frame after.
    afterNextFrame([&] { order.push_back("next frame"); });
  });
  EXPECT_TRUE(order.empty()) << "never at once";
  ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "next frame"}));
}

}  // namespace
}  // namespace vexo::app::shell
