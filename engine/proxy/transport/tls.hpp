#pragma once
// The TLS layer of a stream outbound: SNI, ALPN and the expected ALPN,
// certificate verification by the engine's shared verifier (engine/tls: the
// system store or skipped, an optional SHA-256 pin of the server
// certificate), and the NSS key log when SSLKEYLOGFILE names a file. The
// hello is OpenSSL's stock one, or with a browser fingerprint the profile's
// hello from our own TLS 1.3 client (engine/tls13). OpenSSL cannot send
// Encrypted Client Hello, so a stock hello with ECH is our client's too,
// shaped as OpenSSL's.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/tls/ech.hpp"
#include "engine/tls/verifier.hpp"
#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::proxy::transport {

// The browser hello profiles a configuration can name ("chrome", "firefox",
// ...); see fingerprint.hpp for the name mapping.
using BrowserFingerprint = tls13::hello::BrowserFingerprint;

struct TlsClientOptions {
  std::string server_name;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> expected_alpn;
  std::optional<BrowserFingerprint> fingerprint;
  std::optional<std::vector<std::string>> fingerprint_alpn;
  // ECH of the stock hello and of the browser hello: a configuration list
  // or GREASE; none is no ECH (the browser hellos then still send GREASE
  // ECH, as browsers do).
  std::optional<tls::EchSetting> ech;
  std::optional<tls::EchSetting> fingerprint_ech;
  bool skip_cert_verify = false;
  // Lower-case hex SHA-256 of the server's end-entity certificate.
  std::optional<std::string> certificate_pin;
  // The anchors of the chain check; none means the system store.
  tls::TrustedRootsPtr roots;
};

// Fills `ech` and `fingerprint_ech` from the outbound's "ech-opts" (`name`
// is the outbound's, for the log lines); the resolution's error otherwise,
// which the converters report as "ech config: {error}".
std::expected<TlsClientOptions, std::string> apply_ech_options(TlsClientOptions options,
                                                               const std::optional<EchOpts>& opts,
                                                               std::string_view name);

class TlsTransport;
// Never fails: option problems surface at the handshake.
StreamTransportPtr make_tls_transport(TlsClientOptions options);

}  // namespace vexo::engine::proxy::transport
