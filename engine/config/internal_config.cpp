#include "engine/config/internal_config.hpp"

#include <utility>

namespace vexo::engine::config {

std::expected<InternalConfig, EngineError> convert_config(Config config) {
  InternalConfig out;
  General& g = out.general;
  g.port = config.port;
  g.socks_port = config.socks_port;
  g.redir_port = config.redir_port;
  g.tproxy_port = config.tproxy_port;
  g.mixed_port = config.mixed_port;
  g.authentication = std::move(config.authentication);
  g.skip_auth_prefixes = std::move(config.skip_auth_prefixes);
  g.allow_lan = config.allow_lan.value_or(false);
  g.bind_address = config.bind_address;
  g.mode = config.mode;
  g.log_level = config.log_level;
  g.ipv6 = config.ipv6;
  g.hosts = std::move(config.hosts);
  g.external_controller = std::move(config.external_controller);
  g.external_controller_ipc = std::move(config.external_controller_ipc);
  g.external_ui = std::move(config.external_ui);
  g.external_ui_url = std::move(config.external_ui_url);
  g.secret = std::move(config.secret);
  g.cors_allow_origins = std::move(config.cors_allow_origins);
  g.cors_allow_private_network = config.cors_allow_private_network;
  g.interface_name = std::move(config.interface_name);
  g.routing_mark = config.routing_mark;
  g.mmdb = std::move(config.mmdb);
  g.mmdb_download_url = std::move(config.mmdb_download_url);
  g.asn_mmdb = std::move(config.asn_mmdb);
  g.asn_mmdb_download_url = std::move(config.asn_mmdb_download_url);
  g.geosite = std::move(config.geosite);
  g.geosite_download_url = std::move(config.geosite_download_url);
  return out;
}

}  // namespace vexo::engine::config
