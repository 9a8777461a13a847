#pragma once
// Our TLS 1.3 client, for the hellos a stock library cannot send (browser
// fingerprints, REALITY). Two sans-I/O layers:
// - ClientHandshake (handshake.hpp): handshake messages in and out per
//   epoch, traffic secrets out; the QUIC layer drives it over CRYPTO frames.
// - Tls13Connection (this file): the TCP form, the handshake over the
//   record layer: raw bytes from the server in, raw bytes to send out,
//   application data both ways, post-handshake messages (tickets,
//   KeyUpdate) and alerts.
// The asynchronous stream over a ProxyStream lives with the TLS layer in
// engine/proxy/transport/utls.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::tls13 {

using Bytes = std::vector<std::uint8_t>;
using hello::BrowserFingerprint;

enum class CipherSuite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  Chacha20Poly1305Sha256 = 0x1303,
};

// Where handshake bytes and secrets belong (QUIC's packet number spaces
// have the first three). Early is the 0-RTT write secret: QUIC's early
// keys, sent in the Application space before the handshake ends.
enum class Epoch : std::uint8_t { Initial, Handshake, Application, Early };

struct TrafficSecret {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  Bytes secret;  // the HKDF traffic secret; keys and IVs are derived from it
};

// A failed handshake or connection: its text (the connection's error), and
// the alert it sends, when it sends one.
struct TlsError {
  enum class Kind : std::uint8_t {
    General,
    FailedToGetRandomBytes,
    FailedToGetCurrentTime,
    PeerAlert,       // the server sent a fatal alert (`alert` is its description)
    BadCertificate,  // the certificate check refused the server
    Decode,          // the server's bytes break TLS
  };
  Kind kind = Kind::General;
  std::string text;
  std::optional<std::uint8_t> alert;
};
template <class T>
using TlsResult = std::expected<T, TlsError>;

// Alert descriptions the client sends or names.
namespace alert {
inline constexpr std::uint8_t kCloseNotify = 0;
inline constexpr std::uint8_t kUnexpectedMessage = 10;
inline constexpr std::uint8_t kBadRecordMac = 20;
inline constexpr std::uint8_t kRecordOverflow = 22;
inline constexpr std::uint8_t kHandshakeFailure = 40;
inline constexpr std::uint8_t kBadCertificate = 42;
inline constexpr std::uint8_t kCertificateRevoked = 44;
inline constexpr std::uint8_t kCertificateExpired = 45;
inline constexpr std::uint8_t kCertificateUnknown = 46;
inline constexpr std::uint8_t kIllegalParameter = 47;
inline constexpr std::uint8_t kUnknownCa = 48;
inline constexpr std::uint8_t kDecodeError = 50;
inline constexpr std::uint8_t kDecryptError = 51;
inline constexpr std::uint8_t kProtocolVersion = 70;
inline constexpr std::uint8_t kInternalError = 80;
inline constexpr std::uint8_t kUserCanceled = 90;
inline constexpr std::uint8_t kMissingExtension = 109;
inline constexpr std::uint8_t kUnsupportedExtension = 110;
inline constexpr std::uint8_t kNoApplicationProtocol = 120;
inline constexpr std::uint8_t kEchRequired = 121;

// The alert's name ("handshake_failure"), or its number for an unknown one.
std::string name(std::uint8_t description);
}  // namespace alert

// The server's certificate and handshake signature, as the caller checks
// them. The default one (verifier.hpp) runs the engine's TlsVerifier over
// the chain for the server name; REALITY has its own.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // `chain` is the server's certificates in DER, end entity first.
  virtual TlsResult<void> verify_chain(const std::vector<Bytes>& chain, const std::string& server_name) const = 0;
  // The CertificateVerify signature `signature` with scheme `scheme` over
  // `message` (the TLS 1.3 signed content) by the end entity `leaf`.
  virtual TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature) const = 0;
  // Whether verify_signature is asked about a `scheme` the hello did not
  // offer (REALITY's Ed25519 certificates) instead of the handshake
  // refusing it with illegal_parameter. None by default.
  virtual bool accepts_unoffered_scheme(std::uint16_t scheme) const {
    (void)scheme;
    return false;
  }
};
using CertificateVerifierPtr = std::shared_ptr<const CertificateVerifier>;

// A session to resume, from one NewSessionTicket (RFC 8446, section 4.6.1).
// The PSK is a secret: whoever keeps the record keeps it as one.
struct ResumptionSession {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;  // resumable under a suite of the same hash
  Bytes ticket;
  // HKDF-Expand-Label(resumption_master_secret, "resumption", ticket_nonce, Hash.length).
  Bytes psk;
  std::uint32_t age_add = 0;
  std::chrono::system_clock::time_point received{};
  std::chrono::seconds lifetime{0};       // the server's, capped at 7 days
  std::uint32_t max_early_data_size = 0;  // 0: no 0-RTT on this ticket
  std::optional<std::string> alpn;        // the protocol of the connection it came from
  std::string server_name;
  // QUIC: the server's transport parameters on the connection the ticket
  // came from; 0-RTT is sent under them (RFC 9000, section 7.4.1).
  std::optional<Bytes> quic_transport_parameters;
};

// What a handshake is made with. The hooks are optional.
struct ClientConfig {
  BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131;
  std::string server_name;  // SNI (left out for an IP address) and the name the verifier checks
  // False leaves the server_name extension out (the verifier still checks
  // server_name): TUIC's "disable-sni".
  bool send_server_name = true;
  std::vector<std::string> alpn;
  hello::GreaseSeed grease_seed{};  // drawn fresh per connection by the caller
  CertificateVerifierPtr verifier;  // required
  // QUIC: the transport parameters extension's body, and its code point
  // (0xffa5 in the QUIC drafts); the server answers under the same one.
  std::optional<Bytes> quic_transport_parameters;
  std::uint16_t quic_transport_parameters_type = hello::ext_type::kQuicTransportParameters;

  // REALITY: the legacy session id, from the client random, the ClientHello
  // handshake message serialised with 32 zero bytes as its session id, and
  // the private key of the x25519 share. Without it the session id is 32
  // random bytes.
  std::function<TlsResult<std::array<std::uint8_t, 32>>(std::span<const std::uint8_t, 32> client_random,
                                                        std::span<const std::uint8_t> hello_message,
                                                        std::span<const std::uint8_t, 32> x25519_private)>
      session_id;
  // Told of a HelloRetryRequest (the group asked for, none when it only
  // sends a cookie); an error ends the handshake with it (REALITY).
  std::function<TlsResult<void>(std::optional<std::uint16_t> group)> on_hello_retry;
  // The ClientHello and ServerHello handshake messages as sent and received.
  std::function<void(std::span<const std::uint8_t>)> on_client_hello;
  std::function<void(std::span<const std::uint8_t>)> on_server_hello;

  // The NSS key log: one line per traffic secret ("CLIENT_HANDSHAKE_TRAFFIC_SECRET
  // <client random> <secret>", hex), for SSLKEYLOGFILE. Off when null.
  std::function<void(std::string_view line)> key_log;

  // Encrypted Client Hello: an ECHConfigList (RFC 9849) as
  // tls::resolve_ech_option left it. With one, the hello's ECH slot carries
  // a real offer for a configuration of the list and server_name travels in
  // the inner hello only; without one the slot carries GREASE ECH.
  std::optional<Bytes> ech_config_list;
  // The hello shaped as OpenSSL's stock one, plus an ECH slot: the stock TLS
  // path takes it when it needs ECH, which OpenSSL cannot send. The
  // fingerprint is then not used.
  bool stock_hello = false;
  // Its suites; unset: those the linked OpenSSL offers.
  std::optional<std::vector<std::uint16_t>> stock_suites;

  // Resumption (resumption.hpp): the session to offer as a PSK with (EC)DHE.
  // One that has expired, is for another server name or has a hash no
  // offered suite shares goes unoffered (a full handshake).
  std::optional<ResumptionSession> resume;
  // 0-RTT with `resume`, when its ticket allows early data and its ALPN is
  // still offered: the early_data extension, and the client early traffic
  // secret as a WriteSecret event at Epoch::Early (QUIC's 0-RTT keys).
  // QUIC only; over TCP it is not offered.
  bool early_data = false;
  // Each NewSessionTicket the server sends after the handshake, as a
  // session to resume (the record's fields filled in from this connection).
  std::function<void(ResumptionSession)> on_session;

  // Injected for tests; the secure random source and the system clock when
  // null. The handshake itself reads no clock: `now` is for the hooks
  // (REALITY's token).
  hello::RandomBytes random;
  std::function<std::optional<std::chrono::system_clock::time_point>()> now;
};

// What the handshake settled.
struct HandshakeSummary {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  std::uint16_t group = 0;
  std::optional<std::string> alpn;
  std::vector<Bytes> peer_chain;  // DER, end entity first
  bool hello_retried = false;
  std::uint16_t signature_scheme = 0;  // of the server's CertificateVerify
  // The server's application settings (ALPS) for the protocol chosen.
  std::optional<Bytes> peer_application_settings;
  // The server's record_size_limit (its largest record plaintext and
  // content type), when it sent one.
  std::optional<std::uint16_t> peer_record_size_limit;
  // QUIC: the server's transport parameters extension body.
  std::optional<Bytes> peer_quic_transport_parameters;
  // With a real ECH offer: whether the server took the inner hello. A
  // rejection fails the handshake, so a finished one with an offer always
  // has it true.
  bool ech_accepted = false;
  // The server took the offered session (no certificate then: peer_chain
  // is empty), and with it the 0-RTT data (early_data in its
  // EncryptedExtensions). Offered early data the server did not take is
  // lost: the caller sends it again under the 1-RTT keys.
  bool resumed = false;
  bool early_data_offered = false;
  bool early_data_accepted = false;
};

// The TCP form: records over a byte stream. Not thread-safe; one strand.
class Tls13Connection {
 public:
  // Fails only on a config that cannot start (no verifier, a random
  // source that fails while building the hello).
  static TlsResult<std::unique_ptr<Tls13Connection>> create(ClientConfig config);
  virtual ~Tls13Connection() = default;

  // Bytes to write to the server (the ClientHello right after create, then
  // records, alerts); appended to `out`, taken from the connection.
  virtual void take_output(Bytes& out) = 0;
  // Bytes read from the server. Every whole record is taken; a partial one
  // waits for its rest. Plaintext stays until read: the caller stops
  // feeding while plaintext_available() is high. An error is fatal; its
  // alert (when any) is queued for take_output first.
  virtual TlsResult<void> feed(std::span<const std::uint8_t> bytes) = 0;
  // The server ended the byte stream (EOF): fails unless close_notify came.
  virtual TlsResult<void> feed_eof() = 0;

  virtual bool handshake_done() const = 0;
  virtual const HandshakeSummary& summary() const = 0;

  // Application data received and not yet taken, in order.
  virtual std::size_t plaintext_available() const = 0;
  virtual std::size_t read_plaintext(std::span<std::uint8_t> out) = 0;
  // close_notify received: no more plaintext will come.
  virtual bool peer_closed() const = 0;

  // Seals application data into records (handshake done); at most 2^14
  // bytes per record.
  virtual TlsResult<void> write_plaintext(std::span<const std::uint8_t> data) = 0;
  // Queues close_notify.
  virtual void close() = 0;

  // For the splice: raw bytes fed but not yet taken into a record (after
  // the last record the server's unencrypted bytes), taken from the
  // connection.
  virtual Bytes take_unprocessed() = 0;
};

}  // namespace vexo::engine::tls13
