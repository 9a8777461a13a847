// The share-QR dialog: the code up to the limit, the size notice above it
// and when the encoder refuses, the actions' placement rule, the copy.

#include "app/routing/share_qr.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

// Gives the dialogs a host widget with the text catalogue, and a snack bar messenger on a manual
// clock. The messenger is attached to the application-wide key because copyText shows its notice
// through that key.
class ShareQrTest : public ::testing::Test {
 public:
  // The application before any widget member.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
  }
  void TearDown() override {
    // Detached before it is destroyed, so the shared key does not keep a dangling pointer into the
    // next test.
    shell::appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
  }
  QWidget host;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

TEST(ShareQrEncode, DrawsUpToTheLimitAndNothingBeyond) {
  const auto small = encodeShareQr(QStringLiteral("vpn://abc"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size, 21);  // version 1
  EXPECT_EQ(small->dark.size(), 21U * 21U);
  EXPECT_TRUE(small->at(0, 0));  // the finder pattern's corner
  // 2500 ASCII letters are 2500 bytes, which still fits the largest code at the lowest correction
  // level.
  EXPECT_TRUE(encodeShareQr(QString(kShareQrTextLimit, QLatin1Char('a'))));
  EXPECT_FALSE(encodeShareQr(QString(kShareQrTextLimit + 1, QLatin1Char('a'))));
  // Within the character limit but beyond any QR code's bytes: refused.
  EXPECT_FALSE(encodeShareQr(QString(2000, QChar(0x0416))));
  const QImage image = renderQr(*small, 3);
  // 21 modules plus four of margin on both sides, at 3 pixels: 87.
  EXPECT_EQ(image.width(), (21 + 8) * 3);
  // Pixel (0, 0) lies in the margin. The first module begins at pixel 12 and is dark, as it is the
  // corner of a finder pattern.
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(4 * 3, 4 * 3), QColor(Qt::black));
}

// The allowed label width is half the width less 77: 400 gives 123, 401 gives 123 as well because
// the half is rounded down, 200 gives 23, and 100 gives -27, which even an empty label exceeds.
TEST(ShareQrLayout, ActionsSideBySideOnlyWhenTheWiderLabelFitsHalfLess77) {
  struct Case {
    int width, label;
    bool side;
  } cases[] = {{400, 123, true}, {400, 124, false}, {401, 123, true},
               {200, 23, true},  {200, 24, false},  {100, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(shareActionsSideBySide(c.width, c.label), c.side) << c.width << " " << c.label;
  }
}

// The name contains a tag to show that the title prints it as it stands.
TEST_F(ShareQrTest, ShowsTheCodeWithItsTitleAndCopiesTheText) {
  ShareQrDialog dialog(QStringLiteral("Home <b>"), QStringLiteral("vpn://secret"), &host);
  EXPECT_FALSE(dialog.showsNotice());
  ASSERT_NE(dialog.qrView(), nullptr);
  EXPECT_FALSE(dialog.qrView()->pixmap().isNull());
  EXPECT_EQ(dialog.titleLabel()->text(), "Share «Home <b>»");
  EXPECT_EQ(dialog.titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog.copyButton()->text(), "Copy text");
  dialog.copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "vpn://secret");
  EXPECT_EQ(shell::shownSnackText(*messenger), "Zavira config copied to clipboard");
  int finished = 0;
  QObject::connect(&dialog, &ShareQrDialog::finished, [&] { ++finished; });
  dialog.doneButton()->click();
  dialog.closeButton()->click();
  // Both buttons emit the same signal, and with no router listening the dialog stays open, so two
  // clicks count twice.
  EXPECT_EQ(finished, 2);
}

// The limit itself is allowed; the next test starts one character above it.
TEST_F(ShareQrTest, ATextOfExactlyTheLimitIsStillACode) {
  ShareQrDialog dialog(QStringLiteral("Edge"), QString(kShareQrTextLimit, QLatin1Char('a')), &host);
  EXPECT_FALSE(dialog.showsNotice());
  ASSERT_NE(dialog.qrView(), nullptr);
  EXPECT_EQ(dialog.copyButton()->text(), "Copy text");
}

TEST_F(ShareQrTest, TooLongOrRefusedTextsShowTheNoticeWithItsLength) {
  // One text per way to the notice: 2501 letters are over the character limit, while 2000 times
  // U+0416 is under it but takes two bytes a letter, 4000 in all, which the encoder refuses.
  for (const QString& text : {QString(kShareQrTextLimit + 1, QLatin1Char('a')), QString(2000, QChar(0x0416))}) {
    ShareQrDialog dialog(QStringLiteral("Big"), text, &host);
    EXPECT_TRUE(dialog.showsNotice());
    EXPECT_EQ(dialog.qrView(), nullptr);
    auto* body = dialog.findChild<QLabel*>(QStringLiteral("qr-size-notice-body"));
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->text().startsWith(QStringLiteral("This tunnel's config is %1 bytes").arg(text.size())))
        << body->text().toStdString();
    EXPECT_EQ(dialog.copyButton()->text(), "Copy text anyway");
    // The notice's own button must copy the whole text, although no code could be drawn.
    dialog.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
  }
}

TEST_F(ShareQrTest, NarrowDialogsStackTheActions) {
  ShareQrDialog dialog(QStringLiteral("N"), QStringLiteral("x"), &host);
  // Shown first, because a hidden widget gets its resize event only once it is shown.
  dialog.show();
  dialog.resize(900, 600);
  // 900 less the margins leaves 860, room for a label of 353 pixels; at 200 the room is 3, so no
  // real label fits.
  EXPECT_TRUE(dialog.actionsSideBySide());
  dialog.resize(200, 600);
  EXPECT_FALSE(dialog.actionsSideBySide());
}

// Runs the whole path from the item's QR action to the closed dialog: find the router through the
// item, push the dialog, press done, and see the future settle.
TEST_F(ShareQrTest, TheTunnelDialogsShowTheShareDialogOnTheItemsRouter) {
  shell::RouterConfig config;
  config.routes.push_back(
      shell::RouteDef{.path = QStringLiteral("/"), .builder = [](const shell::RouteState&) { return new QWidget; }});
  shell::Router router(std::move(config));
  router.view()->setParent(&host);
  router.go(QStringLiteral("/"));
  auto* item = new QWidget(&host);
  // Links the item to this router; without it showQr would find none and return a settled future
  // with nothing shown.
  shell::setPageRouter(item, &router);
  const auto dialogs = zaviraDialogsWithShareQr();
  // Only showQr is replaced; the other two must still be there from the router's standard set.
  ASSERT_TRUE(dialogs.showQr && dialogs.rename && dialogs.confirmDelete);
  auto showing = dialogs.showQr(item, QStringLiteral("vpn://x"), QStringLiteral("Home"));
  const auto entries = router.entries();
  ASSERT_TRUE(entries.back().dialog);
  auto* dialog = qobject_cast<ShareQrDialog*>(entries.back().widget);
  // The entry's widget may be the dialog itself or a widget that holds it.
  if (dialog == nullptr) dialog = entries.back().widget->findChild<ShareQrDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->titleLabel()->text(), "Share «Home»");
  dialog->doneButton()->click();
  // The close reaches the awaiting coroutine by way of the router, so the test waits for the
  // future instead of expecting it at once.
  ASSERT_TRUE(testing::runUntil([&] { return showing.ready(); }));
  EXPECT_FALSE(router.entries().back().dialog);
}

}  // namespace
}  // namespace vexo::app::routing
