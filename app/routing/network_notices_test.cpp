/*
 * Checks the connection-failure and kill-switch notices, their trailing-button layout and the LAN
 * pill, partly by reading widgets back and partly by saving pictures. Message tests call the text
 * function directly with a catalogue, while widget tests use a bare parent to reach the English
 * fallback. Buttons and labels are found by object name, so those names are part of what is
 * tested. The picture test builds its views through a queued call, which needs a running event
 * loop before anything appears under the root.
 */
#include "app/routing/network_notices.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include "app/bridge/types_settings.hpp"
#include "app/common/values.hpp"
#include "app/routing/dns_section_logic.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

// The display name is what the message test expects as the tunnel title; the WireGuard entry
// converts to the general entry type on return.
tunnels::ZaviraEntry noticeEntry() {
  tunnels::WireGuardZaviraEntry e;
  e.id = "wg-1";
  e.displayName = "Office";
  return e;
}

class NetworkNoticesTest : public ::testing::Test {
 protected:
  NetworkNoticesTest() { testing::ensureQtApp(); }
  std::unique_ptr<texts::AppLocalizations> t = ::vexo::app::testing::testCatalogue();
};

// The error decides the text and the entry decides the prefix. A `SecretStoreUnavailable` replaces
// the fallback "Connect failed" altogether, with "Office disconnected — " in front only when an
// entry is given; an ordinary `runtime_error` leaves the fallback as it is, and its own "x" is not
// shown.
TEST_F(NetworkNoticesTest, TheFailureMessageTakesTheKeyringTextAndTheTunnelTitle) {
  const auto keyring = std::make_exception_ptr(common::SecretStoreUnavailable("locked"));
  const QString locked = QString::fromUtf8(
      "The system keyring is locked or unavailable, so the saved connection key cannot be read. Unlock the keyring "
      "(or log in again) and retry.");
  EXPECT_EQ(connectionErrorMessage(*t, noticeEntry(), "Connect failed", keyring),
            QString::fromUtf8("Office disconnected \u2014 ") + locked);
  EXPECT_EQ(connectionErrorMessage(*t, std::nullopt, "Connect failed", keyring), locked);
  const auto other = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_EQ(connectionErrorMessage(*t, std::nullopt, "Connect failed", other), QStringLiteral("Connect failed"));
}

TEST_F(NetworkNoticesTest, WithoutATunnelThereIsNoRetryAndWithoutACatalogueTheTextsAreEnglish) {
  QWidget bare;  // no catalogue anywhere above
  // `entry` and `retry` stay empty, which is the case of a failure with no known tunnel.
  ConnectionErrorNoticeInputs inputs;
  inputs.fallbackMessage = "Connect failed";
  int reports = 0;
  inputs.report = [&] { ++reports; };
  QWidget* notice = makeConnectionErrorNotice(std::move(inputs), &bare);
  auto* report = notice->findChild<QPushButton*>("connection-error-report");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->text(), QStringLiteral("Report"));
  EXPECT_EQ(notice->findChild<QPushButton*>("connection-error-retry"), nullptr);
  report->click();
  EXPECT_EQ(reports, 1);

  int turns = 0;
  QWidget* tun = makeKillSwitchTunNotice(std::function<void()>([&] { ++turns; }), &bare);
  auto* on = tun->findChild<QPushButton*>("kill-switch-tun-on");
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->text(), QStringLiteral("Turn TUN on"));
  on->click();
  EXPECT_EQ(turns, 1);
  QWidget* alone = makeKillSwitchTunNotice(std::nullopt, &bare);
  // Searched without a name, so a button of whatever name would fail this: with no action to
  // offer, the notice is text alone.
  EXPECT_EQ(alone->findChild<QPushButton*>(), nullptr);
  EXPECT_NE(alone->findChild<QLabel*>("kill-switch-tun-text"), nullptr);
}

TEST_F(NetworkNoticesTest, TheButtonsMoveBelowWhenLessThan200pxWouldBeLeft) {
  QWidget bare;
  ConnectionErrorNoticeInputs inputs;
  inputs.fallbackMessage = "x";
  inputs.report = [] {};
  // The cast is unchecked and holds only while the notice itself is the row. `TrailingActionRow`
  // has no Q_OBJECT, so `qobject_cast` cannot replace it.
  auto* row = static_cast<TrailingActionRow*>(makeConnectionErrorNotice(std::move(inputs), &bare));
  row->arrangeFor(1000);
  EXPECT_TRUE(row->trailingBeside());
  // The text "x" is so short that its own width hardly matters, leaving the minimum text width to
  // decide. With 200 px reserved out of 220, only 20 remain for the button and the gap.
  row->arrangeFor(220);
  EXPECT_FALSE(row->trailingBeside());
}

TEST_F(NetworkNoticesTest, TheLanPillIsDarkerInTheLightTheme) {
  QWidget light;
  shell::installTheme(&light, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
  QWidget dark;
  shell::installTheme(&dark, shell::darkAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
  // The pills are stack objects with a parent. Being declared after it, they are destroyed first
  // and leave its child list, so the parent does not delete them a second time.
  LanStatusPill lightPill(true, &light);
  LanStatusPill darkPill(true, &dark);
  const QColor accent = shell::themeOf(&light).colors.accentPalette.accent;
  // The light pill takes its colour through `lanPillForeground`, while the dark one is expected to
  // show the accent unchanged.
  EXPECT_EQ(lightPill.foreground(), lanPillForeground(accent, true));
  EXPECT_EQ(darkPill.foreground(), shell::themeOf(&dark).colors.accentPalette.accent);
  EXPECT_LT(lightPill.foreground().lightness(), darkPill.foreground().lightness());
  EXPECT_EQ(lightPill.objectName(), QStringLiteral("kill-switch-lan-status"));
  EXPECT_EQ(lightPill.label(), QStringLiteral("LAN allowed"));
  LanStatusPill blocked(false, &light);
  EXPECT_EQ(blocked.label(), QStringLiteral("LAN blocked"));
}

// The views are made once the look is on the root, as a screen would.
QWidget* noticeGrabRoot(std::function<void(QWidget*, QVBoxLayout*)> fill) {
  auto* root = new QWidget;
  shell::provideLocalizedTexts(root,
                               std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(16, 16, 16, 16);
  // Queued, so `fill` runs from the event loop after this function has returned the root. The
  // lambda therefore holds its own copy of `fill`, and with `root` as context the call is dropped
  // if the root is deleted first.
  QMetaObject::invokeMethod(
      root,
      [root, column, fill] {
        fill(root, column);
        column->addStretch(1);
        // Shown now: the grab follows this turn of the loop.
        for (QWidget* child : root->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
        // Places the children at once instead of waiting for a later layout event, which the grab
        // might not see.
        column->activate();
      },
      Qt::QueuedConnection);
  return root;
}

TEST_F(NetworkNoticesTest, ScreenshotsOfBothNoticesAndTheLanPill) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  const QStringList notices = testing::grabScreens(
      "network-notices",
      [] {
        return noticeGrabRoot([](QWidget* root, QVBoxLayout* column) {
          ConnectionErrorNoticeInputs inputs;
          inputs.entry = noticeEntry();
          inputs.fallbackMessage = "Handshake did not complete within 20 s";
          inputs.report = [] {};
          inputs.retry = std::function<void()>([] {});
          column->addWidget(makeConnectionErrorNotice(std::move(inputs), root));
          column->addWidget(makeKillSwitchTunNotice(std::function<void()>([] {}), root));
        });
      },
      looks, sizes);
  // Four files match two looks at the two sizes above; another size or look changes the count.
  EXPECT_EQ(notices.size(), 4);
  const QStringList pills = testing::grabScreens(
      "lan-status-pill",
      [] {
        return noticeGrabRoot([](QWidget* root, QVBoxLayout* column) {
          column->addWidget(new LanStatusPill(true, root));
          column->addWidget(new LanStatusPill(false, root));
          // The colour is read inside the queued fill, so it comes from the look already on the
          // root.
          column->addWidget(makeSectionNote("Firewall rule in place", shell::themeOf(root).colors.textTertiary, root));
        });
      },
      looks, sizes);
  EXPECT_EQ(pills.size(), 4);
}

}  // namespace
}  // namespace vexo::app::routing
