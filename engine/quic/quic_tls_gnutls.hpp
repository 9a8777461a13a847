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
// address, and the certificate must be valid for it. A request with
// session data resumes (a resumed session is not checked again: its
// ticket came from a checked one) and offers 0-RTT when asked.
QuicTlsFactory make_gnutls_client_tls(tls::TlsVerifierPtr verifier);

// Session tickets and 0-RTT on the server side: one ticket after each
// handshake, and 0-RTT data taken under GnuTLS's anti-replay check (a
// ClientHello seen once within the window). Shared by a server's backends.
class GnutlsServerTickets {
 public:
  static session::IoResult<std::shared_ptr<GnutlsServerTickets>> make();
  ~GnutlsServerTickets();
  GnutlsServerTickets(const GnutlsServerTickets&) = delete;
  GnutlsServerTickets& operator=(const GnutlsServerTickets&) = delete;

  // A new ticket key: tickets issued before resume nothing, so their
  // holders do the full handshake.
  session::IoResult<void> rotate();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  GnutlsServerTickets();
  std::unique_ptr<Impl> impl_;
};

// Server backends presenting `cert_pem` (the chain, end entity first) with
// `key_pem`; the request's ALPN list is what the server accepts, one of
// them is required. With `tickets`, sessions resume and may carry 0-RTT.
session::IoResult<QuicTlsFactory> make_gnutls_server_tls(std::string_view cert_pem, std::string_view key_pem,
                                                         std::shared_ptr<GnutlsServerTickets> tickets = nullptr);

}  // namespace vexo::engine::quic
