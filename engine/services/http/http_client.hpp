#pragma once
// The engine's own download client. It opens no sockets itself: every
// request goes through an outbound of the engine (chosen by name, DIRECT
// when none is named), so a download can be routed through a proxy or
// group. One connection per request; nothing is pooled.
//
// On top of it: the file download, which follows redirects with a fixed
// budget, never lets https be downgraded to http, and writes the body to a
// temporary sibling of the destination that replaces it only when complete.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/stream/connector.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"
#include "engine/tls/verifier.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vexo::engine::http {

using session::IoError;
using session::IoErrorKind;
using session::IoResult;

inline constexpr std::string_view kUserAgent = "torvane/0.10.2";
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// A read of the answer (head or body) that gets nothing for this long fails.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
// A download's body past this size fails and leaves the destination alone.
inline constexpr std::uint64_t kMaxDownloadBody = 64ull * 1024 * 1024;
inline constexpr std::uint32_t kDefaultRedirects = 10;
// Longest response head (status line and headers) accepted from a server.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

class EngineHTTPClient;
using EngineHTTPClientPtr = std::shared_ptr<const EngineHTTPClient>;

// The per-request choice of outbound; none goes DIRECT.
struct ClashHTTPClientExt {
  std::optional<std::string> outbound;
};

struct HttpRequest {
  std::string method = "GET";
  std::string uri;  // absolute; a fragment is never sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ClashHTTPClientExt ext;
};

// A response head with its body still on the connection. The body is read
// chunk by chunk; the connection closes when the response is dropped.
class HttpResponse {
 public:
  class Body {
   public:
    virtual ~Body() = default;
    // Some body bytes into a non-empty `buf`; 0 once the body is complete.
    virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  };

  HttpResponse(unsigned status, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
               std::unique_ptr<Body> body);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // "404 Not Found": the code and the server's reason phrase.
  std::string status_text() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // The whole body; fails with "response body exceeds {max} bytes" past `max`.
  boost::asio::awaitable<IoResult<std::string>> read_all(std::size_t max);

 private:
  unsigned status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Body> body_;
};

class EngineHTTPClient {
 public:
  struct Private;  // what the client keeps; built by create_download_client
  explicit EngineHTTPClient(std::unique_ptr<Private> state);
  ~EngineHTTPClient();
  EngineHTTPClient(const EngineHTTPClient&) = delete;
  EngineHTTPClient& operator=(const EngineHTTPClient&) = delete;

  const stream::ResolverPtr& resolver() const;
  // The shared outbound table; nullptr for a client made without one.
  const stream::HandlerMapPtr& outbounds() const;
  std::chrono::nanoseconds connect_timeout() const;

  Private& state() const { return *state_; }

 private:
  std::unique_ptr<Private> state_;
};

// The client over `resolver` (passed to every connect) and the optional
// outbound table; `connect_timeout` bounds the connect and the TLS
// handshake (10 seconds when none), `idle_timeout` every read of the answer.
// Server certificates get the standard verification (engine/tls). Fails when the TLS configuration cannot
// be built.
IoResult<EngineHTTPClientPtr> create_download_client(stream::ResolverPtr resolver,
                                                     stream::HandlerMapPtr outbounds = nullptr,
                                                     std::optional<std::chrono::nanoseconds> connect_timeout = {});

struct DownloadClientOptions {
  std::optional<std::chrono::nanoseconds> connect_timeout;  // 10 seconds when none
  std::optional<std::chrono::nanoseconds> idle_timeout;     // 30 seconds when none
  tls::TrustedRootsPtr roots;                               // the system store when none
  // TLS settings made by the caller, used instead of the client's own (then
  // `roots` is not read): the context and the verifier installed on it,
  // kept as long as the client and every answer made through it.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  tls::TlsVerifierPtr tls_verifier;
};
IoResult<EngineHTTPClientPtr> create_download_client(stream::ResolverPtr resolver, stream::HandlerMapPtr outbounds,
                                                     DownloadClientOptions options);

// Sends `request` on a connection of its own through the outbound its ext
// names, and answers the response head with the body still to read.
boost::asio::awaitable<IoResult<HttpResponse>> http_download(const EngineHTTPClient& client, HttpRequest request);

// How far a request through a given outbound came, what each phase took,
// and why the TLS phase failed when it did.
struct RequestTiming {
  enum class Phase : std::uint8_t { Connect, Tls, Response };
  Phase phase = Phase::Connect;  // the phase reached (the failing one on error)
  std::chrono::nanoseconds connect{};
  std::chrono::nanoseconds tls{};       // zero for http
  std::chrono::nanoseconds response{};  // request written to response head read
  // The handshake failed because the certificate is not valid for the host.
  bool certificate_name_mismatch = false;
};

struct ThroughOptions {
  std::chrono::nanoseconds connect_limit = kDefaultConnectTimeout;  // connect and TLS handshake each
  // The wait for the response head; none: unbounded.
  std::optional<std::chrono::nanoseconds> response_limit;
  // The longest response head taken (status line and headers).
  std::size_t max_head = kMaxResponseHead;
  RequestTiming* timing = nullptr;  // filled when given
};

// Sends `request` through `handler` (the ext's outbound is not consulted)
// with `session`, whose destination is set from the URI. Time limits fail
// with the kind TimedOut.
boost::asio::awaitable<IoResult<HttpResponse>> http_request_through(const EngineHTTPClient& client,
                                                                    stream::OutboundHandlerPtr handler,
                                                                    session::Session session, HttpRequest request,
                                                                    ThroughOptions options);

// GETs `url` (fragment cut off) through `outbound`, follows up to
// `redirects_left` redirects, and writes a 2xx body of at most `max_body`
// bytes onto `destination`.
boost::asio::awaitable<IoResult<void>> download_with_redirects(std::string url, const EngineHTTPClient& client,
                                                               std::filesystem::path destination,
                                                               std::optional<std::string> outbound,
                                                               std::uint32_t redirects_left,
                                                               std::uint64_t max_body = kMaxDownloadBody);

// download_with_redirects with the outbound of the URL's "_clash_outbound"
// option and 10 redirects.
boost::asio::awaitable<IoResult<void>> download_to_file(std::string url, const EngineHTTPClient& client,
                                                        std::filesystem::path destination,
                                                        std::uint64_t max_body = kMaxDownloadBody);

// The value of `key` among the "&"-separated key=value items of the URL's
// fragment (after the first "#"); the last one wins, items without "=" are
// skipped. None when the URL has no such item.
std::optional<std::string> url_option(std::string_view url, std::string_view key);

// `url` for logs: userinfo and query values replaced by "***".
std::string redact_url(std::string_view url);

}  // namespace vexo::engine::http
