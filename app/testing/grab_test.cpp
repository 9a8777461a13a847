#include "app/testing/grab.hpp"

#include <QFont>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::testing {
namespace {

// Root with one child at a fixed geometry, shown off screen.
std::unique_ptr<QWidget> shownWith(QWidget* child, QRect geometry) {
  auto root = std::make_unique<QWidget>();
  root->setAttribute(Qt::WA_DontShowOnScreen);
  root->resize(300, 200);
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
  wrapped->setGeometry(170, 0, 120, 20);
  auto* past = new QLabel(QStringLiteral("Edge"), root.get());
  past->setObjectName(QStringLiteral("past"));
  past->setWordWrap(true);
  past->setGeometry(280, 190, 60, 30);
  for (QWidget* w : std::initializer_list<QWidget*>{fits, button, wrapped, past}) w->show();

  const QStringList problems = textFitProblems(root.get());
  ASSERT_EQ(problems.size(), 4) << problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(problems[0].startsWith(QStringLiteral("QLabel 'narrow' \"A sentence"))) << problems[0].toStdString();
  EXPECT_TRUE(problems[1].startsWith(QStringLiteral("QPushButton 'button'"))) << problems[1].toStdString();
  EXPECT_TRUE(problems[2].contains(QStringLiteral("'wrapped'")) && problems[2].contains(QStringLiteral("height")))
      << problems[2].toStdString();
  EXPECT_TRUE(problems[3].contains(QStringLiteral("'past'")) && problems[3].contains(QStringLiteral("runs past")))
      << problems[3].toStdString();

  narrow->setProperty("elidesOnPurpose", true);
  EXPECT_EQ(textFitProblems(root.get()).size(), 3) << "a label that cuts outside names by design is left out";
  narrow->setProperty("elidesOnPurpose", false);

  narrow->resize(400, 30);
  narrow->setWordWrap(true);
  narrow->resize(200, narrow->heightForWidth(200));
  button->resize(button->sizeHint());
  wrapped->resize(120, wrapped->heightForWidth(120));
  past->move(0, 160);
  EXPECT_TRUE(textFitProblems(root.get()).isEmpty()) << textFitProblems(root.get()).join(QLatin1Char('\n')).toStdString();
}

// The letters of each swept language that English lacks.
TEST(TextFit, TheMeasuredFamiliesHaveEveryLetterOfTheSweptLanguages) {
  ensureQtApp();
  useAppFonts();
  const struct {
    const char* language;
    const char* letters;
  } samples[] = {{"ru", "ЁёЖжЩщЪъЫыЭэЮюЯя«»№"},  {"uk", "ҐґЄєІіЇїʼ"},          {"be", "ЎўІіЁё"},
                 {"kk", "ӘәҒғҚқҢңӨөҰұҮүҺһІі"}, {"uz", "OʻoʻGʻgʻ"}, {"tk", "ÇçÄäŽžŇňÖöŞşÜüÝý"}};
  for (const QString family : {QStringLiteral("Inter Tight"), QStringLiteral("Noto Sans")}) {
    const QFont font(family);
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid()) << family.toStdString();
    for (const auto& sample : samples)
      for (const char32_t letter : QString::fromUtf8(sample.letters).toUcs4())
        EXPECT_TRUE(raw.supportsCharacter(letter))
            << QFontInfo(font).family().toStdString() << " lacks U+" << std::hex << unsigned(letter) << " of "
            << sample.language;
  }
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Noto Sans"))).family(), QStringLiteral("Noto Sans"));
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Inter Tight"))).family(), QStringLiteral("Inter Display"));
}

}  // namespace
}  // namespace vexo::app::testing
