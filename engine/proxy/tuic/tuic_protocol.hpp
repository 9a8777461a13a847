#pragma once
// The "tuic" entry of "proxies" (TUIC over QUIC) and the protocol's
// registration. The record shares the common outbound fields: its own keys
// are read first and the rest offered to the common part. Unknown keys (a
// "udp") are ignored. The record keeps what was written; effective values
// of absent keys are the outbound's. No message quotes a password, a user
// id or any other value of the entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/uuid.hpp"
#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::tuic {

// "type": "tuic"
struct OutboundTuic {
  schema::OutboundCommonOpts common;
  encoding::Uuid uuid;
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
  std::optional<transport::EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;

  // 0-RTT set-up is asked for by either "reduce-rtt" or "fast-open".
  bool zero_rtt() const { return reduce_rtt.value_or(false) || fast_open.value_or(false); }
  bool operator==(const OutboundTuic&) const = default;
};

// Reads one "proxies" entry (a mapping; "type" is the kind table's). A value
// of the wrong form fails before a missing key; missing keys are named in
// field order: "uuid", "password", then the common "name", "server", "port".
schema::ReadResult<OutboundTuic> read_outbound_tuic(const schema::YamlValue& entry);

// Registers the "tuic" outbound: its reader and its converter.
void register_protocol();

}  // namespace vexo::engine::proxy::tuic
