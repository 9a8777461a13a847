#pragma once
// The browser-like QUIC hello: a QuicTlsBackend whose TLS is our own
// TLS 1.3 client with the ChromeQuic154 hello and whose packet protection
// is libcrypto's, with the connection's transport parameters rewritten to
// Chrome's set and order. ngtcp2 drives it through crypto callbacks of our
// own (no crypto helper library underneath).
//
// Resumption: a request's session data is a tls13::ResumptionSession in
// its storage form (encode_session), and each ticket the server sends comes
// back as one; with early data asked for and allowed by the ticket, the
// 0-RTT keys go to ngtcp2 with the hello.
//
// The rewrite advertises max_datagram_frame_size 65536: callers set the
// connection's QuicSettings::max_datagram_frame_size to
// kBrowserMaxDatagramFrameSize, so that ngtcp2 takes what the hello offers.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/quic/browser/tparams/quic_varint.hpp"
#include "engine/quic/quic_tls.hpp"
#include "engine/tls/ech.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::quic::browser {

using tparams::kBrowserMaxDatagramFrameSize;

struct BrowserQuicTlsOptions {
  // The certificate check: with a pin (lower-case hex SHA-256 of the end
  // entity, any letter case) the pin decides, and with `skip` nothing
  // more; without one, `skip` accepts any certificate; otherwise the
  // chain must verify against `roots` for the server name.
  std::optional<std::string> certificate_pin;
  bool skip_cert_verify = false;
  tls::TrustedRootsPtr roots;  // the system store when null
  // When set, decides instead of the three above (the standard hello's
  // check, kept when that hello moves here for ECH).
  tls::TlsVerifierPtr verifier;

  // Encrypted Client Hello: the ECHConfigList of a real offer; without one
  // the hello's ECH slot carries GREASE.
  std::optional<Bytes> ech_config_list;
  // The standard library's hello shape with an ECH slot instead of
  // Chrome's, for a standard-hello outbound that asks for ECH (GnuTLS
  // cannot send it). Its transport parameters go out as the connection
  // encoded them, as the standard hello's do: callers keep their datagram
  // frame size.
  bool stock_hello = false;

  // Injected for tests: the random source of the rewrite (the system
  // generator when null), a look at each hello's transport parameters as
  // sent, the NSS key log.
  tparams::RandomSource random;
  std::function<void(std::span<const std::uint8_t>)> on_transport_parameters;
  std::function<void(std::string_view line)> key_log;
};

// What the hello carries as transport parameters: the connection's own
// (`own`, ngtcp2's encoding) rewritten to Chrome's set and order for
// `version`; `own` unchanged, with a warning, when it cannot be parsed.
tparams::Bytes browser_transport_parameters(std::span<const std::uint8_t> own, const tparams::RandomSource& random,
                                            std::uint32_t version);

// One backend per connection attempt: the request's version picks the TLS
// variant (version 1 and drafts 33-34, or drafts 29-32; any other is
// Unsupported), its server name must be a DNS name or an IP address
// (InvalidInput otherwise), its ALPN list goes into the hello.
QuicTlsFactory make_browser_quic_tls(BrowserQuicTlsOptions options);

// The TLS side a QUIC outbound dials with: the browser hello, or the
// standard hello on GnuTLS with the default verifier; either checks the
// certificate by the pin (when given) and the skip switch. With an ECH
// setting other than none the browser hello carries it (a list: a real
// offer; GREASE: its slot as always), and the standard hello becomes our
// own client with the stock-shaped hello, which can carry it.
QuicTlsFactory make_quic_client_tls(bool browser_hello, std::optional<std::string> certificate_pin,
                                    bool skip_cert_verify, const std::optional<tls::EchSetting>& ech = std::nullopt);

}  // namespace vexo::engine::quic::browser
