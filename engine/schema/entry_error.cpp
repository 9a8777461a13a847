#include "engine/schema/entry_error.hpp"

#include <fmt/format.h>

namespace vexo::engine {

EngineError entry_parse_error(std::string_view name, const schema::ReadError& error) {
  if (error.mark) {
    // The reason follows the position: without it the user learns where the
    // entry is wrong but not what is wrong with it.
    return EngineError::InvalidConfig(fmt::format("invalid config for {} at line {}, column {} while parsing {}: {}",
                                                  name, error.mark->line, error.mark->column, name, error.message));
  }
  return EngineError::InvalidConfig(fmt::format("error while parsing {}: {}", name, error.message));
}

}  // namespace vexo::engine
