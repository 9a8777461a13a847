/*
 * Connects the YAML reader of a "reject" entry with the factory of its handler. The reader turns
 * an entry into a typed record and wraps it in a general definition; later the factory builds a
 * Reject from that definition's name.
 */
#include "engine/proxy/reject/reject_protocol.hpp"

#include "engine/proxy/reject/reject.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::reject {
namespace {

using namespace schema;  // NOLINT: the record is read with the schema's readers

constexpr auto kFields = fields(required("name", &OutboundReject::name, read_text));

ReadResult<OutboundDefinition> read_definition(const YamlValue& entry) {
  auto record = read_outbound_reject(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  // Copied in a statement of its own because the record is moved in the next call, whose arguments
  // have no order to rely on.
  std::string name = record->name;
  return OutboundDefinition("reject", std::move(name), std::nullopt, std::move(*record));
}

}  // namespace

ReadResult<OutboundReject> read_outbound_reject(const YamlValue& entry) {
  return read_record(entry, "reject outbound", kFields, kOutboundEntry);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = "reject",
        .log_word = "reject",
        .order = 1,
        .read = read_definition,
        .keys = kFields.keys,
        .example = "{name: r, type: reject}"},
       [](const OutboundDefinition& definition) -> std::expected<stream::OutboundHandlerPtr, EngineError> {
         // Needs just the name, so it does not unwrap the record and has no failure path.
         return std::make_shared<Reject>(definition.name());
       }});
}

}  // namespace vexo::engine::proxy::reject
