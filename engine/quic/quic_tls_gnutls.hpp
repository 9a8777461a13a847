#pragma once
// The standard TLS side of QUIC: GnuTLS through ngtcp2's crypto helper
// library. The client checks the server's chain with the engine's
// verifiers (pin, skip, chain and name); the server side serves one
// certificate (tests, and any future listener).

#include <memory>
#include <string_view>

#include "engine/quic/quic_tls.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::quic {

// Client backends checking the server with `verifier` (make_default_tls_verifier
// and friends). The request's server name is sent as SNI unless it is an IP
// address, and the certificate must be valid for it.
QuicTlsFactory make_gnutls_client_tls(tls::TlsVerifierPtr verifier);

// Server backends presenting `cert_pem` (the chain, end entity first) with
// `key_pem`; the request's ALPN list is what the server accepts, one of
// them is required.
session::IoResult<QuicTlsFactory> make_gnutls_server_tls(std::string_view cert_pem, std::string_view key_pem);

}  // namespace vexo::engine::quic
