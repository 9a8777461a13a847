#include "core/lan_proxy/firewall.hpp"

#include <unicase.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log/log.hpp"
#include "core/records/lan_firewall.hpp"

namespace vexo::core::lan_proxy {
namespace {

constexpr log::Logger kLog{"vexo_wg_core::lan_proxy::firewall"};
constexpr int kMaxNamedRemovals = 16;
constexpr const char* kRuleDescription =
    "Lets devices on the local network use the Vexo Zavira proxy port. Removed on disconnect.";

struct FirewallRuleState {
  std::uint64_t generation = 0;
  bool installed = false;
  std::uint16_t port = 0;
};

std::mutex g_rule_mutex;
FirewallRuleState g_rule_state;  // under g_rule_mutex
std::mutex g_install_error_mutex;
std::optional<std::string> g_install_error;  // under g_install_error_mutex

void set_last_install_error(std::optional<std::string> error) {
  std::lock_guard lock(g_install_error_mutex);
  g_install_error = std::move(error);
}

std::optional<std::string> last_install_error() {
  std::lock_guard lock(g_install_error_mutex);
  return g_install_error;
}

// Firewall work runs on a thread of its own (Windows initialises COM per
// thread there); a body that throws is reported, not propagated.
template <class T>
std::expected<T, std::string> on_firewall_thread(std::function<std::expected<T, std::string>()> body) {
  std::optional<std::expected<T, std::string>> result;
  try {
    std::thread worker([&] {
      try {
        result = body();
      } catch (...) {
        result.reset();
      }
    });
    worker.join();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("firewall thread: ") + e.what());
  }
  if (!result) return std::unexpected(std::string("firewall COM thread panicked"));
  return std::move(*result);
}

// Full Unicode lower case (libunistring); the text itself when it is not
// valid UTF-8.
std::string lan_full_lower(std::string_view text) {
  std::size_t length = 0;
  std::uint8_t* lowered = u8_tolower(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, nullptr,
                                     nullptr, &length);
  if (lowered == nullptr) return std::string(text);
  std::string out(reinterpret_cast<const char*>(lowered), length);
  std::free(lowered);
  return out;
}

}  // namespace

std::uint32_t lan_firewall_profiles(records::LanProxyMode mode) {
  return mode == records::LanProxyMode::Auto ? kDomainPrivateProfiles : platform::kFirewallAllProfiles;
}

std::string lan_firewall_rule_name(std::string_view program) { return "Vexo LAN proxy [" + std::string(program) + "]"; }

std::expected<std::string, std::string> current_exe_text() {
  auto path = platform::lan_firewall()->program_path();
  if (!path) return std::unexpected("current_exe: " + path.error());
  return *path;
}

std::expected<void, std::string> remove_named_firewall_rules(platform::LanFirewall& rules, std::string_view name) {
  for (int removed = 0;; ++removed) {
    auto present = rules.rule_exists(name);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    if (removed == kMaxNamedRemovals) {
      return std::unexpected("more than " + std::to_string(kMaxNamedRemovals) + " firewall rules named " +
                             std::string(name));
    }
    if (auto gone = rules.remove_rule(name); !gone) return std::unexpected(gone.error());
  }
}

std::expected<std::uint64_t, std::string> install_lan_firewall_rule(std::uint16_t port, std::uint32_t profiles) {
  std::lock_guard lock(g_rule_mutex);
  const std::uint64_t generation = ++g_rule_state.generation;
  g_rule_state.installed = false;
  auto program = current_exe_text();
  std::expected<std::monostate, std::string> made = std::unexpected(program ? std::string() : program.error());
  if (program) {
    made = on_firewall_thread<std::monostate>([&]() -> std::expected<std::monostate, std::string> {
      auto firewall = platform::lan_firewall();
      const std::string name = lan_firewall_rule_name(*program);
      if (auto cleared = remove_named_firewall_rules(*firewall, name); !cleared) {
        return std::unexpected(cleared.error());
      }
      platform::LanFirewallRule rule{name, kRuleDescription, *program, port, profiles};
      if (auto added = firewall->add_rule(rule); !added) return std::unexpected(added.error());
      return std::monostate{};
    });
  }
  if (made) {
    g_rule_state.installed = true;
    g_rule_state.port = port;
  }
  set_last_install_error(made ? std::nullopt : std::optional<std::string>(made.error()));
  if (!made) return std::unexpected(made.error());
  return generation;
}

std::expected<void, std::string> remove_lan_firewall_rule(std::uint64_t generation) {
  std::lock_guard lock(g_rule_mutex);
  if (generation != g_rule_state.generation) {
    kLog.debug("lan proxy: a newer install owns the firewall rule; leaving it", {{"gen", generation}});
    return {};
  }
  auto program = current_exe_text();
  if (!program) return std::unexpected(program.error());
  auto removed = on_firewall_thread<std::monostate>([&]() -> std::expected<std::monostate, std::string> {
    auto firewall = platform::lan_firewall();
    if (auto gone = remove_named_firewall_rules(*firewall, lan_firewall_rule_name(*program)); !gone) {
      return std::unexpected(gone.error());
    }
    return std::monostate{};
  });
  if (!removed) return std::unexpected(removed.error());
  g_rule_state.installed = false;
  set_last_install_error(std::nullopt);
  return {};
}

bool ports_cover(std::string_view ports, std::uint16_t port) { return records::local_ports_cover(ports, port); }

bool rule_blocks_port(const platform::ScannedFirewallRule& rule, std::string_view program, std::uint32_t mask,
                      std::uint16_t port) {
  if (!rule.enabled || !rule.inbound || !rule.block || (rule.profiles & mask) == 0) return false;
  if (rule.protocol != platform::kFirewallProtocolTcp && rule.protocol != platform::kFirewallProtocolAny) return false;
  if (!ports_cover(rule.local_ports, port)) return false;
  return lan_full_lower(rule.program) == lan_full_lower(program);
}

FirewallRuleStatus lan_firewall_status(records::LanProxyMode mode, std::uint16_t port) {
  FirewallRuleStatus status;
  if (mode != records::LanProxyMode::Never) {
    const std::uint32_t mask = lan_firewall_profiles(mode);
    auto program = current_exe_text();
    std::expected<bool, std::string> blocked = std::unexpected(program ? std::string() : program.error());
    if (program) {
      blocked = on_firewall_thread<bool>([&]() -> std::expected<bool, std::string> {
        auto rules = platform::lan_firewall()->list_rules();
        if (!rules) return std::unexpected(rules.error());
        for (const auto& rule : *rules) {
          if (rule_blocks_port(rule, *program, mask, port)) return true;
        }
        return false;
      });
    }
    if (blocked) {
      status.blocked = *blocked;
    } else {
      kLog.warn("lan proxy: firewall rule scan failed", {{"error", blocked.error()}});
    }
  }
  status.error = last_install_error();
  return status;
}

FirewallRuleStatus lan_firewall_status_for(records::LanProxyMode mode, std::uint16_t stored_port) {
  return lan_firewall_status(mode, installed_rule_port().value_or(stored_port));
}

std::optional<std::uint16_t> installed_rule_port() {
  std::unique_lock lock(g_rule_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_rule_state.installed) return std::nullopt;
  return g_rule_state.port;
}

void reset_lan_firewall_state_for_tests() {
  {
    std::lock_guard lock(g_rule_mutex);
    g_rule_state = {};
  }
  set_last_install_error(std::nullopt);
}

}  // namespace vexo::core::lan_proxy
