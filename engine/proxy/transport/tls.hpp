#pragma once
// The TLS layer of a stream outbound (OpenSSL, the stock ClientHello): SNI,
// ALPN and the expected ALPN, certificate verification by the engine's
// shared verifier (engine/tls: the system store or skipped, an optional
// SHA-256 pin of the server certificate), and the NSS key log when
// SSLKEYLOGFILE names a file. A browser fingerprint
// named in the options falls back to the stock hello until the browser
// hellos exist.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/stream_transport.hpp"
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
  bool skip_cert_verify = false;
  // Lower-case hex SHA-256 of the server's end-entity certificate.
  std::optional<std::string> certificate_pin;
  // The anchors of the chain check; none means the system store.
  tls::TrustedRootsPtr roots;
};

class TlsTransport;
// Never fails: option problems surface at the handshake.
StreamTransportPtr make_tls_transport(TlsClientOptions options);

}  // namespace vexo::engine::proxy::transport
