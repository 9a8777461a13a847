#pragma once
// The error of a configuration entry that its record reader refused.

#include <string_view>

#include "engine/schema/yaml_value.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine {

// The InvalidConfig error for a configuration entry (a provider, a proxy or
// a group) that the record reader refused: "invalid config for NAME at line
// L, column C while parsing NAME: MESSAGE" when the reader's error has a
// position, else "error while parsing NAME: MESSAGE".
EngineError entry_parse_error(std::string_view name, const schema::ReadError& error);

}  // namespace vexo::engine
