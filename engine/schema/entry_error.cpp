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

namespace schema {

std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

ReadResult<std::string> read_type_text(const YamlValue& entry, std::string_view what) {
  if (!entry.is_mapping()) {
    return std::unexpected(
        ReadError{fmt::format("invalid type: {}, expected {} as a mapping", entry.describe(), what), entry.mark()});
  }
  const YamlValue* type = entry.find("type");
  if (type == nullptr || type->is_null()) return std::unexpected(ReadError{"missing field `type`", entry.mark()});
  auto text = read_text(*type);
  if (!text) return std::unexpected(key_error("type", std::move(text.error())));
  return text;
}

ReadError unknown_type_error(const YamlValue& entry, std::string_view type,
                             std::span<const std::string_view> accepted) {
  const YamlValue* value = entry.is_mapping() ? entry.find("type") : nullptr;
  return key_error("type",
                   ReadError{fmt::format("unknown variant `{}`, expected one of {}", type, backquoted_list(accepted)),
                             value != nullptr ? value->mark() : entry.mark()});
}

}  // namespace schema

}  // namespace vexo::engine
