#pragma once
// The TLS client settings of the core's own HTTPS requests (the connection
// test's download, subscription fetches, DNS over HTTPS): TLS 1.2 and 1.3
// with OpenSSL's default suites and groups, server certificates checked
// against the system trust store, no client certificate, no ALPN list.
// Made afresh on every call; nothing is shared between callers.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

#include "engine/tls/verifier.hpp"

namespace vexo::core::http {

struct TlsClientSettings {
  // Every SSL made from it is checked by `verifier`; bind each connection's
  // server name with engine::tls::ConnectionCheck.
  std::shared_ptr<boost::asio::ssl::context> context;
  // Referenced by the context: keep it as long as the context.
  engine::tls::TlsVerifierPtr verifier;
};

// Fails with "tls init: " (the context or its versions) or "tls verifier: "
// (the certificate check) followed by the reason. `roots` none: the system
// store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
std::expected<TlsClientSettings, std::string> tls_client_settings(engine::tls::TrustedRootsPtr roots = nullptr);

}  // namespace vexo::core::http
