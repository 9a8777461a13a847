/*
 * Connects Shadowsocks to the protocol registries. Constant field tables turn configuration
 * mappings into records, and the registered factories build outbounds and inbounds from those.
 * Each table supplies both the reader and the list of keys registered beside it, so a new field is
 * added in one place. The registries learn of both kinds only when register_protocol runs.
 */
#include "engine/proxy/shadowsocks/shadowsocks_protocol.hpp"

#include <fmt/format.h>

#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/shadowsocks/ss_inbound.hpp"
#include "engine/proxy/shadowsocks/ss_outbound.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::shadowsocks {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr TypeName kType = "ss";

// Copies the values, so the result does not depend on the mapping it was read from. If a key came
// twice, emplace would keep the first.
ReadResult<std::map<std::string, YamlValue>> read_any_map(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, YamlValue> out;
  for (auto& [key, item] : *entries) out.emplace(std::move(key), *item);
  return out;
}

using R = OutboundShadowsocks;
// The cipher is read as plain text here; matching the name to a codec cipher is not part of this
// step.
constexpr auto kFields = fields(required("cipher", &R::cipher, read_text),
                                required("password", &R::password, read_text), defaulted("udp", &R::udp, read_flag),
                                optional("plugin", &R::plugin, read_text),
                                optional("plugin-opts", &R::plugin_opts, read_any_map));

using L = InboundShadowsocks;
constexpr auto kListenerFields = fields(defaulted("udp", &L::udp, read_flag), required("cipher", &L::cipher, read_text),
                                        required("password", &L::password, read_text),
                                        defaulted("users", &L::users, read_inbound_users));

ReadResult<InboundOpts> read_listener(const YamlValue& entry) {
  auto record = read_record(entry, "shadowsocks listener", kListenerFields, RecordOptions{.null_is_empty = false});
  if (!record) return std::unexpected(std::move(record.error()));
  return InboundOpts(std::move(*record));
}

inbound::InboundHandlerPtr make_inbound(const InboundOpts& opts, const inbound::InboundBuildContext& ctx) {
  const auto* record = opts.as<InboundShadowsocks>();
  // Options that hold another kind of listener give no record, and the caller then gets a null
  // handler.
  if (record == nullptr) return nullptr;
  const auto& c = record->common;
  ShadowsocksInboundOptions options;
  options.password = record->password;
  options.cipher = record->cipher;
  options.fw_mark = c.fw_mark;
  options.addr = inbound::listen_addr_of(c);
  options.udp = record->udp;
  options.allow_lan = c.allow_lan;
  // The manager hands over the listener's channel; without one the
  // configured users stay.
  UsersReceiver users = ctx.users ? *ctx.users : inbound::make_latest_value_channel(record->users).second;
  return std::make_shared<ShadowsocksInbound>(std::move(options), ctx.dispatcher, std::move(users));
}

}  // namespace

// Prints kHidden in place of the password, so the text can be shown without it. The users appear
// here although same_listener and hash_into leave them out.
std::string InboundShadowsocks::own_text() const {
  return fmt::format(", udp: {}, cipher: {}, password: {}, users: {}", udp, listener_text::quoted(cipher),
                     listener_text::kHidden, listener_text::users(users));
}

ReadResult<OutboundShadowsocks> read_outbound_shadowsocks(const YamlValue& entry) {
  return read_with_common(entry, "ss outbound", kFields);
}

void register_protocol() {
  // The outbound's type is "ss", while the listener below is written "shadowsocks"; the two
  // examples show the difference.
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "shadowsocks",
        .order = 2,
        .read = definition_reader<kType, read_outbound_shadowsocks>,
        .keys = kFields.keys,
        .example = "{name: s, type: ss, server: h.test, port: 1, cipher: aes-128-gcm, password: p}"},
       registry::converter_factory<OutboundShadowsocks, convert_shadowsocks_outbound>("ss")});
  registry::register_inbound_protocol(
      {{.kind = InboundKind::Shadowsocks,
        .read = read_listener,
        .keys = kListenerFields.keys,
        .example = "{name: s, type: shadowsocks, listen: '*', port: 1, cipher: aes-128-gcm, password: p}"},
       make_inbound});
}

}  // namespace vexo::engine::proxy::shadowsocks
