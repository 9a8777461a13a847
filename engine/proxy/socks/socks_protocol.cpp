/*
 * Connects SOCKS5 to the engine's configuration. Field tables tie YAML keys to record members, the
 * readers turn a mapping into a record, and register_protocol hands readers, key lists and
 * factories to the registry. A listener can also come from common options alone, through
 * from_port; either way make_inbound builds from the same InboundOpts type.
 */
#include "engine/proxy/socks/socks_protocol.hpp"

#include <fmt/format.h>

#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/socks/socks5_inbound.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::socks {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "socks5";

using R = OutboundSocks5;
constexpr auto kFields = fields(
    optional("username", &R::username, read_text), optional("password", &R::password, read_text),
    defaulted("tls", &R::tls, read_flag), optional("sni", &R::sni, read_server_name),
    defaulted("skip-cert-verify", &R::skip_cert_verify, read_flag), defaulted("udp", &R::udp, read_flag));

constexpr auto kListenerFields = fields(defaulted("udp", &InboundSocks::udp, read_flag));

ReadResult<InboundOpts> read_listener(const YamlValue& entry) {
  // A null entry is not accepted as an empty record here.
  auto record = read_record(entry, "socks listener", kListenerFields, RecordOptions{.null_is_empty = false});
  if (!record) return std::unexpected(std::move(record.error()));
  return InboundOpts(std::move(*record));
}

// A listener made this way has UDP on, the same value the record has by default.
InboundOpts from_port(CommonInboundOpts common) { return InboundOpts(InboundSocks{std::move(common), true}); }

inbound::InboundHandlerPtr make_inbound(const InboundOpts& opts, const inbound::InboundBuildContext& ctx) {
  const auto& c = opts.common();
  return std::make_shared<Socks5Inbound>(c.fw_mark, inbound::listen_addr_of(c), ctx.dispatcher, ctx.authenticator,
                                         c.allow_lan);
}

}  // namespace

// The text starts with a comma because it continues a longer description, for example ", udp:
// true".
std::string InboundSocks::own_text() const { return fmt::format(", udp: {}", udp); }

ReadResult<OutboundSocks5> read_outbound_socks5(const YamlValue& entry) {
  return read_with_common(entry, "socks5 outbound", kFields);
}

// The registered key lists come from the same tables the readers use, so a key added to a table is
// read and listed together.
void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "socks5",
        .order = 3,
        .read = definition_reader<kType, read_outbound_socks5>,
        .keys = kFields.keys,
        .example = "{name: s, type: socks5, server: h.test, port: 1}"},
       registry::converter_factory<OutboundSocks5, convert_socks5_outbound>("socks5")});
  registry::register_inbound_protocol({{.kind = InboundKind::Socks,
                                        .read = read_listener,
                                        .from_port = from_port,
                                        .keys = kListenerFields.keys,
                                        .example = "{name: s, type: socks, listen: '*', port: 1}"},
                                       make_inbound});
}

}  // namespace vexo::engine::proxy::socks
