#pragma once
// Config: the engine's YAML configuration document as read, before the
// conversion into InternalConfig. The entries of "proxies", "proxy-groups",
// "listeners" and the providers stay as read: the conversion reads them and
// names the entry in its errors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config/dns_section.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/profile_sections.hpp"
#include "engine/config/tun_config.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

using session::BindAddress;

enum class RunMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct": how the control interface reports it.
std::string_view run_mode_text(RunMode mode);

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Silent = 5 };
// "trace", "debug", "info", "warning", "error", "silent".
std::string_view log_level_text(LogLevel level);

// The port form: an unsigned integer below 65536, or text holding one.
ReadResult<std::uint16_t> read_port(const YamlValue& value);
// "Global"/"global", "Rule"/"rule", "Direct"/"direct".
ReadResult<RunMode> read_run_mode(const YamlValue& value);
// "trace", "debug", "info", "warn"/"warning", "error", "off"/"silent".
ReadResult<LogLevel> read_log_level(const YamlValue& value);

// Provider name to its definition, in document order; each definition is a
// mapping kept as read.
using NamedSections = std::vector<std::pair<std::string, YamlValue>>;

struct Config {
  std::optional<std::uint16_t> port;  // alias "http_port"
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  std::vector<std::string> authentication;
  std::vector<std::string> skip_auth_prefixes;
  std::optional<bool> allow_lan;
  BindAddress bind_address = BindAddress::any_v4();
  RunMode mode = RunMode::Rule;
  LogLevel log_level = LogLevel::Info;
  DnsSection dns;
  Profile profile;
  // Each entry a mapping kept as read; the conversion reads them.
  std::optional<std::vector<YamlValue>> proxies;
  std::optional<std::vector<YamlValue>> proxy_groups;
  std::optional<std::vector<std::string>> rules;
  std::map<std::string, std::string> hosts;
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
  bool ipv6 = false;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;  // alias "external-controller-pipe"
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
  bool cors_allow_private_network = false;
  std::optional<std::string> interface_name;  // "interface"
  std::optional<std::uint32_t> routing_mark;
  std::optional<NamedSections> proxy_providers;
  std::optional<NamedSections> rule_providers;
  // Not set when absent or null.
  std::optional<Experimental> experimental;
  std::optional<Sniffer> sniffer;
  std::optional<TunConfig> tun;
  std::optional<std::vector<YamlValue>> listeners;
  std::optional<NamedSections> inbound_providers;

  // The port key of kPortListeners that implies a listener of `kind`.
  const std::optional<std::uint16_t>& listener_port(InboundKind kind) const;
};

// Reads Config from a value: null gives every default, a mapping is read by
// the record rules, anything else is a wrong form.
ReadResult<Config> read_config(const YamlValue& value);

// One YAML text to Config; every failure is InvalidConfig. No message
// quotes the configuration text (it holds passwords, keys and the
// controller secret): syntax errors name the position instead.
std::expected<Config, EngineError> parse_config_yaml(std::string_view text);

// The same, with what the document's top level held besides: the keys that
// are none of Config's (in the document's order) and how many of Config's
// keys it set. A document with no known key (empty, "~", comments only, a
// misspelt key) sets nothing at all.
struct ConfigDocument {
  Config config;
  std::vector<std::string> unknown_keys;
  std::size_t known_keys = 0;
};
std::expected<ConfigDocument, EngineError> parse_config_document(std::string_view text);

}  // namespace vexo::engine::config
