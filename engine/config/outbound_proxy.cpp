#include "engine/config/outbound_proxy.hpp"

#include <fmt/format.h>

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 1> kNameKeys{{{"name"}}};

constexpr std::array<RecordKey, 5> kSsKeys{{{"cipher"}, {"password"}, {"udp"}, {"plugin"}, {"plugin-opts"}}};

constexpr std::array<RecordKey, 6> kSocks5Keys{
    {{"username"}, {"password"}, {"tls"}, {"sni"}, {"skip-cert-verify"}, {"udp"}}};

constexpr std::array<RecordKey, 10> kAnytlsKeys{{
    {"password"},
    {"alpn"},
    {"sni"},
    {"skip-cert-verify"},
    {"fingerprint"},
    {"client-fingerprint"},
    {"udp"},
    {"idle-session-check-interval"},
    {"idle-session-timeout"},
    {"min-idle-session"},
}};

constexpr std::array<RecordKey, 10> kTrojanKeys{{
    {"password"},
    {"alpn"},
    {"sni"},
    {"skip-cert-verify"},
    {"udp"},
    {"network"},
    {"grpc-opts"},
    {"ws-opts"},
    {"ech-opts"},
    {"client-fingerprint"},
}};

constexpr std::array<RecordKey, 13> kVmessKeys{{
    {"uuid"},
    {"alter-id", {"alterId"}},
    {"cipher"},
    {"udp"},
    {"tls"},
    {"skip-cert-verify"},
    {"server-name", {"servername"}},
    {"network"},
    {"ws-opts"},
    {"h2-opts"},
    {"grpc-opts"},
    {"ech-opts"},
    {"client-fingerprint"},
}};

constexpr std::array<RecordKey, 16> kVlessKeys{{
    {"uuid"},
    {"udp"},
    {"tls"},
    {"skip-cert-verify"},
    {"server-name", {"servername"}},
    {"network"},
    {"ws-opts"},
    {"h2-opts"},
    {"grpc-opts"},
    {"reality-opts"},
    {"httpupgrade-opts"},
    {"xhttp-opts"},
    {"ech-opts"},
    {"flow"},
    {"client-fingerprint"},
    {"encryption"},
}};

// An entry is one flat mapping; only nested option records take the list form.
constexpr RecordOptions kEntry{.null_is_empty = false};

ReadResult<std::map<std::string, YamlValue>> read_any_map(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, YamlValue> out;
  for (auto& [key, item] : *entries) out.emplace(std::move(key), *item);
  return out;
}

// Own keys first, then the common fields from the same mapping.
template <class T>
ReadResult<T> with_common(const YamlValue& entry, ReadResult<T> own) {
  if (!own) return own;
  auto common = read_outbound_common(entry);
  if (!common) return std::unexpected(std::move(common.error()));
  own->common = std::move(*common);
  return own;
}

template <class T>
ReadResult<T> read_named(const YamlValue& entry, std::string_view what) {
  auto rec = Record::read(entry, what, kNameKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  T out;
  auto name = rec->required("name", read_text);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  return out;
}

ReadResult<OutboundShadowsocks> read_ss_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "ss outbound", kSsKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundShadowsocks out;
  FieldTaker take(*rec);
  take.required("cipher", read_text, out.cipher)
      .required("password", read_text, out.password)
      .value_or("udp", read_flag, true, out.udp)
      .optional("plugin", read_text, out.plugin)
      .optional("plugin-opts", read_any_map, out.plugin_opts);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundSocks5> read_socks5_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "socks5 outbound", kSocks5Keys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundSocks5 out;
  FieldTaker take(*rec);
  take.optional("username", read_text, out.username)
      .optional("password", read_text, out.password)
      .value_or("tls", read_flag, false, out.tls)
      .server_name("sni", out.sni)
      .value_or("skip-cert-verify", read_flag, false, out.skip_cert_verify)
      .value_or("udp", read_flag, true, out.udp);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundAnytls> read_anytls_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "anytls outbound", kAnytlsKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundAnytls out;
  FieldTaker take(*rec);
  take.required("password", read_text, out.password)
      .optional("alpn", read_text_list, out.alpn)
      .server_name("sni", out.sni)
      .optional("skip-cert-verify", read_flag, out.skip_cert_verify)
      .optional("fingerprint", read_text, out.fingerprint)
      .optional("client-fingerprint", read_text, out.client_fingerprint)
      .optional("udp", read_flag, out.udp)
      .optional("idle-session-check-interval", read_u64, out.idle_session_check_interval)
      .optional("idle-session-timeout", read_u64, out.idle_session_timeout)
      .optional("min-idle-session", read_u64, out.min_idle_session);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundTrojan> read_trojan_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "trojan outbound", kTrojanKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundTrojan out;
  FieldTaker take(*rec);
  take.required("password", read_text, out.password)
      .optional("alpn", read_text_list, out.alpn)
      .server_name("sni", out.sni)
      .optional("skip-cert-verify", read_flag, out.skip_cert_verify)
      .optional("udp", read_flag, out.udp)
      .optional("network", read_text, out.network)
      .optional("grpc-opts", read_grpc_opt, out.grpc_opts)
      .optional("ws-opts", read_ws_opt, out.ws_opts)
      .optional("ech-opts", read_ech_opts, out.ech_opts)
      .optional("client-fingerprint", read_text, out.client_fingerprint);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundVmess> read_vmess_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "vmess outbound", kVmessKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundVmess out;
  FieldTaker take(*rec);
  take.required("uuid", read_text, out.uuid)
      .required("alter-id", read_u16, out.alter_id)
      .optional("cipher", read_text, out.cipher)
      .optional("udp", read_flag, out.udp)
      .optional("tls", read_flag, out.tls)
      .optional("skip-cert-verify", read_flag, out.skip_cert_verify)
      .server_name("server-name", out.server_name)
      .optional("network", read_text, out.network)
      .optional("ws-opts", read_ws_opt, out.ws_opts)
      .optional("h2-opts", read_h2_opt, out.h2_opts)
      .optional("grpc-opts", read_grpc_opt, out.grpc_opts)
      .optional("ech-opts", read_ech_opts, out.ech_opts)
      .optional("client-fingerprint", read_text, out.client_fingerprint);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundVless> read_vless_own(const YamlValue& entry) {
  auto rec = Record::read(entry, "vless outbound", kVlessKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundVless out;
  FieldTaker take(*rec);
  take.required("uuid", read_text, out.uuid)
      .optional("udp", read_flag, out.udp)
      .optional("tls", read_flag, out.tls)
      .optional("skip-cert-verify", read_flag, out.skip_cert_verify)
      .server_name("server-name", out.server_name)
      .optional("network", read_text, out.network)
      .optional("ws-opts", read_ws_opt, out.ws_opts)
      .optional("h2-opts", read_h2_opt, out.h2_opts)
      .optional("grpc-opts", read_grpc_opt, out.grpc_opts)
      .optional("reality-opts", read_reality_opt, out.reality_opts)
      .optional("httpupgrade-opts", read_http_upgrade_opt, out.httpupgrade_opts)
      .optional("xhttp-opts", read_xhttp_opt, out.xhttp_opts)
      .optional("ech-opts", read_ech_opts, out.ech_opts)
      .optional("flow", read_text, out.flow)
      .optional("client-fingerprint", read_text, out.client_fingerprint)
      .optional("encryption", read_text, out.encryption);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

template <class T>
ReadResult<OutboundProxyProtocol> as_union(ReadResult<T> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return OutboundProxyProtocol(std::move(*record));
}

std::string accepted_types() {
  std::string out;
  for (auto name : kOutboundTypes) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

}  // namespace

std::string_view outbound_type(const OutboundProxyProtocol& proxy) { return kOutboundTypes[proxy.index()]; }

const std::string& outbound_name(const OutboundProxyProtocol& proxy) {
  return std::visit(
      [](const auto& record) -> const std::string& {
        if constexpr (requires { record.common; }) {
          return record.common.name;
        } else {
          return record.name;
        }
      },
      proxy);
}

ReadResult<OutboundProxyProtocol> read_outbound_proxy_protocol(const YamlValue& entry) {
  if (!entry.is_mapping()) {
    return std::unexpected(ReadError{
        fmt::format("invalid type: {}, expected an outbound proxy definition as a mapping", entry.describe()),
        entry.mark()});
  }
  const YamlValue* type_value = entry.find("type");
  if (type_value == nullptr) return std::unexpected(ReadError{"missing field `type`", entry.mark()});
  auto type = read_text(*type_value);
  if (!type) return std::unexpected(key_error("type", std::move(type.error())));

  const std::string& t = *type;
  if (t == "direct") return as_union(read_named<OutboundDirect>(entry, "direct outbound"));
  if (t == "reject") return as_union(read_named<OutboundReject>(entry, "reject outbound"));
  if (t == "ss") return as_union(with_common(entry, read_ss_own(entry)));
  if (t == "socks5") return as_union(with_common(entry, read_socks5_own(entry)));
  if (t == "anytls") return as_union(with_common(entry, read_anytls_own(entry)));
  if (t == "trojan") return as_union(with_common(entry, read_trojan_own(entry)));
  if (t == "vmess") return as_union(with_common(entry, read_vmess_own(entry)));
  if (t == "vless") return as_union(with_common(entry, read_vless_own(entry)));
  if (t == "wireguard") return as_union(read_outbound_wireguard(entry));
  if (t == "tuic") return as_union(read_outbound_tuic(entry));
  if (t == "hysteria2") return as_union(read_outbound_hysteria2(entry));
  return std::unexpected(ReadError{
      fmt::format("type: unknown variant `{}`, expected one of {}", t, accepted_types()), type_value->mark()});
}

std::expected<OutboundProxyProtocol, EngineError> parse_outbound_proxy(const YamlValue& entry) {
  const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_text()) {
    return std::unexpected(EngineError::InvalidConfig("missing field `name` in outbound proxy protocol"));
  }
  auto proxy = read_outbound_proxy_protocol(entry);
  if (!proxy) return std::unexpected(entry_parse_error(name->scalar_text(), proxy.error()));
  return std::move(*proxy);
}

}  // namespace vexo::engine::config
