#pragma once
// Engine-YAML subscriptions: the "proxies" entries converted and proved
// against the engine, duplicates dropped, the shown "proxy-groups" read.

#include <string>
#include <string_view>
#include <vector>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

struct ClashRead {
  std::vector<SubscriptionEntry> entries;
  std::vector<SkippedEntry> skipped;
  std::vector<std::string> notices;  // display names of dropped panel notices
  std::vector<ServerGroup> groups;
  BodyNotice body_notice = BodyNotice::none;
};

// Never fails: a body that cannot be read gives empty lists and a notice.
ClashRead read_clash_subscription(std::string_view body);

}  // namespace vexo::core::subscription
