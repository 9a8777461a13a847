#include "app/shell/connection_pool_switch.hpp"

#include <QLabel>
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
  box_ = new QCheckBox(texts::connectionPoolGRPCXhttp(l), this);
  box_->setObjectName(QStringLiteral("connection-pool-switch-box"));
  column->addWidget(box_);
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
  box_->setVisible(known_);
  note_->setVisible(known_);
  placeholder_->setVisible(!known_);
  box_->setChecked(!poolOff_);
  box_->setEnabled(!busy_);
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
