#pragma once
// Nested option records of the stream outbounds: the transport chosen by
// "network" (WebSocket, HTTP upgrade, XHTTP), REALITY and Encrypted Client
// Hello. The HTTP/2 and gRPC records live with their transports
// (h2/h2_opts.hpp, grpc/grpc_opts.hpp). Plain data: the texts are checked
// when the outbound is built, not here.
//
// Each record is read from a mapping or from a list of its values in field
// order; WsOpt to XhttpOpt need every position of the list (null for an
// unset one), EchOpts fills missing trailing positions with defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport {

// "ws-opts"
struct WsOpt {
  std::optional<std::string> path;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::int32_t> max_early_data;
  std::optional<std::string> early_data_header_name;

  bool operator==(const WsOpt&) const = default;
};

// "httpupgrade-opts"
struct HttpUpgradeOpt {
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::map<std::string, std::string>> headers;

  bool operator==(const HttpUpgradeOpt&) const = default;
};

// "reality-opts"
struct RealityOpt {
  std::string public_key;  // base64
  std::string short_id;    // hex
  std::optional<std::string> pq_verify_key;
  std::optional<std::string> spider_x;

  bool operator==(const RealityOpt&) const = default;
};

// "xhttp-opts"
struct XhttpOpt {
  std::optional<std::string> mode;
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::string> x_padding_bytes;
  std::optional<std::string> extra;

  bool operator==(const XhttpOpt&) const = default;
};

// "ech-opts"
struct EchOpts {
  bool enable = false;
  std::optional<std::string> config;

  bool operator==(const EchOpts&) const = default;
};

schema::ReadResult<WsOpt> read_ws_opt(const schema::YamlValue& value);
schema::ReadResult<HttpUpgradeOpt> read_http_upgrade_opt(const schema::YamlValue& value);
schema::ReadResult<RealityOpt> read_reality_opt(const schema::YamlValue& value);
schema::ReadResult<XhttpOpt> read_xhttp_opt(const schema::YamlValue& value);
schema::ReadResult<EchOpts> read_ech_opts(const schema::YamlValue& value);
// The stock TLS layer cannot send ECH: the refusal of an outbound `name`
// whose "ech-opts" asks for it, or none when they resolve to no ECH (absent,
// disabled, or a list without a usable configuration).
std::optional<std::string> ech_refusal(const std::optional<EchOpts>& opts, std::string_view name);

}  // namespace vexo::engine::proxy::transport
