#include "engine/proxy/tuic/tuic_protocol.hpp"

#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::tuic {

using namespace schema;  // NOLINT: the record is read with the schema's readers
using transport::read_ech_opts;

namespace {

constexpr TypeName kType = "tuic";

// The user id: a text holding a UUID. The text is a credential, so the
// error does not quote it.
ReadResult<encoding::Uuid> read_uuid(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = encoding::parse_uuid(*text);
  if (!uuid)
    return std::unexpected(ReadError{"invalid value: a text that is not a UUID, expected a UUID", value.mark()});
  return *uuid;
}

using T = OutboundTuic;
constexpr auto kFields = fields(
    required_last("uuid", &T::uuid, read_uuid), required_last("password", &T::password, read_text),
    optional("ip", &T::ip, read_text), optional("heartbeat-interval", &T::heartbeat_interval, read_u64),
    optional("alpn", &T::alpn, read_text_list), optional("disable-sni", &T::disable_sni, read_flag),
    optional("reduce-rtt", &T::reduce_rtt, read_flag), optional("request-timeout", &T::request_timeout, read_u64),
    optional("udp-relay-mode", &T::udp_relay_mode, read_text),
    optional("congestion-controller", &T::congestion_controller, read_text),
    optional("max-udp-relay-packet-size", &T::max_udp_relay_packet_size, read_u64),
    optional("fast-open", &T::fast_open, read_flag), optional("skip-cert-verify", &T::skip_cert_verify, read_flag),
    optional("max-open-stream", &T::max_open_stream, read_u64), optional("sni", &T::sni, read_server_name),
    optional("gc-interval", &T::gc_interval, read_u64), optional("gc-lifetime", &T::gc_lifetime, read_u64),
    optional("send-window", &T::send_window, read_u64), optional("receive-window", &T::receive_window, read_u64),
    optional("ech-opts", &T::ech_opts, read_ech_opts),
    optional("client-fingerprint", &T::client_fingerprint, read_text));

std::expected<std::shared_ptr<Tuic>, EngineError> convert_record(const OutboundTuic& record) {
  return convert_tuic_outbound(record);
}

}  // namespace

ReadResult<OutboundTuic> read_outbound_tuic(const YamlValue& entry) {
  return read_with_common(entry, "tuic outbound", kFields);
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "tuic",
        .order = 9,
        .read = definition_reader<kType, read_outbound_tuic>,
        .keys = kFields.keys,
        .example =
            "{name: t, type: tuic, server: h.test, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: p}"},
       registry::converter_factory<OutboundTuic, convert_record>("tuic")});
}

}  // namespace vexo::engine::proxy::tuic
