#pragma once
// The layers a stream outbound puts on its TCP connection to the server,
// read from its record once for every protocol: the security layer (TLS
// with ECH and the browser profile, or REALITY) and then the network
// layer. A protocol fills in the keys its record has and the TLS options
// its own defaults give (server name, ALPN, verification); a network whose
// keys the protocol does not have is refused as unsupported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/grpc/grpc_opts.hpp"
#include "engine/proxy/transport/h2/h2_opts.hpp"
#include "engine/proxy/transport/httpupgrade/httpupgrade_opts.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/proxy/transport/ws/ws_opts.hpp"
#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"

namespace vexo::engine::proxy::transport::chain {

// A record's keys for its layers. The pointers name the record's own
// fields; null where the protocol has no such key.
struct ChainKeys {
  std::string_view proxy_name{};
  std::optional<std::string> network = std::nullopt;  // absent: "tcp"
  std::string_view server{};
  std::uint16_t port = 0;
  // The h2 host (else the server) and the grpc authority.
  std::optional<std::string> server_name = std::nullopt;

  const std::optional<ws::WsOpt>* ws = nullptr;
  const std::optional<h2::H2Opt>* h2 = nullptr;
  const std::optional<grpc::GrpcOpt>* grpc = nullptr;
  // These two take their defaults when the record leaves them out.
  const std::optional<httpupgrade::HttpUpgradeOpt>* httpupgrade = nullptr;
  const std::optional<xhttp::XhttpOpt>* xhttp = nullptr;

  // TLS: the protocol's options before ECH and the profile; unset for no
  // TLS. REALITY, when the record has it, takes the place of TLS.
  std::optional<TlsClientOptions> tls = std::nullopt;
  const std::optional<EchOpts>* ech = nullptr;
  std::optional<std::string> client_fingerprint = std::nullopt;
  const std::optional<RealityOpt>* reality = nullptr;
};

// The keys of a record that names them as the stream outbounds' records
// do ("common" with name, server and port; "network"; "ws_opts",
// "h2_opts", ...; "servername" or Trojan's "sni"; "ech_opts";
// "client_fingerprint"; "reality_opts"): the keys the record type lacks
// stay null. The TLS options are left to the protocol.
template <class Record>
ChainKeys chain_keys_of(const Record& record) {
  ChainKeys keys;
  keys.proxy_name = record.common.name;
  keys.network = record.network;
  keys.server = record.common.server;
  keys.port = record.common.port;
  if constexpr (requires { record.sni; }) {
    keys.server_name = record.sni;
  } else {
    keys.server_name = record.server_name;
  }
  if constexpr (requires { record.ws_opts; }) keys.ws = &record.ws_opts;
  if constexpr (requires { record.h2_opts; }) keys.h2 = &record.h2_opts;
  if constexpr (requires { record.grpc_opts; }) keys.grpc = &record.grpc_opts;
  if constexpr (requires { record.httpupgrade_opts; }) keys.httpupgrade = &record.httpupgrade_opts;
  if constexpr (requires { record.xhttp_opts; }) keys.xhttp = &record.xhttp_opts;
  keys.ech = &record.ech_opts;
  keys.client_fingerprint = record.client_fingerprint;
  if constexpr (requires { record.reality_opts; }) keys.reality = &record.reality_opts;
  return keys;
}

// How a protocol words its refusals: "invalid ws options: ..." or, with
// options_word "_opts", "invalid ws_opts: ..."; "unsupported network: X".
struct Wording {
  std::string_view options_word = " options";
  std::string_view unsupported = "unsupported network: ";
};

struct Layers {
  StreamTransportPtr security;  // none without TLS or REALITY
  StreamTransportPtr network;   // none for "tcp"
};

// The unknown-fingerprint rule of every chain: an unknown name falls back
// to the browser hello where the protocol has REALITY (`keys.reality`
// set), else to the stock hello.
UnknownFingerprint unknown_fingerprint_rule(const ChainKeys& keys);

// TLS options with "ech-opts" and the browser profile applied (its ALPN by
// `network`); "ech config: ..." on a bad ECH configuration.
std::expected<TlsClientOptions, std::string> finish_tls(TlsClientOptions tls, const std::optional<EchOpts>* ech,
                                                        std::optional<BrowserFingerprint> fingerprint,
                                                        const std::optional<std::string>& network,
                                                        std::string_view proxy_name);

// The security layer, then the network layer; the first refusal's text.
// The profile is read (and logged) only when there is a security layer.
std::expected<Layers, std::string> build_layers(const ChainKeys& keys, const log::Logger& log,
                                                const Wording& wording = {});

}  // namespace vexo::engine::proxy::transport::chain
