/*
 * Builds small widget trees that are never put on the screen and checks which texts
 * textFitProblems() reports, where grabScreens() writes in a sweep and which fonts draw the swept
 * letters. Each test calls ensureQtApp() before it makes a widget or font. Two tests then set up
 * the fonts before measuring, since the results depend on them. Font substitutions, environment
 * variables and the application's layout direction belong to the whole process, so the sweep test
 * puts its variables back and checks that the direction was reset.
 */
#include "app/testing/grab.hpp"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::testing {
namespace {

// Root with one child at a fixed geometry, shown off screen.
std::unique_ptr<QWidget> shownWith(QWidget* child, QRect geometry) {
  auto root = std::make_unique<QWidget>();
  root->setAttribute(Qt::WA_DontShowOnScreen);
  root->resize(300, 200);
  // From here the root owns the child, so callers may keep plain pointers for as long as they hold
  // the returned root. show() below also shows this child, but one added later stays hidden until
  // it is shown itself.
  child->setParent(root.get());
  child->setGeometry(geometry);
  root->show();
  return root;
}

TEST(TextFit, NamesTheLabelButtonAndWrappedTextThatDoNotFit) {
  ensureQtApp();
  const QString longText = QStringLiteral("A sentence far too long for eighty pixels");
  auto* narrow = new QLabel(longText);
  narrow->setObjectName(QStringLiteral("narrow"));
  auto root = shownWith(narrow, QRect(0, 0, 80, 30));
  auto* fits = new QLabel(QStringLiteral("Ok"), root.get());
  fits->setGeometry(0, 40, 200, 30);
  auto* button = new QPushButton(longText, root.get());
  button->setObjectName(QStringLiteral("button"));
  button->setGeometry(0, 80, 90, 30);
  auto* wrapped = new QLabel(longText + longText, root.get());
  wrapped->setObjectName(QStringLiteral("wrapped"));
  wrapped->setWordWrap(true);
  // Spans 170 to 290 across, inside the 300 wide root, so the height of 20 is what has to fail.
  wrapped->setGeometry(170, 0, 120, 20);
  auto* past = new QLabel(QStringLiteral("Edge"), root.get());
  past->setObjectName(QStringLiteral("past"));
  past->setWordWrap(true);
  // Ends at 280 + 60 = 340 across and 190 + 30 = 220 down, outside the 300×200 root.
  past->setGeometry(280, 190, 60, 30);
  for (QWidget* w : std::initializer_list<QWidget*>{fits, button, wrapped, past}) w->show();

  const QStringList problems = textFitProblems(root.get());
  // Stops the test on a wrong count, because the lines below index the list. They expect the
  // problems in the order the widgets were added to the root.
  ASSERT_EQ(problems.size(), 4) << problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(problems[0].startsWith(QStringLiteral("QLabel 'narrow' \"A sentence"))) << problems[0].toStdString();
  EXPECT_TRUE(problems[1].startsWith(QStringLiteral("QPushButton 'button'"))) << problems[1].toStdString();
  EXPECT_TRUE(problems[2].contains(QStringLiteral("'wrapped'")) && problems[2].contains(QStringLiteral("height")))
      << problems[2].toStdString();
  EXPECT_TRUE(problems[3].contains(QStringLiteral("'past'")) && problems[3].contains(QStringLiteral("runs past")))
      << problems[3].toStdString();

  narrow->setProperty("elidesOnPurpose", true);
  EXPECT_EQ(textFitProblems(root.get()).size(), 3) << "a label that cuts outside names by design is left out";
  // Without this the last check would skip the label and pass whatever its size.
  narrow->setProperty("elidesOnPurpose", false);

  narrow->resize(400, 30);
  narrow->setWordWrap(true);
  narrow->resize(200, narrow->heightForWidth(200));
  button->resize(button->sizeHint());
  wrapped->resize(120, wrapped->heightForWidth(120));
  past->move(0, 160);
  EXPECT_TRUE(textFitProblems(root.get()).isEmpty())
      << textFitProblems(root.get()).join(QLatin1Char('\n')).toStdString();
}

// The same texts, the same rooms: whether a text fits does not depend on
// the side its room is on. Each case is a label at the right edge of its
// parent (where a mirrored row puts its leading text), checked in both
// directions; Chinese and Japanese sentences have no spaces and wrap
// between characters.
TEST(TextFit, RightToLeftAndUnspacedScriptsAreMeasuredByWhatTheLabelDoes) {
  ensureQtApp();
  useAppFonts();
  const struct {
    const char* text;
    int width;
    bool wrap;
    bool fits;
  } cases[] = {
      {"تم نسخ العنوان إلى الحافظة", 400, false, true},
      {"تم نسخ العنوان إلى الحافظة", 60, false, false},
      {"تم نسخ العنوان إلى الحافظة بنجاح ويمكنك لصقه الآن", 120, true, true},
      {"اتصال", 299, false, true},
      {"已复制到剪贴板。连接已建立，所有流量现在都通过所选服务器，请稍候再试一次。", 120, true, true},
      {"クリップボードにコピーしました。接続が確立され、すべての通信が選択したサーバーを経由します。", 120, true, true},
      {"클립보드에 복사했습니다. 연결이 설정되었습니다.", 120, true, true},
      {"Verbindungswiederherstellungseinstellungen", 120, true, false},
      {"已复制到剪贴板", 40, false, false},
  };
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    for (const auto& c : cases) {
      const QString text = QString::fromUtf8(c.text);
      auto* label = new QLabel(text);
      label->setWordWrap(c.wrap);
      // A wrapped label gets exactly the height it asks for at this width, so height cannot be why
      // a case fails. What remains is a unit wider than the line, as with the single German word
      // at 120.
      const int height = c.wrap ? label->heightForWidth(c.width) : 30;
      // Puts the right edge at 300: a width of 120 starts at x = 180. The 400 wide case starts at
      // x = -100 and is still expected to fit, as an unwrapped text is held against its label's
      // own width.
      auto root = shownWith(label, QRect(300 - c.width, 0, c.width, height));
      root->setLayoutDirection(direction);
      const QStringList problems = textFitProblems(root.get());
      EXPECT_EQ(problems.isEmpty(), c.fits) << c.text << (direction == Qt::RightToLeft ? " (right to left): " : ": ")
                                            << problems.join(QLatin1Char('\n')).toStdString();
    }
  }
}

// A sweep in a right-to-left language builds each screen mirrored, once in
// the light look and once in the dark one.
TEST(TextSweep, ArabicGrabsAreBuiltRightToLeftInTheLightAndTheDarkLook) {
  ensureQtApp();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // Saved before the change and restored right after the grab, so later tests in this process
  // don't run as sweeps or write to the temporary folder. A null value means the variable was
  // unset, which is why it is removed then and not set to an empty one.
  const QByteArray sweepBefore = qgetenv("VEXO_TEXT_SWEEP");
  const QByteArray folderBefore = qgetenv("VEXO_SCREENSHOT_DIR");
  qputenv("VEXO_TEXT_SWEEP", "ar");
  qputenv("VEXO_SCREENSHOT_DIR", folder.path().toUtf8());
  std::vector<Qt::LayoutDirection> built;
  QStringList applied;
  const GrabLook looks[] = {{QStringLiteral("light"), [&](QWidget*) { applied << QStringLiteral("light"); }},
                            {QStringLiteral("dark"), [&](QWidget*) { applied << QStringLiteral("dark"); }}};
  const QSize sizes[] = {{1280, 720}, {480, 800}};
  const QStringList files = grabScreens(
      QStringLiteral("mirrored"),
      [&]() -> QWidget* {
        auto* root = new QWidget;
        // A widget without a parent takes the application's direction, so this records what was in
        // force while the screen was being built. Turning the finished root around would leave
        // left to right here.
        built.push_back(root->layoutDirection());
        new QLabel(QString::fromUtf8("اتصال"), root);
        return root;
      },
      looks, sizes);
  sweepBefore.isNull() ? qunsetenv("VEXO_TEXT_SWEEP") : qputenv("VEXO_TEXT_SWEEP", sweepBefore);
  folderBefore.isNull() ? qunsetenv("VEXO_SCREENSHOT_DIR") : qputenv("VEXO_SCREENSHOT_DIR", folderBefore);
  EXPECT_EQ(built, (std::vector<Qt::LayoutDirection>{Qt::RightToLeft, Qt::RightToLeft}));
  EXPECT_EQ(applied, (QStringList{"light", "dark"}));
  const QString light = folder.path() + QStringLiteral("/sweep-ar/mirrored.png");
  const QString dark = folder.path() + QStringLiteral("/sweep-ar/mirrored-dark.png");
  // Two looks at two sizes make four entries, but each look has one picture, so its path comes
  // twice in a row.
  EXPECT_EQ(files, (QStringList{light, light, dark, dark}));
  EXPECT_TRUE(QFile::exists(light) && QFile::exists(dark));
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight) << "the sweep's direction ends with its grab";
}

// The letters of each swept language that English lacks, and the scripts
// of the languages still to come: each one is drawn from a font of the
// text family's list that has it, never as a missing-glyph box.
TEST(TextFit, TheMeasuredFamiliesHaveEveryLetterOfTheSweptLanguages) {
  ensureQtApp();
  // One of the languages that add the CJK family, which the "zh", "ja" and "ko" samples need;
  // useAppFonts() alone does not promise it.
  useAppFontsFor(QStringLiteral("zh"));
  const struct {
    const char* language;
    const char* letters;
  } samples[] = {{"ru", "ЁёЖжЩщЪъЫыЭэЮюЯя«»№"},
                 {"uk", "ҐґЄєІіЇїʼ"},
                 {"be", "ЎўІіЁё"},
                 {"kk", "ӘәҒғҚқҢңӨөҰұҮүҺһІі"},
                 {"uz", "OʻoʻGʻgʻ"},
                 {"tk", "ÇçÄäŽžŇňÖöŞşÜüÝý"},
                 {"ar", "ابتثجحخدذرزسشصضطظعغفقكلمنهويءةى،؟"},
                 {"fa", "یکگپچژ۰۱۲۳۴۵۶۷۸۹"},
                 {"zh", "简体中文设置连接服务器"},
                 {"ja", "ひらがなカタカナ日本語設定"},
                 {"ko", "한국어설정연결"},
                 {"az", "ƏəĞğİıŞşÇçÖöÜü"}};
  const QFont font(QStringLiteral("Inter Tight"));
  // The family the text style resolves to, then its fallbacks in order (Qt
  // keeps substitutes in lower case).
  QStringList families{QFontInfo(font).family()};
  families += QFont::substitutes(QStringLiteral("Inter Tight"));
  for (const char* needed : {"Noto Sans", "Noto Sans Arabic", "Noto Sans CJK SC"})
    EXPECT_TRUE(families.contains(QString::fromLatin1(needed), Qt::CaseInsensitive))
        << needed << " is not behind the text family: " << families.join(QStringLiteral(", ")).toStdString();
  std::vector<QRawFont> raws;
  // Opens each family by itself, so the check below can name the letter that none of them has. The
  // shaping check after it covers the list working together.
  for (const QString& family : families) raws.push_back(QRawFont::fromFont(QFont(family)));
  for (const auto& sample : samples) {
    const QString text = QString::fromUtf8(sample.letters);
    for (const char32_t letter : text.toUcs4())
      EXPECT_TRUE(std::any_of(raws.begin(), raws.end(),
                              [&](const QRawFont& raw) { return raw.isValid() && raw.supportsCharacter(letter); }))
          << "no family of " << families.join(QStringLiteral(", ")).toStdString() << " has U+" << std::hex
          << unsigned(letter) << " of " << sample.language;
    // As drawn: the text family's list shapes the sample without a glyph 0.
    QTextLayout layout(text, font);
    // Glyph runs exist only after a line has been laid out. No width is set, so the whole sample
    // goes on this one line.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns())
      for (const quint32 glyph : run.glyphIndexes())
        EXPECT_NE(glyph, 0u) << sample.language << " is drawn with a missing glyph from "
                             << run.rawFont().familyName().toStdString();
  }
  // The list above holds names only, and Qt quietly picks another font for a family it can't find.
  // Resolving to itself shows that Noto Sans is really there, while the text family's name has to
  // lead to Inter Display.
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Noto Sans"))).family(), QStringLiteral("Noto Sans"));
  EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Inter Display"));
}

}  // namespace
}  // namespace vexo::app::testing
