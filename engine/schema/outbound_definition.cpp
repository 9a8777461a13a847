#include "engine/schema/outbound_definition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace vexo::engine::schema {
namespace {

struct KindTable {
  std::mutex mutex;
  std::vector<OutboundKind> kinds;  // by order
};

KindTable& table() {
  static KindTable t;
  return t;
}

std::string accepted_types(const std::vector<OutboundKind>& kinds) {
  std::string out;
  for (const auto& kind : kinds) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", kind.type);
  return out;
}

}  // namespace

void register_outbound_kind(OutboundKind kind) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::erase_if(t.kinds, [&](const OutboundKind& k) { return k.type == kind.type; });
  auto at = std::upper_bound(t.kinds.begin(), t.kinds.end(), kind,
                             [](const OutboundKind& a, const OutboundKind& b) { return a.order < b.order; });
  t.kinds.insert(at, kind);
}

std::optional<OutboundKind> find_outbound_kind(std::string_view type) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& kind : t.kinds) {
    if (kind.type == type) return kind;
  }
  return std::nullopt;
}

std::vector<OutboundKind> outbound_kinds() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.kinds;
}

ReadResult<OutboundDefinition> read_outbound_definition(const YamlValue& entry) {
  if (!entry.is_mapping()) {
    return std::unexpected(
        ReadError{fmt::format("invalid type: {}, expected an outbound proxy definition as a mapping", entry.describe()),
                  entry.mark()});
  }
  const YamlValue* type_value = entry.find("type");
  if (type_value == nullptr) return std::unexpected(ReadError{"missing field `type`", entry.mark()});
  auto type = read_text(*type_value);
  if (!type) return std::unexpected(key_error("type", std::move(type.error())));

  auto kind = find_outbound_kind(*type);
  if (!kind) {
    return std::unexpected(ReadError{
        fmt::format("type: unknown variant `{}`, expected one of {}", *type, accepted_types(outbound_kinds())),
        type_value->mark()});
  }
  return kind->read(entry);
}

std::expected<OutboundDefinition, EngineError> parse_outbound_proxy(const YamlValue& entry) {
  const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_text()) {
    return std::unexpected(EngineError::InvalidConfig("missing field `name` in outbound proxy protocol"));
  }
  auto proxy = read_outbound_definition(entry);
  if (!proxy) return std::unexpected(entry_parse_error(name->scalar_text(), proxy.error()));
  return std::move(*proxy);
}

}  // namespace vexo::engine::schema
