#pragma once
// The LAN proxy's inbound firewall rule: one allow rule for the running
// program and the proxy port from the local subnet, installed by the
// runtime (and removed again at its teardown and at start-up, in case a
// crash left it), and the scan for rules that block the port. Installs and
// removals carry a generation, so that the slow teardown of an older run
// never removes the rule of a newer one. Every call blocks (the firewall
// work runs on a thread of its own); callers use the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/app_state.hpp"
#include "platform/lan_firewall.hpp"

namespace vexo::core::lan_proxy {

// The answer of lan_firewall_status.
struct FirewallRuleStatus {
  bool blocked = false;              // an enabled inbound rule blocks the program on the port
  std::optional<std::string> error;  // the last install error
  bool operator==(const FirewallRuleStatus&) const = default;
};

inline constexpr std::uint32_t kDomainPrivateProfiles = 3;

// The profile mask of a mode: 3 (domain and private) for auto, every
// profile for always and never.
std::uint32_t lan_firewall_profiles(records::LanProxyMode mode);

// Replaces this program's rule by one for `port`; the new generation, or
// the error (kept as the last install error either way).
std::expected<std::uint64_t, std::string> install_lan_firewall_rule(std::uint16_t port, std::uint32_t profiles);

// Removes the rule when `generation` is still the current one (a newer
// install owns it otherwise, and the call succeeds without touching it).
// Generation 0 matches only before the first install of the process.
std::expected<void, std::string> remove_lan_firewall_rule(std::uint64_t generation);

// Mode never: not blocked, nothing scanned. Otherwise whether an enabled
// inbound block rule of this program covers `port` in the mode's profiles;
// a failed scan is logged and counts as not blocked.
FirewallRuleStatus lan_firewall_status(records::LanProxyMode mode, std::uint16_t port);

// The status the API answers: for the installed rule's port when one is
// installed (and not being changed right now), else for `stored_port`.
FirewallRuleStatus lan_firewall_status_for(records::LanProxyMode mode, std::uint16_t stored_port);

// The port of the installed rule; none when none is installed or an
// install or removal holds the state at this moment (never waits).
std::optional<std::uint16_t> installed_rule_port();

// "Vexo LAN proxy [" + program + "]".
std::string lan_firewall_rule_name(std::string_view program);

// The running program's path, or "current_exe: " and the cause.
std::expected<std::string, std::string> current_exe_text();

// Removes every rule of that name, one at a time; a name still present
// after 16 removals is an error.
std::expected<void, std::string> remove_named_firewall_rules(platform::LanFirewall& rules, std::string_view name);

// A firewall rule's local-port text covers `port` (records::local_ports_cover).
bool ports_cover(std::string_view ports, std::uint16_t port);

// Enabled, inbound, block, a profile shared with `mask`, TCP or any
// protocol, the port covered, and the rule's program equal to `program`
// after full Unicode lower-casing of both.
bool rule_blocks_port(const platform::ScannedFirewallRule& rule, std::string_view program, std::uint32_t mask,
                      std::uint16_t port);

// Tests: generation 0, nothing installed, no install error.
void reset_lan_firewall_state_for_tests();

}  // namespace vexo::core::lan_proxy
