#pragma once
// The way to a corporate gateway: the checked gateway address, the name
// lookup, the TCP attempts across its addresses and TLS with the profile's
// certificate rules (the system store with the host check, an optional
// custom CA of its own, pins over the public key). Also the failure value
// of the whole gateway client, `SignInError`, and the mapping of TLS and
// I/O failures to its user texts.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::proxy::openconnect {

using session::IoError;
using session::IoResult;

// The failure of the gateway client; `text` is the user text and the
// display text.
struct SignInError {
  enum class Kind : std::uint8_t {
    Unreachable,           // not reached, connection broke, no answer in time
    Rejected,              // an HTTP status outside 200..299 (`status`)
    PostureScan,           // the gateway asked for a posture scan
    ClientCertificate,     // the gateway asked for a client certificate
    BrowserSignIn,         // the gateway asked for a sign-in in a browser
    Protocol,              // any other protocol or local failure
    Refused,               // the gateway refused what the user answered
    UntrustedCertificate,  // the certificate was not trusted (`pin` it showed)
  };
  Kind kind = Kind::Protocol;
  std::string text;
  std::uint16_t status = 0;  // Rejected only
  std::string pin;           // UntrustedCertificate only; empty when none was seen

  static SignInError of(Kind kind, std::string text, std::uint16_t status = 0, std::string pin = {}) {
    SignInError error;
    error.kind = kind;
    error.text = std::move(text);
    error.status = status;
    error.pin = std::move(pin);
    return error;
  }
  static SignInError unreachable(std::string text) { return of(Kind::Unreachable, std::move(text)); }
  static SignInError rejected(std::uint16_t status, std::string text) {
    return of(Kind::Rejected, std::move(text), status);
  }
  static SignInError protocol(std::string text) { return of(Kind::Protocol, std::move(text)); }
  static SignInError refused(std::string text) { return of(Kind::Refused, std::move(text)); }
  static SignInError untrusted(std::string text, std::string pin) {
    return of(Kind::UntrustedCertificate, std::move(text), 0, std::move(pin));
  }

  const std::string& display() const { return text; }
  bool operator==(const SignInError&) const = default;
};
// "Unreachable", "Rejected", ...
std::string_view sign_in_error_kind_text(SignInError::Kind kind);
// "Rejected(401): text", "UntrustedCertificate(pin-sha256:...): text", "Kind: text".
std::ostream& operator<<(std::ostream& out, const SignInError& error);

template <typename T>
using SignInResult = std::expected<T, SignInError>;

// A checked gateway address: host in lower case (IPv6 without brackets),
// path kept as typed and always beginning with "/", port 443 by default.
struct GatewayAddress {
  std::string host;
  std::string path = "/";
  std::uint16_t port = 443;
  bool operator==(const GatewayAddress&) const = default;
};
std::ostream& operator<<(std::ostream& out, const GatewayAddress& address);

// The address the user typed ("vpn.example.com", "https://[::1]:8443/grp?x").
SignInResult<GatewayAddress> parse_gateway_address(std::string_view text);
// The Host value: the host (bracketed when it holds ':'), ":port" unless 443.
std::string gateway_authority(const GatewayAddress& address);
// "https://" + authority + path.
std::string gateway_url(const GatewayAddress& address);

// A redirect target or a form action.
struct SamePath {
  std::string path;
  bool operator==(const SamePath&) const = default;
};
struct OtherGateway {
  GatewayAddress address;
  bool operator==(const OtherGateway&) const = default;
};
using LocationTarget = std::variant<SamePath, OtherGateway>;
SignInResult<LocationTarget> resolve_location(std::string_view location, const GatewayAddress& current);

// The pin of the end-entity certificate each check was shown, read after a
// failed handshake to tell the user which pin the gateway presented.
class PinProbe {
 public:
  void set(std::string pin) {
    std::lock_guard lock(mutex_);
    pin_ = std::move(pin);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return pin_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> pin_;
};
using PinProbePtr = std::shared_ptr<PinProbe>;

// "pin-sha256:" + Base64 of the SHA-256 of the certificate's
// SubjectPublicKeyInfo; of the whole DER when it cannot be walked.
std::string certificate_pin(std::span<const std::uint8_t> der);
// The pin of the server's end-entity certificate on an established
// connection; none when it showed none.
std::optional<std::string> peer_certificate_pin(const SSL* ssl);

// The gateway certificate check, OpenSSL's certificate-verify callback
// (through engine/tls's install_verifier): a listed pin accepts at once
// (no chain, name or time check; the handshake's signature check stays),
// else the system store with the host check, else the custom CA's own
// store.
class CorpVerifier final : public tls::TlsVerifier {
 public:
  CorpVerifier(std::vector<std::string> pins, tls::TrustedRootsPtr custom, PinProbePtr probe,
               tls::TrustedRootsPtr system = nullptr);
  bool verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                 std::string& failure) const override;
  // "CorpVerifier { pins: [...], system: SystemStore, custom: Some(N anchors) | None, provider: OpenSSL, probe: ... }"
  std::string debug_text() const;

  const std::vector<std::string>& pins() const { return pins_; }
  const PinProbePtr& probe() const { return probe_; }

 private:
  std::vector<std::string> pins_;
  tls::TrustedRootsPtr custom_;
  PinProbePtr probe_;
};

// The TLS client configuration of one sign-in or tunnel session, shared by
// all its connections.
class CorpTlsConfig {
 public:
  CorpTlsConfig(SSL_CTX* ctx, std::shared_ptr<const CorpVerifier> verifier);
  ~CorpTlsConfig();
  CorpTlsConfig(const CorpTlsConfig&) = delete;
  CorpTlsConfig& operator=(const CorpTlsConfig&) = delete;
  SSL_CTX* ctx() const { return ctx_; }
  const CorpVerifier& verifier() const { return *verifier_; }

 private:
  std::shared_ptr<const CorpVerifier> verifier_;  // outlives ctx_, whose callback uses it
  SSL_CTX* ctx_;
};
using CorpTlsConfigPtr = std::shared_ptr<const CorpTlsConfig>;

struct GatewayTls {
  CorpTlsConfigPtr config;
  PinProbePtr probe;
};
// The configuration for a profile's custom CA text (none or blank: no
// custom store) and pin list; a Protocol failure for a bad CA text.
SignInResult<GatewayTls> load_custom_ca(const std::optional<std::string>& ca_pem, std::vector<std::string> pins);

// The host's addresses: the literal itself, else A then AAAA answers
// through the resolver's exchange, else its resolve; possibly none.
boost::asio::awaitable<std::vector<session::IpAddr>> resolve_gateway_name(std::string host,
                                                                          dns::DnsResolverPtr resolver);

// An established TLS connection to the gateway.
using GatewayStream = std::unique_ptr<transport::TlsStream>;

// Resolves (or dials through `dialer`), connects and runs the handshake,
// within 15 seconds in all. `dialer` null: a direct connection, its
// sockets pinned to `iface` when given (the engine's default outbound
// interface, which the engine side above this folder hands in, so that a
// direct gateway connection never loops into the TUN).
boost::asio::awaitable<SignInResult<GatewayStream>> open_gateway_tls(GatewayAddress address, CorpTlsConfigPtr config,
                                                                     PinProbePtr probe, dns::DnsResolverPtr resolver,
                                                                     stream::OutboundHandlerPtr dialer,
                                                                     stream::InterfacePtr iface = nullptr);

// The schedule of the attempts to one address, without I/O: up to three
// sockets, the next at once when none is pending or 3 s after the last
// began, until the address's slice ends.
struct AttemptStep {
  enum class Kind : std::uint8_t {
    Start,      // begin one more attempt now
    WaitUntil,  // wait for an attempt to end, or until `until`
    SliceOver,  // the slice ran out: "an address of the gateway did not answer"
    AllFailed,  // all three failed before the slice ended: the last failure
  };
  Kind kind = Kind::Start;
  std::chrono::steady_clock::time_point until{};
  bool operator==(const AttemptStep&) const = default;
};
AttemptStep next_attempt_step(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point slice_end, int started, int pending,
                              std::chrono::steady_clock::time_point last_start);
// Each address's share of the 15 s: 15 s divided by the number of addresses (at least 1).
std::chrono::milliseconds attempt_slice(std::size_t addresses);

// The direct connection's order of attempts: every IPv4 address before
// every IPv6 one (each family in its order), adjacent duplicates removed.
std::vector<session::SocketAddr> order_gateway_targets(const std::vector<session::IpAddr>& addresses,
                                                       std::uint16_t port);

// What the tunnel request connects with.
struct ZaviraConnection {
  GatewayAddress address;
  GatewayTls tls;
  std::string user_agent;   // "AnyConnect Windows 5.1.6.103" when blank
  std::string device_host;  // $COMPUTERNAME, else "localhost"
};
inline constexpr std::string_view kDefaultUserAgent = "AnyConnect Windows 5.1.6.103";
SignInResult<ZaviraConnection> prepare_zavira_connection(std::string_view gateway_url,
                                                         const std::optional<std::string>& ca_pem,
                                                         std::vector<std::string> pins,
                                                         const std::optional<std::string>& user_agent);

// Whether the text holds a control character: code points 0..31 and
// 127..159 (the C1 range as UTF-8 is C2 80..C2 9F).
bool has_control_character(std::string_view text);

// The user agent of a profile's text: the default when blank.
std::string effective_user_agent(const std::optional<std::string>& user_agent);

// A failure while the TLS handshake runs: the alert access_denied, a
// certificate failure (with the probe's pin), another TLS failure, I/O.
SignInError map_handshake_error(const IoError& error, const SSL* ssl, const PinProbe& probe);
// A failure while a request is written or an answer read; `answers_sent`
// when the request carried answers with a password.
SignInError map_exchange_error(const IoError& error, bool answers_sent);

// The texts of the mapping, for callers that match on them.
inline constexpr std::string_view kAccessDeniedText = "the gateway refused the connection (TLS alert access_denied)";
inline constexpr std::string_view kTimedOutText = "the gateway did not answer in time";

}  // namespace vexo::engine::proxy::openconnect
