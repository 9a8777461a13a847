#include "engine/services/http/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/stream/task_timeout.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/stream/asio_proxy_stream.hpp"
#include "engine/http1/answer_reader.hpp"
#include "engine/proxy/utils/throttled_log.hpp"
#include "engine/session/session.hpp"
#include "engine/tls/verifier.hpp"
#include "platform/files.hpp"

namespace vexo::engine::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;

using stream::AsioProxyStream;
using stream::StreamState;
using stream::OutboundHandlerPtr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::http_client");
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;
// Interim answers (100 Continue and the like) skipped before the real one.
constexpr std::size_t kMaxInterim = 8;

IoError invalid_input(std::string message) { return IoError(IoErrorKind::InvalidInput, std::move(message)); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The text of an error of the layers below: the outbound stream's own
// message when it produced the error, else the code's.
std::string error_text(const boost::system::error_code& ec, const StreamState& state) {
  if (state.last_error && (ec == asio::error::fault || ec.category() == asio::error::get_misc_category() ||
                           ec.category() == asio::error::get_system_category())) {
    return state.last_error->message();
  }
  return ec.message();
}

// An error of the layers below, with the operating-system error under it
// when there is one (taken as error_text takes the text).
IoError lower_error(IoErrorKind kind, std::string text, const boost::system::error_code& ec, const StreamState& state) {
  IoError error(kind, std::move(text));
  if (state.last_error && (ec == asio::error::fault || ec.category() == asio::error::get_misc_category() ||
                           ec.category() == asio::error::get_system_category())) {
    error.set_os_error(state.last_error->os_error());
  } else if (ec.category() == asio::error::get_system_category()) {
    error.set_os_error(ec);
  }
  return error;
}

IoErrorKind kind_of(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return IoErrorKind::TimedOut;
  if (ec == bhttp::error::partial_message) return IoErrorKind::UnexpectedEof;
  return IoErrorKind::Other;
}

struct ParsedTarget {
  std::string scheme;  // lower case, empty when the URI has none
  std::string host;    // for the session and the server name (no brackets)
  std::string host_header;
  std::uint16_t port = 0;
  std::string target;  // path and query
};

IoResult<ParsedTarget> parse_target(std::string_view uri_text) {
  const std::string_view no_fragment = uri_text.substr(0, uri_text.find('#'));
  auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(no_fragment.data(), no_fragment.size()));
  if (!parsed)
    return std::unexpected(
        invalid_input(fmt::format("invalid url: {}: {}", redact_url(uri_text), parsed.error().message())));
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(invalid_input(fmt::format("uri must have a host: {}", redact_url(uri_text))));
  }
  ParsedTarget out;
  out.scheme = url.has_scheme() ? lower(std::string_view(url.scheme())) : std::string();
  std::uint16_t default_port = 0;
  if (out.scheme.empty() || out.scheme == "http") {
    default_port = 80;
  } else if (out.scheme == "https") {
    default_port = 443;
  } else {
    return std::unexpected(invalid_input(fmt::format("unsupported scheme: {}", out.scheme)));
  }
  if (url.has_port()) {
    const auto text = std::string_view(url.port());
    if (text.empty()) {
      out.port = default_port;
    } else {
      unsigned long value = 0;
      for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) break;
      }
      if (value == 0 || value > 65535) {
        return std::unexpected(invalid_input(fmt::format("invalid url: {}: invalid port", redact_url(uri_text))));
      }
      out.port = static_cast<std::uint16_t>(value);
    }
  } else {
    out.port = default_port;
  }
  out.host_header = std::string(url.encoded_host());  // brackets kept for IPv6
  out.host = url.host_type() == boost::urls::host_type::ipv6   ? url.host_ipv6_address().to_string()
             : url.host_type() == boost::urls::host_type::ipv4 ? url.host_ipv4_address().to_string()
                                                               : std::string(url.host());
  out.target = std::string(url.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

// The canonical phrase of a status code, or the server's when the code has none.
std::string reason_for(unsigned status, std::string_view server_reason) {
  auto canonical = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (canonical.empty() || canonical == "<unknown-status>") return std::string(server_reason);
  return std::string(canonical);
}

// The client's TLS context with the verifier its callback uses: the
// verifier outlives the context.
struct TlsConfig {
  tls::TlsVerifierPtr verifier;
  std::shared_ptr<ssl::context> context;
};

// How the answer reader words what Beast's parser said before it.
http1::AnswerTexts answer_texts() {
  http1::AnswerTexts texts;
  texts.closed_before_answer = "end of stream";
  texts.mid_answer = "partial message";
  texts.head_too_large = "header limit exceeded";
  return texts;
}

// A failure of the answer itself: a connection that ended early stays
// an unexpected end, the rest are the server's fault.
IoError answer_error(const http1::AnswerReader& reader, std::string_view prefix) {
  const IoError& error = reader.error();
  const bool ended = error.kind() == IoErrorKind::UnexpectedEof && reader.bytes_read() > 0;
  return IoError(ended ? IoErrorKind::UnexpectedEof : IoErrorKind::Other, fmt::format("{}{}", prefix, error.message()));
}

// Reads from `stream` into `buf` and hands the bytes (or the end) to
// `reader`; an error of the stream is answered as is.
template <typename Stream>
asio::awaitable<boost::system::error_code> feed_from(Stream& stream, http1::AnswerReader& reader,
                                                     std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (n > 0) reader.feed(buf.first(n));
  if (ec == asio::error::eof) {
    reader.feed_end();
    co_return boost::system::error_code();
  }
  co_return ec;
}

template <typename Stream>
class StreamedBody final : public HttpResponse::Body {
 public:
  StreamedBody(std::shared_ptr<Stream> stream, std::shared_ptr<StreamState> state, std::shared_ptr<TlsConfig> tls,
               std::unique_ptr<http1::AnswerReader> reader)
      : stream_(std::move(stream)), state_(std::move(state)), tls_(std::move(tls)), reader_(std::move(reader)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (failed_) co_return std::unexpected(*failed_);
    if (buf.empty()) co_return 0;
    for (;;) {
      const http1::BodyPart part = reader_->read_body(buf);
      if (part.size > 0) co_return part.size;
      if (part.state == http1::AnswerState::Done) co_return 0;
      if (part.state == http1::AnswerState::Failed) {
        failed_ = answer_error(*reader_, "");
      } else if (auto ec = co_await feed_from(*stream_, *reader_, buf)) {
        failed_ = lower_error(kind_of(ec), error_text(ec, *state_), ec, *state_);
      } else {
        continue;
      }
      kLog.warn(fmt::format("HTTP connection error: {}", failed_->message()));
      co_return std::unexpected(*failed_);
    }
  }

 private:
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<TlsConfig> tls_;  // outlives the TLS stream made from it
  std::unique_ptr<http1::AnswerReader> reader_;
  std::optional<IoError> failed_;
};

// Writes the request and reads the head of the answer on `stream`.
template <typename Stream>
asio::awaitable<IoResult<HttpResponse>> exchange(std::shared_ptr<Stream> stream, std::shared_ptr<StreamState> state,
                                                 std::shared_ptr<TlsConfig> tls,
                                                 bhttp::request<bhttp::string_body> request, bool head_only,
                                                 std::size_t max_head) {
  auto [wec, wn] = co_await bhttp::async_write(*stream, request, kTuple);
  (void)wn;
  if (wec) {
    co_return std::unexpected(
        lower_error(IoErrorKind::Other, fmt::format("HTTP request failed: {}", error_text(wec, *state)), wec, *state));
  }

  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  // Bodies of any size go to the caller piece by piece; a chunk line may
  // be as long as a head.
  const http1::AnswerLimits limits{.head_size = max_head,
                                   .headers = kAny,
                                   .body = kAny,
                                   .answer_bytes = kAny,
                                   .informational = kMaxInterim,
                                   .chunk_line = max_head};
  // Header bytes as the server sent them (a Location is checked as text
  // by whoever follows it); past the interim answers skipped, the next
  // one is the answer.
  auto reader = std::make_unique<http1::AnswerReader>(limits,
                                                      http1::AnswerOptions{.body = http1::BodyReading::Streamed,
                                                                           .raw_headers = true,
                                                                           .informational_past_limit_is_answer = true,
                                                                           .head_request = head_only},
                                                      answer_texts());
  std::vector<std::uint8_t> buf(http1::kReadChunk);
  for (;;) {
    const auto polled = reader->poll();
    if (polled == http1::AnswerState::Head) break;
    if (polled == http1::AnswerState::Failed) co_return std::unexpected(answer_error(*reader, "HTTP request failed: "));
    if (auto ec = co_await feed_from(*stream, *reader, buf)) {
      co_return std::unexpected(
          lower_error(kind_of(ec), fmt::format("HTTP request failed: {}", error_text(ec, *state)), ec, *state));
    }
  }
  const http1::AnswerHead& head = reader->head();
  std::vector<std::pair<std::string, std::string>> headers = head.headers;
  std::string reason = head.reason;
  const unsigned status = head.status;
  auto body = std::make_unique<StreamedBody<Stream>>(std::move(stream), std::move(state), std::move(tls),
                                                     std::move(reader));
  co_return HttpResponse(status, std::move(reason), std::move(headers), std::move(body));
}

// Whether `text` is valid UTF-8 without control characters.
bool is_header_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

IoError file_error(std::string_view what, const std::filesystem::path& path, int code) {
  return IoError(IoError::from_error_code(std::error_code(code, std::generic_category())).kind(),
                 fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// `location` as an absolute URL, read against `base` (the URL that
// answered); none when either does not read as a URL.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const std::string_view no_fragment = base.substr(0, base.find('#'));
  auto from = boost::urls::parse_uri(boost::urls::string_view(no_fragment.data(), no_fragment.size()));
  auto reference = boost::urls::parse_uri_reference(boost::urls::string_view(location.data(), location.size()));
  if (!from || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*from, *reference, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

std::string_view url_scheme(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(url.data(), url.size()));
  if (!parsed || !parsed->has_scheme()) return {};
  return std::string_view(parsed->scheme());
}

}  // namespace

struct EngineHTTPClient::Private {
  stream::ResolverPtr resolver;
  stream::HandlerMapPtr outbounds;
  // Given by the caller, or made by the first https request (tls_config).
  std::shared_ptr<TlsConfig> tls;
  tls::TrustedRootsPtr roots;  // for the context made later
  std::once_flag tls_made;
  std::optional<IoError> tls_failure;
  proxy::utils::ThrottleTable throttle;
  std::chrono::nanoseconds connect_timeout{kDefaultConnectTimeout};
  std::chrono::nanoseconds idle_timeout{kDefaultIdleTimeout};
};

EngineHTTPClient::EngineHTTPClient(std::unique_ptr<Private> state) : state_(std::move(state)) {}
EngineHTTPClient::~EngineHTTPClient() = default;
const stream::ResolverPtr& EngineHTTPClient::resolver() const { return state_->resolver; }
const stream::HandlerMapPtr& EngineHTTPClient::outbounds() const { return state_->outbounds; }
std::chrono::nanoseconds EngineHTTPClient::connect_timeout() const { return state_->connect_timeout; }

HttpResponse::HttpResponse(unsigned status, std::string reason,
                           std::vector<std::pair<std::string, std::string>> headers, std::unique_ptr<Body> body)
    : status_(status), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::status_text() const { return fmt::format("{} {}", status_, reason_for(status_, reason_)); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

asio::awaitable<IoResult<std::size_t>> HttpResponse::read_some(std::span<std::uint8_t> buf) {
  if (!body_) co_return 0;
  co_return co_await body_->read_some(buf);
}

asio::awaitable<IoResult<std::string>> HttpResponse::read_all(std::size_t max) {
  std::string out;
  std::vector<std::uint8_t> chunk(kBodyChunk);
  for (;;) {
    auto got = co_await read_some(chunk);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return out;
    if (out.size() + *got > max) {
      co_return std::unexpected(IoError(IoErrorKind::InvalidData, fmt::format("response body exceeds {} bytes", max)));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

IoResult<EngineHTTPClientPtr> create_download_client(stream::ResolverPtr resolver, stream::HandlerMapPtr outbounds,
                                                     std::optional<std::chrono::nanoseconds> connect_timeout) {
  DownloadClientOptions options;
  options.connect_timeout = connect_timeout;
  return create_download_client(std::move(resolver), std::move(outbounds), std::move(options));
}

IoResult<EngineHTTPClientPtr> create_download_client(stream::ResolverPtr resolver, stream::HandlerMapPtr outbounds,
                                                     DownloadClientOptions options) {
  auto state = std::make_unique<EngineHTTPClient::Private>();
  state->resolver = std::move(resolver);
  state->outbounds = std::move(outbounds);
  if (options.connect_timeout) state->connect_timeout = *options.connect_timeout;
  if (options.idle_timeout) state->idle_timeout = *options.idle_timeout;
  if (options.tls_context) {
    state->tls = std::make_shared<TlsConfig>(
        TlsConfig{std::move(options.tls_verifier), std::move(options.tls_context)});
  } else {
    state->roots = std::move(options.roots);
  }
  return std::make_shared<const EngineHTTPClient>(std::move(state));
}

namespace {

IoResult<std::shared_ptr<TlsConfig>> make_tls_config(tls::TrustedRootsPtr roots) {
  try {
    auto tls = std::make_shared<TlsConfig>();
    tls->context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = tls->context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return std::unexpected(IoError::other("failed to set the TLS versions"));
    }
    tls->verifier = tls::web_pki_verifier(std::move(roots));
    tls::install_verifier(ctx, *tls->verifier);
    return tls;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(IoError::other(fmt::format("failed to build the TLS configuration: {}", e.what())));
  }
}

// The client's TLS context, made once by the first https request: a new
// context fetches every cipher from OpenSSL's providers, which the engine's
// download client (made at start, often for http:// or nothing at all)
// would otherwise pay in code and heap at every start.
IoResult<std::shared_ptr<TlsConfig>> tls_config(EngineHTTPClient::Private& state) {
  std::call_once(state.tls_made, [&] {
    if (state.tls) return;
    auto made = make_tls_config(std::move(state.roots));
    if (made) {
      state.tls = std::move(*made);
    } else {
      state.tls_failure = std::move(made.error());
    }
  });
  if (!state.tls) return std::unexpected(*state.tls_failure);
  return state.tls;
}

}  // namespace

namespace {

bhttp::request<bhttp::string_body> build_request(HttpRequest& request, const ParsedTarget& target_value) {
  const ParsedTarget* target = &target_value;
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(target->target);
  bool has_host = false;
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host")) has_host = true;
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) has_length = true;
    out.insert(name, value);
  }
  if (!has_host) out.set(bhttp::field::host, target->host_header);
  out.body() = std::move(request.body);
  if (!out.body().empty() && !has_length) out.prepare_payload();
  return out;
}

// Connects through `handler`, puts TLS on for https and exchanges the
// request, each phase bounded as `options` says.
asio::awaitable<IoResult<HttpResponse>> send_through(const EngineHTTPClient& client, OutboundHandlerPtr handler,
                                                     session::Session session, HttpRequest request,
                                                     const ParsedTarget& target_value,
                                                     bhttp::request<bhttp::string_body> out, ThroughOptions options,
                                                     bool log_failure) {
  const ParsedTarget* target = &target_value;
  auto& state = client.state();
  RequestTiming local_timing;
  RequestTiming& timing = options.timing ? *options.timing : local_timing;
  using Clock = std::chrono::steady_clock;
  timing.phase = RequestTiming::Phase::Connect;
  timing.certificate_name_mismatch = false;
  const std::string handler_name(handler->handler_name());

  auto destination = session::socks_addr_from_host_port(target->host, target->port);
  if (!destination) co_return std::unexpected(destination.error());
  session.destination = std::move(*destination);

  auto resolver = state.resolver;
  std::function<asio::awaitable<IoResult<stream::ProxyStreamPtr>>()> connect =
      [handler, session, resolver]() -> asio::awaitable<IoResult<stream::ProxyStreamPtr>> {
    co_return co_await handler->connect_stream(session, resolver);
  };
  auto started = Clock::now();
  auto connected = co_await stream::with_timeout(std::move(connect), options.connect_limit);
  timing.connect = Clock::now() - started;
  if (!connected) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "connect timed out"));
  if (!*connected) {
    if (log_failure)
      kLog.warn("download via proxy", {{"outbound", handler_name}, {"err", connected->error().message()}});
    co_return std::unexpected(connected->error());
  }

  auto ex = co_await asio::this_coro::executor;
  auto stream_state = std::make_shared<StreamState>();
  stream_state->stream = std::move(**connected);
  stream_state->idle_limit = state.idle_timeout;
  const bool head_only = iequals(request.method, "HEAD");
  const std::size_t max_head = options.max_head;

  // The response phase, bounded when asked.
  auto respond = [&](auto stream, std::shared_ptr<TlsConfig> tls) -> asio::awaitable<IoResult<HttpResponse>> {
    timing.phase = RequestTiming::Phase::Response;
    const auto sent = Clock::now();
    if (!options.response_limit) {
      auto answer = co_await exchange(std::move(stream), stream_state, std::move(tls), std::move(out), head_only,
                                      max_head);
      timing.response = Clock::now() - sent;
      co_return answer;
    }
    std::function<asio::awaitable<IoResult<HttpResponse>>()> task =
        [stream, stream_state, tls, out, head_only, max_head]() mutable -> asio::awaitable<IoResult<HttpResponse>> {
      co_return co_await exchange(std::move(stream), std::move(stream_state), std::move(tls), std::move(out), head_only,
                                  max_head);
    };
    auto answer = co_await stream::with_timeout(std::move(task), *options.response_limit);
    timing.response = Clock::now() - sent;
    if (!answer) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "response timed out"));
    co_return std::move(*answer);
  };

  if (target->scheme == "https") {
    timing.phase = RequestTiming::Phase::Tls;
    auto tls = tls_config(state);
    if (!tls) co_return std::unexpected(tls.error());
    auto tls_stream = std::make_shared<ssl::stream<AsioProxyStream>>(AsioProxyStream(ex, stream_state),
                                                                     *(*tls)->context);
    // No server name for an IP literal; the certificate is checked against
    // the name or address either way.
    const bool is_ip = session::socks_addr_ip(session.destination).has_value();
    if (!is_ip && SSL_set_tlsext_host_name(tls_stream->native_handle(), target->host.c_str()) != 1) {
      co_return std::unexpected(invalid_input(fmt::format("invalid TLS server name: {}", target->host)));
    }
    // Shared with the handshake task, which may outlive a timed-out wait.
    auto check = std::make_shared<tls::ConnectionCheck>(tls_stream->native_handle(), target->host);
    std::function<asio::awaitable<boost::system::error_code>()> handshake =
        [tls_stream, check]() -> asio::awaitable<boost::system::error_code> {
      auto [ec] = co_await tls_stream->async_handshake(ssl::stream_base::client, kTuple);
      check->unbind();
      co_return ec;
    };
    const auto shake_start = Clock::now();
    auto shaken = co_await stream::with_timeout(std::move(handshake), options.connect_limit);
    timing.tls = Clock::now() - shake_start;
    if (!shaken) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "TLS handshake timed out"));
    if (*shaken) {
      const std::string why = check->failure().empty() ? error_text(*shaken, *stream_state) : check->failure();
      timing.certificate_name_mismatch = tls::failed_on_server_name(tls_stream->native_handle());
      co_return std::unexpected(
          lower_error(kind_of(*shaken), fmt::format("TLS handshake failed: {}", why), *shaken, *stream_state));
    }
    co_return co_await respond(std::move(tls_stream), std::move(*tls));
  }
  if (target->scheme == "http" || target->scheme.empty()) {
    auto plain = std::make_shared<AsioProxyStream>(ex, stream_state);
    co_return co_await respond(std::move(plain), nullptr);
  }
  co_return std::unexpected(invalid_input(fmt::format("invalid url: {}: unsupported scheme", redact_url(request.uri))));
}

}  // namespace

asio::awaitable<IoResult<HttpResponse>> http_download(const EngineHTTPClient& client, HttpRequest request) {
  auto target = parse_target(request.uri);
  if (!target) co_return std::unexpected(target.error());

  auto out = build_request(request, *target);

  // The outbound: DIRECT unless one is named; a named one that is not
  // loaded is refused rather than sent DIRECT.
  auto& state = client.state();
  OutboundHandlerPtr handler;
  if (!request.ext.outbound) {
    handler = proxy::direct::process_direct();
  } else {
    const std::string& name = *request.ext.outbound;
    if (state.outbounds) handler = state.outbounds->get(name);
    if (!handler && name == proxy::direct::kDirectName) handler = proxy::direct::process_direct();
    if (!handler) {
      proxy::utils::log_throttled(state.throttle, "a download", name);
      co_return std::unexpected(IoError(IoErrorKind::NotFound, fmt::format("outbound `{}` is not loaded", name)));
    }
  }
  const std::string handler_name(handler->handler_name());
  kLog.trace("using outbound", {{"outbound", handler_name}});
  session::Session session;
  session.network = session::Network::Tcp;
  ThroughOptions options;
  options.connect_limit = state.connect_timeout;
  co_return co_await send_through(client, std::move(handler), std::move(session), std::move(request), *target,
                                  std::move(out), options, true);
}

asio::awaitable<IoResult<HttpResponse>> http_request_through(const EngineHTTPClient& client, OutboundHandlerPtr handler,
                                                             session::Session session, HttpRequest request,
                                                             ThroughOptions options) {
  auto target = parse_target(request.uri);
  if (!target) co_return std::unexpected(target.error());
  auto out = build_request(request, *target);
  co_return co_await send_through(client, std::move(handler), std::move(session), std::move(request), *target,
                                  std::move(out), options, false);
}

asio::awaitable<IoResult<void>> download_with_redirects(std::string url, const EngineHTTPClient& client,
                                                        std::filesystem::path destination,
                                                        std::optional<std::string> outbound,
                                                        std::uint32_t redirects_left, std::uint64_t max_body) {
  kLog.debug("downloading data from {}", redact_url(url));
  HttpRequest request;
  request.method = "GET";
  request.uri = url.substr(0, url.find('#'));
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.ext.outbound = outbound;
  auto response = co_await http_download(client, std::move(request));
  if (!response) co_return std::unexpected(response.error());

  const unsigned status = response->status();
  if (status >= 300 && status <= 399) {
    auto location_header = response->header("Location");
    if (!location_header)
      co_return std::unexpected(IoError::other(fmt::format("failed to download from {}", redact_url(url))));
    if (!is_header_text(*location_header)) {
      co_return std::unexpected(IoError::other(fmt::format("invalid redirect location from {}", redact_url(url))));
    }
    // A Location without a scheme or host is read against this URL.
    auto resolved = resolve_location(url, *location_header);
    if (!resolved) {
      co_return std::unexpected(IoError::other(fmt::format("invalid redirect location from {}", redact_url(url))));
    }
    std::string location = std::move(*resolved);
    kLog.debug("redirected to {}", redact_url(location));
    const std::string_view next_scheme = url_scheme(location);
    if (iequals(url_scheme(url), "https") && !next_scheme.empty() && !iequals(next_scheme, "https")) {
      co_return std::unexpected(IoError::other(
          fmt::format("refusing to follow a redirect from {} to {}: https must not be downgraded to http",
                      redact_url(url), redact_url(location))));
    }
    if (redirects_left == 0) co_return std::unexpected(IoError::other("too many redirects, max redirects reached"));
    {
      HttpResponse done = std::move(*response);  // closes this hop's connection before the next
    }
    auto next = co_await download_with_redirects(std::move(location), client, std::move(destination),
                                                 std::move(outbound), redirects_left - 1, max_body);
    co_return next;
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(IoError::other(fmt::format("data download failed: {}", response->status_text())));
  }

  kLog.debug("downloading data to {}", destination.string());
  // Only a complete body replaces the file: the temporary beside it goes
  // away unless committed.
  auto temp = platform::AtomicFileWriter::create(destination, platform::kUserOnlyFile);
  if (!temp) {
    const std::filesystem::path folder = destination.parent_path().empty() ? "." : destination.parent_path();
    co_return std::unexpected(file_error("failed to create a temporary file in", folder, temp.error().code));
  }
  std::vector<std::uint8_t> chunk(kBodyChunk);
  std::uint64_t received = 0;
  for (;;) {
    auto got = co_await response->read_some(chunk);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    received += *got;
    if (received > max_body) {
      co_return std::unexpected(
          IoError(IoErrorKind::InvalidData, fmt::format("response body exceeds {} bytes", max_body)));
    }
    auto wrote = temp->write(std::span<const std::uint8_t>(chunk.data(), *got));
    if (!wrote) co_return std::unexpected(file_error("failed to write", destination, wrote.error().code));
  }
  auto committed = temp->commit();
  if (!committed) co_return std::unexpected(file_error("failed to write", destination, committed.error().code));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> download_to_file(std::string url, const EngineHTTPClient& client,
                                                 std::filesystem::path destination, std::uint64_t max_body) {
  std::optional<std::string> outbound = url_option(url, "_clash_outbound");
  auto result = co_await download_with_redirects(std::move(url), client, std::move(destination), std::move(outbound),
                                                 kDefaultRedirects, max_body);
  co_return result;
}

std::optional<std::string> url_option(std::string_view url, std::string_view key) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(hash + 1);
  std::optional<std::string> found;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) found = std::string(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return found;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  const auto scheme_end = url.find("://");
  const auto hash = url.find('#');
  const std::string_view before_fragment = url.substr(0, hash);
  if (scheme_end != std::string_view::npos && scheme_end < before_fragment.size()) {
    pos = scheme_end + 3;
    out.append(url.substr(0, pos));
    const auto authority_end = before_fragment.find_first_of("/?", pos);
    const std::string_view authority = before_fragment.substr(
        pos, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - pos);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos += authority.size();
  }
  const auto query = before_fragment.find('?', pos);
  out.append(before_fragment.substr(pos, query == std::string_view::npos ? std::string_view::npos : query - pos));
  if (query != std::string_view::npos) {
    out.push_back('?');
    std::string_view rest = before_fragment.substr(query + 1);
    bool first = true;
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      const auto eq = item.find('=');
      if (eq != std::string_view::npos) {
        out.append(item.substr(0, eq + 1));
        out.append("***");
      } else if (!item.empty()) {
        out.append("***");
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace vexo::engine::http
