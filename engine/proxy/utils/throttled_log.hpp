#pragma once
// The warning for a connection, a DNS query or a download routed to an
// outbound that is not loaded, written at most once a minute per outbound
// name. Each owner (the DNS side, the download client, the dispatcher)
// keeps its own table.

#include <string_view>

#include "engine/stream/throttle_table.hpp"

namespace vexo::engine::proxy::utils {

// Keyed by outbound name, quiet for 60 s: a name warned about 59 whole
// seconds ago or less is not warned about again.
using stream::ThrottleTable;
using stream::ThrottleTablePtr;

// Logs at warning level "WHO is routed to outbound `OUTBOUND`, which is not
// loaded (...); rejecting instead of going DIRECT. Repeats at most once a
// minute." with the field `outbound`, unless the table suppresses it.
// `who` is "a DNS server", "a download" or "a connection".
void log_throttled(ThrottleTable& table, std::string_view who, std::string_view outbound);

}  // namespace vexo::engine::proxy::utils
