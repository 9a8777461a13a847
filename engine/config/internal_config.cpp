#include "engine/config/internal_config.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log/log.hpp"
#include "engine/config/external_ui.hpp"

namespace vexo::engine::config {
namespace {

// A proxy that dials its server through itself, directly or through other
// proxies, would hold its own handler forever: "a -> b -> a".
std::optional<std::string> find_dialer_loop(const std::vector<OutboundDefinition>& proxies) {
  std::unordered_map<std::string_view, const OutboundDefinition*> by_name;
  for (const auto& p : proxies) by_name.emplace(p.name(), &p);
  for (const auto& start : proxies) {
    std::vector<std::string_view> path{start.name()};
    const OutboundDefinition* at = &start;
    while (at->dialer_proxy()) {
      auto next = by_name.find(*at->dialer_proxy());
      if (next == by_name.end()) break;  // a group or an unknown name
      path.push_back(next->second->name());
      if (next->second == &start) {
        std::string text;
        for (auto name : path) text += (text.empty() ? "" : " -> ") + std::string(name);
        return text;
      }
      // A chain that meets a loop not through `start` is reported from
      // that loop's own members.
      if (path.size() > proxies.size()) break;
      at = next->second;
    }
  }
  return std::nullopt;
}

const log::Logger kLog{"vexo_engine::config"};

bool is_loopback(const BindAddress& a) {
  if (!a.v6) return a.octets[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.octets == kLoopback6;
}

General build_general(Config& c) {
  General g;
  g.port = c.port;
  g.socks_port = c.socks_port;
  g.redir_port = c.redir_port;
  g.tproxy_port = c.tproxy_port;
  g.mixed_port = c.mixed_port;
  g.authentication = c.authentication;
  g.allow_lan = c.allow_lan.value_or(false);
  g.bind_address = (c.ipv6 && c.bind_address == BindAddress::any_v4()) ? BindAddress::any_v6() : c.bind_address;
  g.mode = c.mode;
  g.log_level = c.log_level;
  g.ipv6 = c.ipv6;
  g.external_controller = std::move(c.external_controller);
  g.external_controller_ipc = std::move(c.external_controller_ipc);
  g.external_ui = std::move(c.external_ui);
  g.external_ui_url = std::move(c.external_ui_url);
  g.secret = std::move(c.secret);
  g.cors_allow_origins = std::move(c.cors_allow_origins);
  g.cors_allow_private_network = c.cors_allow_private_network;
  if (c.interface_name) {
    InterfaceChoice choice;
    choice.address = BindAddress::parse_ip(*c.interface_name);
    if (!choice.address) choice.name = std::move(*c.interface_name);
    g.interface = std::move(choice);
  }
  g.routing_mark = c.routing_mark;
  g.mmdb = std::move(c.mmdb);
  g.mmdb_download_url = std::move(c.mmdb_download_url);
  g.asn_mmdb = std::move(c.asn_mmdb);
  g.asn_mmdb_download_url = std::move(c.asn_mmdb_download_url);
  g.geosite = std::move(c.geosite);
  g.geosite_download_url = std::move(c.geosite_download_url);
  return g;
}

std::expected<IpNetwork, EngineError> parse_family(std::string_view text, bool v6, std::string_view step) {
  auto net = parse_ip_network(text);
  if (net && net->v6 != v6) net = std::unexpected(EngineError::IpNet("invalid IP address syntax"));
  if (!net) return std::unexpected(EngineError::InvalidConfig(std::string(step) + net.error().display()));
  return *net;
}

std::expected<TunSettings, EngineError> convert_tun(TunConfig tun) {
  TunSettings t;
  t.enable = tun.enable;
  t.device_id = std::move(tun.device_id);
  if (tun.routes) {
    for (const auto& route : *tun.routes) {
      auto net = parse_ip_network(route);
      if (!net) return std::unexpected(EngineError::InvalidConfig("parse tun routes: " + net.error().display()));
      t.routes.push_back(*net);
    }
  }
  auto gateway = parse_family(tun.gateway, false, "parse tun gateway: ");
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  t.gateway = *gateway;
  if (tun.gateway_v6) {
    auto v6 = parse_family(*tun.gateway_v6, true, "parse tun gateway_v6: ");
    if (!v6) return std::unexpected(std::move(v6.error()));
    t.gateway_v6 = *v6;
  }
  t.route_all = tun.route_all;
  t.mtu = tun.mtu;
  t.so_mark = tun.so_mark;
  t.route_table = tun.route_table;
  if (tun.dns_hijack) {
    // A list (even an empty one) switches hijacking on; the list itself is not kept.
    const auto* flag = std::get_if<bool>(&tun.dns_hijack->value);
    t.dns_hijack = flag ? *flag : true;
  }
  return t;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Adds a listener unless an equal one is there; returns whether it was added.
bool add_listener(InternalConfig& out, std::unordered_set<InboundOpts, InboundOptsHash>& seen, InboundOpts opts) {
  if (!seen.insert(opts).second) return false;
  out.listeners.push_back(std::move(opts));
  return true;
}

}  // namespace

const OutboundDefinition* InternalConfig::find_proxy(std::string_view name) const {
  for (const auto& p : proxies) {
    if (p.name() == name) return &p;
  }
  return nullptr;
}

std::expected<InternalConfig, EngineError> convert_config(Config config, const ConvertOptions& options) {
  // The steps run in this order, and the first failing one is reported.
  InternalConfig out;
  // The built-in outbounds come first in the name list.
  out.proxy_names = {"DIRECT", "REJECT"};

  // Allowing the LAN on a loopback address reaches nobody: a warning, not a failure.
  if (config.allow_lan.value_or(false) && is_loopback(config.bind_address)) {
    kLog.warn(
        "allow-lan is set to true, but bind-address is set to localhost. This will not allow any connections from "
        "the local network.");
  }
  // The TUN marks its packets with the routing mark unless it has a mark of its own.
  if (config.tun && !config.tun->so_mark) config.tun->so_mark = config.routing_mark;
  // The dashboard folder and its archive URL.
  if (config.external_ui) {
    if (auto ok = check_external_ui(*config.external_ui); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (config.external_ui_url) {
    if (auto ok = parse_external_ui_url(*config.external_ui_url); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The general settings.
  out.general = build_general(config);
  // DNS, with the document's hosts, IPv6 switch and routing mark.
  DnsConfigInputs dns_inputs{.ipv6 = config.ipv6,
                             .routing_mark = config.routing_mark,
                             .hosts = config.hosts,
                             .store_fake_ip = config.profile.store_fake_ip,
                             .interfaces = options.interfaces};
  auto dns = convert_dns_config(config.dns, dns_inputs);
  if (!dns) return std::unexpected(std::move(dns.error()));
  out.dns = std::move(*dns);
  // Tuning values, sniffing and the TUN settings.
  out.experimental = config.experimental;
  out.sniffing = config.sniffer ? config.sniffer->enable : true;
  if (config.tun) {
    auto tun = convert_tun(std::move(*config.tun));
    if (!tun) return std::unexpected(std::move(tun.error()));
    out.tun = std::move(*tun);
  }
  // The rule lines.
  if (config.rules) {
    auto rules = read_rule_lines(*config.rules);
    if (!rules) return std::unexpected(std::move(rules.error()));
    out.rules = std::move(*rules);
  }
  // The rule providers.
  if (config.rule_providers) {
    auto providers = convert_rule_providers(*config.rule_providers);
    if (!providers) return std::unexpected(std::move(providers.error()));
    out.rule_providers = std::move(*providers);
  }
  // The users of the local listeners.
  auto users = parse_auth_users(config.authentication);
  if (!users) return std::unexpected(std::move(users.error()));
  out.users = std::move(*users);
  // The client networks that need no authentication.
  for (const auto& text : config.skip_auth_prefixes) {
    auto net = parse_ip_network(text);
    if (!net) {
      return std::unexpected(EngineError::InvalidConfig("skip-auth-prefixes: " + text + ": " + net.error().display()));
    }
    out.skip_auth_prefixes.push_back(*net);
  }
  // The proxies after the built-in outbounds, whose handlers need nothing but the name; names
  // are unique and no proxy dials its server through itself.
  out.proxies.emplace_back("direct", "DIRECT");
  out.proxies.emplace_back("reject", "REJECT");
  std::unordered_set<std::string> proxy_keys{"DIRECT", "REJECT"};
  if (config.proxies) {
    for (const auto& entry : *config.proxies) {
      auto proxy = parse_outbound_proxy(entry);
      if (!proxy) return std::unexpected(std::move(proxy.error()));
      const std::string& name = proxy->name();
      if (!proxy_keys.insert(name).second) {
        return std::unexpected(EngineError::InvalidConfig("duplicated proxy name: " + name));
      }
      out.proxy_names.push_back(name);
      out.proxies.push_back(std::move(*proxy));
    }
    if (auto loop = find_dialer_loop(out.proxies)) {
      return std::unexpected(EngineError::InvalidConfig("dialer-proxy loop: " + *loop));
    }
  }
  // The groups, whose names follow the proxies' in the name list.
  if (config.proxy_groups) {
    if (auto ok = convert_proxy_group(*config.proxy_groups, out.proxy_names, out.proxy_groups); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The proxy providers.
  if (config.proxy_providers) {
    auto providers = convert_proxy_providers(*config.proxy_providers);
    if (!providers) return std::unexpected(std::move(providers.error()));
    out.proxy_providers = std::move(*providers);
  }
  // The listeners: those of "listeners", then those the port keys imply; an equal one is
  // added once.
  std::unordered_set<InboundOpts, InboundOptsHash> seen;
  if (config.listeners) {
    for (const auto& entry : *config.listeners) {
      auto listener = parse_inbound_listener(entry);
      if (!listener) return std::unexpected(std::move(listener.error()));
      std::string debug = debug_string(*listener);
      if (!add_listener(out, seen, std::move(*listener))) kLog.warn("Duplicate inbound listener found: " + debug);
    }
  }
  for (const auto& implied : kPortListeners) {
    const std::optional<std::uint16_t>& port = config.listener_port(implied.kind);
    if (!port) continue;
    auto listener = port_listener(implied.kind, *port, out.general.bind_address, out.general.allow_lan,
                                  config.routing_mark);
    if (listener && !add_listener(out, seen, std::move(*listener))) {
      kLog.warn(
          fmt::format("Duplicate {} inbound listener found: {}", upper_ascii(inbound_kind_text(implied.kind)), *port));
    }
  }
  // The inbound providers, and what the cache file keeps.
  if (config.inbound_providers) {
    auto providers = convert_inbound_providers(*config.inbound_providers);
    if (!providers) return std::unexpected(std::move(providers.error()));
    out.inbound_providers = std::move(*providers);
  }
  out.store_selected = config.profile.store_selected;
  out.store_smart_stats = config.profile.store_smart_stats;

  // Every rule names a known proxy or group; anytls users are told apart by password.
  for (const auto& rule : out.rules) {
    if (!proxy_keys.contains(rule.target) && !out.proxy_groups.contains(rule.target)) {
      return std::unexpected(
          EngineError::InvalidConfig("proxy `" + rule.target + "` referenced in a rule was not found"));
    }
  }
  for (const auto& listener : out.listeners) {
    if (auto problem = listener.record().validate()) return std::unexpected(std::move(*problem));
  }
  return out;
}

}  // namespace vexo::engine::config
