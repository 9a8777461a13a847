/*
 * Turns mouse and key events into a decision about who keeps the focus, and paints the closed
 * field with text the subclass chooses. A press sets pointerDown_, showPopup moves it into
 * openedByPointer_, and settleFocus uses that up once the menu is gone. A subclass fills the box
 * with setEntries and gets the user's picks back through chosen, by entry index.
 */
#include "app/common/app_dropdown_button.hpp"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSize>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>

namespace vexo::app::common {

namespace {
constexpr int kDropdownDenseHeight = 32;
constexpr int kDropdownRegularHeight = 40;
}  // namespace

AppDropdownButtonBase::AppDropdownButtonBase(const Look& look, QWidget* parent) : QComboBox(parent), look_(look) {
  setObjectName(QString::fromLatin1(kFocusLabel));
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(look_.dense ? kDropdownDenseHeight : kDropdownRegularHeight);
  setProperty("vexoDense", look_.dense);
  setSizePolicy(look_.expanded ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
  QString menuSheet = QStringLiteral("QAbstractItemView { border-radius: %1px;").arg(kMenuCornerRadius);
  // HexArgb keeps the alpha channel: opaque red becomes #ffff0000.
  if (look_.menuColor)
    menuSheet += QStringLiteral(" background-color: %1;").arg(look_.menuColor->name(QColor::HexArgb));
  menuSheet += QStringLiteral(" }");
  view()->setStyleSheet(menuSheet);
  // Only the user's picks reach the owner, not the owner's own setValue.
  connect(this, &QComboBox::activated, this, [this](int index) { chosen(index); });
}

void AppDropdownButtonBase::setEntries(const std::vector<Entry>& entries, int selected, bool enabled) {
  clear();
  for (const Entry& entry : entries) {
    addItem(entry.icon, entry.label);
    setItemData(count() - 1, QSize(0, look_.entryHeight), Qt::SizeHintRole);
  }
  // Qt selects the first entry added to an empty box, so this has to follow the loop; -1 undoes
  // that selection.
  setCurrentIndex(selected);
  setEnabled(enabled);
}

void AppDropdownButtonBase::selectIndex(int index) {
  setCurrentIndex(index);
  update();
}

QString AppDropdownButtonBase::selectedText(int index) const { return index < 0 ? QString() : itemText(index); }

QString AppDropdownButtonBase::shownText() const { return selectedText(currentIndex()); }

void AppDropdownButtonBase::mousePressEvent(QMouseEvent* event) {
  // Set before the base handler, which may open the menu at once and so run showPopup while this
  // flag is needed.
  pointerDown_ = true;
  QComboBox::mousePressEvent(event);
}

void AppDropdownButtonBase::keyPressEvent(QKeyEvent* event) {
  pointerDown_ = false;
  QComboBox::keyPressEvent(event);
}

void AppDropdownButtonBase::keyReleaseEvent(QKeyEvent* event) {
  pointerDown_ = false;
  QComboBox::keyReleaseEvent(event);
}

void AppDropdownButtonBase::showPopup() {
  openedByPointer_ = pointerDown_;
  pointerDown_ = false;
  QComboBox::showPopup();
}

void AppDropdownButtonBase::hidePopup() {
  QComboBox::hidePopup();
  // Has to follow the base call, since settleFocus gives up while the menu is visible.
  settleFocus();
  // Some styles flash the picked entry and close the menu a moment later;
  // the focus comes back then.
  QTimer::singleShot(0, this, [this] { settleFocus(); });
}

void AppDropdownButtonBase::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  settleFocus();
}

void AppDropdownButtonBase::settleFocus() {
  // Without the focus the flag stays set, so the focusInEvent that returns the focus can finish
  // the job.
  if (!openedByPointer_ || !hasFocus()) return;
  if (QWidget* menu = view()->window(); menu != window() && menu->isVisible()) return;
  openedByPointer_ = false;
  clearFocus();
}

void AppDropdownButtonBase::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  // Replaces the item text Qt filled in, so a builder's text is drawn too.
  option.currentText = shownText();
  // A label wider than the field is cut with an ellipsis, not clipped.
  int room = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
  // With a field 120 wide and an icon 16 wide, 100 is left for the text.
  if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
  option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, std::max(0, room));
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace vexo::app::common
