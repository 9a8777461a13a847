#pragma once
// Test double of the firewall: an in-memory rule list, a settable program
// path, scan rows of the test's choosing and failures on request. Counts
// the removals so tests can see the 16-removal limit.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/lan_firewall.hpp"

namespace vexo::platform {

class FakeLanFirewall final : public LanFirewall {
 public:
  std::expected<std::string, std::string> program_path() override;
  std::expected<bool, std::string> rule_exists(std::string_view name) override;
  std::expected<void, std::string> remove_rule(std::string_view name) override;
  std::expected<void, std::string> add_rule(const LanFirewallRule& rule) override;
  std::expected<std::vector<ScannedFirewallRule>, std::string> list_rules() override;

  void set_program(std::string path);
  // A program path that cannot be read: program_path() fails with it.
  void set_program_error(std::string error);
  // Rows list_rules() gives besides the added rules (read as allow rules).
  void set_other_rules(std::vector<ScannedFirewallRule> rules);
  void fail_add(std::optional<std::string> error);
  void fail_remove(std::optional<std::string> error);
  void fail_list(std::optional<std::string> error);
  // A rule that comes back after every removal (a name that will not go).
  void set_undeletable(std::optional<std::string> name);

  // Runs at the start of every add_rule, outside the fake's lock (a test
  // holds an install in progress with it).
  void set_add_hook(std::function<void()> hook);

  std::vector<LanFirewallRule> rules() const;
  int removals() const;

 private:
  mutable std::mutex mutex_;
  std::string program_ = "/opt/vexo/vexo_wg_client";
  std::optional<std::string> program_error_;
  std::vector<LanFirewallRule> rules_;
  std::vector<ScannedFirewallRule> others_;
  std::optional<std::string> add_error_, remove_error_, list_error_, undeletable_;
  int removals_ = 0;
  std::function<void()> add_hook_;
};

}  // namespace vexo::platform
