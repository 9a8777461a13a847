#include "engine/proxy/direct/direct_protocol.hpp"

#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::direct {
namespace {

using namespace schema;  // NOLINT: the record is read with the schema's readers

constexpr auto kFields = fields(required("name", &OutboundDirect::name, read_text));

ReadResult<OutboundDefinition> read_definition(const YamlValue& entry) {
  auto record = read_outbound_direct(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  std::string name = record->name;
  return OutboundDefinition("direct", std::move(name), std::nullopt, std::move(*record));
}

}  // namespace

ReadResult<OutboundDirect> read_outbound_direct(const YamlValue& entry) {
  return read_record(entry, "direct outbound", kFields, kOutboundEntry);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = "direct",
        .log_word = "direct",
        .order = 0,
        .read = read_definition,
        .keys = kFields.keys,
        .example = "{name: d, type: direct}"},
       [](const OutboundDefinition& definition) -> std::expected<stream::OutboundHandlerPtr, EngineError> {
         return std::make_shared<Direct>(definition.name());
       }});
}

}  // namespace vexo::engine::proxy::direct
