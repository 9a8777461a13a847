#include "engine/config/quic_outbound.hpp"

#include <fmt/format.h>

#include "engine/config/outbound_common.hpp"

#include <initializer_list>
#include <utility>

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 21> kTuicKeys{{
    {"uuid"},
    {"password"},
    {"ip"},
    {"heartbeat-interval"},
    {"alpn"},
    {"disable-sni"},
    {"reduce-rtt"},
    {"request-timeout"},
    {"udp-relay-mode"},
    {"congestion-controller"},
    {"max-udp-relay-packet-size"},
    {"fast-open"},
    {"skip-cert-verify"},
    {"max-open-stream"},
    {"sni"},
    {"gc-interval"},
    {"gc-lifetime"},
    {"send-window"},
    {"receive-window"},
    {"ech-opts"},
    {"client-fingerprint"},
}};

constexpr std::array<RecordKey, 24> kHysteria2Keys{{
    {"name"},
    {"server"},
    {"port"},
    {"ports"},
    {"hop-interval"},
    {"hop-interval-max"},
    {"password"},
    {"obfs"},
    {"obfs-password"},
    {"obfs-min-packet-size"},
    {"obfs-max-packet-size"},
    {"alpn"},
    {"up"},
    {"down"},
    {"sni"},
    {"skip-cert-verify"},
    {"ca"},
    {"ca-str"},
    {"fingerprint"},
    {"udp-mtu"},
    {"disable-mtu-discovery"},
    {"cwnd"},
    {"ech-opts"},
    {"client-fingerprint"},
}};

// An entry is one flat mapping.
constexpr RecordOptions kEntry{.null_is_empty = false};

constexpr std::array<std::string_view, 2> kObfsNames{"salamander", "gecko"};

using Fields = FieldTaker;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The user id: a text holding a UUID. The text is a credential, so the
// error does not quote it.
ReadResult<Uuid> read_uuid(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = parse_uuid(*text);
  if (!uuid) return std::unexpected(ReadError{"invalid value: a text that is not a UUID, expected a UUID", value.mark()});
  return *uuid;
}

// StrOrInt kept as text: an integer becomes its decimal digits.
ReadResult<std::string> read_interval_text(const YamlValue& value) {
  auto form = read_str_or_int(value);
  if (!form) return std::unexpected(std::move(form.error()));
  if (form->is_number()) return std::to_string(form->number);
  return std::move(form->text);
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_digit(text[pos]);
    int lo = hex_digit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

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

ReadResult<OutboundTuic> read_outbound_tuic(const YamlValue& entry) {
  auto rec = Record::read(entry, "tuic outbound", kTuicKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundTuic out;
  std::optional<Uuid> uuid;
  std::optional<std::string> password;
  Fields take(*rec);
  take.optional("uuid", read_uuid, uuid)
      .optional("password", read_text, password)
      .optional("ip", read_text, out.ip)
      .optional("heartbeat-interval", read_u64, out.heartbeat_interval)
      .optional("alpn", read_text_list, out.alpn)
      .optional("disable-sni", read_flag, out.disable_sni)
      .optional("reduce-rtt", read_flag, out.reduce_rtt)
      .optional("request-timeout", read_u64, out.request_timeout)
      .optional("udp-relay-mode", read_text, out.udp_relay_mode)
      .optional("congestion-controller", read_text, out.congestion_controller)
      .optional("max-udp-relay-packet-size", read_u64, out.max_udp_relay_packet_size)
      .optional("fast-open", read_flag, out.fast_open)
      .optional("skip-cert-verify", read_flag, out.skip_cert_verify)
      .optional("max-open-stream", read_u64, out.max_open_stream)
      .server_name("sni", out.sni)
      .optional("gc-interval", read_u64, out.gc_interval)
      .optional("gc-lifetime", read_u64, out.gc_lifetime)
      .optional("send-window", read_u64, out.send_window)
      .optional("receive-window", read_u64, out.receive_window)
      .optional("ech-opts", read_ech_opts, out.ech_opts)
      .optional("client-fingerprint", read_text, out.client_fingerprint);
  if (auto error = std::move(take).check({"uuid", "password"})) return std::unexpected(std::move(*error));
  out.uuid = *uuid;
  out.password = std::move(*password);

  // The keys the record did not take go to the common fields.
  auto common = read_outbound_common(entry);
  if (!common) return std::unexpected(std::move(common.error()));
  out.common = std::move(*common);
  return out;
}

ReadResult<OutboundHysteria2> read_outbound_hysteria2(const YamlValue& entry) {
  auto rec = Record::read(entry, "hysteria2 outbound", kHysteria2Keys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundHysteria2 out;
  std::optional<std::string> name, server, password;
  std::optional<std::uint16_t> port;
  std::optional<bool> skip_cert_verify;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("server", read_text, server)
      .optional("port", read_u16, port)
      .optional("ports", read_text, out.ports)
      .optional("hop-interval", read_interval_text, out.hop_interval)
      .optional("hop-interval-max", read_interval_text, out.hop_interval_max)
      .optional("password", read_text, password)
      .optional("obfs", read_hysteria2_obfs, out.obfs)
      .optional("obfs-password", read_text, out.obfs_password)
      .optional("obfs-min-packet-size", read_u64, out.obfs_min_packet_size)
      .optional("obfs-max-packet-size", read_u64, out.obfs_max_packet_size)
      .optional("alpn", read_text_list, out.alpn)
      .optional("up", read_u64, out.up)
      .optional("down", read_u64, out.down)
      .server_name("sni", out.sni)
      .optional("skip-cert-verify", read_flag, skip_cert_verify)
      .optional("ca", read_text, out.ca)
      .optional("ca-str", read_text, out.ca_str)
      .optional("fingerprint", read_text, out.fingerprint)
      .optional("udp-mtu", read_u32, out.udp_mtu)
      .optional("disable-mtu-discovery", read_flag, out.disable_mtu_discovery)
      .optional("cwnd", read_u64, out.cwnd)
      .optional("ech-opts", read_ech_opts, out.ech_opts)
      .optional("client-fingerprint", read_text, out.client_fingerprint);
  if (auto error = std::move(take).check({"name", "server", "port", "password", "skip-cert-verify"})) {
    return std::unexpected(std::move(*error));
  }
  out.name = std::move(*name);
  out.server = std::move(*server);
  out.port = *port;
  out.password = std::move(*password);
  out.skip_cert_verify = *skip_cert_verify;
  return out;
}

}  // namespace vexo::engine::config
