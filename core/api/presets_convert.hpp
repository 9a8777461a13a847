#pragma once
// The bridge's Preset and the stored preset record, in both directions.
// Reading is lossless field by field; writing checks the two action texts
// the UI may get wrong and drops the subscription origin, which only the
// subscription install may set.

#include <expected>

#include "core/bridge/wire_types.hpp"
#include "core/preset/preset_record.hpp"
#include "core/preset/summary.hpp"

namespace vexo::core::api {

// The record as the UI reads it: actions as "block", "direct", "proxy",
// the default as "direct" or "proxy", the DNS hosts in key order.
bridge::Preset preset_to_bridge(const preset::PresetRecord& record);

// The record to store, checked in this order: the default action
// (PresetParse "default action must be \"direct\" or \"proxy\", got \"…\""),
// then each rule's action (PresetParse "rule action must be block, direct or
// proxy, got \"…\""). The catalogue origin is kept only when both its id and
// version are given; the subscription origin is never taken over.
std::expected<preset::PresetRecord, records::WgError> preset_from_bridge(const bridge::Preset& preset);

// The list entry of a record (preset::preset_summary, in the bridge's layout).
bridge::PresetSummary summary_to_bridge(const preset::PresetRecord& record);

}  // namespace vexo::core::api
