/*
 * Binds the keys of one proxy entry to the members of its record through a single field table, and
 * hands the registry a reader built on that table together with the converter for the finished
 * record.
 */
#include "engine/proxy/vmess/vmess_protocol.hpp"

#include "engine/proxy/vmess/vmess_outbound.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::vmess {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "vmess";

using R = OutboundVmess;
// Only uuid and alter-id are required, so an entry without alter-id is refused although the
// record's member starts at 0. The optional members stay empty when their key is absent.
constexpr auto kFields = fields(
    required("uuid", &R::uuid, read_text), required("alter-id", &R::alter_id, read_u16).alias("alterId"),
    optional("cipher", &R::cipher, read_text), optional("udp", &R::udp, read_flag), optional("tls", &R::tls, read_flag),
    optional("skip-cert-verify", &R::skip_cert_verify, read_flag),
    optional("server-name", &R::server_name, read_server_name).alias("servername"),
    optional("network", &R::network, read_text), optional("ws-opts", &R::ws_opts, transport::ws::read_ws_opt),
    optional("h2-opts", &R::h2_opts, transport::h2::read_h2_opt),
    optional("grpc-opts", &R::grpc_opts, transport::grpc::read_grpc_opt),
    optional("ech-opts", &R::ech_opts, transport::read_ech_opts),
    optional("client-fingerprint", &R::client_fingerprint, read_text));

}  // namespace

ReadResult<OutboundVmess> read_outbound_vmess(const YamlValue& entry) {
  return read_with_common(entry, "vmess outbound", kFields);
}

void register_protocol() {
  // The key list comes from the table the reader uses, so a key added there is registered too. The
  // example has to name both required keys.
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "vmess",
        .order = 6,
        .read = definition_reader<kType, read_outbound_vmess>,
        .keys = kFields.keys,
        .example =
            "{name: v, type: vmess, server: h.test, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alter-id: 0}"},
       registry::converter_factory<OutboundVmess, convert_vmess_outbound>("vmess")});
}

}  // namespace vexo::engine::proxy::vmess
