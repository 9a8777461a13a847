#pragma once
// The system's AppContainer loopback-exemption list as SID texts, over
// platform::loopback_exemptions() and the SID conversions of
// records/windows_support.

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vexo::core::loopback_exempt {

// The exempt SIDs' texts in the system's order. Fails with
// "NetworkIsolationGetAppContainerConfig: error N" (" (needs administrator
// rights)" appended for 5) or the failure of a SID's text conversion.
std::expected<std::vector<std::string>, std::string> get_loopback_exempt_sids();

// Replaces the whole list by these SIDs. Fails with the first text that is
// not a SID ("<text> is not a SID: error N") before anything changes, or
// with "NetworkIsolationSetAppContainerConfig: error N" (" (needs
// administrator rights)" appended for 5).
std::expected<void, std::string> set_loopback_exempt_sids(std::span<const std::string> sids);

}  // namespace vexo::core::loopback_exempt
