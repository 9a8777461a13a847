// The keyed controls in the UI test log: a shown control with a watched
// prefix logs its place and its focus, others nothing; the text read of
// labels, buttons, drop-downs and containers, never a field's.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/keyed_controls_log.hpp"
#include "app/shell/status_card_parts.hpp"
#include "app/shell/ui_log_test_support.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

TEST(KeyedControlsLog, AShownControlWithAWatchedPrefixLogsItsPlaceAndFocusOnly) {
  testing::ensureQtApp();
  // The log must be on before logKeyedControls() runs, because that call returns without a watcher
  // otherwise.
  UiTestLogSwitch testLog(true);
  UiLogLines lines;
  QWidget window;
  window.resize(300, 200);
  // Called before the window is shown, since tracking starts from a show event.
  logKeyedControls(&window, {QStringLiteral("corp-")});
  auto* field = new QLineEdit(&window);
  field->setObjectName(QStringLiteral("corp-settings-name"));
  field->setGeometry(10, 20, 40, 30);
  auto* other = new QLineEdit(&window);
  other->setObjectName(QStringLiteral("search"));
  other->setGeometry(10, 100, 40, 30);
  window.show();
  testing::runPending();
  // The logged point matches QRect::center() of the field: x spans 10 to 49, giving 29, and y
  // spans 20 to 49, giving 34. The window's "search" field matches no prefix and adds no line.
  EXPECT_EQ(lines.starting(QStringLiteral("key: ")), QStringList{QStringLiteral("key: corp-settings-name at 29,34")});
  lines.clear();
  // The event is sent directly, so the test does not depend on the platform making the window
  // active.
  QFocusEvent focus(QEvent::FocusIn);
  QCoreApplication::sendEvent(field, &focus);
  QCoreApplication::sendEvent(other, &focus);
  EXPECT_EQ(lines.starting(QStringLiteral("key focus: ")),
            QStringList{QStringLiteral("key focus: corp-settings-name")});
}

TEST(KeyedControlsLog, TheTextOfAControlIsWhatItShowsButNeverATypedOne) {
  testing::ensureQtApp();
  QLabel label(QStringLiteral("Connected\n· 3 subnets "));
  QPushButton button(QStringLiteral("Accept"));
  QComboBox groups;
  groups.addItems({QStringLiteral("Choose from the list"), QStringLiteral("Staff"), QStringLiteral("Admins")});
  groups.setCurrentIndex(1);
  QLineEdit password;
  password.setText(QStringLiteral("Corp-Secret-1"));
  // The card is never shown, yet its labels must be read: only the one hidden explicitly is left
  // out.
  QWidget card;
  auto* column = new QVBoxLayout(&card);
  column->addWidget(new QLabel(QStringLiteral("10.215.0.10")));
  auto* hidden = new QLabel(QStringLiteral("hidden"));
  column->addWidget(hidden);
  hidden->hide();
  // An empty label must leave no stray " | " in the joined text.
  column->addWidget(new QLabel(QString()));
  // The markup goes and the space inside the second span stays, so this reads "1.5 KB".
  auto* figure = new QLabel(QStringLiteral("<span style=\"color:#fff\">1.5</span><span> KB</span>"));
  figure->setTextFormat(Qt::RichText);
  column->addWidget(figure);
  column->addWidget(new StatusCardTitle(QStringLiteral("Connected · 00:00:05"), 22, true));
  // The combo case has index 1 chosen, so "Staff" comes first, followed by the full list of items.
  // The password field must give an empty text although it holds one.
  const std::pair<const QWidget*, QString> cases[] = {
      {&label, QStringLiteral("Connected · 3 subnets")},
      {&button, QStringLiteral("Accept")},
      {&groups, QStringLiteral("Staff of Choose from the list | Staff | Admins")},
      {&password, QString()},
      {&card, QStringLiteral("10.215.0.10 | 1.5 KB | Connected · 00:00:05")},
  };
  for (const auto& [control, text] : cases) EXPECT_EQ(keyedControlText(control), text) << text.toStdString();
}

}  // namespace
}  // namespace vexo::app::shell
