#pragma once
// The HTTPS client of the core's DNS-over-HTTPS lookups. It goes straight
// to the endpoint (no proxy of any kind, the system's proxy settings never
// read) with the core's TLS settings and the ALPN list "h2", "http/1.1":
// where the endpoint takes HTTP/2, the request goes over the engine's
// HTTP/2 client connection (engine/proxy/transport/h2), one per endpoint,
// shared by the client's requests while it lives; otherwise over HTTP/1.1
// on a connection of its own. A redirect is an answer like any other. Each
// failure tells at which step it happened, which classify_doh_http_error
// turns into one of the six DohFailure kinds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/tls_settings.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::doh {

// Why one DNS-over-HTTPS exchange failed; the value is the kind's code.
enum class DohFailureKind : std::uint8_t {
  TimedOut = 1,       // the exchange ran out of time
  TlsFailed = 2,      // TLS could not be set up, or it failed
  ConnectFailed = 3,  // no connection to the endpoint could be made
  HttpStatus = 4,     // an error status (in `status`)
  OtherFailure = 5,   // anything else, also a client that could not be made
  BadAnswer = 6,      // the answer body could not be read or decoded
};

struct DohFailure {
  DohFailureKind kind = DohFailureKind::OtherFailure;
  std::uint16_t status = 0;  // HttpStatus only
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }
  bool operator==(const DohFailure&) const = default;
};

// "timed_out", "tls_failed", "connect_failed", "http_status",
// "other_failure", "bad_answer".
std::string_view doh_failure_name(DohFailureKind kind);

// A failure of the client, by the step it happened in.
struct DohHttpError {
  enum class Step : std::uint8_t {
    Request,  // the URL or the request cannot be made
    Connect,  // the TCP connection, and the TLS handshake's I/O below it
    Tls,      // the TLS handshake itself
    Send,     // writing the request
    Head,     // reading the answer's head
    Body,     // reading the answer's body
  };
  Step step = Step::Request;
  // The client's own time limit passed, or an I/O operation timed out.
  bool timed_out = false;
  // The TLS library refused or broke the connection (a certificate, the
  // handshake, an alert, a record), whichever step it came in.
  bool tls_library = false;
  // The body was longer than the caller takes.
  bool too_large = false;
  std::string text;
};

// The answer: the status and, for a status from 200 to 299, the body (the
// body of any other answer is not read). `protocol` is "h2" or "http/1.1".
struct DohHttpAnswer {
  unsigned status = 0;
  std::string protocol;
  std::vector<std::uint8_t> body;
};

// The checks in this order, the first that holds giving the kind: a time-
// out, a TLS library error, a failure while connecting, a failure while
// the body was read; anything else is OtherFailure.
DohFailure classify_doh_http_error(const DohHttpError& error);

class DohHttpClient : public std::enable_shared_from_this<DohHttpClient> {
 public:
  // `timeout` bounds the connect (TCP and TLS together) and, separately,
  // each request as a whole.
  DohHttpClient(std::chrono::nanoseconds timeout, http::TlsClientSettings tls);
  // Closes the HTTP/2 connections it keeps.
  ~DohHttpClient();
  DohHttpClient(const DohHttpClient&) = delete;
  DohHttpClient& operator=(const DohHttpClient&) = delete;

  // POSTs `body` to `url` (https) with "content-type" and "accept" set to
  // `content_type`; a 2xx body past `max_body` fails (Body, too_large).
  // Any executor; the connections run on strands of their own.
  boost::asio::awaitable<std::expected<DohHttpAnswer, DohHttpError>> post(std::string url, std::string content_type,
                                                                          std::vector<std::uint8_t> body,
                                                                          std::size_t max_body) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

  struct H2Link;  // one kept HTTP/2 connection

 private:
  boost::asio::awaitable<std::expected<DohHttpAnswer, DohHttpError>> exchange(std::string url, std::string content_type,
                                                                              std::vector<std::uint8_t> body,
                                                                              std::size_t max_body) const;
  std::shared_ptr<H2Link> kept(const std::string& key) const;
  // Keeps `link` unless an open one is kept already; false then.
  bool keep(const std::string& key, const std::shared_ptr<H2Link>& link) const;
  void forget(const std::string& key, const std::shared_ptr<H2Link>& link) const;

  std::chrono::nanoseconds timeout_;
  http::TlsClientSettings tls_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<H2Link>> h2_;
};

using DohHttpClientPtr = std::shared_ptr<const DohHttpClient>;

// The client of a resolver whose time limit is `timeout`: the core's TLS
// settings (http::tls_client_settings over `roots`; none: the system
// store) with the ALPN list "h2", "http/1.1". Fails with TlsFailed when the
// settings cannot be made, OtherFailure when the client cannot be built.
std::expected<DohHttpClientPtr, DohFailure> build_doh_http_client(std::chrono::nanoseconds timeout,
                                                                  engine::tls::TrustedRootsPtr roots = nullptr);

}  // namespace vexo::core::doh
