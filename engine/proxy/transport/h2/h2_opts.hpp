#pragma once
// "h2-opts" of the stream outbounds: the HTTP/2 transport's hosts and path.
// Plain data: the texts are checked when the transport is built.

#include <optional>
#include <string>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::h2 {

// "h2-opts", read from a mapping or from the list of its values in field
// order (every position present, null for an unset one).
struct H2Opt {
  std::optional<std::vector<std::string>> host;
  std::optional<std::string> path;

  bool operator==(const H2Opt&) const = default;
};

schema::ReadResult<H2Opt> read_h2_opt(const schema::YamlValue& value);

}  // namespace vexo::engine::proxy::transport::h2
