#include "engine/proxy/anytls/anytls_protocol.hpp"

#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::anytls {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

using R = OutboundAnytls;
constexpr auto kFields = fields(required("password", &R::password, read_text),
                                optional("alpn", &R::alpn, read_text_list),
                                optional("sni", &R::sni, read_server_name),
                                optional("skip-cert-verify", &R::skip_cert_verify, read_flag),
                                optional("fingerprint", &R::fingerprint, read_text),
                                optional("client-fingerprint", &R::client_fingerprint, read_text),
                                optional("udp", &R::udp, read_flag),
                                optional("idle-session-check-interval", &R::idle_session_check_interval, read_u64),
                                optional("idle-session-timeout", &R::idle_session_timeout, read_u64),
                                optional("min-idle-session", &R::min_idle_session, read_u64));

ReadResult<OutboundDefinition> read_definition(const YamlValue& entry) {
  auto record = read_outbound_anytls(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  return common_definition("anytls", std::move(*record));
}

}  // namespace

ReadResult<OutboundAnytls> read_outbound_anytls(const YamlValue& entry) { return read_with_common(entry, "anytls outbound", kFields); }

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = "anytls", .log_word = "anytls", .order = 4, .read = read_definition}, registry::not_built});
}

}  // namespace vexo::engine::proxy::anytls
