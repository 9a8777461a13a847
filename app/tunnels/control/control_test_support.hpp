#pragma once
// Pieces the controller's tests share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"

namespace vexo::app::tunnels::control_testing {

// App-state options over the test's clock, with no log and no logon entry.
inline shell::AppStateModelOptions quietAppStateOptions(std::shared_ptr<common::Clock> clock) {
  shell::AppStateModelOptions o;
  o.clock = std::move(clock);
  o.log = [](const std::string&) {};
  o.readLogonEntry = [] { return std::optional<std::string>(); };
  return o;
}

// The core's answer carrying a tunnel handle at `address` (size hint 0x70).
inline testing::FakeCoreApi::Bytes coreHandleReply(std::uint64_t address) {
  testing::FakeCoreApi::Bytes out{0};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  for (const std::uint8_t b : {0x70, 0x00, 0x00, 0x00}) out.push_back(b);
  return out;
}

}  // namespace vexo::app::tunnels::control_testing
