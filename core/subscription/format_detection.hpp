#pragma once
// Which reader a subscription body goes to.

#include <string_view>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

// JSON of either other client, engine YAML ("proxies:" or
// "proxy-providers:" in the first column, unless share links stand beside
// them), a link list (anything holding "://"), or unknown.
SubscriptionFormat detect_subscription_format(std::string_view body);

}  // namespace vexo::core::subscription
