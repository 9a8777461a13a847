#pragma once
// The values of the delay tests of subscription entries.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS).

#include <cstdint>
#include <optional>
#include <string>

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

// One entry's result: its name and exactly one of the delay in
// milliseconds and why there is none.
struct SubscriptionDelay {
  std::string name;
  std::optional<std::uint32_t> delay_ms;
  std::optional<std::string> error;
  bool operator==(const SubscriptionDelay&) const = default;
};

VEXO_WIRE_FIELDS(SubscriptionDelay, &SubscriptionDelay::name, &SubscriptionDelay::delay_ms, &SubscriptionDelay::error);

}  // namespace vexo::bridge
