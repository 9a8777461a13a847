#include "engine/proxy/anytls/anytls_protocol.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "engine/proxy/anytls/anytls_inbound.hpp"
#include "engine/proxy/anytls/anytls_outbound.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::anytls {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "anytls";

using R = OutboundAnytls;
constexpr auto kFields = fields(
    required("password", &R::password, read_text), optional("alpn", &R::alpn, read_text_list),
    optional("sni", &R::sni, read_server_name), optional("skip-cert-verify", &R::skip_cert_verify, read_flag),
    optional("fingerprint", &R::fingerprint, read_text),
    optional("client-fingerprint", &R::client_fingerprint, read_text), optional("udp", &R::udp, read_flag),
    optional("idle-session-check-interval", &R::idle_session_check_interval, read_u64),
    optional("idle-session-timeout", &R::idle_session_timeout, read_u64),
    optional("min-idle-session", &R::min_idle_session, read_u64));

using L = InboundAnytls;
constexpr auto kListenerFields = fields(
    required("password", &L::password, read_text), optional("certificate", &L::certificate, read_text),
    optional("private-key", &L::private_key, read_text), defaulted("users", &L::users, read_inbound_users),
    optional("fallback", &L::fallback, read_text));

ReadResult<InboundOpts> read_listener(const YamlValue& entry) {
  auto record = read_record(entry, "anytls listener", kListenerFields, RecordOptions{.null_is_empty = false});
  if (!record) return std::unexpected(std::move(record.error()));
  return InboundOpts(std::move(*record));
}

}  // namespace

std::string InboundAnytls::own_text() const {
  return fmt::format(", password: {}, certificate: {}, private-key: {}, users: {}, fallback: {}",
                     listener_text::kHidden, listener_text::certificate(certificate),
                     listener_text::hidden_if_set(private_key), listener_text::users(users),
                     listener_text::optional(fallback));
}

std::optional<EngineError> InboundAnytls::validate() const {
  std::unordered_set<std::string> passwords;
  for (const auto& user : users) {
    if (!passwords.insert(user.password).second) {
      return EngineError::InvalidConfig("anytls inbound '" + common.name + "': duplicate user password");
    }
  }
  return std::nullopt;
}

ReadResult<OutboundAnytls> read_outbound_anytls(const YamlValue& entry) {
  return read_with_common(entry, "anytls outbound", kFields);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "anytls",
        .order = 4,
        .read = definition_reader<kType, read_outbound_anytls>,
        .keys = kFields.keys,
        .example = "{name: a, type: anytls, server: h.test, port: 1, password: p}"},
       registry::converter_factory<OutboundAnytls, convert_anytls_outbound>("anytls")});
  registry::register_inbound_protocol({{.kind = InboundKind::Anytls,
                                        .read = read_listener,
                                        .keys = kListenerFields.keys,
                                        .example = "{name: a, type: anytls, listen: '*', port: 1, password: p}"},
                                       make_anytls_inbound});
}

}  // namespace vexo::engine::proxy::anytls
