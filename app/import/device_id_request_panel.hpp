#pragma once
// The question whether a device identity may go to a provider that limits
// the number of devices: an outlined box with the explanation and the two
// answers. Nothing of the device leaves before "Send and continue".
#include <QFrame>

#include <functional>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::imports {

class DeviceIdRequestPanel final : public QFrame {
  Q_OBJECT
 public:
  DeviceIdRequestPanel(std::function<void()> send, std::function<void()> dontSend, QWidget* parent = nullptr);
};

}  // namespace vexo::app::imports
