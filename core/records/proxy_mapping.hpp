#pragma once
// The keys of a proxy mapping (one "proxies" entry of an engine
// configuration) that several records read or set: its "server" text and
// its "name".

#include <string>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// The mapping's "server" when it is a text (exactly as written), else
// nullptr; nullptr too for a value that is not a mapping.
const std::string* member_server_name(const engine::schema::YamlValue& member);

// Sets the mapping's "name" to the text `name`: in its place when the
// mapping has one, else as a new last key.
void set_proxy_name(engine::schema::YamlValue& mapping, std::string name);

}  // namespace vexo::core::records
