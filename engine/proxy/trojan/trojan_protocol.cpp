#include "engine/proxy/trojan/trojan_protocol.hpp"

#include "engine/proxy/trojan/trojan_outbound.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::trojan {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "trojan";

using R = OutboundTrojan;
constexpr auto kFields = fields(required("password", &R::password, read_text),
                                optional("alpn", &R::alpn, read_text_list), optional("sni", &R::sni, read_server_name),
                                optional("skip-cert-verify", &R::skip_cert_verify, read_flag),
                                optional("udp", &R::udp, read_flag), optional("network", &R::network, read_text),
                                optional("grpc-opts", &R::grpc_opts, transport::grpc::read_grpc_opt),
                                optional("ws-opts", &R::ws_opts, transport::ws::read_ws_opt),
                                optional("ech-opts", &R::ech_opts, transport::read_ech_opts),
                                optional("client-fingerprint", &R::client_fingerprint, read_text));

}  // namespace

ReadResult<OutboundTrojan> read_outbound_trojan(const YamlValue& entry) {
  return read_with_common(entry, "trojan outbound", kFields);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "trojan",
        .order = 5,
        .read = definition_reader<kType, read_outbound_trojan>,
        .keys = kFields.keys,
        .example = "{name: t, type: trojan, server: h.test, port: 1, password: p}"},
       registry::converter_factory<OutboundTrojan, convert_trojan_outbound>("trojan")});
}

}  // namespace vexo::engine::proxy::trojan
