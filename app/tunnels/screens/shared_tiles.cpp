/*
 * Builds a settings row with a switch and a compact icon button, both showing state that their
 * owner holds. A click on the switch or on a checkable button first puts the check mark back and
 * then calls the owner's callback. The row shows a new value once setValue is called, while the
 * button goes back to the state it was built with. Without a callback neither reports clicks.
 */
#include "app/tunnels/screens/shared_tiles.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"

namespace vexo::app::tunnels::screens {

SwitchTile::SwitchTile(QIcon icon, QString title, std::optional<QString> subtitle, bool value,
                       std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent), value_(value), onChanged_(std::move(onChanged)) {
  setObjectName(QStringLiteral("switch-tile"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 4, 16, 4);
  auto* iconLabel = new QLabel(this);
  iconLabel->setPixmap(icon.pixmap(20, 20, interactive() ? QIcon::Normal : QIcon::Disabled));
  row->addWidget(iconLabel);
  auto* texts = new QVBoxLayout;
  title_ = new QLabel(title, this);
  title_->setTextFormat(Qt::PlainText);
  const double scale = common::textScaleOf(this);
  // Keeps the title's natural width within 120 to 320 px times the text scale. At scale 1 a hint
  // of 80 gives 120, 200 stays 200 and 500 gives 320.
  title_->setMinimumWidth(std::max(static_cast<int>(kMinTitleWidth * scale),
                                   std::min(title_->sizeHint().width(), static_cast<int>(kMaxTitleWidth * scale))));
  texts->addWidget(title_);
  if (subtitle) {
    auto* sub = new QLabel(*subtitle, this);
    sub->setTextFormat(Qt::PlainText);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    setMinimumHeight(kMinHeightWithSubtitle);
  }
  row->addLayout(texts, 1);
  toggle_ = new QCheckBox(this);
  toggle_->setChecked(value_);
  row->addWidget(toggle_);
  // Disabled: icon, title and switch in the disabled look.
  title_->setEnabled(interactive());
  toggle_->setEnabled(interactive());
  // Qt has already flipped the box when clicked arrives. Unlike toggled, clicked is not emitted by
  // setChecked, so neither this reset nor setValue calls the owner back.
  QObject::connect(toggle_, &QCheckBox::clicked, this, [this](bool) {
    toggle_->setChecked(value_);  // the owner decides the shown value
    flip();
  });
  // One element for accessibility.
  setAccessibleName(subtitle ? title + QStringLiteral(", ") + *subtitle : title);
  setFocusPolicy(interactive() ? Qt::StrongFocus : Qt::NoFocus);
}

void SwitchTile::setValue(bool value) {
  value_ = value;
  toggle_->setChecked(value);
}

void SwitchTile::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Letting go outside the row cancels the tap.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) flip();
}

// Asks for a change without making it: with value_ true the owner gets false, and value_ stays
// true until setValue.
void SwitchTile::flip() {
  if (onChanged_) onChanged_(!value_);
}

SmallIconTextButton::SmallIconTextButton(QIcon icon, QString label, QColor color, std::optional<bool> toggled,
                                         std::function<void()> onPressed, QWidget* parent)
    : QToolButton(parent) {
  setObjectName(QStringLiteral("small-icon-text-button"));
  setIcon(icon);
  setText(label);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setMinimumHeight(kMinHeight);
  setStyleSheet(QStringLiteral("QToolButton { color: %1; padding: 0 %2px; }")
                    .arg(color.name(QColor::HexArgb))
                    .arg(kHorizontalPadding));
  if (toggled) {
    setCheckable(true);
    setChecked(*toggled);
  }
  // Must test onPressed before the capture below moves it away.
  setEnabled(static_cast<bool>(onPressed));
  if (onPressed) {
    QObject::connect(this, &QToolButton::clicked, this, [this, onPressed = std::move(onPressed), toggled] {
      if (toggled) setChecked(*toggled);  // the owner's state, not the click's
      onPressed();
    });
  }
}

}  // namespace vexo::app::tunnels::screens
