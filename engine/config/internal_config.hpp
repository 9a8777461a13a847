#pragma once
// InternalConfig: the validated configuration the engine's start-up and
// reload build their components from, made by convert_config().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/listeners.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/config/providers.hpp"
#include "engine/config/proxy_group.hpp"
#include "engine/config/rules.hpp"

namespace vexo::engine::config {

// "interface": an interface given by one of its addresses, or by name.
struct InterfaceChoice {
  std::optional<BindAddress> address;  // set: by address
  std::string name;                    // otherwise: by name
  bool operator==(const InterfaceChoice&) const = default;
};

struct General {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  std::vector<std::string> authentication;
  bool allow_lan = false;
  // 0.0.0.0 becomes :: when "ipv6" is on.
  BindAddress bind_address = BindAddress::any_v4();
  RunMode mode = RunMode::Rule;
  LogLevel log_level = LogLevel::Info;
  bool ipv6 = false;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
  bool cors_allow_private_network = false;
  std::optional<InterfaceChoice> interface;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
};

// Without a "tun" section every setting is zero, empty or unset.
struct TunSettings {
  bool enable = false;
  std::string device_id;
  IpNetwork gateway;
  std::optional<IpNetwork> gateway_v6;
  std::vector<IpNetwork> routes;
  bool route_all = false;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint32_t> so_mark;
  std::uint32_t route_table = 0;
  bool dns_hijack = false;
};

struct InternalConfig {
  std::optional<Experimental> experimental;
  General general;
  DnsConfig dns;
  TunSettings tun;
  std::vector<Rule> rules;
  std::map<std::string, RuleProviderDef> rule_providers;
  std::vector<AuthUser> users;
  std::vector<IpNetwork> skip_auth_prefixes;
  // Keyed by name, kept in document order: "DIRECT" and "REJECT" first.
  std::vector<OutboundDefinition> proxies;
  // "DIRECT", "REJECT", then every proxy and group name in document order.
  std::vector<std::string> proxy_names;
  std::map<std::string, OutboundGroupProtocol> proxy_groups;
  std::map<std::string, OutboundProxyProviderDef> proxy_providers;
  // No two equal (listener-set equality), in the order they were added.
  std::vector<InboundOpts> listeners;
  std::map<std::string, InboundProviderDef> inbound_providers;
  bool store_selected = true;
  bool store_smart_stats = true;
  bool sniffing = true;
  // Folders outside the working one whose files the configuration may name
  // by absolute path (the program's own geo cache): set by the program that
  // runs the engine, never read from the text.
  std::vector<std::filesystem::path> data_folders;

  const OutboundDefinition* find_proxy(std::string_view name) const;
};

struct ConvertOptions {
  // Finds interfaces named by DNS server addresses; empty finds none.
  InterfaceLookup interfaces;
};

// Config to InternalConfig in a fixed order of steps; the first failing
// step ends the conversion with its error (InvalidConfig unless a step's
// own reader says otherwise).
std::expected<InternalConfig, EngineError> convert_config(Config config, const ConvertOptions& options = {});

}  // namespace vexo::engine::config
