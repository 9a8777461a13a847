#pragma once
// The outbound kinds that run over QUIC: "tuic" and "hysteria2".
//
// OutboundTuic shares the common outbound fields: its own keys are read
// first and the rest offered to OutboundCommonOpts. OutboundHysteria2 has
// its own "name", "server" and "port" and no "connect-via". Unknown keys
// (a tuic "udp", a hysteria2 "dialer-proxy") are ignored. The records keep
// what was written; effective values of absent keys are the outbounds'.
//
// No message of these readers quotes a password, a user id or any other
// value of the entry: errors name the key, the expected form and the
// position.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/outbound_common.hpp"
#include "engine/config/transport_opts.hpp"
#include "engine/config/yaml_value.hpp"

namespace vexo::engine::config {

// A UUID, 16 bytes in network order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Lower-case hyphenated form.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};
// The hyphenated form (8-4-4-4-12 hex digits), optionally in braces or after
// "urn:uuid:", or the 32 hex digits alone; either letter case.
std::optional<Uuid> parse_uuid(std::string_view text);

// "type": "tuic"
struct OutboundTuic {
  OutboundCommonOpts common;
  Uuid uuid;
  std::string password;
  std::optional<std::string> ip;
  std::optional<std::uint64_t> heartbeat_interval;  // milliseconds
  std::optional<std::vector<std::string>> alpn;
  std::optional<bool> disable_sni;
  std::optional<bool> reduce_rtt;
  std::optional<std::uint64_t> request_timeout;  // milliseconds
  std::optional<std::string> udp_relay_mode;
  std::optional<std::string> congestion_controller;
  std::optional<std::uint64_t> max_udp_relay_packet_size;
  std::optional<bool> fast_open;
  std::optional<bool> skip_cert_verify;
  std::optional<std::uint64_t> max_open_stream;
  std::optional<std::string> sni;  // blank is absent
  std::optional<std::uint64_t> gc_interval;
  std::optional<std::uint64_t> gc_lifetime;
  std::optional<std::uint64_t> send_window;
  std::optional<std::uint64_t> receive_window;
  std::optional<EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;

  // 0-RTT set-up is asked for by either "reduce-rtt" or "fast-open".
  bool zero_rtt() const { return reduce_rtt.value_or(false) || fast_open.value_or(false); }
  bool operator==(const OutboundTuic&) const = default;
};

// "obfs" of a hysteria2 entry.
enum class Hysteria2Obfs : std::uint8_t { Salamander = 0, Gecko = 1 };
// "salamander", "gecko".
std::string_view hysteria2_obfs_text(Hysteria2Obfs obfs);
ReadResult<Hysteria2Obfs> read_hysteria2_obfs(const YamlValue& value);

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
  bool skip_cert_verify = false;  // required: there is no default
  std::optional<std::string> ca;
  std::optional<std::string> ca_str;
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> udp_mtu;
  std::optional<bool> disable_mtu_discovery;
  std::optional<std::uint64_t> cwnd;
  std::optional<EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;

  bool operator==(const OutboundHysteria2&) const = default;
};

// Read one "proxies" entry (a mapping; "type" is the union's and ignored
// here). A value of the wrong form fails before a missing key; missing keys
// are named in field order: tuic "uuid", "password", then the common
// "name", "server", "port"; hysteria2 "name", "server", "port", "password",
// "skip-cert-verify".
ReadResult<OutboundTuic> read_outbound_tuic(const YamlValue& entry);
ReadResult<OutboundHysteria2> read_outbound_hysteria2(const YamlValue& entry);

}  // namespace vexo::engine::config
