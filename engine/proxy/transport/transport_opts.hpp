#pragma once
// Nested option records of the stream outbounds: REALITY and Encrypted
// Client Hello (the records of the transports chosen by "network" live
// with their layers in ws/, httpupgrade/, h2/, grpc/ and xhttp/). Plain
// data: the texts are checked when the outbound is built, not here.
//
// Each record is read from a mapping or from a list of its values in field
// order; RealityOpt needs every position of the list (null for an unset
// one), EchOpts fills missing trailing positions with defaults.

#include <optional>
#include <string>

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

// "ech-opts"
struct EchOpts {
  bool enable = false;
  std::optional<std::string> config;

  bool operator==(const EchOpts&) const = default;
};

schema::ReadResult<RealityOpt> read_reality_opt(const schema::YamlValue& value);
schema::ReadResult<EchOpts> read_ech_opts(const schema::YamlValue& value);

}  // namespace vexo::engine::proxy::transport
