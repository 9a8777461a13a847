#pragma once
// "grpc-opts" of the stream outbounds: the gRPC service name. Plain data:
// the text is checked when the transport is built.

#include <optional>
#include <string>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::grpc {

// "grpc-opts", read from a mapping or from the list of its values in field
// order (every position present, null for an unset one).
struct GrpcOpt {
  std::optional<std::string> grpc_service_name;

  bool operator==(const GrpcOpt&) const = default;
};

schema::ReadResult<GrpcOpt> read_grpc_opt(const schema::YamlValue& value);

}  // namespace vexo::engine::proxy::transport::grpc
