#pragma once
// Server groups of an engine-YAML subscription (members through nested
// groups, filters and excluded types), and the engine YAML of a balancer:
// its proxies under one url-test group "PROXY".

#include <expected>
#include <string>
#include <vector>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

using engine::schema::YamlValue;

// The url-test group "PROXY" over the given names.
YamlValue build_url_test_group(const std::vector<std::string>& names);

// "tun", the proxies, the one group and "MATCH,PROXY" as YAML text;
// ProtocolUrlParse "balancer yaml emit: …" when the writer fails.
std::expected<std::string, records::WgError> assemble_clash_yaml(const std::vector<YamlValue>& proxies,
                                                                 const YamlValue& group);

}  // namespace vexo::core::subscription
