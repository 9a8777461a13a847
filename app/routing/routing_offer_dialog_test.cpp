/*
 * Exercises the offer dialog and its host on a real router whose pages are two plain labels. The
 * first two tests go through routerOfferHost: canShow says whether an offer may open, ask opens
 * the dialog and returns a future, and a button click or dismiss resolves it. They pass their own
 * foreground hook, so no result depends on whether the test window is active. The last test skips
 * the host and puts the dialog on the router directly, since it only takes pictures.
 */
#include "app/routing/routing_offer_dialog.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/subscriptions_texts.hpp"

namespace vexo::app::routing {
namespace {

using testing::runUntil;

// Sets only the first four members, in declaration order. The key keeps its default, and the
// "routing-offer" object names that the tests search for rest on it.
RoutingOfferQuestion englishQuestion(const QString& profile, const QString& subscription) {
  const auto l = ::vexo::app::testing::testCatalogue();
  return {texts::subscriptionIncludesTraffic(*l), texts::profileSubscriptionDecides(*l, profile, subscription),
          texts::notNow(*l), texts::apply(*l)};
}

// A page under the router, in the theme's background, as the main screen.
class OfferScreen : public QWidget {
 public:
  explicit OfferScreen(QString location = QStringLiteral("/")) {
    shell::RouterConfig config;
    config.routes.push_back({.path = "/", .builder = [](const shell::RouteState&) { return new QLabel("Home"); }});
    config.routes.push_back(
        {.path = "/splash", .builder = [](const shell::RouteState&) { return new QLabel("Splash"); }});
    router = std::make_unique<shell::Router>(std::move(config));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(router->view());
    router->go(location);
  }
  // Members are destroyed before the QWidget base, so the router goes while the screen's layout
  // still exists.
  std::unique_ptr<shell::Router> router;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), shell::themeOf(this).colors.background); }
};

// Two rounds on one host: "Not now" must resolve the future with false, a dismiss with no value at
// all.
TEST(RoutingOfferDialog, ButtonsAnswerAndOutsideTextsStayPlain) {
  testing::ensureQtApp();
  OfferScreen screen;
  screen.resize(480, 640);
  screen.show();
  auto host = routerOfferHost(
      *screen.router, nullptr, [] { return std::nullopt; }, [] { return true; });
  EXPECT_TRUE(host.canShow());
  // The markup in the profile's name is the probe: a label that read it as rich text would swallow
  // the tags, so they must still be there literally.
  auto asked = host.ask(englishQuestion("<b>Shop</b>", "Provider"));
  auto* dialog = screen.router->view()->findChild<QWidget*>("routing-offer");
  ASSERT_NE(dialog, nullptr);
  auto* text = dialog->findChild<QLabel*>("routing-offer-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text->text().contains("<b>Shop</b>"));
  auto* notNow = dialog->findChild<QPushButton*>("routing-offer-not-now");
  ASSERT_NE(notNow, nullptr);
  EXPECT_EQ(notNow->text(), "Not now");
  EXPECT_EQ(dialog->findChild<QPushButton*>("routing-offer-apply")->text(), "Apply");
  notNow->click();
  // The answer travels through the router's pop and the dialog's future, so the test waits for it
  // instead of reading it right after the click.
  ASSERT_TRUE(runUntil([&] { return asked.ready(); }));
  EXPECT_EQ(asked.get(), std::optional<bool>(false));

  // The presenter's cancel closes the open dialog without an answer.
  auto again = host.ask(englishQuestion("Shop", "Provider"));
  ASSERT_NE(screen.router->view()->findChild<QWidget*>("routing-offer"), nullptr);
  host.dismiss();
  ASSERT_TRUE(runUntil([&] { return again.ready(); }));
  // The host answers with a value only when the closed dialog hands back a bool; anything else
  // becomes nullopt, which keeps a cancel apart from a refusal.
  EXPECT_EQ(again.get(), std::nullopt);
}

TEST(RoutingOfferDialog, NoOfferOverTheSplashPageAnotherDialogOrInTheBackground) {
  testing::ensureQtApp();
  {
    OfferScreen splash(QStringLiteral("/splash"));
    // The foreground hook says yes here, so the splash page alone accounts for the refusal.
    EXPECT_FALSE(routerOfferHost(
                     *splash.router, nullptr, [] { return std::nullopt; }, [] { return true; })
                     .canShow());
  }
  OfferScreen screen;
  // The hook captures this by reference, and canShow asks it on each call, so one host sees the
  // switch to the foreground.
  bool foreground = false;
  const auto host = routerOfferHost(
      *screen.router, nullptr, [] { return std::nullopt; }, [&] { return foreground; });
  EXPECT_FALSE(host.canShow());  // in the background
  foreground = true;
  EXPECT_TRUE(host.canShow());
  auto other = screen.router->showDialog(new QWidget, shell::Router::DialogOptions{});
  EXPECT_FALSE(host.canShow());  // a dialog is open already
  screen.router->pop();
  EXPECT_TRUE(host.canShow());
}

TEST(RoutingOfferDialogGrab, TheOfferInBothLooks) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // With surroundings as wide as the screen, the panel's width hint is 360 - 80 = 280 at the small
  // size, while at the large one 1200 is clamped to 480, so both outcomes of the width rule are
  // pictured.
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  const QStringList files = testing::grabScreens(
      QStringLiteral("routing-offer"),
      [] {
        auto* screen = new OfferScreen;
        QCoreApplication::processEvents();
        (void)screen->router->showDialog(
            makeRoutingOfferDialog(englishQuestion("RoscomVPN routing", "Fast Provider"), [](bool) {}),
            shell::Router::DialogOptions{.barrierDismissible = false});
        return static_cast<QWidget*>(screen);
      },
      looks, sizes);
  // One file for each look and size: two looks times two sizes. Another look or size changes this
  // count.
  EXPECT_EQ(files.size(), 4);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
