#pragma once
// The DNS context the UI hands over (set_dns_context): the region code and,
// from a caller that read the network itself, its reading. Kept for this
// process only, behind one lock; never stored on disk.

#include <optional>
#include <string>
#include <string_view>

#include "core/network_dns/network_dns.hpp"

namespace vexo::core::dns_context {

struct DnsContext {
  std::string region;  // trimmed and upper-cased; empty until set
  std::optional<network_dns::NetworkReading> pushed_reading;
  bool operator==(const DnsContext&) const = default;
};

// Replaces the context and logs "DNS context set" at debug level with the
// fields region and pushed_reading (whether one was handed in).
void store_dns_context(std::string_view region, std::optional<network_dns::NetworkReading> pushed_reading);

// A copy of the current context (empty before the first store).
DnsContext dns_context_snapshot();

// The region as the context keeps it: white space trimmed, ASCII upper case.
std::string normalise_region(std::string_view region);

}  // namespace vexo::core::dns_context
