#pragma once
// Browser ClientHello fingerprints: the profiles a "client-fingerprint"
// names, the ClientHelloSpec each one builds (cipher suites, extensions in
// the browser's order, GREASE values, key shares, the ECH slot), the
// shuffle of the Chromium profiles, the GREASE ECH payload, the second hello
// after a HelloRetryRequest, and the serializer with its limits. The TLS 1.3
// client (engine/tls13) fills in the per-connection values and sends the
// result. Pure data and functions: no I/O, randomness injected.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::engine::tls13::hello {

using Bytes = std::vector<std::uint8_t>;

enum class BrowserFingerprint : std::uint8_t {
  Chrome131 = 0,
  Ios26 = 1,
  ChromeAndroid149 = 2,
  Edge150 = 3,
  Firefox152 = 4,
  ChromeQuic154 = 5,
};

// Whether the profile's extensions are shuffled (Chrome131,
// ChromeAndroid149, Edge150, ChromeQuic154).
bool shuffles(BrowserFingerprint fingerprint);

namespace group {
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kSecp521r1 = 0x0019;
inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kFfdhe2048 = 0x0100;
inline constexpr std::uint16_t kFfdhe3072 = 0x0101;
inline constexpr std::uint16_t kX25519MlKem768 = 0x11ec;
}  // namespace group

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

// Extension code points the pieces below name.
namespace ext_type {
inline constexpr std::uint16_t kServerName = 0x0000;
inline constexpr std::uint16_t kStatusRequest = 0x0005;
inline constexpr std::uint16_t kSupportedGroups = 0x000a;
inline constexpr std::uint16_t kEcPointFormats = 0x000b;
inline constexpr std::uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kAlpn = 0x0010;
inline constexpr std::uint16_t kSignedCertificateTimestamp = 0x0012;
inline constexpr std::uint16_t kPadding = 0x0015;
inline constexpr std::uint16_t kEncryptThenMac = 0x0016;
inline constexpr std::uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr std::uint16_t kCompressCertificate = 0x001b;
inline constexpr std::uint16_t kRecordSizeLimit = 0x001c;
inline constexpr std::uint16_t kDelegatedCredentials = 0x0022;
inline constexpr std::uint16_t kSessionTicket = 0x0023;
inline constexpr std::uint16_t kSupportedVersions = 0x002b;
inline constexpr std::uint16_t kCookie = 0x002c;
inline constexpr std::uint16_t kPskKeyExchangeModes = 0x002d;
inline constexpr std::uint16_t kSignatureAlgorithmsCert = 0x0032;
inline constexpr std::uint16_t kKeyShare = 0x0033;
inline constexpr std::uint16_t kQuicTransportParameters = 0x0039;
inline constexpr std::uint16_t kApplicationSettingsOld = 0x4469;
inline constexpr std::uint16_t kApplicationSettingsNew = 0x44cd;
inline constexpr std::uint16_t kTrustAnchors = 0xca34;
inline constexpr std::uint16_t kEchOuterExtensions = 0xfd00;
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext_type

struct KeyShareEntry {
  std::uint16_t group = 0;
  Bytes key;
  bool operator==(const KeyShareEntry&) const = default;
};

// One extension kind each; every kind has one wire form.
namespace ext {
struct ServerName {
  Bytes host;
  bool operator==(const ServerName&) const = default;
};
struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};
struct SupportedGroups {
  std::vector<std::uint16_t> groups;
  bool operator==(const SupportedGroups&) const = default;
};
struct EcPointFormats {
  Bytes formats;
  bool operator==(const EcPointFormats&) const = default;
};
struct SignatureAlgorithms {
  std::vector<std::uint16_t> schemes;
  bool operator==(const SignatureAlgorithms&) const = default;
};
struct Alpn {
  std::vector<std::string> protocols;
  bool operator==(const Alpn&) const = default;
};
struct SignedCertificateTimestamp {
  bool operator==(const SignedCertificateTimestamp&) const = default;
};
struct KeyShare {
  std::vector<KeyShareEntry> entries;
  bool operator==(const KeyShare&) const = default;
};
struct PskKeyExchangeModes {
  Bytes modes;
  bool operator==(const PskKeyExchangeModes&) const = default;
};
struct SupportedVersions {
  std::vector<std::uint16_t> versions;
  bool operator==(const SupportedVersions&) const = default;
};
struct CompressCertificate {
  std::vector<std::uint16_t> algorithms;
  bool operator==(const CompressCertificate&) const = default;
};
struct ExtendedMasterSecret {
  bool operator==(const ExtendedMasterSecret&) const = default;
};
struct SessionTicket {
  bool operator==(const SessionTicket&) const = default;
};
struct RecordSizeLimit {
  std::uint16_t limit = 0;
  bool operator==(const RecordSizeLimit&) const = default;
};
struct ApplicationSettingsOld {
  std::vector<std::string> protocols;
  bool operator==(const ApplicationSettingsOld&) const = default;
};
struct Padding {
  std::size_t target = 0;
  bool operator==(const Padding&) const = default;
};
struct Grease {
  std::uint16_t type = 0;
  Bytes body;
  bool operator==(const Grease&) const = default;
};
struct Raw {
  std::uint16_t type = 0;
  Bytes body;
  bool operator==(const Raw&) const = default;
};
struct EchOuter {
  std::uint16_t kdf = 0;
  std::uint16_t aead = 0;
  std::uint8_t config_id = 0;
  Bytes enc;
  Bytes payload;
  bool operator==(const EchOuter&) const = default;
};
struct EchInner {
  bool operator==(const EchInner&) const = default;
};
struct EchOuterExtensions {
  std::vector<std::uint16_t> types;
  bool operator==(const EchOuterExtensions&) const = default;
};
}  // namespace ext

using HelloExtension =
    std::variant<ext::ServerName, ext::StatusRequest, ext::SupportedGroups, ext::EcPointFormats,
                 ext::SignatureAlgorithms, ext::Alpn, ext::SignedCertificateTimestamp, ext::KeyShare,
                 ext::PskKeyExchangeModes, ext::SupportedVersions, ext::CompressCertificate, ext::ExtendedMasterSecret,
                 ext::SessionTicket, ext::RecordSizeLimit, ext::ApplicationSettingsOld, ext::Padding, ext::Grease,
                 ext::Raw, ext::EchOuter, ext::EchInner, ext::EchOuterExtensions>;

// The code point an extension writes.
std::uint16_t extension_type(const HelloExtension& extension);

struct ClientHelloSpec {
  std::uint16_t legacy_version = kTls12;
  std::vector<std::uint16_t> cipher_suites;
  Bytes compression_methods;
  std::vector<HelloExtension> extensions;
  bool operator==(const ClientHelloSpec&) const = default;
};

// Why a hello could not be built: the random source failed, or a general
// TLS error with its text (a limit, a missing ECH slot, ...).
struct HelloError {
  enum class Kind : std::uint8_t { FailedToGetRandomBytes, General };
  Kind kind = Kind::General;
  std::string text;
  bool operator==(const HelloError&) const = default;
};
template <class T>
using HelloResult = std::expected<T, HelloError>;

// Fills the span with random bytes; false when the source fails.
using RandomBytes = std::function<bool(std::span<std::uint8_t>)>;

using GreaseSeed = std::array<std::uint8_t, 16>;
// G0..G5 of a seed: 0x0a0a + 0x1010 * (seed[k] & 0x0f).
std::array<std::uint16_t, 6> grease_values(const GreaseSeed& seed);

inline constexpr std::size_t kHybridShareBytes = 1216;  // ML-KEM-768 key, then the x25519 key
inline constexpr std::size_t kSecp256r1ShareBytes = 65;

struct HelloInputs {
  BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131;
  std::string server_name;  // empty: no server name extension content (bytes as given)
  std::vector<std::string> alpn;
  GreaseSeed grease_seed{};
  std::array<std::uint8_t, 32> x25519{};
  std::optional<Bytes> hybrid;     // 1216 bytes
  std::optional<Bytes> secp256r1;  // 65 bytes, Firefox152
  // The stock hello's suites; unset: those the linked OpenSSL offers.
  std::optional<std::vector<std::uint16_t>> stock_suites;
};

// The profile's spec (tables of the fingerprints). Infallible.
ClientHelloSpec build_hello_spec(const HelloInputs& inputs);

// The hello of OpenSSL 3.0's stock client (TLS 1.2 floor, default suites,
// groups and schemes, its extension order, no GREASE) with an ECH slot
// last, for a stock connection that needs ECH. `fingerprint` is not read.
ClientHelloSpec build_stock_hello_spec(const HelloInputs& inputs);

// OpenSSL 3.0's client suites as Debian 12 first shipped it, with the
// renegotiation SCSV: for hellos that must not depend on the library's
// release (fuzz seeds), and the stock list when the library gives none.
std::vector<std::uint16_t> openssl30_default_suites();

// Permutes every extension but GREASE and padding (Fisher-Yates from the
// end, rejection-sampled draws of 8 big-endian bytes).
HelloResult<void> shuffle_extensions(std::vector<HelloExtension>& extensions, const RandomBytes& random);

// The GREASE encrypted-ClientHello body: `kept` unchanged when given,
// else a fresh one for the profile.
HelloResult<Bytes> grease_ech_payload(const std::optional<Bytes>& kept, const ClientHelloSpec& spec,
                                      BrowserFingerprint fingerprint, const RandomBytes& random,
                                      const std::optional<std::array<std::uint8_t, 32>>& x25519_enc);

// Puts a GREASE ECH body into the hello spec's ECH slot (the first raw 0xfe0d
// extension); without one the body is dropped.
void fill_ech_slot(ClientHelloSpec& spec, Bytes body);
// Replaces the first encrypted-ClientHello extension (raw slot or ECH kind)
// by a real offer; none: "the selected uTLS fingerprint has no
// encrypted_client_hello extension, so it cannot carry an ECH offer".
HelloResult<void> set_ech_extension(ClientHelloSpec& spec, ext::EchOuter offer);
// For the ECH inner hello: supported versions that are not exactly [TLS
// 1.3] become [TLS 1.3]; anything else needs no replacement.
std::optional<HelloExtension> inner_supported_versions(const HelloExtension& extension);

// The ECH inner hello made from the outer spec (its ECH slot becomes the
// inner marker, the server name becomes `server_name` or goes when that is
// empty, supported versions become TLS 1.3 only, EC point formats,
// extended master secret and session ticket go, the extensions an inner
// hello takes from the outer one become one ech_outer_extensions list at
// the place of the first, the rest is copied): `encoded` as it is
// encrypted, `full` with the referenced extensions in that list's place,
// as the server rebuilds it for the transcript.
struct InnerHello {
  ClientHelloSpec encoded;
  ClientHelloSpec full;
};
InnerHello ech_inner_hello(const ClientHelloSpec& outer, std::string_view server_name);
// The zero bytes after an encoded inner hello of `encoded_size` bytes that
// hide the server name's length and round the whole up to 32 (RFC 9849,
// section 6.1.3); a maximum name length of 0 counts as 255.
std::size_t ech_inner_padding(std::size_t encoded_size, std::size_t server_name_size, std::uint8_t maximum_name_length);

// Inserts `extension` just before the last GREASE extension, or at the end
// when there is none (QUIC transport parameters, the HRR cookie).
void insert_before_last_grease(ClientHelloSpec& spec, HelloExtension extension);

// The second ClientHello after a HelloRetryRequest, from the first one's
// kept spec: the key share becomes the single entry `share`; a cookie is
// inserted as raw 0x002c before the last GREASE extension ("HRR cookie
// exceeds 65535 bytes" over that). Order and GREASE values stay.
HelloResult<ClientHelloSpec> retry_hello_spec(const ClientHelloSpec& first, KeyShareEntry share,
                                              const std::optional<Bytes>& cookie);

// The serializer. Every limit fails with its text; nothing is truncated.
HelloResult<Bytes> serialize_hello_body(const ClientHelloSpec& spec, std::span<const std::uint8_t, 32> random,
                                        std::span<const std::uint8_t> session_id);
// Appends one extension; `extensions_written` is the byte count of the
// extensions already written (the padding extension pads up to its target).
HelloResult<void> serialize_extension(const HelloExtension& extension, Bytes& out, std::size_t extensions_written);
// Handshake type 0x01, 24-bit length, the body.
HelloResult<Bytes> wrap_handshake(std::span<const std::uint8_t> body);

// 16-bit list length, each protocol as a one-byte length and its name.
HelloResult<Bytes> alps_body(const std::vector<std::string>& protocols);
// The 138-byte reserving body of the ECH slot.
Bytes ech_placeholder_body();
// 16-bit list length, each identifier as a one-byte length and its bytes
// (raw 0xca34, ChromeQuic154's trust anchors).
HelloResult<Bytes> trust_anchors_body(const std::vector<Bytes>& identifiers);
// 16-bit list length, 2 bytes per signature scheme (raw 0x0022,
// Firefox152's delegated credentials).
HelloResult<Bytes> delegated_credentials_body(const std::vector<std::uint16_t>& schemes);

}  // namespace vexo::engine::tls13::hello
