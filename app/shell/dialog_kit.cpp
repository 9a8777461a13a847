/*
 * Makes the parts the shell's dialogs share and holds the base of a dialog with one field. A
 * FieldDialog subclass must have set field_ and error_ before the dialog is first shown, because
 * showing it uses both without a check. Panels look up the theme at each paint, while the error
 * line gets its colour once per call. Closing goes through the router and touches nothing but its
 * top entry.
 */
#include "app/shell/dialog_kit.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::shell {

QVBoxLayout* dialogColumn(QWidget* panel, int spacing) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(spacing);
  return column;
}

QLabel* dialogLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

void setDialogTitleFont(QLabel* title) {
  QFont font = title->font();
  // Works on a size in points: 10 pt becomes 12 pt.
  font.setPointSizeF(font.pointSizeF() * 1.2);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
}

QLabel* dialogTitle(const QString& text, const QString& name, QWidget* parent) {
  QLabel* title = dialogLabel(text, name, parent);
  setDialogTitleFont(title);
  return title;
}

QLabel* dialogErrorLabel(const QString& name, QWidget* parent) {
  QLabel* error = dialogLabel(QString(), name, parent);
  QFont font = error->font();
  font.setPixelSize(12);
  error->setFont(font);
  return error;
}

void colourDialogError(QLabel* error) {
  // The colour is written into the style sheet as a fixed value, so a later change of theme needs
  // another call.
  error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(themeOf(error).scheme.error.name()));
}

QPushButton* dialogTextButton(const QString& text, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setProperty("vexoKind", QStringLiteral("text"));
  return button;
}

QHBoxLayout* dialogButtonRow(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  // The stretch comes first and takes the spare width, which pushes the buttons to the end.
  row->addStretch(1);
  for (QPushButton* button : buttons) row->addWidget(button);
  return row;
}

void paintDialogPanel(QWidget* panel) {
  const AppTheme& theme = themeOf(panel);
  QPainter p(panel);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(theme.colors.line, 1));
  p.setBrush(theme.colors.surface);
  // A 1 px pen is centred on its path, so the half-pixel inset puts the whole outline inside the
  // widget; without it half the line would be cut off.
  p.drawRoundedRect(QRectF(panel->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

QSize dialogSizeHint(const QWidget* dialog, int width) {
  const QLayout* column = dialog->layout();
  // Wrapped labels grow taller as the width shrinks, so the height is asked for at this width
  // where the layout supports it.
  return {width, column->hasHeightForWidth() ? column->heightForWidth(width) : column->sizeHint().height()};
}

BusyRingButton::BusyRingButton(const QString& label, const QString& name, QWidget* parent)
    : QPushButton(label, parent), label_(label) {
  setObjectName(name);
  setProperty("vexoKind", QStringLiteral("filled"));
}

void BusyRingButton::setBusy(bool on) {
  setEnabled(!on);
  spinning_ = on;
  // Kept as wide as with its label, so the row does not move.
  setMinimumWidth(on ? width() : 0);
  // While the ring shows, label_ is what keeps the text to put back.
  setText(on ? QString() : label_);
}

void BusyRingButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  if (!spinning_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::Disabled, QPalette::ButtonText), 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // The path is 14 px across; the 2 px pen adds 1 px on each side, which makes the ring 16 px.
  const QRectF ring(width() / 2.0 - 7, height() / 2.0 - 7, 14, 14);
  // Qt counts in sixteenths of a degree from three o'clock. This starts at the top and runs 270
  // degrees clockwise, leaving the upper left quarter open.
  p.drawArc(ring, 90 * 16, -270 * 16);
}

FieldDialog::FieldDialog(Router& router, int width) : router_(router), width_(width) { setMaximumWidth(width); }

QSize FieldDialog::sizeHint() const { return dialogSizeHint(this, width_); }

void FieldDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  colourDialogError(error_);
  field_->setFocus(Qt::OtherFocusReason);
}

void FieldDialog::paintEvent(QPaintEvent*) { paintDialogPanel(this); }

void FieldDialog::closeDialog() { popDialogIfOnTop(router_, this); }

bool popDialogIfOnTop(Router& router, const QWidget* dialog, std::any result) {
  if (dialog == nullptr) return false;
  const auto entries = router.entries();
  // On false the router is left as it was and `result` is dropped.
  if (entries.empty() || !entries.back().dialog || entries.back().widget != dialog) return false;
  router.pop(std::move(result));
  return true;
}

bool popDialogHolding(Router& router, const QWidget* inside, std::any result) {
  const auto entries = router.entries();
  if (entries.empty() || !entries.back().dialog || entries.back().widget == nullptr) return false;
  // isAncestorOf() is false for the widget itself, so the dialog is compared on its own first.
  if (entries.back().widget != inside && !entries.back().widget->isAncestorOf(inside)) return false;
  router.pop(std::move(result));
  return true;
}

}  // namespace vexo::app::shell
