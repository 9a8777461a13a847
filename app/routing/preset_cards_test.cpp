// The routing screen's small cards: the converted preview's counts and
// button states, the arrow's direction, the delete card's button.

#include "app/routing/preset_cards.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QFile>
#include <QVBoxLayout>

#include <array>
#include <memory>

#include "app/routing/share_qr.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

// Makes one rule per action, all with the same pattern, since only the action matters to the
// counts. The default action is "proxy" even with no rules, so a count that wrongly included it
// would show up.
ConvertedPresetPreview previewOf(std::vector<std::string> actions) {
  ConvertedPresetPreview p;
  p.id = "Converted";
  p.default_action = "proxy";
  for (auto& a : actions) p.rules.push_back(bridge::PresetRule{"*.example", std::move(a)});
  return p;
}

// `host` carries the English catalogue and is passed to the cards as the source of texts, not as
// their parent. Each card therefore stays a separate stack object that the test destroys itself.
class PresetCardsTest : public ::testing::Test {
 public:
  // The application before any widget member.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
  }
  // Must stay below `qtApp`: members are initialised in order of declaration, and a QWidget cannot
  // be built before the application exists.
  QWidget host;
};

TEST(ActionCounts, CountsEachActionAndZeroForNoRules) {
  EXPECT_EQ(countRuleActions(previewOf({})), (ActionCounts{0, 0, 0}));
  // Five rules give only four counts, because "reject" belongs to none of the three fields.
  EXPECT_EQ(countRuleActions(previewOf({"block", "direct", "proxy", "proxy", "reject"})), (ActionCounts{1, 1, 2}));
}

TEST_F(PresetCardsTest, TheConvertedCardShowsThreePillsAndTheDefault) {
  int installs = 0;
  // The new line edit has no parent here; the card adopts it and frees it.
  ConvertedPresetCard card(
      previewOf({}), new QLineEdit, false, [&] { ++installs; }, &host);
  ASSERT_EQ(card.pills().size(), 3U);
  EXPECT_EQ(card.pills()[0]->text(), "0 block");
  EXPECT_EQ(card.pills()[2]->text(), "0 proxy");
  EXPECT_TRUE(card.pills()[1]->text().startsWith("0 "));
  EXPECT_EQ(card.defaultActionLabel()->text(), "Default action: proxy");
  EXPECT_EQ(card.findChild<QLineEdit*>()->placeholderText(), "Preset name");
  EXPECT_TRUE(card.installButton()->isEnabled());
  // Only the end is compared, as the button puts "+ " before the catalogue text.
  EXPECT_TRUE(card.installButton()->text().endsWith("Install preset"));
  card.installButton()->click();
  EXPECT_EQ(installs, 1);
  // The busy state changes both the text and the enabled flag, while the counts are still shown:
  // one block rule gives "1 block".
  ConvertedPresetCard busy(
      previewOf({"block"}), new QLineEdit, true, [&] { ++installs; }, &host);
  EXPECT_EQ(busy.installButton()->text(), "Installing…");
  EXPECT_FALSE(busy.installButton()->isEnabled());
  EXPECT_EQ(busy.pills()[0]->text(), "1 block");
}

TEST_F(PresetCardsTest, TheArrowIsMirroredRightToLeft) {
  const auto draw = [](Qt::LayoutDirection direction) {
    DirectionArrow arrow(Qt::black);
    arrow.setLayoutDirection(direction);
    QImage image(14, 14, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Only `DrawChildren` is passed, without the window background, so the image stays transparent
    // wherever the arrow does not paint. With a filled background both halves would measure nearly
    // the same.
    arrow.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  const QImage ltr = draw(Qt::LeftToRight);
  const QImage rtl = draw(Qt::RightToLeft);
  // The head holds more ink than the tail: right of the centre left to
  // right, left of it right to left.
  const auto ink = [](const QImage& image, int from, int to) {
    // Sums alpha instead of counting pixels, so antialiased edges count in proportion. The shaft
    // runs from 2.5 to 11.5 and gives 4.5 px to each half of the 14 px image; the head lies
    // between 7.5 and 11.5, all in one half, and tips the balance.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = from; x < to; ++x) n += qAlpha(image.pixel(x, y));
    return n;
  };
  EXPECT_GT(ink(ltr, 7, 14), ink(ltr, 0, 7));
  EXPECT_GT(ink(rtl, 0, 7), ink(rtl, 7, 14));
}

// The arrow sets no direction of its own: it turns with the UI's language,
// also when the arrow is already shown.
TEST_F(PresetCardsTest, TheArrowPointsLeftWhileTheUiIsRightToLeft) {
  QWidget row;
  auto* arrow = new DirectionArrow(Qt::black, &row);
  EXPECT_FALSE(arrow->pointsLeft());
  // The order matters beyond this test: ending on left to right puts the application-wide
  // direction back for the tests that run after it in the same process.
  for (const Qt::LayoutDirection direction : {Qt::RightToLeft, Qt::LeftToRight}) {
    QGuiApplication::setLayoutDirection(direction);
    EXPECT_EQ(arrow->pointsLeft(), direction == Qt::RightToLeft);
    // Without a parent the arrow takes the application's direction when it is created, whereas the
    // one in `row` has to follow a change made later.
    DirectionArrow fresh(Qt::black);
    EXPECT_EQ(fresh.pointsLeft(), direction == Qt::RightToLeft);
  }
}

TEST_F(PresetCardsTest, TheDeleteCardRunsItsAction) {
  int asked = 0;
  DeletePresetCard card(
      "Mine", [&] { ++asked; }, &host);
  EXPECT_EQ(card.deleteButton()->text(), "Delete");
  EXPECT_NE(card.findChild<QLabel*>(), nullptr);
  // The click reaches the callback directly, with no confirmation in between; the card leaves that
  // to whoever supplies the action.
  card.deleteButton()->click();
  EXPECT_EQ(asked, 1);
}

// A root with the English catalogue and, for the dialogs, a router over it.
class ShotRoot : public QWidget {
 public:
  // The route's builder captures `this` and sets `body` when it runs, so `body` is null until the
  // router has built the page. The captured pointer also means the root must outlive any call to
  // the builder.
  ShotRoot() {
    shell::provideLocalizedTexts(this, ::vexo::app::testing::testCatalogue());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/routing"), .builder = [this](const shell::RouteState&) {
                          auto* page = new QWidget;
                          body = new QVBoxLayout(page);
                          return page;
                        }});
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    layout->addWidget(router->view());
    router->go(QStringLiteral("/routing"));
  }
  std::unique_ptr<shell::Router> router;
  QVBoxLayout* body = nullptr;
};

TEST(PresetCardsShots, SharesConfirmationAndConvertedCardInBothLooks) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  QStringList files;
  // Turns a dialog maker into a root maker for `grabScreens`. The inner lambda copies `dialog`,
  // because it is called after `withDialog` has returned and its parameter is gone.
  const auto withDialog = [](std::function<QWidget*(ShotRoot*)> dialog) {
    return [dialog] {
      auto* root = new ShotRoot;
      // Lets the events posted while building the root and its route be handled before the dialog
      // goes on top.
      QCoreApplication::processEvents();
      root->router->showDialog(dialog(root));
      // Gives the lambda the return type `QWidget*` instead of `ShotRoot*`.
      return static_cast<QWidget*>(root);
    };
  };
  files += testing::grabScreens(QStringLiteral("share-qr"), withDialog([](ShotRoot* r) {
                                  return new ShareQrDialog(QStringLiteral("Home server"),
                                                           QStringLiteral("vpn://AAAAexampleconfigtext"), r);
                                }),
                                looks, sizes);
  files += testing::grabScreens(QStringLiteral("share-qr-notice"), withDialog([](ShotRoot* r) {
                                  return new ShareQrDialog(QStringLiteral("Big clash YAML"),
                                                           QString(3000, QLatin1Char('x')), r);
                                }),
                                looks, sizes);
  files += testing::grabScreens(QStringLiteral("preset-delete-confirm"), withDialog([](ShotRoot* r) {
                                  return new shell::PresetDeleteDialog(*r->router, "Streaming Bundle", r);
                                }),
                                looks, sizes);
  files += testing::grabScreens(
      QStringLiteral("converted-preset-card"),
      [] {
        auto* root = new QWidget;
        shell::provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
        auto* body = new QVBoxLayout(root);
        // Gives pills of 1, 2 and 1, so the middle one differs from its neighbours in the picture.
        ConvertedPresetPreview p = previewOf({"block", "direct", "direct", "proxy"});
        auto* name = new QLineEdit(QStringLiteral("Converted"));
        // The empty install action leaves the button unconnected but still enabled, so it is drawn
        // in its normal state.
        body->addWidget(new ConvertedPresetCard(p, name, false, {}, root));
        body->addWidget(new DeletePresetCard("Converted", {}, root));
        body->addStretch(1);
        return static_cast<QWidget*>(root);
      },
      looks, sizes);
  // Four screens at two sizes in two looks make 16 files. The loop below then checks that each
  // returned path really exists on disk.
  EXPECT_EQ(files.size(), 16);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
