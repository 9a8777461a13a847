#pragma once
// Subscriptions in the JSON configuration formats of the other clients
// (sing-box outbounds with "type", xray outbounds with "protocol"): every
// proxy outbound becomes a share link; a configuration with several
// becomes a balancer.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

struct JsonBalancer {
  std::string name;
  std::vector<std::string> links;  // two or more
  bool operator==(const JsonBalancer&) const = default;
};

// One share link, or a balancer over several.
using JsonItem = std::variant<std::string, JsonBalancer>;

struct JsonRead {
  std::vector<JsonItem> items;  // in configuration order
  std::vector<SkippedEntry> skipped;
};

// None when the body is not JSON, neither an object nor an array, or holds
// no configuration with an "outbounds" array.
std::optional<JsonRead> read_json_subscription(std::string_view body);

}  // namespace vexo::core::subscription
