#pragma once
// The tunnel request on a fresh TLS connection to the gateway:
// "CONNECT /CSCOSSLC/tunnel" with the cookie, the link parameters and the
// DTLS offer; the gateway's 200 answer pushes the tunnel's configuration in
// its X-CSTP headers and its DTLS choice in its X-DTLS headers. The request
// text, the offer and the two header readers are sans-I/O; request_zavira
// is the one asynchronous attempt over them.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls_suites.hpp"
#include "engine/proxy/openconnect/http.hpp"
#include "engine/proxy/openconnect/tls.hpp"
#include "engine/proxy/openconnect/wire.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::openconnect {

// Answer headers as received, in order (names as sent).
using ZaviraHeaders = HeaderList;
using Seconds = std::chrono::seconds;

inline constexpr std::string_view kZaviraRequestPath = "/CSCOSSLC/tunnel";
inline constexpr std::uint16_t kDefaultZaviraMtu = 1300;
inline constexpr std::size_t kZaviraReceiveCapacity = 16384;

// The profile's DTLS cipher setting.
struct DtlsCipherDefault {
  bool operator==(const DtlsCipherDefault&) const = default;
};
struct DtlsCipherOff {
  bool operator==(const DtlsCipherOff&) const = default;
};
struct DtlsCipherCustom {
  std::vector<std::string> names;  // offered for DTLS 1.0 framing only
  bool operator==(const DtlsCipherCustom&) const = default;
};
using DtlsCipherChoice = std::variant<DtlsCipherDefault, DtlsCipherOff, DtlsCipherCustom>;

// Made once per attempt: the master secret is new every time.
struct DtlsOffer {
  DtlsCipherChoice cipher_choice;
  std::array<std::uint8_t, 48> master_secret{};
};

// The X-CSTP answer: the tunnel's configuration.
struct ZaviraConfig {
  std::vector<session::IpAddr> dns;
  std::vector<session::IpNetwork> split_include;
  std::vector<session::IpNetwork> split_exclude;
  std::vector<std::string> split_dns;
  std::optional<std::string> default_domain;
  std::optional<std::string> banner;
  std::optional<Seconds> dpd;
  std::optional<Seconds> keepalive;
  std::optional<Seconds> idle_timeout;
  std::optional<Seconds> session_timeout;
  std::optional<Seconds> rekey_time;
  boost::asio::ip::address_v4 address;
  std::uint16_t mtu = kDefaultZaviraMtu;
  std::optional<boost::asio::ip::address_v4> netmask;
  bool ipv6_offered = false;
  bool split_include_sent = false;

  bool operator==(const ZaviraConfig&) const = default;
};

// The gateway's DTLS choice.
struct DtlsModePsk {
  std::vector<std::uint8_t> app_id;
  bool operator==(const DtlsModePsk&) const = default;
};
struct DtlsModeResume {
  const DtlsCipherSuite* suite = nullptr;
  std::vector<std::uint8_t> session_id;
  bool operator==(const DtlsModeResume&) const = default;
};
using DtlsMode = std::variant<DtlsModePsk, DtlsModeResume>;

struct DtlsAnswer {
  DtlsMode mode;
  std::optional<Seconds> dpd;
  std::optional<Seconds> keepalive;
  std::optional<Seconds> rekey_time;
  std::optional<std::uint16_t> mtu;
  std::uint16_t port = 0;
  // Filled by prepare_dtls: the exported key (Psk) or the offer's master
  // secret (Resume). Never logged.
  std::vector<std::uint8_t> key_material;

  bool operator==(const DtlsAnswer&) const = default;
};

struct DtlsNothingOffered {
  bool operator==(const DtlsNothingOffered&) const = default;
};
struct DtlsNoDtls {
  bool operator==(const DtlsNoDtls&) const = default;
};
struct DtlsUnusable {
  std::string reason;
  bool operator==(const DtlsUnusable&) const = default;
};
struct DtlsSuiteNotOffered {
  std::string suite;
  bool operator==(const DtlsSuiteNotOffered&) const = default;
};
using DtlsVerdict = std::variant<DtlsNothingOffered, DtlsNoDtls, DtlsUnusable, DtlsSuiteNotOffered, DtlsAnswer>;

// The failure of one tunnel request; the kind drives the reconnect loop.
struct ZaviraRequestError {
  enum class Kind { Retry, SessionExpired, Rejected, Fatal };
  Kind kind = Kind::Retry;
  std::string text;  // empty for SessionExpired

  bool operator==(const ZaviraRequestError&) const = default;
};

// The fields of the request text. `cookie` is a secret: the text built
// from it is never logged (redacted_zavira_request is its log form).
struct ZaviraRequestFields {
  std::string authority;  // Host: host, [IPv6], ":port" only when not 443
  std::string user_agent;
  std::string hostname;
  std::string cookie;
};

DtlsOffer build_dtls_offer(DtlsCipherChoice choice);
std::vector<std::string> offered_suites(const DtlsOffer& offer, bool dtls12);
// Headers 9 to 11 of the request (master secret, DTLS 1.0 and 1.2 lists).
ZaviraHeaders dtls_offer_headers(const DtlsOffer& offer);
std::string build_zavira_request(const ZaviraRequestFields& fields, const ZaviraHeaders& dtls_headers);
// The request text with the cookie and the master secret replaced.
std::string redacted_zavira_request(std::string_view request);

std::optional<std::string> header_value(const ZaviraHeaders& headers, std::string_view name);
// Absent, "none" or 0 give none; a value that is no number gives none
// with a warning.
std::optional<Seconds> header_seconds(const ZaviraHeaders& headers, std::string_view name);

std::expected<ZaviraConfig, WireError> parse_zavira_config(const ZaviraHeaders& headers);
ZaviraConfig apply_gateway_mtu(ZaviraConfig config);
// Logs the verdict as it goes; `name` is the tunnel's name.
DtlsVerdict parse_dtls_answer(std::string_view name, const ZaviraHeaders& headers, const DtlsOffer& offer);
// A DTLS timer pushed by the gateway: under 10 s raised to 10 s, over a
// day cut to a day.
std::optional<Seconds> clamp_pushed_interval(std::string_view name, std::string_view header,
                                             std::optional<Seconds> value);
// parse_dtls_answer, then the key material; `ssl` (may be null) is the
// tunnel's TLS connection, for the PSK exporter.
DtlsVerdict prepare_dtls(std::string_view name, const DtlsOffer& offer, const ZaviraHeaders& headers, SSL* ssl);

// Debug forms: the master secret and the key material show as <redacted>.
std::ostream& operator<<(std::ostream& out, const DtlsOffer& offer);
std::ostream& operator<<(std::ostream& out, const DtlsAnswer& answer);
std::ostream& operator<<(std::ostream& out, const DtlsVerdict& verdict);
std::ostream& operator<<(std::ostream& out, const ZaviraConfig& config);
std::ostream& operator<<(std::ostream& out, const ZaviraRequestError& error);

// The identity that decides whether a new link can keep the old stack.
struct ZaviraIdentity {
  boost::asio::ip::address_v4 address;
  std::uint16_t mtu = 0;
  std::vector<session::IpAddr> dns;  // sorted
  bool operator==(const ZaviraIdentity&) const = default;
};
ZaviraIdentity zavira_identity(const ZaviraConfig& config);

// An open TLS connection to the gateway. `ssl` (may be null) is the
// connection's OpenSSL object for the key exporter; it lives as long as
// `stream`.
struct GatewayLink {
  // Shared with the loop's reading task, which may finish after the link
  // was handed back.
  std::shared_ptr<stream::ProxyStream> stream;
  SSL* ssl = nullptr;
};

// What one attempt needs of the gateway configuration. `connect` opens a
// fresh TLS connection and classifies its own failure (unreachable: Retry,
// untrusted certificate: Fatal, refused client: Rejected).
struct ZaviraGateway {
  std::string authority;
  std::string user_agent{kDefaultUserAgent};
  std::string hostname;
  std::function<boost::asio::awaitable<std::expected<GatewayLink, ZaviraRequestError>>()> connect;
};

// The class of a connection failure for the tunnel request.
ZaviraRequestError classify_connect_failure(const SignInError& error);
// The gateway of a prepared connection: open_gateway_tls for every attempt.
ZaviraGateway zavira_gateway(ZaviraConnection connection, dns::DnsResolverPtr resolver,
                             stream::OutboundHandlerPtr dialer);
// The outcome of the answer head: SessionExpired for 401, 403 and 404;
// Retry with "{status} {body}" for 408, 429 and 5xx; Fatal for the rest.
// Status 200 gives nothing. `body` is at most 4096 bytes.
std::optional<ZaviraRequestError> classify_zavira_status(std::uint16_t status, std::span<const std::uint8_t> body);

// A successful request: the link carries CSTP frames from here on.
struct ZaviraEstablished {
  ZaviraConfig config;
  DtlsVerdict dtls;
  GatewayLink link;
  // Bytes the gateway sent after the answer head; capacity 16384.
  std::vector<std::uint8_t> received;
};

// One attempt; nothing is retried inside. `name` is the tunnel's name for
// its log lines.
boost::asio::awaitable<std::expected<ZaviraEstablished, ZaviraRequestError>> request_zavira(
    const ZaviraGateway& gateway, std::string cookie, DtlsCipherChoice choice, std::string name);

}  // namespace vexo::engine::proxy::openconnect
