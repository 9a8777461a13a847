#include "app/shell/connection_pool_switch.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

#include "app/common/connection_pool_marker.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/texts/network_settings_texts.hpp"

namespace vexo::app::shell {

ConnectionPoolSwitch::ConnectionPoolSwitch(QString folder, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), folder_(std::move(folder)) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("connection-pool-switch"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // The switch and its caption side by side, the caption wrapping when a
  // narrow window or a longer language leaves it no room on one line; a
  // click on the caption works the switch as a check box's own text does.
  row_ = new QWidget(this);
  auto* line = new QHBoxLayout(row_);
  line->setContentsMargins(0, 0, 0, 0);
  const QString caption = texts::connectionPoolGRPCXhttp(l);
  box_ = new QCheckBox(row_);
  box_->setObjectName(QStringLiteral("connection-pool-switch-box"));
  box_->setAccessibleName(caption);
  line->addWidget(box_, 0, Qt::AlignTop);
  caption_ = new QLabel(caption, row_);
  caption_->setObjectName(QStringLiteral("connection-pool-switch-caption"));
  caption_->setTextFormat(Qt::PlainText);
  caption_->setWordWrap(true);
  caption_->installEventFilter(this);
  line->addWidget(caption_, 1);
  column->addWidget(row_);
  auto* note = new QLabel(texts::turnOffOnly(l), this);
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  column->addWidget(note);
  note_ = note;
  placeholder_ = new QWidget(this);
  placeholder_->setFixedHeight(72);
  column->addWidget(placeholder_);
  show();
  // A look that fails counts as no marker.
  QPointer<ConnectionPoolSwitch> self(this);
  common::checkConnectionPoolMarker(this, folder_, [self](bool off) {
    if (!self) return;
    self->known_ = true;
    self->poolOff_ = off;
    self->show();
  });
  connect(box_, &QCheckBox::toggled, this, [this](bool on) { (void)toggle(on); });
}

void ConnectionPoolSwitch::show() {
  const QSignalBlocker quiet(box_);
  row_->setVisible(known_);
  box_->setVisible(known_);
  note_->setVisible(known_);
  placeholder_->setVisible(!known_);
  box_->setChecked(!poolOff_);
  box_->setEnabled(!busy_);
}

bool ConnectionPoolSwitch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == caption_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && box_->isEnabled()) {
    box_->click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

bridge::Future<void> ConnectionPoolSwitch::toggle(bool poolOn) {
  busy_ = true;
  show();
  QPointer<ConnectionPoolSwitch> self(this);
  const QString folder = folder_;
  try {
    common::setConnectionPoolOff(folder, !poolOn);
  } catch (...) {
    // Shown by what is on disk below.
  }
  const bool off = common::connectionPoolMarkerExists(folder);
  if (!self) co_return;
  poolOff_ = off;
  known_ = true;
  busy_ = false;
  show();
}

}  // namespace vexo::app::shell
