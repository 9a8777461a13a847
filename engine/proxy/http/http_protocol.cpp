#include "engine/proxy/http/http_protocol.hpp"

#include "engine/proxy/http/http_inbound.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::http {
namespace {

using namespace schema;  // NOLINT: the record is read with the schema's readers

ReadResult<InboundOpts> read_listener(const YamlValue&) { return InboundOpts(InboundHttp{}); }

InboundOpts from_port(CommonInboundOpts common) { return InboundOpts(InboundHttp{std::move(common)}); }

inbound::InboundHandlerPtr make(const InboundOpts& opts, const inbound::InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<HttpInbound>(c.fw_mark, inbound::listen_addr_of(c), ctx.dispatcher, ctx.authenticator,
                                       c.allow_lan);
}

}  // namespace

void register_protocol() {
  registry::register_inbound_protocol({{.kind = InboundKind::Http,
                                        .read = read_listener,
                                        .from_port = from_port,
                                        .example = "{name: h, type: http, listen: '*', port: 1}"},
                                       make});
}

}  // namespace vexo::engine::proxy::http
