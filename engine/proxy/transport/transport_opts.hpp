#pragma once
// Nested option records of the stream outbounds: the transport chosen by
// "network" (XHTTP; the WebSocket, HTTP upgrade, HTTP/2 and gRPC records
// live with their layers in ws/, httpupgrade/, h2/ and grpc/), REALITY and
// Encrypted Client Hello. Plain data: the texts are checked when the
// outbound is built, not here.
//
// Each record is read from a mapping or from a list of its values in field
// order; RealityOpt and XhttpOpt need every position of the list (null for an
// unset one), EchOpts fills missing trailing positions with defaults.

#include <optional>
#include <string>
#include <string_view>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport {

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

schema::ReadResult<RealityOpt> read_reality_opt(const schema::YamlValue& value);
schema::ReadResult<XhttpOpt> read_xhttp_opt(const schema::YamlValue& value);
schema::ReadResult<EchOpts> read_ech_opts(const schema::YamlValue& value);
// The stock TLS layer cannot send ECH: the refusal of an outbound `name`
// whose "ech-opts" asks for it, or none when they resolve to no ECH (absent,
// disabled, or a list without a usable configuration).
std::optional<std::string> ech_refusal(const std::optional<EchOpts>& opts, std::string_view name);

}  // namespace vexo::engine::proxy::transport
