#include "engine/proxy/socks/socks_protocol.hpp"

#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::socks {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

using R = OutboundSocks5;
constexpr auto kFields = fields(optional("username", &R::username, read_text),
                                optional("password", &R::password, read_text),
                                defaulted("tls", &R::tls, read_flag),
                                optional("sni", &R::sni, read_server_name),
                                defaulted("skip-cert-verify", &R::skip_cert_verify, read_flag),
                                defaulted("udp", &R::udp, read_flag));

ReadResult<OutboundDefinition> read_definition(const YamlValue& entry) {
  auto record = read_outbound_socks5(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  return common_definition("socks5", std::move(*record));
}

}  // namespace

ReadResult<OutboundSocks5> read_outbound_socks5(const YamlValue& entry) { return read_with_common(entry, "socks5 outbound", kFields); }

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = "socks5", .log_word = "socks5", .order = 3, .read = read_definition}, registry::converter_factory<OutboundSocks5, convert_socks5_outbound>("socks5")});
}

}  // namespace vexo::engine::proxy::socks
