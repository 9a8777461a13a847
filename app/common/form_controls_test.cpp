/*
 * Checks the form controls in two ways: width, colour and grid functions are called directly with
 * numbers on both sides of their limits, and real widgets are shown, measured and clicked. A
 * widget test calls ensureQtApp before it builds a widget, because a QWidget needs an application
 * object, and reads positions after show() and runPending(), when the layout has settled.
 * Callbacks write into local variables, so a test can tell whether a click was reported. The
 * layout direction belongs to the whole application, so the test that changes it puts it back.
 */
#include "app/common/form_controls.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <vector>

#include "app/common/display_controls.hpp"
#include "app/common/text_styles.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

using testing::ensureQtApp;
using testing::runPending;

ControlColors someColors() {
  return {.accent = QColor(0x10, 0x80, 0x60),
          .accentTint = QColor(0x10, 0x80, 0x60, 36),
          .cardSurface = QColor(0xFA, 0xFA, 0xFA),
          .raisedSurface = QColor(0xF0, 0xF0, 0xF0),
          .border = QColor(0xDD, 0xDD, 0xDD),
          .secondaryText = QColor(0x44, 0x44, 0x44),
          .mutedText = QColor(0x88, 0x88, 0x88),
          .danger = QColor(0xD0, 0x20, 0x20)};
}

TEST(FormRowWidths, LabelBesideControlOnlyWhenBothFit) {
  struct Case {
    double width;
    double labelText;
    double column;
    bool side;
  };
  for (const Case& c : std::vector<Case>{
           {520, 40, 176.8, true},    // 520 − 176.8 − 16 = 327.2
           {519, 40, 176.46, false},  // under 520, whatever the label
           {600, 400, 402, false},    // 600 − 402 − 16 = 182
           {300, 10, 150, false},     // the share kept at 150
           {1000, 10, 230, true},     // and at 230
           {500, 199.2, 202, false},  // the text rounded up, plus 2
       }) {
    const double column = formRowLabelColumnWidth(c.width, c.labelText);
    EXPECT_NEAR(column, c.column, 1e-9) << c.width << " " << c.labelText;
    EXPECT_EQ(formRowSideBySide(c.width, column), c.side) << c.width << " " << c.labelText;
  }
}

// A segment's share is the width divided by the number of options, less 26 and twice the density;
// a label needs its own width rounded up plus 2. An exact match still counts as fitting. The row
// without options expects false, where working out a share would mean dividing by zero.
TEST(ChoiceSelectorWidths, SegmentedOnlyWhenEveryLabelFitsItsShare) {
  struct Case {
    double width;
    int options;
    double density;
    double widest;
    bool segmented;
  };
  for (const Case& c : std::vector<Case>{
           {300, 3, 0, 60, true},    // 100 − 26 = 74 ≥ 62
           {300, 3, 0, 73, false},   // 74 < 75
           {300, 3, 0, 71.2, true},  // rounded up: 72 + 2 = 74
           {300, 3, 2, 60, true},    // 100 − 30 = 70 ≥ 62
           {300, 3, 6, 60, true},    // 100 − 38 = 62, just enough
           {300, 3, 7, 60, false},   // 100 − 40 = 60 < 62
           {300, 3, -4, 72, true},   // a negative density counts as 0
           {300, 0, 0, 0, false},
       }) {
    EXPECT_EQ(choiceSelectorSegmented(c.width, c.options, c.density, c.widest), c.segmented)
        << c.width << " " << c.options << " " << c.density << " " << c.widest;
  }
}

TEST(FieldWithButtonWidths, SideBySideFrom400OrUnbounded) {
  EXPECT_TRUE(fieldWithButtonSideBySide(400));
  // Half a pixel short is already too narrow, so the width must not be rounded before it is
  // compared.
  EXPECT_FALSE(fieldWithButtonSideBySide(399.5));
  EXPECT_TRUE(fieldWithButtonSideBySide(std::nullopt));
}

TEST(LatencyBadge, ColourAndTextByDelay) {
  ensureQtApp();
  struct Case {
    std::optional<std::int64_t> ms;
    QColor color;
    QString text;
  };
  // The pairs 99/100 and 499/500 pin the limits: 100 and 500 themselves already take the slower
  // colour. A missing delay gives a grey dash and, by the check below, no background.
  for (const Case& c : std::vector<Case>{{99, QColor(0x38, 0x8E, 0x3C), "99 ms"},
                                         {100, QColor(0xF5, 0x7C, 0x00), "100 ms"},
                                         {499, QColor(0xF5, 0x7C, 0x00), "499 ms"},
                                         {500, QColor(0xD3, 0x2F, 0x2F), "500 ms"},
                                         {std::nullopt, QColor(0x9E, 0x9E, 0x9E), "—"}}) {
    const LatencyBadge badge(c.ms);
    EXPECT_EQ(badge.text(), c.text);
    EXPECT_EQ(badge.color(), c.color) << c.text.toStdString();
    EXPECT_EQ(badge.background().has_value(), c.ms.has_value()) << c.text.toStdString();
    if (badge.background()) {
      // rgb() reports an opaque colour whatever the alpha is, so the base colour is compared here
      // and the 15 % opacity on its own.
      EXPECT_EQ(badge.background()->rgb(), c.color.rgb());
      EXPECT_NEAR(badge.background()->alphaF(), 0.15, 0.01);
    }
  }
}

TEST(GridRows, FiveItemsInTwoColumnsTakeThreeRowsWithEqualColumns) {
  EXPECT_EQ(gridRowCount(5, 2), 3);
  EXPECT_EQ(gridCellOf(4, 2), (GridCell{2, 0}));
  EXPECT_EQ(gridRowCount(0, 2), 0);
  ensureQtApp();
  std::vector<QWidget*> items;
  // The texts grow from one to five letters, so equal widths cannot come from the labels' own
  // sizes.
  for (int i = 0; i < 5; ++i) items.push_back(new QLabel(QString(i + 1, QLatin1Char('x'))));
  // The list itself is moved into the grid, so this copy keeps the pointers for the checks.
  std::vector<QWidget*> shown = items;
  GridRows grid({.columns = 2, .items = std::move(items), .columnGap = 10, .rowGap = 6});
  grid.resize(410, 200);
  grid.show();
  runPending();
  EXPECT_EQ(grid.rowCount(), 3);
  // The lone item of the last row keeps the width of its column.
  EXPECT_EQ(shown[4]->width(), shown[0]->width());
  // The two columns share what the gap leaves: (410 − 10) / 2 = 200, so the second one starts at
  // 200 + 10 = 210.
  EXPECT_EQ(shown[0]->width(), 200);
  EXPECT_EQ(shown[1]->x(), 210);
  EXPECT_EQ(shown[4]->x(), 0);
}

// In a mirrored UI a value keeps its order (a key's trailing "=", an
// address's ":port"); a caption, though set in the monospace family too,
// mirrors with the words around it.
TEST(CodeBox, ValuesStayLeftToRightInAMirroredUi) {
  ensureQtApp();
  QWidget root;
  // Declared after root so that it is destroyed first and leaves root's children; the other way
  // round root would delete an object that lives on the stack.
  const CodeBox box(QStringLiteral("PublicKey = q3Xv7bR2mN8pL4kT9wY1zA6cE5fH0jD="), false, someColors(), &root);
  auto* field = new QLineEdit(QStringLiteral("192.168.1.5:7890"), &root);
  field->setFont(monoTextStyle(12).font(field->font()));
  keepValueLeftToRight(field);
  auto* caption = new QLabel(QStringLiteral("GENERAL"), &root);
  caption->setFont(monoCaptionStyle().font(caption->font()));
  // Built left to right, then the language changes.
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  const struct {
    const QWidget* widget;
    Qt::LayoutDirection direction;
  } cases[] = {{&box, Qt::LeftToRight},
               {box.textLabel(), Qt::LeftToRight},
               {field, Qt::LeftToRight},
               {caption, Qt::RightToLeft},
               {&root, Qt::RightToLeft}};
  for (const auto& c : cases)
    EXPECT_EQ(c.widget->layoutDirection(), c.direction) << c.widget->metaObject()->className();
  // Later tests in the same process measure x positions from the left, so the direction must not
  // stay mirrored. The checks above are EXPECTs, which do not return early, so this line is
  // reached even when one fails.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(CodeBox, ErrorFlagTurnsBoxBorderAndTextToTheDangerColour) {
  const ControlColors c = someColors();
  EXPECT_EQ(codeBoxLook(c, false), (CodeBoxLook{c.raisedSurface, c.border, c.secondaryText}));
  const CodeBoxLook error = codeBoxLook(c, true);
  EXPECT_EQ(error.text, c.danger);
  EXPECT_NEAR(error.box.alphaF(), 0.14, 0.01);
  EXPECT_NEAR(error.border.alphaF(), 0.40, 0.01);
  ensureQtApp();
  // The text looks like markup on purpose: a value must show its tags as typed, which the plain
  // text format ensures.
  const CodeBox box(QStringLiteral("<b>not markup</b>"), true, c);
  EXPECT_EQ(box.textLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(box.textLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(box.textLabel()->layoutDirection(), Qt::LeftToRight);
}

TEST(CaptionText, UpperCaseForTheLanguageAndTwoLinesUnlessWrapped) {
  ensureQtApp();
  // Turkish has two letters i: dotted "i" becomes "İ" and dotless "ı" becomes "I". Upper-casing
  // without the language would turn both into "I".
  CaptionText turkish({.text = QStringLiteral("bağlantı istatistikleri"), .languageCode = QStringLiteral("tr")});
  EXPECT_EQ(turkish.fullText(), QStringLiteral("BAĞLANTI İSTATİSTİKLERİ"));
  // 300 characters, far more than two lines of 120 pixels hold, so the unwrapped caption has to be
  // cut.
  const QString longText = QStringLiteral("word ").repeated(60);
  CaptionText cut({.text = longText, .languageCode = QStringLiteral("en")});
  cut.resize(120, 200);
  cut.show();
  runPending();
  EXPECT_TRUE(cut.text().endsWith(QStringLiteral("\u2026")));
  // Two line heights, with 2 pixels of slack for rounding.
  EXPECT_LE(cut.heightForWidth(120), QFontMetrics(cut.font()).lineSpacing() * 2 + 2);
  CaptionText wrapped({.text = longText, .languageCode = QStringLiteral("en"), .wrap = true});
  wrapped.resize(120, 200);
  wrapped.show();
  runPending();
  EXPECT_EQ(wrapped.text(), wrapped.fullText());
}

// A row, selector and field in one column of a given width.
struct FormWindow {
  explicit FormWindow(int width) {
    window.resize(width, 600);
    column = new QVBoxLayout(&window);
    // Without margins a control in the column gets the window's full width, so the tests can
    // compare exact pixels.
    column->setContentsMargins(0, 0, 0, 0);
  }
  // The tests add their widgets before this call; running the pending events lets the layout give
  // them their final geometry.
  void show() {
    window.show();
    runPending();
  }
  QWidget window;
  // Owned by the window, which is its parent and deletes it.
  QVBoxLayout* column;
};

TEST(FormRow, PlacesTheControlBesideOrUnderTheLabel) {
  ensureQtApp();
  for (const int width : {520, 519}) {
    FormWindow w(width);
    auto* field = new QLineEdit;
    auto* row = new FormRow({.label = QStringLiteral("Name"), .control = field, .colors = someColors()});
    w.column->addWidget(row);
    w.column->addStretch();
    w.show();
    EXPECT_EQ(row->sideBySide(), width == 520) << width;
    EXPECT_EQ(field->accessibleName(), QStringLiteral("Name"));
    if (width == 520) {
      // The column of 176.8 worked out for a width of 520 takes whole pixels here, hence 177; the
      // field gets all that is left after the gap.
      EXPECT_EQ(field->x(), 177 + kFormRowGap);
      EXPECT_EQ(field->width(), 520 - 177 - kFormRowGap);
    } else {
      EXPECT_EQ(field->x(), 0);
      EXPECT_EQ(field->width(), width);
      EXPECT_GT(field->y(), 0);
    }
  }
}

TEST(ChoiceSelector, SegmentsOrListAndOnlyAnotherValueCallsBack) {
  ensureQtApp();
  std::vector<int> chosen;
  // Gives both selectors the same inputs. Value 2, at index 1, is current, and the callback only
  // records the choice, so the current value stays 2 whatever is clicked.
  auto inputs = [&] {
    return ChoiceInputs{
        .options = {{1, QStringLiteral("One")}, {2, QStringLiteral("Two")}, {3, QStringLiteral("Three")}},
        .current = 2,
        .onChanged = [&](int v) { chosen.push_back(v); },
        .colors = someColors()};
  };
  FormWindow wide(600);
  auto* selector = new ChoiceSelector(inputs());
  wide.column->addWidget(selector);
  wide.column->addStretch();
  wide.show();
  // An ASSERT, because the segments used next are only expected in this form; the test stops here
  // if the list is shown instead.
  ASSERT_TRUE(selector->segmented());
  EXPECT_TRUE(selector->segment(1)->isChecked());
  EXPECT_FALSE(selector->segment(0)->isChecked());
  QTest::mouseClick(selector->segment(1), Qt::LeftButton);
  EXPECT_TRUE(chosen.empty()) << "the current option again calls nothing";
  QTest::mouseClick(selector->segment(2), Qt::LeftButton);
  EXPECT_EQ(chosen, std::vector<int>{3});
  EXPECT_TRUE(selector->segment(1)->isChecked()) << "the look follows the inputs, not the press";

  chosen.clear();
  // 60 / 3 = 20 per option is less than the 26 a segment spends beside its label, so no text could
  // fit and the list must appear.
  FormWindow narrow(60);
  auto* listed = new ChoiceSelector(inputs());
  narrow.column->addWidget(listed);
  narrow.column->addStretch();
  narrow.show();
  ASSERT_FALSE(listed->segmented());
  ChoiceList* list = listed->list();
  ASSERT_EQ(list->rowCount(), 3);
  EXPECT_GE(list->row(0)->height(), kChoiceListRowMinHeight);
  EXPECT_TRUE(list->row(1)->property("current").toBool());
  QTest::mouseClick(list->row(1), Qt::LeftButton);
  EXPECT_TRUE(chosen.empty());
  QTest::mouseClick(list->row(0), Qt::LeftButton);
  EXPECT_EQ(chosen, std::vector<int>{1});
}

TEST(BusyTextButton, IgnoresPressesWhileBusyAndWithoutCallback) {
  ensureQtApp();
  int presses = 0;
  BusyTextButton button(
      {.label = QStringLiteral("Load list"), .onPressed = [&] { ++presses; }, .colors = someColors()});
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  button.setBusy(true);
  EXPECT_FALSE(button.isEnabled());
  // A disabled QWidget drops mouse events, so the count must stay at 1.
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_GE(button.sizeHint().height(), kBusyTextButtonMinHeight);
  // Not busy, but with no onPressed there is nothing to call, so the button is disabled from the
  // start.
  const BusyTextButton idle({.label = QStringLiteral("Load list"), .colors = someColors()});
  EXPECT_FALSE(idle.isEnabled());
}

TEST(FieldWithButton, ButtonBesideFrom400ElseUnder) {
  ensureQtApp();
  for (const int width : {400, 399}) {
    FormWindow w(width);
    auto* field = new QLineEdit;
    auto* button = new QToolButton;
    button->setText(QStringLiteral("Clear"));
    auto* box = new FieldWithButton(field, button);
    w.column->addWidget(box);
    w.column->addStretch();
    w.show();
    EXPECT_EQ(box->sideBySide(), width == 400);
    if (width == 400) {
      EXPECT_EQ(button->x(), field->width() + kFieldButtonGap);
    } else {
      // One pixel less puts the button under the field, with the stacked gap between them, and the
      // field takes the whole width.
      EXPECT_EQ(button->y(), field->height() + kFieldButtonStackedGap);
      EXPECT_EQ(field->width(), width);
    }
  }
}

TEST(FormSection, CollapsibleOnlyWithAToggleAndChildrenShownWhenOpen) {
  ensureQtApp();
  int toggles = 0;
  // No onToggle is given, and that alone makes the section fixed and open.
  FormSection fixed(
      {.title = QStringLiteral("Routes"), .children = {new QLabel(QStringLiteral("a"))}, .colors = someColors()});
  EXPECT_FALSE(fixed.collapsible());
  EXPECT_TRUE(fixed.childrenShown());
  EXPECT_EQ(fixed.findChild<QLabel*>("form-section-title")->text(), QStringLiteral("ROUTES"));
  FormSection closed({.title = QStringLiteral("For administrators"),
                      .children = {new QLabel(QStringLiteral("b"))},
                      .expanded = false,
                      .onToggle = [&] { ++toggles; },
                      .colors = someColors()});
  EXPECT_TRUE(closed.collapsible());
  EXPECT_FALSE(closed.childrenShown());
  closed.show();
  // The click on the header is checked through the callback: one press must report exactly one
  // toggle.
  QTest::mouseClick(closed.header(), Qt::LeftButton);
  EXPECT_EQ(toggles, 1);
}

}  // namespace
}  // namespace vexo::app::common
