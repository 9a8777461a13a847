// The gateway's two questions and the fingerprint box: the certificate
// dialog's two variants, the answers of the buttons, outside texts kept
// plain; and their screenshots.

#include "app/corporate/gateway_dialogs.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "app/corporate/corporate_dialogs_test_support.hpp"

namespace vexo::app::corporate {
namespace {

// The tests compare the shown fingerprint with this text in full, so it must hold nothing the
// dialog strips, such as blanks or direction marks.
constexpr const char* kPresented = "pin-sha256:q2VnX0Zg3u4rB1Xyt0c5bQ9nHk7lXcV1lJ2mWwS4sE8=";
// It has to differ from kPresented, because the changed variant is chosen by comparing the two.
constexpr const char* kTrustedBefore = "pin-sha256:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKK=";

// The pin is the one part the tests vary: std::nullopt is a record that never trusted anything,
// which is a different input from a string of blanks. The URL carries a port and a path, while the
// tests look for the bare host in the explanation.
CorporateConnection gatewayOffice(std::optional<std::string> pin) {
  CorporateConnection record;
  record.id = "c1";
  record.name = "Office";
  record.serverUrl = "https://vpn.example.test:8443/group";
  record.serverPin = std::move(pin);
  return record;
}

class GatewayDialogsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the application exists before root; Qt aborts
  // when a QWidget is made without one.
  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> root = [] {
    auto w = std::make_unique<QWidget>();
    corporate::testing::provideEnglish(w.get());
    shell::installTheme(w.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    return w;
  }();
};

// The variant follows from the stored pin after trimming. Blanks alone become empty and count as
// nothing trusted, and the presented pin with a leading space and a trailing tab still equals the
// presented one, so both stay unknown. A pin that differs after trimming gives changed.
TEST_F(GatewayDialogsTest, TheCertificateDialogIsTheChangedOneOnlyWhenAnotherFingerprintWasTrusted) {
  using Variant = ServerCertificateDialog::Variant;
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    Variant variant;
    const char* title;
    const char* trust;
  } cases[] = {
      {"nothing trusted", std::nullopt, Variant::unknown, "Unknown server certificate", "Trust this fingerprint"},
      {"a stored pin of blanks counts as none", "   ", Variant::unknown, "Unknown server certificate",
       "Trust this fingerprint"},
      {"the presented one, apart from blanks", std::string(" ") + kPresented + "\t", Variant::unknown,
       "Unknown server certificate", "Trust this fingerprint"},
      {"another one", kTrustedBefore, Variant::changed, "The server's fingerprint has changed",
       "Trust the new fingerprint"},
  };
  // Each case gets a fresh local dialog that is gone before root, and the streamed name tells
  // which row failed.
  for (const Case& c : cases) {
    ServerCertificateDialog dialog(gatewayOffice(c.stored), kPresented, root.get());
    EXPECT_EQ(dialog.variant(), c.variant) << c.what;
    EXPECT_EQ(dialog.titleLabel()->text(), c.title) << c.what;
    EXPECT_EQ(dialog.trustButton()->text(), c.trust) << c.what;
    EXPECT_TRUE(dialog.explanationLabel()->text().contains("vpn.example.test")) << c.what;
    EXPECT_EQ(dialog.presentedBox()->fingerprint(), kPresented) << c.what;
    if (c.variant == Variant::changed) {
      // This asserts rather than expects, because the next lines dereference the box and a null
      // one would crash the run.
      ASSERT_TRUE(dialog.previousBox());
      EXPECT_EQ(dialog.previousBox()->fingerprint(), kTrustedBefore);
      EXPECT_EQ(dialog.previousBox()->captionLabel()->text(), "Trusted before");
      EXPECT_EQ(dialog.presentedBox()->captionLabel()->text(), "Presented now");
    } else {
      EXPECT_FALSE(dialog.previousBox()) << c.what;
      // A single box needs no caption, since captions serve to tell the old fingerprint from the
      // new one.
      EXPECT_FALSE(dialog.presentedBox()->captionLabel()) << c.what;
    }
  }
}

// Both dialogs share one contract: the first press emits answered with true or false, and later
// presses emit nothing.
TEST_F(GatewayDialogsTest, EachDialogAnswersOnceTrueForItsPositiveButtonFalseForTheOther) {
  for (bool positive : {true, false}) {
    ServerMessageDialog banner(QStringLiteral("hello"), root.get());
    ServerCertificateDialog certificate(gatewayOffice(std::nullopt), kPresented, root.get());
    // The spies are attached before the first click, as a spy records nothing that was emitted
    // earlier.
    QSignalSpy bannerAnswers(&banner, &ServerMessageDialog::answered);
    QSignalSpy certificateAnswers(&certificate, &ServerCertificateDialog::answered);
    (positive ? banner.acceptButton() : banner.disconnectButton())->click();
    (positive ? certificate.trustButton() : certificate.cancelButton())->click();
    // In the round with positive false this is the opposite button. The count must stay 1 and the
    // recorded answer must stay false, so a late consent cannot overturn a refusal.
    banner.acceptButton()->click();  // a second press changes nothing
    certificate.trustButton()->click();
    // The size is asserted first because front() on an empty list is undefined.
    ASSERT_EQ(bannerAnswers.size(), 1);
    ASSERT_EQ(certificateAnswers.size(), 1);
    EXPECT_EQ(bannerAnswers.front().front().toBool(), positive);
    EXPECT_EQ(certificateAnswers.front().front().toBool(), positive);
  }
}

// These texts come from the server or the record. As rich text their tags would be interpreted, so
// the test wants the characters of the tags themselves on screen.
TEST_F(GatewayDialogsTest, OutsideTextsArePlainTextAndAFingerprintStaysOneSelectableValue) {
  ServerMessageDialog banner(QStringLiteral("<b>Authorised use only</b>\nline two"), root.get());
  EXPECT_EQ(banner.bannerLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(banner.bannerLabel()->text(), "<b>Authorised use only</b>\nline two");
  auto record = gatewayOffice(std::nullopt);
  record.serverUrl = "https://<i>vpn</i>.example.test";
  ServerCertificateDialog certificate(record, "<b>pin</b>\u202Epin", root.get());
  // findChildren searches recursively, so labels nested inside the fingerprint box are checked
  // too.
  for (const QLabel* label : certificate.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // Control and direction marks go; the value is the whole pin.
  EXPECT_EQ(certificate.presentedBox()->fingerprint(), "<b>pin</b>pin");
  // The 4 is the margin, which comes back on all four sides below.
  FingerprintBox box(QString::fromLatin1(kPresented), QStringLiteral("Trusted before"), 4, root.get());
  EXPECT_TRUE(box.valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The box may break the long value over lines. Taking out the line feeds must give back the
  // exact pin, so no other separator may be added.
  EXPECT_EQ(box.valueLabel()->text().remove(QLatin1Char('\n')), kPresented);
  EXPECT_EQ(box.layout()->contentsMargins(), QMargins(4, 4, 4, 4));
}

TEST(GatewayDialogsGrab, BothCertificateDialogsAndTheBannerInBothLooks) {
  QStringList files;
  // The factory receives the widget that supplies the texts and must hand it to the dialog, as
  // these grabs do not use the fixture's root.
  files += corporate::testing::grabDialog(QStringLiteral("corporate-certificate-unknown"), [](QWidget* textsFrom) {
    return new ServerCertificateDialog(gatewayOffice(std::nullopt), kPresented, textsFrom);
  });
  files += corporate::testing::grabDialog(QStringLiteral("corporate-certificate-changed"), [](QWidget* textsFrom) {
    return new ServerCertificateDialog(gatewayOffice(kTrustedBefore), kPresented, textsFrom);
  });
  files += corporate::testing::grabDialog(QStringLiteral("corporate-banner"), [](QWidget* textsFrom) {
    return new ServerMessageDialog(
        QStringLiteral("Authorised use only.\nAll activity on this network is monitored and logged."), textsFrom);
  });
  files += corporate::testing::grabDialog(QStringLiteral("corporate-banner-long"), [](QWidget* textsFrom) {
    QString banner;
    // Forty lines make a banner far taller than the short one, which shows how the dialog copes
    // with a long text.
    for (int i = 1; i <= 40; ++i) banner += QStringLiteral("Rule %1: keep company data on company devices.\n").arg(i);
    return new ServerMessageDialog(banner, textsFrom);
  });
  // The four grabs together must give 16 pictures, so a missing one fails the test.
  EXPECT_EQ(files.size(), 16);
}

}  // namespace
}  // namespace vexo::app::corporate
