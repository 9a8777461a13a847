#pragma once
// The control API's "/configs" handlers: get_configs reads the listener
// ports, bind address, allow-LAN flag, run mode, log level, IPv6 switch and
// DNS listeners; apply_listener_config applies a PATCH and restarts the
// configured listeners when a port, the bind address or the allow-LAN flag
// changed. Both work over ListenerApiState, which the API server fills
// from the engine's components.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/inbound/inbound_manager.hpp"
#include "engine/config/config.hpp"

namespace vexo::engine::inbound {

// The engine's DNS listener addresses ("ip:port", IPv6 in brackets); each
// absent when that listener is not configured.
struct DnsListenInfo {
  std::optional<std::string> udp = std::nullopt;
  std::optional<std::string> tcp = std::nullopt;
  std::optional<std::string> doh = std::nullopt;
  std::optional<std::string> dot = std::nullopt;
  std::optional<std::string> doh3 = std::nullopt;
};
// The present keys in the order "udp", "tcp", "doh", "dot", "doh3".
nlohmann::ordered_json dns_listen_json(const DnsListenInfo& info);

// The log level of the engine's shared general settings, behind its lock.
class GeneralSettings {
 public:
  explicit GeneralSettings(config::LogLevel level) : level_(level) {}
  config::LogLevel log_level() const {
    std::lock_guard lock(mutex_);
    return level_;
  }
  void set_log_level(config::LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
  }

 private:
  mutable std::mutex mutex_;
  config::LogLevel level_;
};

struct ListenerApiState {
  InboundManagerPtr inbound_manager;
  // The dispatcher's run mode; the setter logs the switch.
  std::function<config::RunMode()> run_mode;
  std::function<void(config::RunMode)> set_run_mode;
  std::shared_ptr<GeneralSettings> general;
  // The resolver's IPv6 switch.
  std::function<bool()> ipv6;
  std::function<void(bool)> set_ipv6;
  // None (or nothing set) when the engine has no DNS listener.
  std::optional<DnsListenInfo> dns_listen;
  // The machine's LAN addresses; machine_lan_ips when empty.
  std::function<std::vector<std::string>()> lan_ips;
};

// The PATCH body; every key optional.
struct PatchConfigRequest {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<std::string> bind_address;
  std::optional<config::RunMode> mode;
  std::optional<config::LogLevel> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> allow_lan;
};

// The API's reading of a PATCH body: a JSON object whose known keys have
// their types ("mode" and "log-level" as the configuration spells them).
// Unknown keys are ignored. The error names the key.
std::expected<PatchConfigRequest, std::string> read_patch_config_request(const nlohmann::json& body);

// "*" 0.0.0.0, "localhost" 127.0.0.1, "[::]" and "::" the IPv6 unspecified
// address, else an IP literal; "Invalid BindAddress value TEXT" otherwise.
std::expected<session::BindAddress, std::string> parse_bind_address(std::string_view text);

// The IPv4 addresses of the machine's interfaces in the system's order,
// without loopback and link-local ones; empty when they cannot be read.
std::vector<std::string> machine_lan_ips();

struct ApiAnswer {
  int status = 200;
  std::string body;  // plain text; empty for 202
  bool operator==(const ApiAnswer&) const = default;
};

// GET "/configs": the GetConfigResponse object, keys in order; "lan-ips"
// sorted as text, without duplicates.
boost::asio::awaitable<nlohmann::ordered_json> get_configs(const ListenerApiState& state);
// PATCH "/configs": 202 when applied; 400 "invalid bind address: TEXT" (and
// nothing applied) for a bad bind address.
boost::asio::awaitable<ApiAnswer> apply_listener_config(const ListenerApiState& state, PatchConfigRequest request);

}  // namespace vexo::engine::inbound
