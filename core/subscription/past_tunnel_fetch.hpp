#pragma once
// A subscription fetched past the running tunnel: while the TUN adapter
// captures the machine's traffic (its DNS included), the request goes out
// on sockets of its own bound to the IPv4 address of the physical outbound
// interface. The host name is resolved the same way (JSON DNS servers by
// IPv4 literal, then plain UDP resolvers), never by the system resolver,
// which would ask through the tunnel. HTTP/1.1 is spoken here (Beast, with
// OpenSSL for https), redirects follow a policy of their own and the body is
// capped while it is read.
//
// Everything runs on the awaiting coroutine's executor; time limits are
// timers raced against the work. A multi-threaded executor needs a strand.
// No failure text carries the URL, a host or an address.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/records/ip_addresses.hpp"
#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

using Ipv4Address = boost::asio::ip::address_v4;

// The address every socket of the fetch is bound to (port chosen by the
// system) before it connects or sends.
struct OutboundBinding {
  Ipv4Address address;
  bool operator==(const OutboundBinding&) const = default;
};

// Where the fetch resolves a host name. A JSON server is reached only when
// its URL's host is an IPv4 literal; a plain server that is not IPv4 is
// skipped, as the sockets are IPv4.
struct LookupServers {
  std::vector<std::string> json_servers;
  std::vector<records::SocketAddress> plain_servers;
  bool operator==(const LookupServers&) const = default;
};

// Public resolvers by IPv4 literal: the JSON ones always, the plain ones
// when no DNS entry is a plain address.
inline constexpr std::array<std::string_view, 2> kJsonDnsServers = {"https://1.1.1.1/dns-query",
                                                                    "https://8.8.8.8/resolve"};
inline constexpr std::array<std::string_view, 3> kPlainDnsServers = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};

// kJsonDnsServers, and the plain addresses among `entries`
// (records::dns_entries_to_socket_addresses), else kPlainDnsServers on port
// 53.
LookupServers lookup_servers_from_dns_entries(std::span<const std::string> entries);

// The IPv4 address of the engine's DEFAULT_OUTBOUND_INTERFACE, or
// SubscriptionFetch "no outbound interface" / "the outbound interface has
// no IPv4 address" (a set-up failure: failure_from_setup).
std::expected<OutboundBinding, WgError> binding_from_default_interface();

// ---- Limits ----

// The time limits of the steps; tests shorten them.
struct PastTunnelLimits {
  std::chrono::milliseconds connect{5000};     // one TCP connect
  std::chrono::milliseconds json_query{3000};  // one JSON DNS query, connect to end of body
  std::chrono::milliseconds udp_answer{2000};  // the wait for one UDP DNS answer
};
// What the API function gives the whole call.
inline constexpr std::chrono::milliseconds kPastTunnelCallLimit{30000};
inline constexpr std::uint32_t kPastTunnelMaxRedirects = 10;
// A response head; the subscription headers ("vexo-auto-groups", "routing")
// can be far longer than Beast's default of 8 KiB.
inline constexpr std::size_t kResponseHeadLimit = 1024 * 1024;
// A JSON DNS answer: a server that sends more is skipped.
inline constexpr std::uint64_t kJsonDnsBodyCap = 64 * 1024;
inline constexpr std::size_t kUdpDnsBufferSize = 1500;

// "5s" for whole seconds, else "300ms".
std::string limit_text(std::chrono::milliseconds limit);

// ---- Failures ----

// A failure of the fetch: a text with its kind (and status), or a WgError
// (the HTTP status, a refusal of read_subscription_headers).
struct PastTunnelFailure {
  std::string text;  // empty when `error` is set
  SubscriptionFailureKind kind = SubscriptionFailureKind::other;
  std::uint16_t status = 0;
  std::optional<WgError> error;

  static PastTunnelFailure failed(std::string text, SubscriptionFailureKind kind = SubscriptionFailureKind::other);
  static PastTunnelFailure of_error(WgError error);
  bool operator==(const PastTunnelFailure&) const = default;
};

// SubscriptionFetch with the text, its kind and status; or the WgError as
// failure_from_error reads it.
SubscriptionFailure failure_from_past_zavira(PastTunnelFailure failure);

// "connect: " and the cause's text; timed out is timeout, network
// unreachable or down dns, refused, reset, aborted and host unreachable
// refused, anything else other.
PastTunnelFailure past_tunnel_connect_error(const std::error_code& cause);
// "udp: " and the cause's text.
std::string past_tunnel_udp_error(const std::error_code& cause);

// ---- The request and its redirects ----

// The GET of a URL: the target is the path and query (never the fragment);
// "Host" comes first, the URL's host with ":" and the port only when the
// URL names a port other than its scheme's default, then `headers` in
// order.
struct PastZaviraRequest {
  std::string target;
  HeaderList headers;
  bool operator==(const PastZaviraRequest&) const = default;
};
// Fails with "request: not a valid URL" (also for a target or Host value
// HTTP does not take).
std::expected<PastZaviraRequest, PastTunnelFailure> build_past_zavira_request(std::string_view url,
                                                                              const HeaderList& headers);

// For 301, 302, 303, 307 and 308 only: the first "Location", when it is
// ASCII and reads as a URL relative to `current_url`, resolved; else none
// (the status is then final).
std::optional<std::string> redirect_target(std::string_view current_url, unsigned status, const HeaderList& headers);

// Whether the redirect number `count` + 1 to `target` may be followed:
// "request: too many redirects" once kPastTunnelMaxRedirects were
// followed, "request: a redirect to a scheme other than http or https",
// "request: a redirect from https to http is refused".
std::expected<void, PastTunnelFailure> redirect_allowed(std::string_view current_url, std::string_view target,
                                                        std::uint32_t count);

// ---- Answers of the own lookup ----

// The "data" of each "Answer" record of type 1 that is a dotted IPv4
// address, in order; nothing for a body that is no such JSON document.
std::vector<Ipv4Address> json_dns_addresses(std::string_view body);
// The addresses of the A records among the answers of a DNS message, in
// order; nothing for bytes that are no DNS message.
std::vector<Ipv4Address> dns_answer_addresses(std::span<const std::uint8_t> message);

// ---- Sockets ----

// An IPv4 TCP socket bound to the binding, connected to `to`; a failure by
// past_tunnel_connect_error.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, PastTunnelFailure>> connect_bound_tcp(
    OutboundBinding binding, boost::asio::ip::tcp::endpoint to);
// The same within `limit`: past it "connect: no answer within " and the
// limit, kind timeout.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, PastTunnelFailure>> connect_with_limit(
    OutboundBinding binding, boost::asio::ip::tcp::endpoint to, std::chrono::milliseconds limit);

// An IPv4 UDP socket bound to the binding; a failure by
// past_tunnel_udp_error.
std::expected<boost::asio::ip::udp::socket, std::string> bound_udp_socket(const boost::asio::any_io_executor& executor,
                                                                          OutboundBinding binding);

// Receives on a connected socket until a DNS response with `id` arrives
// (datagrams that are no DNS message, another id or a query are passed
// over) and gives its addresses; nothing when `limit` runs out first or the
// socket fails.
boost::asio::awaitable<std::vector<Ipv4Address>> udp_dns_answer(boost::asio::ip::udp::socket& socket, std::uint16_t id,
                                                                std::chrono::milliseconds limit);

// ---- Exchanges ----

// The head of an answer, its body still on the connection (closed when the
// response is dropped).
class PastTunnelResponse {
 public:
  struct State;
  explicit PastTunnelResponse(std::unique_ptr<State> state);
  PastTunnelResponse(PastTunnelResponse&&) noexcept;
  PastTunnelResponse& operator=(PastTunnelResponse&&) noexcept;
  ~PastTunnelResponse();

  unsigned status() const;
  const HeaderList& headers() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// TLS first for https (the server name is the URL's IPv4 address or DNS
// name; verification is the context's), then the request on the stream
// and the answer's head (at most kResponseHeadLimit; interim 1xx answers
// are passed over). `tls` is used only for https and must outlive the call.
boost::asio::awaitable<std::expected<PastTunnelResponse, PastTunnelFailure>> exchange_request(
    boost::asio::ip::tcp::socket socket, std::string url, PastZaviraRequest request, SSL_CTX* tls);

// The whole body, at most `cap` bytes: more fails with "body too large
// (more than <cap> bytes)", a failed read with "body: " and the reason.
boost::asio::awaitable<std::expected<std::string, PastTunnelFailure>> read_limited_body(PastTunnelResponse& response,
                                                                                        std::uint64_t cap = kBodyCap);

// One GET, within `limit`, to a URL whose host is an IPv4 literal: the body
// (at most kJsonDnsBodyCap bytes) of a 2xx answer; nothing otherwise,
// redirects included.
boost::asio::awaitable<std::optional<std::string>> fetch_ipv4_host(std::string url, HeaderList headers,
                                                                   OutboundBinding binding, SSL_CTX* tls,
                                                                   std::chrono::milliseconds limit);

// The A records of `host`: each JSON server in order, then each plain one;
// the first that gives an address ends the lookup. "lookup: not a host
// name" for a host that is no DNS name, "lookup past the tunnel: no
// address" (kind dns) when none gave one.
boost::asio::awaitable<std::expected<std::vector<Ipv4Address>, PastTunnelFailure>> lookup_past_tunnel(
    std::string host, OutboundBinding binding, LookupServers servers, SSL_CTX* tls, PastTunnelLimits limits = {});

// ---- The fetch ----

// The subscription request for `url` with `headers` (as
// subscription_request_headers gives them), up to kPastTunnelMaxRedirects
// redirects: the answer's headers and body read by
// read_subscription_headers for a 2xx status, SubscriptionHttpStatus for
// another. `tls` (a client context that verifies the server) must outlive
// the call.
boost::asio::awaitable<std::expected<SubscriptionHeaders, PastTunnelFailure>> fetch_past_zavira(
    std::string url, HeaderList headers, OutboundBinding binding, LookupServers servers, SSL_CTX* tls,
    PastTunnelLimits limits = {});

// fetch_past_zavira within `call_limit`: past it "past the tunnel: no
// answer within " and the limit ("30s"), kind timeout.
boost::asio::awaitable<std::expected<SubscriptionHeaders, PastTunnelFailure>> fetch_past_zavira_with_limit(
    std::string url, HeaderList headers, OutboundBinding binding, LookupServers servers, SSL_CTX* tls,
    std::chrono::milliseconds call_limit = kPastTunnelCallLimit, PastTunnelLimits limits = {});

}  // namespace vexo::core::subscription
