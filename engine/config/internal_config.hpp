#pragma once
// InternalConfig: the validated configuration the engine's start-up and
// reload build their components from, made by convert_config(). It holds
// the general settings so far; the sections' converted records join it as
// their converters are written.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/config/engine_error.hpp"

namespace vexo::engine::config {

struct General {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  std::vector<std::string> authentication;
  std::vector<std::string> skip_auth_prefixes;
  bool allow_lan = false;
  BindAddress bind_address = BindAddress::any_v4();
  RunMode mode = RunMode::Rule;
  LogLevel log_level = LogLevel::Info;
  bool ipv6 = false;
  std::map<std::string, std::string> hosts;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
  bool cors_allow_private_network = false;
  std::optional<std::string> interface_name;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
};

struct InternalConfig {
  General general;
};

// Config to InternalConfig; stops at the first failing step with one
// InvalidConfig text.
std::expected<InternalConfig, EngineError> convert_config(Config config);

}  // namespace vexo::engine::config
