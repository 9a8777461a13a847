/*
 * Shows a real window wide, narrow and wide again, and checks that the button's text and height
 * follow its width both ways.
 */
#include "app/common/wrapping_button.hpp"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QVBoxLayout>
#include <QWidget>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

TEST(WrappingPushButton, TheLabelBreaksBetweenWordsOnlyWhenNarrowAndTheButtonGrowsWithIt) {
  testing::ensureQtApp();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* button = new WrappingPushButton(40, 24, &window);
  // Setting a policy replaces the one from the constructor, so the height-for-width flag has to be
  // set again.
  button->setSizePolicy([] {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    return policy;
  }());
  const QString label = QStringLiteral("Restart as administrator to manage the tunnel");
  button->setLabel(label);
  column->addWidget(button);
  column->addStretch(1);
  window.resize(900, 300);
  window.show();
  // Layout and resize events are handled here; before that the button still has its old size.
  testing::runPending();
  EXPECT_EQ(button->text(), label);
  EXPECT_EQ(button->height(), 40);
  EXPECT_EQ(button->accessibleName(), label);

  // Room for little more than the longest word, so the seven words need more than two lines.
  window.resize(button->minimumSizeHint().width() + 30, 300);
  testing::runPending();
  const QStringList lines = button->text().split(QLatin1Char('\n'));
  ASSERT_GT(lines.size(), 2);
  EXPECT_EQ(lines.join(QLatin1Char(' ')), label);  // no word lost or cut
  const QFontMetrics metrics(button->font());
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), button->width()) << line.toStdString();
  EXPECT_GE(button->height(), lines.size() * metrics.lineSpacing());

  window.resize(900, 300);
  testing::runPending();
  // Growing back must also undo the raised minimum height, or the button would stay tall with one
  // line.
  EXPECT_EQ(button->text(), label);
  EXPECT_EQ(button->height(), 40);
}

}  // namespace
}  // namespace vexo::app::common
