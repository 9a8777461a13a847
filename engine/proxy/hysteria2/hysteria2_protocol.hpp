#pragma once
// The "hysteria2" entry of "proxies" and the protocol's registration. The
// record has its own "name", "server" and "port" and no "connect-via";
// unknown keys (a "dialer-proxy") are ignored. No message quotes a password
// or any other value of the entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::hysteria2 {

// "obfs" of a hysteria2 entry.
enum class Hysteria2Obfs : std::uint8_t { Salamander = 0, Gecko = 1 };
// "salamander", "gecko".
std::string_view hysteria2_obfs_text(Hysteria2Obfs obfs);
schema::ReadResult<Hysteria2Obfs> read_hysteria2_obfs(const schema::YamlValue& value);

// "type": "hysteria2"
struct OutboundHysteria2 {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  // The ports to hop between, as written; the outbound reads it.
  std::optional<std::string> ports;
  // Text as written; an integer is kept as its decimal text.
  std::optional<std::string> hop_interval;
  std::optional<std::string> hop_interval_max;
  std::string password;
  std::optional<Hysteria2Obfs> obfs;
  std::optional<std::string> obfs_password;
  std::optional<std::uint64_t> obfs_min_packet_size;
  std::optional<std::uint64_t> obfs_max_packet_size;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::uint64_t> up;
  std::optional<std::uint64_t> down;
  std::optional<std::string> sni;  // blank is absent
  bool skip_cert_verify = false;   // required: there is no default
  std::optional<std::string> ca;
  std::optional<std::string> ca_str;
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> udp_mtu;
  std::optional<bool> disable_mtu_discovery;
  std::optional<std::uint64_t> cwnd;
  std::optional<transport::EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;

  bool operator==(const OutboundHysteria2&) const = default;
};

// Reads one "proxies" entry. A value of the wrong form fails before a
// missing key; missing keys are named in field order: "name", "server",
// "port", "password", "skip-cert-verify".
schema::ReadResult<OutboundHysteria2> read_outbound_hysteria2(const schema::YamlValue& entry);

// Registers the "hysteria2" outbound: its reader and its converter.
void register_protocol();

}  // namespace vexo::engine::proxy::hysteria2
