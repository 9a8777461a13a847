#pragma once
// Engine-YAML subscriptions: the "proxies" entries converted and proved
// against the engine, duplicates dropped, the shown "proxy-groups" read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscription/subscription_types.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

struct ClashRead {
  std::vector<SubscriptionEntry> entries;
  std::vector<SkippedEntry> skipped;
  std::vector<std::string> notices;  // display names of dropped panel notices
  std::vector<ServerGroup> groups;
  BodyNotice body_notice = BodyNotice::none;
};

// The "proxies" entries read from one body; the rest are counted.
inline constexpr std::size_t kClashEntryCap = 2000;

// Never fails: a body that cannot be read gives empty lists and a notice.
ClashRead read_clash_subscription(std::string_view body);

// What names one server among converted proxy mappings: type, server, port
// (none beside "ports"), credentials, transport path, host and service name,
// server names, REALITY keys, obfuscation and plugin, one "key=value" line
// each.
std::string clash_entry_identity(const engine::schema::YamlValue& proxy);
// "clash-yaml://" + the type + "/" + 32 hex digits of the identity's
// SHA-256: entries with the same link name one server.
std::string clash_entry_link(const engine::schema::YamlValue& proxy);

}  // namespace vexo::core::subscription
