#pragma once
// The "ws-opts" record of the stream outbounds, its reader, and the layer
// options the converters build from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::ws {

// "ws-opts"; plain data, checked when a connection builds its request.
struct WsOpt {
  std::optional<std::string> path;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::int32_t> max_early_data;
  std::optional<std::string> early_data_header_name;

  bool operator==(const WsOpt&) const = default;
};

// From a mapping, or from a list of all four values in field order (null
// for an unset one).
schema::ReadResult<WsOpt> read_ws_opt(const schema::YamlValue& value);

// The layer options of an outbound whose server is `server`:`port`: the
// path, early-data header name and headers of the record (empty when
// absent), its max-early-data (0 when absent or below 0), the default
// protocol settings. Never fails: texts that cannot go into a request are
// refused when a connection builds it (see ws_request.hpp).
WebSocketOptions build_ws_options(const WsOpt& record, std::string server, std::uint16_t port);

}  // namespace vexo::engine::proxy::transport::ws
