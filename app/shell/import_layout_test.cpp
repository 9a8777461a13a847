/*
 * Checks the pane arithmetic and the input rules as plain functions, then the same rules through a
 * real frame. The function tests run on tables or small states and need no Qt application, while
 * the frame tests call ensureQtApp() before they create a widget. Those build a frame from a
 * state, change it through setState or clicks, and look up its children by object name, so
 * renaming such a child breaks them.
 */
#include "app/shell/import_layout.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <memory>

#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace import_layout_test {

using Arr = ImportPanesArrangement;

std::shared_ptr<const texts::AppLocalizations> englishTexts() { return ::vexo::app::testing::testCatalogue(); }

// The rows sit on both sides of each limit. 534 is 260 + 14 + 260, the lowest height that stacks
// at scale 1. At scale 1.5 the minimum is 390, so stacking would need 794 and a height of 600
// scrolls. At scale 2.0 the minimum is 520, which exceeds the height of 300 and gives a content of
// 520 + 14 + 520 = 1054.
TEST(ImportPanesGeometry, WidthHeightAndTextScaleDecideTheArrangement) {
  struct Case {
    const char* what;
    QSize area;
    double scale;
    ImportPanesGeometry expected;
  };
  const Case cases[] = {
      {"860 px: side by side, flex 23 to 20 around 18 px",
       {860, 600},
       1.0,
       {Arr::row, QRect(0, 0, 450, 600), QRect(468, 0, 392, 600), 600}},
      {"859 px: stacked, each half of what the 14 px gap leaves",
       {859, 600},
       1.0,
       {Arr::column, QRect(0, 0, 859, 293), QRect(0, 307, 859, 293), 600}},
      {"just tall enough for two 260 px panes",
       {700, 534},
       1.0,
       {Arr::column, QRect(0, 0, 700, 260), QRect(0, 274, 700, 260), 534}},
      {"one pixel lower: the panes scroll, each the area's height",
       {700, 533},
       1.0,
       {Arr::scrolling, QRect(0, 0, 700, 533), QRect(0, 547, 700, 533), 1080}},
      {"large text scale and a low window: each at least the scaled 260 px",
       {700, 300},
       2.0,
       {Arr::scrolling, QRect(0, 0, 700, 520), QRect(0, 534, 700, 520), 1054}},
      {"a scale that stacks at 1.0 scrolls at 1.5",
       {859, 600},
       1.5,
       {Arr::scrolling, QRect(0, 0, 859, 600), QRect(0, 614, 859, 600), 1214}},
      {"wide windows ignore the text scale",
       {1200, 300},
       2.0,
       {Arr::row, QRect(0, 0, 632, 300), QRect(650, 0, 550, 300), 300}},
      {"a scale that is not a number counts as 1",
       {700, 534},
       std::nan(""),
       {Arr::column, QRect(0, 0, 700, 260), QRect(0, 274, 700, 260), 534}},
  };
  for (const Case& c : cases) EXPECT_EQ(importPanesGeometry(c.area, c.scale), c.expected) << c.what;
}

// The rows go down the order of preference, each leaving the earlier names empty after cleaning.
// They also fix what cleaning is expected to do: a tab becomes a space, direction marks vanish and
// the ends are trimmed.
TEST(ImportDisplayName, TheFirstNameThatIsNotEmptyOnceCleaned) {
  struct Case {
    const char* what;
    std::optional<ImportPreviewNames> preview;
    QString field;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"no preview: none", std::nullopt, "typed", std::nullopt},
      {"the detected name, cleaned", ImportPreviewNames{"  Home\tVPN\u200E ", "Title"}, "typed", QString("Home VPN")},
      {"a detected name of marks only falls to the title", ImportPreviewNames{"\u202E\u200F", "Title"}, "typed",
       QString("Title")},
      {"then the name field", ImportPreviewNames{"", " "}, " Mine\n", QString("Mine")},
      {"all empty: an empty name", ImportPreviewNames{"", ""}, "", QString("")},
  };
  // QString compares a null and an empty string as equal, so the last row tells a present empty
  // name from none but not the two kinds of empty.
  for (const Case& c : cases) EXPECT_EQ(importDisplayName(c.preview, c.field), c.expected) << c.what;
}

TEST(ImportRecheck, CheckAgainAcceptAndDismiss) {
  ImportInputState plain{.enteredText = "vless://a"};
  EXPECT_EQ(importCheckAgainInput(plain), "vless://a");
  EXPECT_FALSE(acceptImportRecheck(plain));  // nothing pending: nothing changes
  EXPECT_EQ(plain.enteredText, "vless://a");

  ImportInputState offered{.enteredText = "vless://a",
                           .pendingInput = QString("vless://b"),
                           .recheckOffered = true,
                           .knownSubscription = true};
  EXPECT_EQ(importCheckAgainInput(offered), "vless://b");
  EXPECT_FALSE(showsImportSubscriptionRow(offered));
  // Accepting works on a copy, so that the dismissal further down still starts from an open offer
  // and an unchanged entered text.
  ImportInputState accepted = offered;
  EXPECT_EQ(acceptImportRecheck(accepted), QString("vless://b"));
  EXPECT_EQ(accepted.enteredText, "vless://b\nvless://a");
  EXPECT_FALSE(accepted.recheckOffered);
  EXPECT_TRUE(showsImportSubscriptionRow(accepted));

  int hintResets = 0;
  dismissImportRecheck(offered, [&] { ++hintResets; });
  EXPECT_FALSE(offered.recheckOffered);
  EXPECT_EQ(offered.enteredText, "vless://a");
  EXPECT_EQ(hintResets, 1);
}

// The frame's panes area is the window less the body's 28 px paddings.
constexpr int kWindowFor860 = 860 + 2 * kImportBodyPaddingH;

// A window of 916 leaves the panes area exactly 860 wide, and 915 leaves 859. The last case needs
// 2 * 520 + 14 = 1054 of height to stack at scale 2.0, far more than a window of 500 has, so it
// must scroll.
TEST(ImportScreenFrame, TheWindowWidthAroundTheBreakpointChoosesTheArrangement) {
  testing::ensureQtApp();
  struct Case {
    int windowWidth;
    int height;
    double scale;
    Arr arrangement;
  };
  for (const Case& c : {Case{kWindowFor860, 720, 1.0, Arr::row}, Case{kWindowFor860 - 1, 720, 1.0, Arr::column},
                        Case{kWindowFor860 - 1, 500, 2.0, Arr::scrolling}}) {
    ImportScreenFrame frame({.source = 1, .textScale = c.scale}, {}, englishTexts());
    frame.resize(c.windowWidth, c.height);
    frame.show();
    testing::runPending();
    EXPECT_EQ(frame.panesArea()->width(), c.windowWidth - 2 * kImportBodyPaddingH);
    EXPECT_EQ(frame.arrangement(), c.arrangement) << c.windowWidth;
    // Side by side the panes share a top edge and must not overlap across; in both other
    // arrangements the preview lies wholly below the input.
    if (c.arrangement == Arr::row) {
      EXPECT_EQ(frame.inputPane()->y(), frame.previewPane()->y());
      EXPECT_LT(frame.inputPane()->geometry().right(), frame.previewPane()->x());
    } else {
      EXPECT_LT(frame.inputPane()->geometry().bottom(), frame.previewPane()->y());
    }
    if (c.arrangement == Arr::scrolling) {
      // 520 is the minimum of 260 times the scale of 2.0. The panes lie in the scrolled content,
      // so they can be higher than the window.
      EXPECT_GE(frame.inputPane()->height(), 520);
      EXPECT_GE(frame.previewPane()->height(), 520);
    }
  }
}

TEST(ImportScreenFrame, EachSourceShowsItsPaneAndABusyQrPaneCannotPick) {
  testing::ensureQtApp();
  int picks = 0;
  int selected = -1;
  ImportScreenFrame frame({.source = 0}, {.selectSource = [&](int s) { selected = s; }, .pickImage = [&] { ++picks; }},
                          englishTexts());
  frame.resize(1000, 720);
  frame.show();
  EXPECT_EQ(frame.inputPane()->objectName(), "import-file-pane");
  EXPECT_EQ(frame.findChild<QPushButton*>("import-tab-3"), nullptr);  // corporate not offered
  // The click only reports the tab's id. The frame goes on showing the file pane until setState
  // brings the new source.
  frame.findChild<QPushButton*>("import-tab-2")->click();
  EXPECT_EQ(selected, 2);

  frame.setState({.source = 2, .corporateOffered = true, .qrMessage = "Reading…", .qrBusy = true});
  EXPECT_EQ(frame.inputPane()->objectName(), "import-qr-pane");
  ASSERT_NE(frame.findChild<QPushButton*>("import-tab-3"), nullptr);
  EXPECT_TRUE(frame.findChild<QPushButton*>("import-tab-2")->isChecked());
  ASSERT_NE(frame.pickImageButton(), nullptr);
  EXPECT_FALSE(frame.pickImageButton()->isEnabled());
  // click() does nothing on a disabled button, so this shows the effect of the disabling and does
  // not reach the qrBusy check in the handler.
  frame.pickImageButton()->click();
  EXPECT_EQ(picks, 0);
  EXPECT_EQ(frame.findChild<QLabel*>("import-qr-message")->textFormat(), Qt::PlainText);

  // The source stays 2, so the QR pane is kept and its button is enabled again by refreshTexts.
  // The corporate offer falls back to false here, which rebuilds the tabs without the fourth one.
  frame.setState({.source = 2, .qrBusy = false});
  EXPECT_TRUE(frame.pickImageButton()->isEnabled());
  frame.pickImageButton()->click();
  EXPECT_EQ(picks, 1);

  frame.setState(
      {.source = 1, .importEnabled = true, .enteredText = "vmess://x", .hintText = "Detected: protocol URL"});
  EXPECT_EQ(frame.inputPane()->objectName(), "import-paste-pane");
  // Leaving the QR source deletes its pane, and the pointer to the button has to be cleared with
  // it.
  EXPECT_EQ(frame.pickImageButton(), nullptr);
  EXPECT_TRUE(frame.findChild<QPushButton*>("import-action")->isEnabled());
}

// The two sizes are one pixel apart in width, 916 and 915, so the shots cover the panes side by
// side and stacked. Only the number of written names is checked here; adding a size means raising
// it.
TEST(ImportScreenFrame, Screenshots) {
  testing::ensureQtApp();
  const std::array<QSize, 2> sizes{QSize(kWindowFor860, 720), QSize(kWindowFor860 - 1, 720)};
  const auto looks = themeGrabLooks();
  const QStringList written = testing::grabScreens(
      QStringLiteral("import-layout"),
      [] {
        return new ImportScreenFrame({.source = 1,
                                      .importEnabled = true,
                                      .enteredText = "vmess://…",
                                      .hintText = "Protocol URL",
                                      .displayName = QString("Home VPN")},
                                     {}, englishTexts());
      },
      looks, sizes);
  EXPECT_EQ(written.size(), 4);
}

}  // namespace import_layout_test
}  // namespace vexo::app::shell
