#pragma once
// Small asynchronous steps that screens of several areas call: the batch
// delay probe of subscription entries through the running tunnel, the
// counts of a stored rule list, and a step without work. They keep no
// state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/values.hpp"

namespace vexo::app::common {

// One probed entry: its delay in milliseconds or the core's error text.
struct EntryDelayResult {
  std::optional<std::int64_t> delayMs;
  std::optional<std::string> error;
  std::string name;
  bool operator==(const EntryDelayResult&) const = default;
};

// The delays of `entries` (name and link) through the running tunnel, in
// the core's order; the core's failure passes on.
bridge::Future<std::vector<EntryDelayResult>> probeEntryDelays(
    const bridge::ZaviraHandle& handle, const std::vector<std::pair<std::string, std::string>>& entries);

// The counts of the stored rule list of `source`, or none when the core
// has no facts about it; failures come back as GeoFetchError.
bridge::Future<std::optional<RuleListCounts>> ruleListCounts(const bridge::CoreApi& api, const std::string& source);

// A step that completes at once and changes nothing.
bridge::Future<void> idleStep();

}  // namespace vexo::app::common
