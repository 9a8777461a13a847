#pragma once
// The "httpupgrade-opts" record of the stream outbounds, its reader, and
// the layer options the VLESS converter builds from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::httpupgrade {

// "httpupgrade-opts"; plain data, checked when a connection builds its
// request.
struct HttpUpgradeOpt {
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::map<std::string, std::string>> headers;

  bool operator==(const HttpUpgradeOpt&) const = default;
};

// From a mapping, or from a list of all three values in field order (null
// for an unset one).
schema::ReadResult<HttpUpgradeOpt> read_http_upgrade_opt(const schema::YamlValue& value);

// The layer options of an outbound whose server is `server`:`port` (a
// missing record reads as an empty one): the record's path, "/" when
// absent (an empty one stays empty and is sent as "/"); its host, else
// `server`; its headers, none when absent. Never fails: texts that cannot
// go into a request are refused when a connection builds it.
HttpUpgradeOptions build_http_upgrade_options(const HttpUpgradeOpt& record, std::string server, std::uint16_t port);

}  // namespace vexo::engine::proxy::transport::httpupgrade
