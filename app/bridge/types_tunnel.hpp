#pragma once
// The value types of the tunnel functions as the UI reads and writes them:
// the event stream of a running tunnel, its counters, the engine's proxy
// groups, the automatic group's events, the connect inputs and the results
// of the tunnel tests. Layout, equality, hash and text form: value_codec.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge/value_codec.hpp"

// The tunnel values, generated from core/bridge/api_records.txt with the
// core's copy.
#include "app/bridge/types_tunnel.generated.hpp"

namespace vexo::app::bridge {

// A connection's start that does not read as a date-time is absent.
void after_decode(ConnectionInfo& v);

// True for an ISO 8601 date, optionally with a time and a zone
// ("2024-05-01", "2024-05-01T10:20:30.5+02:00", "2024-05-01 10:20:30Z").
bool is_date_time_text(std::string_view text);

// The count of active connections to show: none without an engine's list
// (no count is shown), zero for an empty one.
inline std::optional<std::size_t> active_connection_count(const ZaviraStats& s) {
  if (!s.connections) return std::nullopt;
  return s.connections->connections.size();
}

// A server to test: its name and its engine configuration.
struct SubscriptionEntry {
  std::string name;
  std::string link;
  bool operator==(const SubscriptionEntry&) const = default;
};
VEXO_UI_RECORD(SubscriptionEntry, name, link);

}  // namespace vexo::app::bridge
