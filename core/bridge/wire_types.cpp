#include "core/bridge/wire_types.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vexo::bridge {

namespace {

template <class T>
T rd(WireReader& r) {
  return WireCodec<T>::read(r);
}

}  // namespace

// ---- Small records ----

TextPair WireCodec<TextPair>::read(WireReader& r) {
  TextPair v;
  v.first = r.read_text();
  v.second = r.read_text();
  return v;
}
void WireCodec<TextPair>::write(WireWriter& w, const TextPair& v) {
  w.write_text(v.first);
  w.write_text(v.second);
}

KeyMembers WireCodec<KeyMembers>::read(WireReader& r) {
  KeyMembers v;
  v.key = r.read_text();
  v.members = rd<std::vector<std::string>>(r);
  return v;
}
void WireCodec<KeyMembers>::write(WireWriter& w, const KeyMembers& v) {
  w.write_text(v.key);
  wire_write(w, v.members);
}

LanNetwork WireCodec<LanNetwork>::read(WireReader& r) {
  LanNetwork v;
  v.id = r.read_text();
  v.router = r.read_text();
  v.wifi = r.read_bool();
  v.trusted = r.read_bool();
  return v;
}
void WireCodec<LanNetwork>::write(WireWriter& w, const LanNetwork& v) {
  w.write_text(v.id);
  w.write_text(v.router);
  w.write_bool(v.wifi);
  w.write_bool(v.trusted);
}

PingSample WireCodec<PingSample>::read(WireReader& r) {
  PingSample v;
  v.member = r.read_text();
  v.delay_ms = r.read_u32();
  v.at_ms = r.read_u64();
  return v;
}
void WireCodec<PingSample>::write(WireWriter& w, const PingSample& v) {
  w.write_text(v.member);
  w.write_u32(v.delay_ms);
  w.write_u64(v.at_ms);
}

ClashConnectInput WireCodec<ClashConnectInput>::read(WireReader& r) { return {r.read_text()}; }
void WireCodec<ClashConnectInput>::write(WireWriter& w, const ClashConnectInput& v) { w.write_text(v.yaml); }

ConnectZaviraInput WireCodec<ConnectZaviraInput>::read(WireReader& r) {
  ConnectZaviraInput v;
  v.kind = static_cast<ConnectZaviraInput::Kind>(r.read_tag("ConnectZaviraInput", 3));
  v.text = r.read_text();
  return v;
}
void WireCodec<ConnectZaviraInput>::write(WireWriter& w, const ConnectZaviraInput& v) {
  w.write_tag(static_cast<std::int32_t>(v.kind));
  w.write_text(v.text);
}

DeviceIdentity WireCodec<DeviceIdentity>::read(WireReader& r) {
  DeviceIdentity v;
  v.device_id = r.read_text();
  v.os = r.read_text();
  return v;
}
void WireCodec<DeviceIdentity>::write(WireWriter& w, const DeviceIdentity& v) {
  w.write_text(v.device_id);
  w.write_text(v.os);
}

// ---- Preset ----

Preset WireCodec<Preset>::read(WireReader& r) {
  Preset v;
  v.name = r.read_text();
  v.description = r.read_text();
  v.source_url = rd<std::optional<std::string>>(r);
  v.last_updated = rd<std::optional<std::uint64_t>>(r);
  v.catalog_id = rd<std::optional<std::string>>(r);
  v.catalog_version = rd<std::optional<std::uint32_t>>(r);
  v.default_action = r.read_text();
  v.geoip_url = r.read_text();
  v.geosite_url = r.read_text();
  v.geoip_dat_url = rd<std::optional<std::string>>(r);
  v.resolve_unmatched = r.read_bool();
  v.rules = rd<std::vector<TextPair>>(r);
  v.dns_hosts = rd<std::vector<TextPair>>(r);
  v.dns_remote = rd<std::vector<std::string>>(r);
  v.dns_direct = rd<std::vector<std::string>>(r);
  v.prefer_connection_dns = r.read_bool();
  v.ai_via_comss = r.read_bool();
  v.subscription_id = rd<std::optional<std::string>>(r);
  return v;
}
void WireCodec<Preset>::write(WireWriter& w, const Preset& v) {
  w.write_text(v.name);
  w.write_text(v.description);
  wire_write(w, v.source_url);
  wire_write(w, v.last_updated);
  wire_write(w, v.catalog_id);
  wire_write(w, v.catalog_version);
  w.write_text(v.default_action);
  w.write_text(v.geoip_url);
  w.write_text(v.geosite_url);
  wire_write(w, v.geoip_dat_url);
  w.write_bool(v.resolve_unmatched);
  wire_write(w, v.rules);
  wire_write(w, v.dns_hosts);
  wire_write(w, v.dns_remote);
  wire_write(w, v.dns_direct);
  w.write_bool(v.prefer_connection_dns);
  w.write_bool(v.ai_via_comss);
  wire_write(w, v.subscription_id);
}

// ---- Corporate ----

CorpProfile WireCodec<CorpProfile>::read(WireReader& r) {
  CorpProfile v;
  v.id = r.read_text();
  v.name = r.read_text();
  v.server_url = r.read_text();
  v.username = r.read_text();
  v.group = rd<std::optional<std::string>>(r);
  v.password = rd<std::optional<std::string>>(r);
  v.user_nets = rd<std::vector<std::string>>(r);
  v.user_domains = rd<std::vector<std::string>>(r);
  v.allow_local_lan = r.read_bool();
  v.all_traffic = rd<CorpAllTraffic>(r);
  v.via_main_vpn = r.read_bool();
  v.reconnect_timeout_secs = r.read_u32();
  v.server_pin = rd<std::optional<std::string>>(r);
  v.ca_pem = rd<std::optional<std::string>>(r);
  v.user_agent = rd<std::optional<std::string>>(r);
  v.tls_only = r.read_bool();
  v.claim_gateway_domain = r.read_bool();
  return v;
}
void WireCodec<CorpProfile>::write(WireWriter& w, const CorpProfile& v) {
  w.write_text(v.id);
  w.write_text(v.name);
  w.write_text(v.server_url);
  w.write_text(v.username);
  wire_write(w, v.group);
  wire_write(w, v.password);
  wire_write(w, v.user_nets);
  wire_write(w, v.user_domains);
  w.write_bool(v.allow_local_lan);
  wire_write(w, v.all_traffic);
  w.write_bool(v.via_main_vpn);
  w.write_u32(v.reconnect_timeout_secs);
  wire_write(w, v.server_pin);
  wire_write(w, v.ca_pem);
  wire_write(w, v.user_agent);
  w.write_bool(v.tls_only);
  w.write_bool(v.claim_gateway_domain);
}

CorpLoginRequest WireCodec<CorpLoginRequest>::read(WireReader& r) {
  CorpLoginRequest v;
  v.profile = rd<CorpProfile>(r);
  v.login_id = rd<std::optional<std::string>>(r);
  v.answers = rd<std::vector<TextPair>>(r);
  v.accept_banner = rd<std::optional<bool>>(r);
  return v;
}
void WireCodec<CorpLoginRequest>::write(WireWriter& w, const CorpLoginRequest& v) {
  wire_write(w, v.profile);
  wire_write(w, v.login_id);
  wire_write(w, v.answers);
  wire_write(w, v.accept_banner);
}

void WireCodec<CorpFailure>::write(WireWriter& w, const CorpFailure& v) {
  w.write_tag(static_cast<std::int32_t>(v.index()));
  switch (v.kind()) {
    case core::records::CorpFailureKind::UntrustedCertificate:
      w.write_text(v.pin());
      break;
    case core::records::CorpFailureKind::ClientRejected:
      w.write_u16(v.status());
      break;
    case core::records::CorpFailureKind::Protocol:
      w.write_text(v.detail());
      break;
    default:
      break;
  }
}

// ---- Settings ----

ReachProbe WireCodec<ReachProbe>::read(WireReader& r) {
  ReachProbe v;
  v.global = rd<std::vector<std::string>>(r);
  v.domestic = rd<std::vector<std::string>>(r);
  v.country = rd<std::optional<std::string>>(r);
  v.download_check_off = r.read_bool();
  return v;
}
void WireCodec<ReachProbe>::write(WireWriter& w, const ReachProbe& v) {
  wire_write(w, v.global);
  wire_write(w, v.domestic);
  wire_write(w, v.country);
  w.write_bool(v.download_check_off);
}

SystemProxySnapshot WireCodec<SystemProxySnapshot>::read(WireReader& r) {
  SystemProxySnapshot v;
  v.proxy_enable = r.read_u32();
  v.proxy_server = rd<std::optional<std::string>>(r);
  v.proxy_override = rd<std::optional<std::string>>(r);
  return v;
}
void WireCodec<SystemProxySnapshot>::write(WireWriter& w, const SystemProxySnapshot& v) {
  w.write_u32(v.proxy_enable);
  wire_write(w, v.proxy_server);
  wire_write(w, v.proxy_override);
}

LanProxyAuth WireCodec<LanProxyAuth>::read(WireReader& r) {
  LanProxyAuth v;
  v.user = r.read_text();
  v.password = r.read_text();
  return v;
}
void WireCodec<LanProxyAuth>::write(WireWriter& w, const LanProxyAuth& v) {
  w.write_text(v.user);
  w.write_text(v.password);
}

Experiments WireCodec<Experiments>::read(WireReader& r) {
  Experiments v;
  v.ai_via_comss = r.read_bool();
  v.corporate_connections = r.read_bool();
  v.auto_select = r.read_bool();
  return v;
}
void WireCodec<Experiments>::write(WireWriter& w, const Experiments& v) {
  w.write_bool(v.ai_via_comss);
  w.write_bool(v.corporate_connections);
  w.write_bool(v.auto_select);
}

DefaultDns WireCodec<DefaultDns>::read(WireReader& r) {
  DefaultDns v;
  v.direct_mode = rd<DirectMode>(r);
  v.direct = rd<std::vector<std::string>>(r);
  v.remote = rd<std::vector<std::string>>(r);
  return v;
}
void WireCodec<DefaultDns>::write(WireWriter& w, const DefaultDns& v) {
  wire_write(w, v.direct_mode);
  wire_write(w, v.direct);
  wire_write(w, v.remote);
}

AppState WireCodec<AppState>::read(WireReader& r) {
  AppState v;
  v.routing_enabled = r.read_bool();
  v.active_preset_id = rd<std::optional<std::string>>(r);
  v.kill_switch_enabled = r.read_bool();
  v.allow_lan_mode = rd<AllowLanMode>(r);
  v.log_level = rd<LogLevel>(r);
  v.auto_connect_on_launch = r.read_bool();
  v.reconnect_on_network_change = r.read_bool();
  v.last_active_zavira_id = rd<std::optional<std::string>>(r);
  v.tun_enabled = r.read_bool();
  v.system_proxy_mode = rd<SystemProxyMode>(r);
  v.system_proxy_snapshot = rd<std::optional<SystemProxySnapshot>>(r);
  v.mixed_port = r.read_u16();
  v.system_proxy_bypass = r.read_text();
  v.system_proxy_bypass_local = r.read_bool();
  v.default_dns = rd<DefaultDns>(r);
  v.lan_proxy_mode = rd<LanProxyMode>(r);
  v.lan_proxy_auth = rd<std::optional<LanProxyAuth>>(r);
  v.experiments = rd<Experiments>(r);
  v.shipped_preset_dns_cleared = r.read_bool();
  v.reach_probe = rd<ReachProbe>(r);
  return v;
}
void WireCodec<AppState>::write(WireWriter& w, const AppState& v) {
  w.write_bool(v.routing_enabled);
  wire_write(w, v.active_preset_id);
  w.write_bool(v.kill_switch_enabled);
  wire_write(w, v.allow_lan_mode);
  wire_write(w, v.log_level);
  w.write_bool(v.auto_connect_on_launch);
  w.write_bool(v.reconnect_on_network_change);
  wire_write(w, v.last_active_zavira_id);
  w.write_bool(v.tun_enabled);
  wire_write(w, v.system_proxy_mode);
  wire_write(w, v.system_proxy_snapshot);
  w.write_u16(v.mixed_port);
  w.write_text(v.system_proxy_bypass);
  w.write_bool(v.system_proxy_bypass_local);
  wire_write(w, v.default_dns);
  wire_write(w, v.lan_proxy_mode);
  wire_write(w, v.lan_proxy_auth);
  wire_write(w, v.experiments);
  w.write_bool(v.shipped_preset_dns_cleared);
  wire_write(w, v.reach_probe);
}

// ---- Automatic-group memory ----

Measured WireCodec<Measured>::read(WireReader& r) {
  Measured v;
  v.member = r.read_text();
  v.ping_ms = rd<std::optional<std::uint32_t>>(r);
  v.ping_at_ms = rd<std::optional<std::uint64_t>>(r);
  v.speed_bps = rd<std::optional<std::uint64_t>>(r);
  v.speed_at_ms = rd<std::optional<std::uint64_t>>(r);
  return v;
}
void WireCodec<Measured>::write(WireWriter& w, const Measured& v) {
  w.write_text(v.member);
  wire_write(w, v.ping_ms);
  wire_write(w, v.ping_at_ms);
  wire_write(w, v.speed_bps);
  wire_write(w, v.speed_at_ms);
}

KeyMemory WireCodec<KeyMemory>::read(WireReader& r) {
  KeyMemory v;
  v.only_marked = r.read_bool();
  v.marked = rd<std::vector<std::string>>(r);
  v.measured = rd<std::vector<Measured>>(r);
  return v;
}
void WireCodec<KeyMemory>::write(WireWriter& w, const KeyMemory& v) {
  w.write_bool(v.only_marked);
  wire_write(w, v.marked);
  wire_write(w, v.measured);
}

// ---- WgError ----

void WireCodec<WgError>::write(WireWriter& w, const WgError& v) {
  using core::records::WgFieldType;
  w.write_tag(static_cast<std::int32_t>(v.index()));
  for (const auto& f : v.fields()) {
    switch (f.type) {
      case WgFieldType::Text:
        w.write_text(f.text);
        break;
      case WgFieldType::U16:
        w.write_u16(static_cast<std::uint16_t>(f.number));
        break;
      case WgFieldType::U32:
        w.write_u32(static_cast<std::uint32_t>(f.number));
        break;
      case WgFieldType::U64:
        w.write_u64(f.number);
        break;
      case WgFieldType::Corp:
        wire_write(w, *f.corp);
        break;
    }
  }
}

// ---- Streams ----

std::int64_t parse_stream_port(std::string_view text) {
  std::int64_t port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc{} || ptr != end) {
    // The text came from the UI and may be anything; show only its length.
    throw WireError(fmt::format("bridge arguments: the stream port is not a decimal number ({} bytes)", text.size()));
  }
  return port;
}

}  // namespace vexo::bridge
