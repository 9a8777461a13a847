#pragma once
// The controller's state of the core start (startInCore in zavira_start.cpp).
#include <optional>
#include <string>

namespace vexo::app::tunnels {

struct StartState {
  // Set by a connect that went through routing; read once after connected.
  std::optional<std::string> routingPreset;
};

}  // namespace vexo::app::tunnels
