/*
 * Keeps the added rules in a vector and the test's scan rows apart from them; only list_rules
 * joins the two. Each operation first looks at the error set for it, if it has one, and returns
 * that without touching the rules.
 */
#include "platform/fake/fake_lan_firewall.hpp"

#include <algorithm>

namespace vexo::platform {

std::expected<std::string, std::string> FakeLanFirewall::program_path() {
  std::lock_guard lock(mutex_);
  if (program_error_) return std::unexpected(*program_error_);
  return program_;
}

std::expected<bool, std::string> FakeLanFirewall::rule_exists(std::string_view name) {
  std::lock_guard lock(mutex_);
  // This name is reported as present even if it was never added, while remove_rule still succeeds
  // for it. A caller that removes until the rule is gone therefore needs a limit of its own to
  // stop.
  if (undeletable_ && *undeletable_ == name) return true;
  return std::ranges::any_of(rules_, [&](const LanFirewallRule& r) { return r.name == name; });
}

std::expected<void, std::string> FakeLanFirewall::remove_rule(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (remove_error_) return std::unexpected(*remove_error_);
  // Counts each call that gets past the set error, whether or not a rule matches.
  ++removals_;
  // Takes out one rule per call. add_rule accepts duplicates, so three rules of one name need
  // three removals.
  auto it = std::ranges::find_if(rules_, [&](const LanFirewallRule& r) { return r.name == name; });
  if (it != rules_.end()) rules_.erase(it);
  return {};
}

std::expected<void, std::string> FakeLanFirewall::add_rule(const LanFirewallRule& rule) {
  // The hook is copied under the lock and run after its release. The mutex is not recursive, so a
  // hook that called rules() under it would deadlock, and one that waits would block every other
  // call.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = add_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Read after the hook has run, so an error the hook sets through fail_add already applies to
  // this call.
  if (add_error_) return std::unexpected(*add_error_);
  rules_.push_back(rule);
  return {};
}

std::expected<std::vector<ScannedFirewallRule>, std::string> FakeLanFirewall::list_rules() {
  std::lock_guard lock(mutex_);
  if (list_error_) return std::unexpected(*list_error_);
  // The test's rows come first, then one TCP row per added rule, with its port as text: 8080
  // becomes "8080".
  std::vector<ScannedFirewallRule> out = others_;
  for (const auto& r : rules_) {
    out.push_back({r.name, r.program, std::to_string(r.port), r.profiles, kFirewallProtocolTcp, true, false, true});
  }
  return out;
}

void FakeLanFirewall::set_program(std::string path) {
  std::lock_guard lock(mutex_);
  program_ = std::move(path);
  // An earlier error has to go, because program_path looks at it before the path.
  program_error_.reset();
}
void FakeLanFirewall::set_program_error(std::string error) {
  std::lock_guard lock(mutex_);
  program_error_ = std::move(error);
}
void FakeLanFirewall::set_other_rules(std::vector<ScannedFirewallRule> rules) {
  std::lock_guard lock(mutex_);
  others_ = std::move(rules);
}
void FakeLanFirewall::fail_add(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  add_error_ = std::move(error);
}
void FakeLanFirewall::fail_remove(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}
void FakeLanFirewall::fail_list(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}
void FakeLanFirewall::set_undeletable(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  undeletable_ = std::move(name);
}
void FakeLanFirewall::set_add_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  add_hook_ = std::move(hook);
}
std::vector<LanFirewallRule> FakeLanFirewall::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}
int FakeLanFirewall::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

}  // namespace vexo::platform
