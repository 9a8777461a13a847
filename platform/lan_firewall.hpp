#pragma once
// The inbound firewall rule of the LAN proxy and the scan for rules that
// block its port: Windows Firewall's INetFwPolicy2 rule collection. Linux
// stands in with nftables: every rule lives in the owned table
// "inet vexo_lan" (it goes with the process), as a chain of its own that
// accepts TCP to the port from the on-link prefixes of the adapters
// (Windows' "LocalSubnet"), found by its name through the comment of the
// input chain's jump. The scan reads the whole ruleset. Tests replace the
// service with FakeLanFirewall.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform {

// An inbound allow rule for one program and one TCP port, from the local
// subnet only.
struct LanFirewallRule {
  std::string name;
  std::string description;
  std::string program;
  std::uint16_t port = 0;
  std::uint32_t profiles = 0;
  bool operator==(const LanFirewallRule&) const = default;
};

// One rule of the firewall as the status scan reads it.
struct ScannedFirewallRule {
  std::string name;
  std::string program;      // environment variables expanded
  std::string local_ports;  // "80", "1000-2000", "80,443"; "" or "*" for all
  std::uint32_t profiles = 0;
  std::uint32_t protocol = 0;  // 6 TCP, 17 UDP, 256 any
  bool inbound = false;
  bool block = false;
  bool enabled = false;
  bool operator==(const ScannedFirewallRule&) const = default;
};

inline constexpr std::uint32_t kFirewallAllProfiles = 0x7FFFFFFF;
inline constexpr std::uint32_t kFirewallProtocolTcp = 6;
inline constexpr std::uint32_t kFirewallProtocolAny = 256;

class LanFirewall {
 public:
  virtual ~LanFirewall() = default;
  // The running program's path as the firewall names programs.
  virtual std::expected<std::string, std::string> program_path() = 0;
  // Whether a rule of that name exists.
  virtual std::expected<bool, std::string> rule_exists(std::string_view name) = 0;
  // Removes one rule of that name (none there: success).
  virtual std::expected<void, std::string> remove_rule(std::string_view name) = 0;
  virtual std::expected<void, std::string> add_rule(const LanFirewallRule& rule) = 0;
  // Every rule the firewall holds that the scan can read.
  virtual std::expected<std::vector<ScannedFirewallRule>, std::string> list_rules() = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<LanFirewall> lan_firewall();
// Replaces the service (tests); nullptr restores the platform's own.
void set_lan_firewall(std::shared_ptr<LanFirewall> service);
std::shared_ptr<LanFirewall> make_platform_lan_firewall();

}  // namespace vexo::platform
