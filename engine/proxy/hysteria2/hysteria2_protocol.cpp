#include "engine/proxy/hysteria2/hysteria2_protocol.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::hysteria2 {

using namespace schema;  // NOLINT: the record is read with the schema's readers
using transport::read_ech_opts;

namespace {

constexpr std::array<std::string_view, 2> kObfsNames{"salamander", "gecko"};

// StrOrInt kept as text: an integer becomes its decimal digits.
ReadResult<std::string> read_interval_text(const YamlValue& value) {
  auto form = read_str_or_int(value);
  if (!form) return std::unexpected(std::move(form.error()));
  if (form->is_number()) return std::to_string(form->number);
  return std::move(form->text);
}


using H = OutboundHysteria2;
constexpr auto kFields = fields(
    required_last("name", &H::name, read_text), required_last("server", &H::server, read_text),
    required_last("port", &H::port, read_u16), optional("ports", &H::ports, read_text),
    optional("hop-interval", &H::hop_interval, read_interval_text),
    optional("hop-interval-max", &H::hop_interval_max, read_interval_text),
    required_last("password", &H::password, read_text), optional("obfs", &H::obfs, read_hysteria2_obfs),
    optional("obfs-password", &H::obfs_password, read_text),
    optional("obfs-min-packet-size", &H::obfs_min_packet_size, read_u64),
    optional("obfs-max-packet-size", &H::obfs_max_packet_size, read_u64), optional("alpn", &H::alpn, read_text_list),
    optional("up", &H::up, read_u64), optional("down", &H::down, read_u64), optional("sni", &H::sni, read_server_name),
    required_last("skip-cert-verify", &H::skip_cert_verify, read_flag), optional("ca", &H::ca, read_text),
    optional("ca-str", &H::ca_str, read_text), optional("fingerprint", &H::fingerprint, read_text),
    optional("udp-mtu", &H::udp_mtu, read_u32), optional("disable-mtu-discovery", &H::disable_mtu_discovery, read_flag),
    optional("cwnd", &H::cwnd, read_u64), optional("ech-opts", &H::ech_opts, read_ech_opts),
    optional("client-fingerprint", &H::client_fingerprint, read_text));

std::expected<std::shared_ptr<HystClient>, EngineError> convert_record(const OutboundHysteria2& record) {
  return convert_hysteria2_outbound(record);
}

ReadResult<OutboundDefinition> read_definition(const YamlValue& entry) {
  auto record = read_outbound_hysteria2(entry);
  if (!record) return std::unexpected(std::move(record.error()));
  std::string name = record->name;
  return OutboundDefinition("hysteria2", std::move(name), std::nullopt, std::move(*record));
}

}  // namespace

std::string_view hysteria2_obfs_text(Hysteria2Obfs obfs) { return kObfsNames[static_cast<std::size_t>(obfs)]; }

ReadResult<Hysteria2Obfs> read_hysteria2_obfs(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::size_t i = 0; i < kObfsNames.size(); ++i) {
    if (*text == kObfsNames[i]) return static_cast<Hysteria2Obfs>(i);
  }
  return std::unexpected(
      ReadError{fmt::format("unknown variant `{}`, expected `salamander` or `gecko`", *text), value.mark()});
}

ReadResult<OutboundHysteria2> read_outbound_hysteria2(const YamlValue& entry) {
  return read_record(entry, "hysteria2 outbound", kFields, kOutboundEntry);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = "hysteria2",
        .log_word = "hysteria2",
        .order = 10,
        .read = read_definition,
        .keys = kFields.keys,
        .example = "{name: h, type: hysteria2, server: h.test, port: 1, password: p, skip-cert-verify: false}"},
       registry::converter_factory<OutboundHysteria2, convert_record>("hysteria2")});
}

}  // namespace vexo::engine::proxy::hysteria2
