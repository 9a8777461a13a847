#pragma once
// The DNS context the UI hands over (set_dns_context): kept for this process
// only, for the DNS decisions that come to read it; never stored on disk.

#include <optional>
#include <string>
#include <string_view>

namespace vexo::core::api {

// Replaces the kept context and logs "DNS context set" at debug level.
void store_dns_context(std::string_view context);

// The last context handed over; none before the first.
std::optional<std::string> dns_context();

}  // namespace vexo::core::api
