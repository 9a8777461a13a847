#pragma once
// The controls the settings-like screens build their forms from: a card of
// rows (`FormSection`), a label beside or above its control (`FormRow`), a
// choice of fixed values as segmented buttons or, when a label would not
// fit, as a list (`ChoiceSelector`, `ChoiceList`), a small text button with
// a busy state (`BusyTextButton`) and a field with its button beside or
// under it (`FieldWithButton`).
//
// Each control is built from its inputs and keeps no state of its own: the
// screen builds it again (or hands it new inputs) when its state changes.
// The layout decisions are the pure functions below, from measured widths,
// so that they can be checked without a window.

#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/common/control_colors.hpp"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QToolButton;

namespace vexo::app::common {

// ---- width rules ----

inline constexpr int kFormRowGap = 16;
inline constexpr int kFormRowSideBySideFrom = 520;
inline constexpr int kFormRowControlMinWidth = 240;
// The label column: the wider of label and description (rounded up, plus
// 2) or 0.34 of the width kept between 150 and 230, whichever is larger.
double formRowLabelColumnWidth(double availableWidth, double widestLabelText);
// Label column and control side by side only when both fit.
bool formRowSideBySide(double availableWidth, double labelColumnWidth);

// Segmented buttons only when every label fits in an equal share: `density`
// is the theme's horizontal density adjustment (negative counts as 0),
// `widestLabel` the widest option label, rounded up here.
bool choiceSelectorSegmented(double availableWidth, int optionCount, double density, double widestLabel);

inline constexpr int kFieldWithButtonSideBySideFrom = 400;
inline constexpr int kFieldButtonGap = 8;
inline constexpr int kFieldButtonStackedGap = 4;
// None: the width is unbounded.
bool fieldWithButtonSideBySide(std::optional<double> availableWidth);

inline constexpr int kChoiceListRowMinHeight = 48;
inline constexpr int kBusyTextButtonMinHeight = 32;

// The height a widget needs at `width`: its height for that width when it
// has one, else its size hint's, and never below its minimum.
int heightAtWidth(const QWidget* widget, int width);

// A box that places its children itself from its width (the rules above)
// and tells its parent its height for any width. It follows a child's
// change of size or visibility.
class WidthRuledBox : public QWidget {
 public:
  using QWidget::QWidget;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layoutHeight(width); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // The children's places at `width`; gives the height they take.
  virtual int arrange(int width, bool apply) = 0;
  int layoutHeight(int width) const { return const_cast<WidthRuledBox*>(this)->arrange(width, false); }
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
};

// ---- FormSection ----

class FormSection final : public QFrame {
 public:
  struct Inputs {
    QString title;
    QString languageCode{};  // the UI language, for the upper case
    std::vector<QWidget*> children;
    bool expanded = true;
    std::function<void()> onToggle{};  // none: always open
    ControlColors colors;
  };
  // Takes the children.
  explicit FormSection(Inputs inputs, QWidget* parent = nullptr);

  bool collapsible() const { return collapsible_; }
  bool childrenShown() const { return childrenShown_; }
  // The header row of a collapsible section; null otherwise.
  QToolButton* header() const { return header_; }

 private:
  bool collapsible_ = false;
  bool childrenShown_ = true;
  QToolButton* header_ = nullptr;
};

// ---- FormRow ----

class FormRow final : public WidthRuledBox {
 public:
  struct Inputs {
    QString label;
    std::optional<QString> description{};
    QWidget* control = nullptr;  // taken
    ControlColors colors;
  };
  explicit FormRow(Inputs inputs, QWidget* parent = nullptr);

  bool sideBySide() const { return sideBySide_; }
  QWidget* control() const { return control_; }
  // The label column's width at `width`.
  double labelColumnWidth(double width) const;

 protected:
  int arrange(int width, bool apply) override;

 private:
  double labelTextWidth() const;

  QWidget* labelColumn_ = nullptr;
  QWidget* control_ = nullptr;
  bool sideBySide_ = false;
};

// ---- ChoiceSelector / ChoiceList ----

struct ChoiceOption {
  int value = 0;
  QString label;
};

struct ChoiceInputs {
  std::vector<ChoiceOption> options;
  int current = 0;
  std::function<void(int)> onChanged;  // only called with another value
  ControlColors colors;
  double density = 0;  // the theme's horizontal density adjustment
};

class ChoiceList final : public QFrame {
 public:
  explicit ChoiceList(ChoiceInputs inputs, QWidget* parent = nullptr);
  // The row of option `index` (a press or Space chooses it).
  QWidget* row(int index) const;
  int rowCount() const { return static_cast<int>(rows_.size()); }

 private:
  std::vector<QWidget*> rows_;
};

class ChoiceSelector final : public WidthRuledBox {
 public:
  explicit ChoiceSelector(ChoiceInputs inputs, QWidget* parent = nullptr);

  bool segmented() const { return segmented_; }
  // The segment of option `index` (null while the list shows).
  QToolButton* segment(int index) const;
  ChoiceList* list() const { return list_; }
  // What pressing option `index` does: the change callback, only for
  // another value.
  void choose(int index);

 protected:
  int arrange(int width, bool apply) override;

 private:
  double widestLabel() const;

  ChoiceInputs inputs_;
  QWidget* segments_ = nullptr;
  std::vector<QToolButton*> segmentButtons_;
  ChoiceList* list_ = nullptr;
  bool segmented_ = true;
};

// ---- BusyTextButton ----

class BusyTextButton final : public QPushButton {
 public:
  struct Inputs {
    QString label;
    std::function<void()> onPressed{};  // none: disabled
    bool busy = false;
    ControlColors colors;
  };
  explicit BusyTextButton(Inputs inputs, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  // A redraw with a new busy flag (the label and callback stay).
  void setBusy(bool busy);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyLook();

  std::function<void()> onPressed_;
  bool busy_ = false;
  ControlColors colors_;
};

// ---- FieldWithButton ----

class FieldWithButton final : public WidthRuledBox {
 public:
  // Takes both.
  FieldWithButton(QWidget* field, QWidget* button, QWidget* parent = nullptr);

  bool sideBySide() const { return sideBySide_; }

 protected:
  int arrange(int width, bool apply) override;

 private:
  QWidget* field_;
  QWidget* button_;
  bool sideBySide_ = true;
};

}  // namespace vexo::app::common
