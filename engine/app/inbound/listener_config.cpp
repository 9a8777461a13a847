#include "engine/app/inbound/listener_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/schema/yaml_value.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;

namespace {

nlohmann::ordered_json optional_port(const std::optional<std::uint16_t>& port) {
  return port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json dns_listen_json(const DnsListenInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (info.udp) j["udp"] = *info.udp;
  if (info.tcp) j["tcp"] = *info.tcp;
  if (info.doh) j["doh"] = *info.doh;
  if (info.dot) j["dot"] = *info.dot;
  if (info.doh3) j["doh3"] = *info.doh3;
  return j;
}

std::expected<PatchConfigRequest, std::string> read_patch_config_request(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(std::string("expected a JSON object"));
  PatchConfigRequest r;
  auto port = [&](const char* key, std::optional<std::uint16_t>& out) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
      return fmt::format("`{}`: expected an unsigned 16-bit integer", key);
    }
    out = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    return std::nullopt;
  };
  auto flag = [&](const char* key, std::optional<bool>& out) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return fmt::format("`{}`: expected a boolean", key);
    out = it->get<bool>();
    return std::nullopt;
  };
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("`{}`: expected a text", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  for (auto problem : {port("port", r.port), port("socks-port", r.socks_port), port("redir-port", r.redir_port),
                       port("tproxy-port", r.tproxy_port), port("mixed-port", r.mixed_port),
                       text("bind-address", r.bind_address), flag("ipv6", r.ipv6), flag("allow-lan", r.allow_lan)}) {
    if (problem) return std::unexpected(std::move(*problem));
  }
  std::optional<std::string> mode;
  std::optional<std::string> level;
  if (auto p = text("mode", mode)) return std::unexpected(std::move(*p));
  if (auto p = text("log-level", level)) return std::unexpected(std::move(*p));
  if (mode) {
    auto value = config::read_run_mode(schema::YamlValue::text(*mode));
    if (!value) return std::unexpected(fmt::format("`mode`: {}", value.error().message));
    r.mode = *value;
  }
  if (level) {
    auto value = config::read_log_level(schema::YamlValue::text(*level));
    if (!value) return std::unexpected(fmt::format("`log-level`: {}", value.error().message));
    r.log_level = *value;
  }
  return r;
}

std::expected<session::BindAddress, std::string> parse_bind_address(std::string_view text) {
  auto value = config::read_bind_address(schema::YamlValue::text(std::string(text)));
  if (!value) return std::unexpected(std::move(value.error().message));
  return *value;
}

std::vector<std::string> machine_lan_ips() {
  std::vector<std::string> out;
  auto adapters = platform::network_interfaces()->list_adapters();
  if (!adapters) return out;
  for (const auto& adapter : *adapters) {
    for (const auto& a : adapter.addresses) {
      if (a.address.v6) continue;
      auto b = a.address.v4();
      if (b[0] == 127) continue;
      if (b[0] == 169 && b[1] == 254) continue;
      out.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
  }
  return out;
}

asio::awaitable<nlohmann::ordered_json> get_configs(const ListenerApiState& state) {
  auto& manager = *state.inbound_manager;
  const config::RunMode mode = state.run_mode ? state.run_mode() : config::RunMode::Rule;
  const config::LogLevel level = state.general ? state.general->log_level() : config::LogLevel::Info;
  const InboundPorts ports = co_await manager.get_ports();
  const bool allow_lan = co_await manager.get_allow_lan();
  const auto listeners = co_await manager.get_listeners();
  const session::BindAddress bind = co_await manager.get_bind_address();

  nlohmann::ordered_json j;
  j["port"] = optional_port(ports.port);
  j["socks-port"] = optional_port(ports.socks_port);
  j["redir-port"] = nullptr;
  j["tproxy-port"] = nullptr;
  j["mixed-port"] = optional_port(ports.mixed_port);
  j["bind-address"] = bind.to_string();
  j["mode"] = std::string(config::run_mode_text(mode));
  j["log-level"] = std::string(config::log_level_text(level));
  j["ipv6"] = false;  // filled below, after the interface addresses
  j["allow-lan"] = allow_lan;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : listeners) list.push_back(inbound_endpoint_json(e));
  j["listeners"] = std::move(list);
  if (allow_lan) {
    auto ips = state.lan_ips ? state.lan_ips() : machine_lan_ips();
    std::sort(ips.begin(), ips.end());
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    j["lan-ips"] = ips;
  }
  if (state.dns_listen) {
    auto dns = dns_listen_json(*state.dns_listen);
    if (!dns.empty()) j["dns-listen"] = std::move(dns);
  }
  j["ipv6"] = state.ipv6 ? state.ipv6() : false;
  co_return j;
}

asio::awaitable<ApiAnswer> apply_listener_config(const ListenerApiState& state, PatchConfigRequest request) {
  auto& manager = *state.inbound_manager;
  bool restart = false;
  if (request.bind_address) {
    auto address = parse_bind_address(*request.bind_address);
    if (!address) co_return ApiAnswer{400, fmt::format("invalid bind address: {}", *request.bind_address)};
    co_await manager.set_bind_address(*address);
    restart = true;
  }
  if (request.port || request.socks_port || request.redir_port || request.tproxy_port || request.mixed_port) {
    InboundPorts ports{request.port, request.socks_port, request.redir_port, request.tproxy_port, request.mixed_port};
    if (co_await manager.change_ports(ports)) restart = true;
  }
  if (request.allow_lan) {
    if (co_await manager.get_allow_lan() != *request.allow_lan) {
      co_await manager.set_allow_lan(*request.allow_lan);
      restart = true;
    }
  }
  if (request.mode && state.set_run_mode) state.set_run_mode(*request.mode);
  if (restart) co_await manager.restart_listeners();
  if (request.ipv6 && state.set_ipv6) state.set_ipv6(*request.ipv6);
  if (request.log_level && state.general) state.general->set_log_level(*request.log_level);
  co_return ApiAnswer{202, {}};
}

}  // namespace vexo::engine::inbound
