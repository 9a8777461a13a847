// The terms text's markup and the terms screen in its two modes: which
// text loads for which language, the note, the answer bar.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <array>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

#include "app/shell/localized_texts.hpp"
#include "app/shell/terms_screen.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using Kind = TermsBlock::Kind;

// The block kind comes from the whole block, not its first line alone: "- one\ntwo" has one line
// without the mark, so both lines join into the paragraph "- one two". A line holding just a blank
// counts as empty, which is why "\n\n \n\n" separates "b" from "c" once and leaves no empty block
// between them.
TEST(TermsBlocks, ClassifiesEachParagraphByItsFirstLine) {
  struct Case {
    const char* name;
    QString document;
    std::vector<TermsBlock> blocks;
  };
  const Case cases[] = {
      {"page heading keeps only its first line", "# Title\nhidden line", {{Kind::pageHeading, {"Title"}}}},
      {"section heading", "## Part\nhidden", {{Kind::sectionHeading, {"Part"}}}},
      {"list", "- one\n- two", {{Kind::bullets, {"one", "two"}}}},
      {"a line without the mark makes a paragraph", "- one\ntwo", {{Kind::paragraph, {"- one two"}}}},
      {"three blank lines separate like one", "a\nb\n\n \n\nc", {{Kind::paragraph, {"a b"}}, {Kind::paragraph, {"c"}}}},
      {"an empty document is one empty paragraph", "", {{Kind::paragraph, {""}}}},
      {"'#' without a blank is text", "#tag", {{Kind::paragraph, {"#tag"}}}},
  };
  // TermsBlock's defaulted == compares kind and lines, so a right text under the wrong kind fails
  // too.
  for (const Case& c : cases) EXPECT_EQ(termsBlocks(c.document), c.blocks) << c.name;
}

TEST(TermsAsset, RussianHasItsOwnTextEveryOtherLanguageTheEnglishOne) {
  EXPECT_EQ(termsAssetPath("ru"), "assets/legal/terms_ru.md");
  // German, Persian and Chinese stand for the languages without a text of their own; they share
  // the English path.
  for (const char* code : {"en", "de", "fa", "zh"}) EXPECT_EQ(termsAssetPath(code), "assets/legal/terms_en.md") << code;
}

// Reads the real bundle instead of a fake loader, so an asset left out of the Qt resources or
// renamed fails here.
TEST(TermsAsset, BothBundledTextsCarryTheCurrentVersion) {
  for (const char* code : {"en", "ru"}) {
    const auto text = loadBundledAssetText(termsAssetPath(code));
    ASSERT_TRUE(text) << code;
    // This literal has to change together with both bundled texts, or the test fails for the
    // language left behind.
    EXPECT_TRUE(text->contains("2026-11-25")) << code;
    // front() needs a non-empty vector; termsBlocks gives one block even for an empty document.
    EXPECT_EQ(termsBlocks(*text).front().kind, Kind::pageHeading) << code;
  }
}

// gtest makes a new fixture for each test, so loads starts empty and unreadable starts false. The
// loaders hold the fixture's this; the screens live inside the test bodies and are gone before it.
class TermsScreenTest : public ::testing::Test {
 protected:
  // Qt aborts when a widget is made without a QApplication, so the application has to exist before
  // the first test body runs.
  static void SetUpTestSuite() { uikit::testing::qt_test_app(); }
  std::shared_ptr<const texts::AppLocalizations> catalogue(const char* code) {
    return texts::catalogueForLocale(QLocale(QString::fromLatin1(code)));
  }
  AssetTextLoader recordingLoader() {
    return [this](const QString& path) -> std::optional<QString> {
      loads << path;
      // The flag is read at each call and the path is recorded before it, so a test can make a
      // later load fail and still see that it was tried.
      if (unreadable) return std::nullopt;
      return QStringLiteral("# Terms\n\nBody of ") + path;
    };
  }
  // A load runs on a later turn of the event loop, so its result shows only after events are
  // processed. Three short waits also cover work which one turn queues for the next.
  void settle() {
    for (int i = 0; i < 3; ++i) QTest::qWait(1);
  }
  QStringList loads;
  bool unreadable = false;
};

TEST_F(TermsScreenTest, LanguageChoosesTheTextAndTheNote) {
  struct Case {
    const char* code;
    const char* asset;
    bool note;
  };
  for (const Case& c : {Case{"ru", "assets/legal/terms_ru.md", false}, Case{"en", "assets/legal/terms_en.md", false},
                        Case{"de", "assets/legal/terms_en.md", true}}) {
    // The three cases share one fixture; without the clear, the second case would still see the
    // first one's path.
    loads.clear();
    TermsScreen screen({.onAccept = [] {}, .loader = recordingLoader()}, catalogue(c.code));
    screen.show();
    EXPECT_FALSE(screen.textLoaded());  // the progress first
    settle();
    EXPECT_TRUE(screen.textLoaded()) << c.code;
    EXPECT_EQ(loads, QStringList{c.asset}) << c.code;
    // isVisible() is false for every child of a hidden window, so the note can be checked only
    // because the screen was shown above.
    EXPECT_EQ(screen.findChild<QLabel*>("terms-language-note")->isVisible(), c.note) << c.code;
  }
}

// The terms are English or Russian whatever the UI speaks: in an Arabic UI
// the screen mirrors, the text itself keeps its left-to-right paragraphs.
TEST_F(TermsScreenTest, TheTermsTextStaysLeftToRightInAnArabicUi) {
  // The direction is global to the application, so it must be set back before the test ends.
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  TermsScreen screen({.onAccept = [] {}, .loader = recordingLoader()}, catalogue("ar"));
  screen.show();
  settle();
  // Read while the application is still right to left: a widget without a direction of its own
  // follows the application, and would report left to right after the reset.
  const Qt::LayoutDirection mirrored = screen.layoutDirection();
  // Restored ahead of the first ASSERT, which returns from the test on failure and would leave the
  // later tests mirrored.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  ASSERT_TRUE(screen.textLoaded());
  EXPECT_EQ(mirrored, Qt::RightToLeft);
  const auto* text = screen.findChild<TermsTextView*>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->layoutDirection(), Qt::LeftToRight);
  for (const QLabel* paragraph : text->findChildren<QLabel*>())
    EXPECT_EQ(paragraph->layoutDirection(), Qt::LeftToRight);
}

// German and French both map to the English asset, so the first change adds no entry to loads;
// Russian has its own path and adds the second. The screen is never shown, so loading does not
// depend on visibility.
TEST_F(TermsScreenTest, ALanguageChangeLoadsOnlyWhenTheAssetChanges) {
  TermsScreen screen({.loader = recordingLoader()}, catalogue("de"));
  settle();
  screen.setTexts(catalogue("fr"));
  settle();
  EXPECT_EQ(loads, QStringList{"assets/legal/terms_en.md"});
  screen.setTexts(catalogue("ru"));
  settle();
  EXPECT_EQ(loads, (QStringList{"assets/legal/terms_en.md", "assets/legal/terms_ru.md"}));
}

TEST_F(TermsScreenTest, AnUnreadableAssetKeepsTheProgress) {
  unreadable = true;
  TermsScreen screen({.loader = recordingLoader()}, catalogue("en"));
  screen.show();
  settle();
  EXPECT_FALSE(screen.textLoaded());
  EXPECT_TRUE(screen.findChild<QWidget*>("terms-progress")->isVisible());
}

// Once the language has changed, the older text no longer fits it. textLoaded() turning false
// shows that the former view is gone and not just covered by the progress.
TEST_F(TermsScreenTest, ANewerTextThatCannotBeReadShowsTheProgressNotTheOlderText) {
  TermsScreen screen({.loader = recordingLoader()}, catalogue("en"));
  screen.show();
  settle();
  ASSERT_TRUE(screen.textLoaded());
  // Set after the first load has succeeded, so only the Russian one fails.
  unreadable = true;
  screen.setTexts(catalogue("ru"));
  settle();
  EXPECT_FALSE(screen.textLoaded());
  EXPECT_TRUE(screen.findChild<QWidget*>("terms-progress")->isVisible());
}

TEST_F(TermsScreenTest, TheTermsPageIsTheReadOnlyScreenWithTheTreesTexts) {
  QWidget root;
  // The catalogue has to be on the root before the page is shown, because the page builds its
  // screen at that moment from the tree's texts.
  provideLocalizedTexts(&root, catalogue("de"));
  auto* column = new QVBoxLayout(&root);
  auto* page = new TermsPage(recordingLoader(), &root);
  column->addWidget(page);
  EXPECT_EQ(page->screen(), nullptr);  // made at its first show
  root.show();
  settle();
  ASSERT_NE(page->screen(), nullptr);
  EXPECT_FALSE(page->screen()->acceptanceMode());
  EXPECT_NE(page->findChild<QPushButton*>("terms-back"), nullptr);
  EXPECT_TRUE(page->findChild<QLabel*>("terms-language-note")->isVisible());
  EXPECT_EQ(loads, QStringList{"assets/legal/terms_en.md"});
}

TEST_F(TermsScreenTest, ScreenshotsOfTheReadOnlyPage) {
  const auto looks = themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  const QStringList files = testing::grabScreens(
      QStringLiteral("terms-page"),
      [this]() -> QWidget* {
        auto* root = new QWidget;
        provideLocalizedTexts(root, catalogue("de"));
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new TermsPage([](const QString& path) { return loadBundledAssetText(path); }, root));
        return root;
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
}

// The callbacks given decide the mode. A member left out of the designated initialiser is an empty
// function, so without onAccept the screen is read-only, and without onDecline it has no Decline
// button.
TEST_F(TermsScreenTest, ModesDecideTheBackButtonIntroAndAnswers) {
  int accepted = 0, declined = 0, backs = 0;
  {
    TermsScreen readOnly({.onBack = [&] { ++backs; }, .loader = recordingLoader()}, catalogue("en"));
    EXPECT_FALSE(readOnly.acceptanceMode());
    ASSERT_NE(readOnly.findChild<QPushButton*>("terms-back"), nullptr);
    // click() calls the handler before it returns, so the counter can be checked without settling.
    readOnly.findChild<QPushButton*>("terms-back")->click();
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(readOnly.findChild<QWidget*>("terms-answers"), nullptr);
    EXPECT_EQ(readOnly.findChild<QLabel*>("terms-intro"), nullptr);
  }
  {
    TermsScreen both({.onAccept = [&] { ++accepted; }, .onDecline = [&] { ++declined; }, .loader = recordingLoader()},
                     catalogue("en"));
    EXPECT_EQ(both.findChild<QPushButton*>("terms-back"), nullptr);
    EXPECT_EQ(both.findChild<QLabel*>("terms-intro")->text(), "To use Vexo Zavira, read and accept its terms of use.");
    both.findChild<QPushButton*>("terms-decline")->click();
    both.findChild<QPushButton*>("terms-accept")->click();
    // Read after both clicks: answering runs the callbacks but leaves the screen and its buttons
    // in place, so closing it is up to the owner.
    EXPECT_EQ(both.findChild<QPushButton*>("terms-decline")->text(), "Decline");
    EXPECT_EQ(declined, 1);
    EXPECT_EQ(accepted, 1);
  }
  TermsScreen acceptOnly({.onAccept = [] {}, .loader = recordingLoader()}, catalogue("en"));
  EXPECT_EQ(acceptOnly.findChild<QPushButton*>("terms-decline"), nullptr);
  EXPECT_NE(acceptOnly.findChild<QPushButton*>("terms-accept"), nullptr);
}

}  // namespace
}  // namespace vexo::app::shell
