/*
 * Drives the drop-down with simulated mouse and key events in a real window and checks which
 * opening leaves it focused, what reaches the callback and what the closed field shows.
 * DropdownWindow builds the window and records the picks. The menu tests wait for the menu to open
 * or close before the next step, then let menuClosed hand the activation back before they look at
 * the focus. The last test shows no window and reads the text directly.
 */
#include "app/common/app_dropdown_button.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

using testing::ensureQtApp;
using testing::runPending;
using testing::runUntil;

enum class DropdownPick { first, second, third };

// A window with the drop-down and a second control that can hold the focus.
struct DropdownWindow {
  explicit DropdownWindow(bool withCallback = true) {
    auto* layout = new QVBoxLayout(&window);
    AppDropdownButton<DropdownPick>::Inputs inputs{
        .value = DropdownPick::first,
        .items = {{DropdownPick::first, QStringLiteral("First")},
                  {DropdownPick::second, QStringLiteral("Second")},
                  {DropdownPick::third, QStringLiteral("Third")}},
    };
    // The callback holds this, so a DropdownWindow must stay where it was built.
    if (withCallback) inputs.onChanged = [this](const DropdownPick& p) { picks.push_back(p); };
    dropdown = new AppDropdownButton<DropdownPick>(std::move(inputs));
    // The layout makes both controls children of window, which deletes them.
    layout->addWidget(dropdown);
    other = new QWidget;
    other->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(other);
    window.resize(300, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // The offscreen platform leaves the closed menu active; a window manager
  // gives the activation back to the window, which returns its focus.
  void menuClosed() {
    runPending();
    QApplication::setActiveWindow(&window);
    runPending();
  }

  QWidget* popup() const { return dropdown->view()->window(); }
  // Same test as in settleFocus: the menu counts as open only in a visible window of its own.
  bool menuOpen() const { return popup() != &window && popup()->isVisible(); }

  // Members are initialised in declaration order, so this has to stay above window.
  bool appFirst = (ensureQtApp(), true);  // the application before any widget
  QWidget window;
  AppDropdownButton<DropdownPick>* dropdown = nullptr;
  QWidget* other = nullptr;
  std::vector<DropdownPick> picks;
};

TEST(AppDropdownButton, StartsWithItsFocusLabelAndBothFlagsClear) {
  DropdownWindow w;
  EXPECT_EQ(w.dropdown->objectName(), QStringLiteral("AppDropdownButton"));
  EXPECT_FALSE(w.dropdown->pointerDown());
  EXPECT_FALSE(w.dropdown->openedByPointer());
  EXPECT_EQ(w.dropdown->shownText(), QStringLiteral("First"));
  EXPECT_EQ(w.dropdown->itemData(0, Qt::SizeHintRole).toSize().height(), 48);
}

TEST(AppDropdownButton, AMenuUsedWithTheMouseLeavesTheControlUnfocused) {
  DropdownWindow w;
  QTest::mouseClick(w.dropdown, Qt::LeftButton);
  // ASSERT ends the test here on failure, as the click below needs an open menu.
  ASSERT_TRUE(runUntil([&] { return w.menuOpen(); }));
  EXPECT_TRUE(w.dropdown->openedByPointer());
  EXPECT_FALSE(w.dropdown->pointerDown());

  // The menu takes no release in its first double-click interval.
  QTest::qWait(QApplication::doubleClickInterval() + 100);
  QAbstractItemView* view = w.dropdown->view();
  // Row 1 is "Second"; visualRect gives viewport coordinates, so the click goes to the viewport.
  const QRect second = view->visualRect(view->model()->index(1, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second.center());
  ASSERT_TRUE(runUntil([&] { return !w.menuOpen(); }));
  w.menuClosed();

  EXPECT_EQ(w.picks, std::vector<DropdownPick>{DropdownPick::second});
  EXPECT_EQ(w.dropdown->value(), DropdownPick::second);
  EXPECT_FALSE(w.dropdown->hasFocus());
  // Cleared by settleFocus, which shows that the focus was dropped by the rule and not merely
  // absent.
  EXPECT_FALSE(w.dropdown->openedByPointer());
}

TEST(AppDropdownButton, AMenuUsedWithKeysKeepsTheFocus) {
  DropdownWindow w;
  w.dropdown->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(w.dropdown->hasFocus());
  QTest::keyClick(w.dropdown, Qt::Key_Space);
  ASSERT_TRUE(runUntil([&] { return w.menuOpen(); }));
  EXPECT_FALSE(w.dropdown->openedByPointer());

  // The menu opens on the current row 0, so one Down reaches row 1 and Return picks it.
  QTest::keyClick(w.dropdown->view(), Qt::Key_Down);
  QTest::keyClick(w.dropdown->view(), Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return !w.menuOpen(); }));
  w.menuClosed();

  EXPECT_EQ(w.picks, std::vector<DropdownPick>{DropdownPick::second});
  EXPECT_TRUE(w.dropdown->hasFocus());
}

TEST(AppDropdownButton, AKeyAfterAMousePressMakesTheNextOpeningAKeyboardOne) {
  DropdownWindow w;
  // A press that opens nothing (the secondary button) still counts as the
  // last interaction being the pointer's...
  QTest::mousePress(w.dropdown, Qt::RightButton);
  QTest::mouseRelease(w.dropdown, Qt::RightButton);
  ASSERT_FALSE(w.menuOpen());
  EXPECT_TRUE(w.dropdown->pointerDown());
  // No menu has opened yet, so openedByPointer_ is false and settleFocus leaves this focus alone.
  w.dropdown->setFocus(Qt::MouseFocusReason);

  // ...until a key reaches the control.
  QTest::keyClick(w.dropdown, Qt::Key_Space);
  ASSERT_TRUE(runUntil([&] { return w.menuOpen(); }));
  EXPECT_FALSE(w.dropdown->openedByPointer());
  // Escape closes the menu without a pick, so picks stays empty.
  QTest::keyClick(w.dropdown->view(), Qt::Key_Escape);
  ASSERT_TRUE(runUntil([&] { return !w.menuOpen(); }));
  w.menuClosed();
  EXPECT_TRUE(w.dropdown->hasFocus());
  EXPECT_TRUE(w.picks.empty());
}

TEST(AppDropdownButton, WithoutACallbackItIsDisabled) {
  DropdownWindow w(/*withCallback=*/false);
  // The constructor enables the control only if onChanged holds a function.
  EXPECT_FALSE(w.dropdown->isEnabled());
}

TEST(AppDropdownButton, TheClosedFieldShowsTheBuilderTextAndNothingWithoutAValue) {
  // No DropdownWindow creates the application here, and a widget needs one.
  ensureQtApp();
  AppDropdownButton<int> dropdown({
      .value = 2,
      .items = {{1, QStringLiteral("one")}, {2, QStringLiteral("two")}},
      .onChanged = [](const int&) {},
      .selectedValueBuilder = [](const int& v) { return QStringLiteral("#%1").arg(v); },
      .entryHeight = 40,
  });
  // Value 2 is at index 1, and the builder's text wins over the label "two".
  EXPECT_EQ(dropdown.shownText(), QStringLiteral("#2"));
  EXPECT_EQ(dropdown.itemData(1, Qt::SizeHintRole).toSize().height(), 40);

  // An absent value becomes index -1, for which selectedText returns an empty string before the
  // builder is called.
  dropdown.setValue(std::nullopt);
  EXPECT_EQ(dropdown.currentIndex(), -1);
  EXPECT_EQ(dropdown.shownText(), QString());
  dropdown.setValue(7);  // not among the items: nothing selected
  EXPECT_EQ(dropdown.shownText(), QString());
}

}  // namespace
}  // namespace vexo::app::common
