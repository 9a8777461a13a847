#pragma once
// The drop-down that screens use to pick one value, over a Qt combo box.
//
//   AppDropdownButton<AllowLanMode> picker({
//       .value = AllowLanMode::auto_,
//       .items = {{AllowLanMode::never, tr("Never")}, ...},
//       .onChanged = [this](AllowLanMode m) { model->setAllowLan(m); },
//   });
//
// Focus rule: a menu opened with the mouse leaves no focused control behind
// once it closes; a menu opened with the keyboard keeps the focus on the
// control, so keyboard users go on from where they were. A key pressed after
// a mouse press makes the next opening a keyboard one.
//
// Without `onChanged` the control is disabled. The chosen value goes to
// `onChanged` (only the user's choices; `setValue` reports nothing).

#include <QColor>
#include <QComboBox>
#include <QIcon>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vexo::app::common {

// What the generic control shares: the focus rule, the menu's look and the
// closed field's text, all by entry index.
class AppDropdownButtonBase : public QComboBox {
 public:
  // The name of the focus the control owns (its object name).
  static constexpr const char* kFocusLabel = "AppDropdownButton";
  static constexpr int kMenuCornerRadius = 8;
  static constexpr int kDefaultEntryHeight = 48;

  struct Look {
    bool dense = false;
    bool expanded = false;  // takes the full width offered
    int entryHeight = kDefaultEntryHeight;
    std::optional<QColor> menuColor = {};
  };

  explicit AppDropdownButtonBase(const Look& look, QWidget* parent = nullptr);

  // The last interaction with the control was a pointer press.
  bool pointerDown() const { return pointerDown_; }
  // The open (or last open) menu was opened by a pointer press.
  bool openedByPointer() const { return openedByPointer_; }
  // What the closed control shows: the selected value's own text when a
  // builder is given, else its entry's label; empty with no value.
  QString shownText() const;

  void showPopup() override;
  void hidePopup() override;

 protected:
  struct Entry {
    QString label;
    QIcon icon;
  };
  void setEntries(const std::vector<Entry>& entries, int selected, bool enabled);
  void selectIndex(int index);
  // The closed field's text of entry `index` (-1: none).
  virtual QString selectedText(int index) const;
  // The user chose entry `index`.
  virtual void chosen(int index) = 0;

  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The menu has closed and given the focus back: a pointer-opened menu
  // leaves the control unfocused.
  void settleFocus();

  Look look_;
  bool pointerDown_ = false;
  bool openedByPointer_ = false;
};

template <class T>
class AppDropdownButton final : public AppDropdownButtonBase {
 public:
  struct Item {
    T value;
    QString label;
    QIcon icon = {};
  };
  struct Inputs {
    std::optional<T> value = {};
    std::vector<Item> items = {};
    std::function<void(const T&)> onChanged = {};
    // What the closed control shows for a value (default: its label).
    std::function<QString(const T&)> selectedValueBuilder = {};
    bool dense = false;
    bool expanded = false;
    int entryHeight = kDefaultEntryHeight;
    std::optional<QColor> menuColor = {};
  };

  explicit AppDropdownButton(Inputs inputs, QWidget* parent = nullptr)
      : AppDropdownButtonBase(Look{inputs.dense, inputs.expanded, inputs.entryHeight, inputs.menuColor}, parent),
        inputs_(std::move(inputs)) {
    std::vector<Entry> entries;
    entries.reserve(inputs_.items.size());
    for (const Item& item : inputs_.items) entries.push_back(Entry{item.label, item.icon});
    setEntries(entries, indexOf(inputs_.value), static_cast<bool>(inputs_.onChanged));
  }

  // A new selected value from the owner (none clears the field).
  void setValue(const std::optional<T>& value) {
    inputs_.value = value;
    selectIndex(indexOf(value));
  }
  const std::optional<T>& value() const { return inputs_.value; }

 protected:
  QString selectedText(int index) const override {
    if (index < 0 || index >= static_cast<int>(inputs_.items.size())) return {};
    const Item& item = inputs_.items[static_cast<std::size_t>(index)];
    return inputs_.selectedValueBuilder ? inputs_.selectedValueBuilder(item.value) : item.label;
  }

  void chosen(int index) override {
    if (index < 0 || index >= static_cast<int>(inputs_.items.size())) return;
    const T picked = inputs_.items[static_cast<std::size_t>(index)].value;
    inputs_.value = picked;
    if (inputs_.onChanged) inputs_.onChanged(picked);
  }

 private:
  int indexOf(const std::optional<T>& value) const {
    if (!value) return -1;
    for (std::size_t i = 0; i < inputs_.items.size(); ++i)
      if (inputs_.items[i].value == *value) return static_cast<int>(i);
    return -1;
  }

  Inputs inputs_;
};

}  // namespace vexo::app::common
