#pragma once
// One entry of "proxies": the union OutboundProxyProtocol chosen by the
// entry's "type", and the records of the stream protocols.
//
// Unknown keys are ignored. Records with the common outbound fields read
// their own keys first and offer the rest to OutboundCommonOpts, so
// "password", "udp" and the TLS keys never reach the common part.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/engine_error.hpp"
#include "engine/config/outbound_common.hpp"
#include "engine/config/quic_outbound.hpp"
#include "engine/config/transport_opts.hpp"
#include "engine/config/wireguard_opts.hpp"
#include "engine/config/yaml_value.hpp"

namespace vexo::engine::config {

// "type": "direct"
struct OutboundDirect {
  std::string name;
  bool operator==(const OutboundDirect&) const = default;
};

// "type": "reject"
struct OutboundReject {
  std::string name;
  bool operator==(const OutboundReject&) const = default;
};

// "type": "ss"
struct OutboundShadowsocks {
  OutboundCommonOpts common;
  std::string cipher;
  std::string password;
  bool udp = true;
  std::optional<std::string> plugin;
  // Handed to the plugin layer as written.
  std::optional<std::map<std::string, YamlValue>> plugin_opts;
};

// "type": "socks5"
struct OutboundSocks5 {
  OutboundCommonOpts common;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool tls = false;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  bool udp = true;
  bool operator==(const OutboundSocks5&) const = default;
};

// "type": "anytls"
struct OutboundAnytls {
  OutboundCommonOpts common;
  std::string password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> fingerprint;
  std::optional<std::string> client_fingerprint;
  std::optional<bool> udp;
  std::optional<std::uint64_t> idle_session_check_interval;
  std::optional<std::uint64_t> idle_session_timeout;
  std::optional<std::uint64_t> min_idle_session;
  bool operator==(const OutboundAnytls&) const = default;
};

// "type": "trojan"
struct OutboundTrojan {
  OutboundCommonOpts common;
  std::string password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  std::optional<bool> udp;
  std::optional<std::string> network;
  std::optional<GrpcOpt> grpc_opts;
  std::optional<WsOpt> ws_opts;
  std::optional<EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;
  bool operator==(const OutboundTrojan&) const = default;
};

// "type": "vmess"
struct OutboundVmess {
  OutboundCommonOpts common;
  std::string uuid;
  std::uint16_t alter_id = 0;
  std::optional<std::string> cipher;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> server_name;
  std::optional<std::string> network;
  std::optional<WsOpt> ws_opts;
  std::optional<H2Opt> h2_opts;
  std::optional<GrpcOpt> grpc_opts;
  std::optional<EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;
  bool operator==(const OutboundVmess&) const = default;
};

// "type": "vless"
struct OutboundVless {
  OutboundCommonOpts common;
  std::string uuid;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> server_name;
  std::optional<std::string> network;
  std::optional<WsOpt> ws_opts;
  std::optional<H2Opt> h2_opts;
  std::optional<GrpcOpt> grpc_opts;
  std::optional<RealityOpt> reality_opts;
  std::optional<HttpUpgradeOpt> httpupgrade_opts;
  std::optional<XhttpOpt> xhttp_opts;
  std::optional<EchOpts> ech_opts;
  std::optional<std::string> flow;
  std::optional<std::string> client_fingerprint;
  std::optional<std::string> encryption;
  bool operator==(const OutboundVless&) const = default;
};

// The "type" names in union order.
inline constexpr std::array<std::string_view, 11> kOutboundTypes{
    "direct", "reject", "ss", "socks5", "anytls", "trojan", "vmess", "vless", "wireguard", "tuic", "hysteria2",
};

// Alternatives in the order of kOutboundTypes.
using OutboundProxyProtocol = std::variant<OutboundDirect, OutboundReject, OutboundShadowsocks, OutboundSocks5,
                                           OutboundAnytls, OutboundTrojan, OutboundVmess, OutboundVless,
                                           OutboundWireguard, OutboundTuic, OutboundHysteria2>;

// The "type" text of the definition.
std::string_view outbound_type(const OutboundProxyProtocol& proxy);
// The definition's name.
const std::string& outbound_name(const OutboundProxyProtocol& proxy);

// Reads one entry as the union: "type" first (wherever it stands), then the
// remaining keys as that kind's record. Errors name the key concerned.
ReadResult<OutboundProxyProtocol> read_outbound_proxy_protocol(const YamlValue& entry);

// Reads one "proxies" entry. Fails with "missing field `name` in outbound
// proxy protocol" when "name" is missing or not a text; any other failure
// names the entry (entry_parse_error).
std::expected<OutboundProxyProtocol, EngineError> parse_outbound_proxy(const YamlValue& entry);

}  // namespace vexo::engine::config
