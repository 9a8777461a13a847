#pragma once
// The core's own HTTP/HTTPS client, for what the product fetches itself
// (preset downloads, subscriptions, geo data): straight to the server or
// through an HTTP proxy on this machine (the running engine's mixed port),
// never through the engine's outbounds in process, checked against the
// system trust store. One time
// limit covers a whole request (connect, TLS, every redirect, the answer's
// head and its body); redirects are followed within a budget but never
// from https to http; the body is capped while it is read, so an endless
// body is never held. A thin layer over the engine's download client
// (engine/services/http: HTTP/1.1 on Beast and OpenSSL, one connection per
// request).
//
// No error text carries the URL: its path and query may hold secrets.

#include <boost/asio/awaitable.hpp>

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
#include <utility>
#include <vector>

#include "core/http/tls_settings.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/services/http/http_proxy_hop.hpp"
#include "engine/stream/connector.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::http {

inline constexpr std::uint32_t kDefaultMaxRedirects = 10;

struct Request {
  std::string url;  // absolute, http or https; a fragment is never sent
  // Sent as given, besides Host (set from the URL unless given here).
  // Authorization, Cookie, Proxy-Authorization and a given Host are not
  // sent on to a redirect's other origin.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Options {
  // Required: the whole request, body included.
  std::chrono::nanoseconds total_limit{0};
  // Required: the longest body read_body takes.
  std::uint64_t max_body = 0;
  std::uint32_t max_redirects = kDefaultMaxRedirects;
  // The longest answer head (status line and headers) taken.
  std::size_t max_head = engine::http::kMaxResponseHead;
  engine::stream::ResolverPtr resolver;  // none: the system resolver
  // None: the system trust store, which the engine loads once per process
  // and which honours SSL_CERT_FILE and SSL_CERT_DIR.
  engine::tls::TrustedRootsPtr roots;
  // TLS settings the caller made (tls_client_settings), used instead of
  // `roots`.
  std::optional<TlsClientSettings> tls;
  // The connect and TLS handshake each, and the longest pause between two
  // reads of the answer; none: the total limit.
  std::optional<std::chrono::nanoseconds> connect_limit;
  std::optional<std::chrono::nanoseconds> read_limit;
  // Through an HTTP proxy on this machine (a CONNECT to the server, from
  // the hop's source address when it names one); none: straight to the
  // server.
  std::optional<engine::http::HttpProxyHop> proxy;
};

// The step of a request that failed.
enum class Step : std::uint8_t { Client, Request, Body };

enum class ErrorKind : std::uint8_t {
  Build,             // Client: the TLS configuration could not be made
  InvalidUrl,        // Request: not an absolute http(s) URL with a host, a redirect's too
  Connect,           // Request: the name lookup or the TCP connect
  Tls,               // Request: the handshake, the server's certificate included
  Exchange,          // Request: writing the request or reading the answer's head
  TimedOut,          // Request or Body: the time limit ran out
  RedirectRefused,   // Request: from https to http
  TooManyRedirects,  // Request: one more than the budget
  Read,              // Body: the connection failed or the body was already read
  TooLarge,          // Body: longer than the cap (announced or read)
};

struct Error {
  Step step = Step::Request;
  ErrorKind kind = ErrorKind::Exchange;
  std::string text;                 // the client's own text of the failure
  std::vector<std::string> causes;  // what led to it, the outermost first

  // Facts for callers that sort failures without reading texts.
  // The operating-system error underneath, when there is one (else zero).
  std::error_code os_error{};
  // Tls: the certificate is not valid for the host.
  bool certificate_name_mismatch = false;
  // Connect: the resolver's text begins "lookup failed: ", as resolvers
  // that tell a failed lookup from their other faults write it.
  bool lookup_failed = false;
  // TooLarge: the announced length, or the bytes read past the cap.
  std::uint64_t body_length = 0;

  bool timed_out() const { return kind == ErrorKind::TimedOut; }

  // The text and its causes joined by ": ".
  std::string display() const;
  // The causes joined by ": ", or the text when there are none.
  std::string cause_chain() const;

  bool operator==(const Error&) const = default;
};

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view standard_reason(unsigned status);

// The final answer's head, its body still on the connection (which closes
// when the response is dropped).
class Response {
 public:
  unsigned status() const;
  // The standard phrase of the status (not the server's).
  std::string_view reason() const { return standard_reason(status()); }
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The URL that gave this answer, after the redirects (no fragment).
  const std::string& final_url() const;

  // The whole body, within what is left of the request's time limit. A body
  // longer than the cap fails (TooLarge, with the announced length at once,
  // else with the bytes read when the cap was passed). Only once.
  boost::asio::awaitable<std::expected<std::string, Error>> read_body();
  // The next body bytes into a non-empty `buf`, 0 at the end, for a body
  // streamed elsewhere (the caller keeps its own count). Within what is
  // left of the time limit; not after read_body.
  boost::asio::awaitable<std::expected<std::size_t, Error>> read_some(std::span<std::uint8_t> buf);

  struct State;  // what the client hands over

 private:
  friend class Client;
  explicit Response(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class Client {
 public:
  // Fails with the step Client.
  static std::expected<Client, Error> create(Options options);

  // A GET for the request's URL, redirects followed: the final answer (any
  // status), or the failure (step Request).
  boost::asio::awaitable<std::expected<Response, Error>> get(Request request) const;

 private:
  Client(engine::http::EngineHTTPClientPtr engine, engine::stream::OutboundHandlerPtr route, Options options)
      : engine_(std::move(engine)), route_(std::move(route)), options_(std::move(options)) {}

  engine::http::EngineHTTPClientPtr engine_;
  engine::stream::OutboundHandlerPtr route_;  // DIRECT or the proxy hop
  Options options_;
};

}  // namespace vexo::core::http
