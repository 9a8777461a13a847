#pragma once
// The engine's load failures as data: a log hook collects the outbounds and
// rule providers the engine reported it could not load (two small
// process-wide lists, emptied at every engine run) and publishes the
// engine's "inbound listener died" errors to every subscribed run. The
// operations the supervisor calls are declared in run_parts.hpp; these are
// the rest.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clash_adapter/run_parts.hpp"
#include "base/log/log.hpp"

namespace vexo::core::clash_adapter {

// The most outbound failures kept (the oldest goes first) and the most
// rule-provider names (later ones are ignored).
inline constexpr std::size_t kMaxOutboundFailures = 32;
inline constexpr std::size_t kMaxRuleProviderFailures = 256;

// The log hook's handler: error-level events of the engine's router feed
// the provider list, those of its outbound manager the outbound list, and
// any engine error that reports a dead inbound listener is published.
void record_engine_error(log::Level level, std::string_view target, std::string_view message);

// The provider of "failed to initialize rule provider <name>: ..." or
// "rule provider <name> did not finish initializing...".
std::optional<std::string> rule_provider_name_of(std::string_view message);

// The names of the rule providers that failed to load, in arrival order.
std::vector<std::string> rule_provider_load_failures();

// The trimmed text after "inbound listener died:".
std::optional<std::string> inbound_death_detail(std::string_view message);

}  // namespace vexo::core::clash_adapter
