#include "engine/proxy/vless/vless_protocol.hpp"

#include "engine/proxy/vless/vless_outbound.hpp"

#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::vless {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "vless";

using R = OutboundVless;
constexpr auto kFields = fields(
    required("uuid", &R::uuid, read_text), optional("udp", &R::udp, read_flag), optional("tls", &R::tls, read_flag),
    optional("skip-cert-verify", &R::skip_cert_verify, read_flag),
    optional("server-name", &R::server_name, read_server_name).alias("servername"),
    optional("network", &R::network, read_text), optional("ws-opts", &R::ws_opts, transport::ws::read_ws_opt),
    optional("h2-opts", &R::h2_opts, transport::h2::read_h2_opt),
    optional("grpc-opts", &R::grpc_opts, transport::grpc::read_grpc_opt),
    optional("reality-opts", &R::reality_opts, transport::read_reality_opt),
    optional("httpupgrade-opts", &R::httpupgrade_opts, transport::httpupgrade::read_http_upgrade_opt),
    optional("xhttp-opts", &R::xhttp_opts, transport::xhttp::read_xhttp_opt),
    optional("ech-opts", &R::ech_opts, transport::read_ech_opts), optional("flow", &R::flow, read_text),
    optional("client-fingerprint", &R::client_fingerprint, read_text),
    optional("encryption", &R::encryption, read_text));

}  // namespace

ReadResult<OutboundVless> read_outbound_vless(const YamlValue& entry) {
  return read_with_common(entry, "vless outbound", kFields);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "vless",
        .order = 7,
        .read = definition_reader<kType, read_outbound_vless>,
        .keys = kFields.keys,
        .example = "{name: v, type: vless, server: h.test, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}"},
       registry::converter_factory<OutboundVless, convert_vless_outbound>("vless")});
}

}  // namespace vexo::engine::proxy::vless
