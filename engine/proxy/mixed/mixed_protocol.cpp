/*
 * Connects the mixed listener type to the protocol registry. A listener's options come either from
 * a YAML record or from common options alone, and both ways end in the same InboundOpts. The
 * registered factory then turns those options, together with the build context, into a
 * MixedInbound.
 */
#include "engine/proxy/mixed/mixed_protocol.hpp"

#include <fmt/format.h>

#include "engine/proxy/mixed/mixed_inbound.hpp"
#include "engine/proxy/mixed/standard_handoff.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::mixed {
namespace {

using namespace schema;  // NOLINT: the record is read with the schema's readers

// Both read_listener and the registered key list use this table, so a field added here reaches
// both.
constexpr auto kFields = fields(defaulted("udp", &InboundMixed::udp, read_flag));

ReadResult<InboundOpts> read_listener(const YamlValue& entry) {
  auto record = read_record(entry, "mixed listener", kFields, RecordOptions{.null_is_empty = false});
  if (!record) return std::unexpected(std::move(record.error()));
  return InboundOpts(std::move(*record));
}

// No record is read on this path, so udp is set by hand, to the same value as the member's
// default.
InboundOpts from_port(CommonInboundOpts common) { return InboundOpts(InboundMixed{std::move(common), true}); }

inbound::InboundHandlerPtr make(const InboundOpts& opts, const inbound::InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<MixedInbound>(c.fw_mark, inbound::listen_addr_of(c), ctx.dispatcher, ctx.authenticator,
                                        c.allow_lan, standard_mixed_handoff());
}

}  // namespace

// Starts with a comma because it continues text already written: with udp on it gives ", udp:
// true".
std::string InboundMixed::own_text() const { return fmt::format(", udp: {}", udp); }

void register_protocol() {
  registry::register_inbound_protocol({{.kind = InboundKind::Mixed,
                                        .read = read_listener,
                                        .from_port = from_port,
                                        .keys = kFields.keys,
                                        .example = "{name: m, type: mixed, listen: '*', port: 1}"},
                                       make});
}

}  // namespace vexo::engine::proxy::mixed
