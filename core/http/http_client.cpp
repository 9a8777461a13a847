#include "core/http/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <span>

#include "base/encoding/text.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::http {

namespace asio = boost::asio;
using engine::http::HttpResponse;
using engine::http::RequestTiming;
using engine::session::IoError;
using engine::session::IoErrorKind;

struct Response::State {
  // The strand of the request, on which its body is read too.
  asio::any_io_executor strand;
  std::shared_ptr<HttpResponse> response;
  std::string final_url;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t max_body = 0;
  bool body_taken = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::string_view kSendText = "error sending request";
constexpr std::string_view kReadText = "read failed";
constexpr std::string_view kTimedOut = "operation timed out";
// How the resolvers that tell a failed lookup from other faults begin its
// text (the subscription resolver does).
constexpr std::string_view kLookupFailed = "lookup failed: ";
// Headers of the first origin that a redirect elsewhere must not get: its
// credentials, and a Host given in place of the URL's.
constexpr std::string_view kOriginHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization", "Host"};

Error failure(Step step, ErrorKind kind, std::string_view text, std::vector<std::string> causes = {}) {
  return Error{step, kind, std::string(text), std::move(causes)};
}

// The time limit ran out in the request or in the body.
Error timed_out(Step step) {
  return failure(step, ErrorKind::TimedOut, step == Step::Body ? kReadText : kSendText, {std::string(kTimedOut)});
}

Error invalid_url(std::string cause) {
  return failure(Step::Request, ErrorKind::InvalidUrl, "invalid URL", {std::move(cause)});
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// A URL the engine's client takes as it is: absolute http or https with a
// host and a valid port, without fragment. The checks are at least as
// strict as the engine's, whose own texts would quote the URL.
struct Target {
  std::string url;
  bool https = false;
  std::string origin;  // scheme, host and port, for the redirect rules
};

std::expected<Target, Error> read_target(std::string_view text) {
  const std::string_view no_fragment = text.substr(0, text.find('#'));
  auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(no_fragment.data(), no_fragment.size()));
  if (!parsed) return std::unexpected(invalid_url("invalid URL syntax"));
  const auto& url = *parsed;
  if (!url.has_scheme()) return std::unexpected(invalid_url("relative URL without a base"));
  const std::string scheme = encoding::ascii_lower(std::string_view(url.scheme()));
  if (scheme != "http" && scheme != "https") return std::unexpected(invalid_url("URL scheme is not allowed"));
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(invalid_url("empty host"));
  if (url.host_type() == boost::urls::host_type::ipvfuture) return std::unexpected(invalid_url("invalid IPv6 address"));
  std::uint32_t port = scheme == "https" ? 443 : 80;
  const std::string_view port_text(url.port());
  if (!port_text.empty()) {
    // The grammar leaves digits only.
    port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) return std::unexpected(invalid_url("invalid port number"));
  }
  Target out;
  out.url = std::string(no_fragment);
  out.https = scheme == "https";
  out.origin = fmt::format("{}://{}:{}", scheme, encoding::ascii_lower(std::string_view(url.encoded_host())), port);
  return out;
}

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location resolved against the URL that answered; none when it does
// not read as a URL reference (the redirect is then the answer).
std::optional<std::string> redirect_location(const Target& from, std::string_view location) {
  auto base = boost::urls::parse_uri(from.url);
  auto reference = boost::urls::parse_uri_reference(boost::urls::string_view(location.data(), location.size()));
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

// A failure of one exchange, by the phase it reached.
Error request_failure(const RequestTiming& timing, const IoError& error) {
  Error out;
  if (error.kind() == IoErrorKind::TimedOut) {
    out = timed_out(Step::Request);
  } else if (timing.phase == RequestTiming::Phase::Connect) {
    out = failure(Step::Request, ErrorKind::Connect, kSendText, {"connect failed", error.message()});
    out.lookup_failed = error.message().starts_with(kLookupFailed);
  } else if (timing.phase == RequestTiming::Phase::Tls) {
    out = failure(Step::Request, ErrorKind::Tls, kSendText, {error.message()});
    out.certificate_name_mismatch = timing.certificate_name_mismatch;
  } else {
    out = failure(Step::Request, ErrorKind::Exchange, kSendText, {error.message()});
  }
  out.os_error = error.os_error();
  return out;
}

struct Answer {
  std::shared_ptr<HttpResponse> response;
  std::string final_url;
};

// Where an answer from `from` leads: none when it is the final answer, the
// next URL of a redirect to follow (the headers trimmed for its origin), or
// the refusal of the redirect.
std::expected<std::optional<Target>, Error> next_hop(const Target& from, const HttpResponse& response,
                                                     std::uint32_t followed, std::uint32_t max_redirects,
                                                     std::vector<std::pair<std::string, std::string>>& headers) {
  if (!is_followed_redirect(response.status())) return std::nullopt;
  const auto location = response.header("Location");
  if (!location) return std::nullopt;
  const auto next_url = redirect_location(from, *location);
  if (!next_url) return std::nullopt;
  auto next = read_target(*next_url);
  if (!next) return std::unexpected(std::move(next.error()));
  if (from.https && !next->https) {
    return std::unexpected(
        failure(Step::Request, ErrorKind::RedirectRefused, "a redirect from https to http is refused"));
  }
  if (followed == max_redirects) {
    return std::unexpected(failure(Step::Request, ErrorKind::TooManyRedirects, "too many redirects"));
  }
  if (next->origin != from.origin) {
    std::erase_if(headers, [](const auto& header) {
      return std::any_of(std::begin(kOriginHeaders), std::end(kOriginHeaders),
                         [&](std::string_view name) { return encoding::ascii_iequals(header.first, name); });
    });
  }
  return std::move(*next);
}

// One GET on a connection of its own, DIRECT or through the proxy hop.
asio::awaitable<std::expected<std::shared_ptr<HttpResponse>, Error>> get_once(
    const engine::http::EngineHTTPClient& engine, const engine::stream::OutboundHandlerPtr& route, const Target& target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::nanoseconds connect_limit,
    std::size_t max_head) {
  engine::http::HttpRequest request;
  request.method = "GET";
  request.uri = target.url;
  request.headers = headers;
  RequestTiming timing;
  engine::http::ThroughOptions through;
  through.connect_limit = connect_limit;
  through.max_head = max_head;
  through.timing = &timing;
  engine::session::Session session;
  session.network = engine::session::Network::Tcp;
  auto answer = co_await engine::http::http_request_through(engine, route, std::move(session), std::move(request),
                                                            through);
  if (!answer) co_return std::unexpected(request_failure(timing, answer.error()));
  co_return std::make_shared<HttpResponse>(std::move(*answer));
}

// The GET and its redirects.
asio::awaitable<std::expected<Answer, Error>> follow(engine::http::EngineHTTPClientPtr engine,
                                                     engine::stream::OutboundHandlerPtr route, Request request,
                                                     std::uint32_t max_redirects,
                                                     std::chrono::nanoseconds connect_limit, std::size_t max_head) {
  auto target = read_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  for (std::uint32_t followed = 0;; ++followed) {
    auto response = co_await get_once(*engine, route, *target, request.headers, connect_limit, max_head);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto next = next_hop(*target, **response, followed, max_redirects, request.headers);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return Answer{std::move(*response), std::move(target->url)};
    target = std::move(**next);
    // This hop's connection closes with `response` here, before the next.
  }
}

Error too_large(std::uint64_t size, std::uint64_t cap) {
  Error out = failure(Step::Body, ErrorKind::TooLarge, fmt::format("too large ({} bytes > {} cap)", size, cap));
  out.body_length = size;
  return out;
}

asio::awaitable<std::expected<std::string, Error>> read_capped(std::shared_ptr<HttpResponse> response,
                                                               std::uint64_t cap) {
  std::string body;
  std::vector<std::uint8_t> chunk(kBodyChunk);
  for (;;) {
    // Never more than one byte past the cap: enough to tell a longer body.
    const std::uint64_t room = cap - body.size();
    const std::size_t want = room >= chunk.size() ? chunk.size() : static_cast<std::size_t>(room) + 1;
    auto got = co_await response->read_some(std::span<std::uint8_t>(chunk.data(), want));
    if (!got) {
      Error out = failure(Step::Body, ErrorKind::Read, kReadText, {got.error().message()});
      out.os_error = got.error().os_error();
      co_return std::unexpected(std::move(out));
    }
    if (*got == 0) co_return body;
    if (*got > room) co_return std::unexpected(too_large(body.size() + *got, cap));
    body.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace

std::string Error::display() const {
  if (causes.empty()) return text;
  return text + ": " + join(causes);
}

std::string Error::cause_chain() const { return causes.empty() ? text : join(causes); }

std::string_view standard_reason(unsigned status) {
  constexpr std::string_view kUnknown = "<unknown status code>";
  // Beast also names a few codes no registry has (nginx's 444 and 499,
  // 599): they get no standard phrase either.
  if (status > 999 || status == 444 || status == 499 || status == 599) return kUnknown;
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (phrase.empty() || phrase == "<unknown-status>") return kUnknown;
  return std::string_view(phrase.data(), phrase.size());
}

unsigned Response::status() const { return state_->response->status(); }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
  return state_->response->headers();
}

std::optional<std::string_view> Response::header(std::string_view name) const { return state_->response->header(name); }

const std::string& Response::final_url() const { return state_->final_url; }

namespace {

asio::awaitable<std::expected<std::string, Error>> read_body_here(std::shared_ptr<Response::State> state) {
  if (state->body_taken) {
    co_return std::unexpected(failure(Step::Body, ErrorKind::Read, kReadText, {"the body was already read"}));
  }
  state->body_taken = true;
  const std::uint64_t cap = state->max_body;
  if (const auto length = state->response->header("Content-Length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() && announced > cap) {
      co_return std::unexpected(too_large(announced, cap));
    }
  }
  std::function<asio::awaitable<std::expected<std::string, Error>>()> task =
      [response = state->response, cap]() -> asio::awaitable<std::expected<std::string, Error>> {
    co_return co_await read_capped(response, cap);
  };
  const auto left = std::max(state->deadline - Clock::now(), Clock::duration::zero());
  auto done = co_await engine::stream::with_timeout(std::move(task), left);
  if (!done) co_return std::unexpected(timed_out(Step::Body));
  co_return std::move(*done);
}

asio::awaitable<std::expected<std::size_t, Error>> read_some_here(std::shared_ptr<Response::State> state,
                                                                  std::span<std::uint8_t> buf) {
  if (state->body_taken) {
    co_return std::unexpected(failure(Step::Body, ErrorKind::Read, kReadText, {"the body was already read"}));
  }
  std::function<asio::awaitable<engine::session::IoResult<std::size_t>>()> task =
      [response = state->response, buf]() -> asio::awaitable<engine::session::IoResult<std::size_t>> {
    co_return co_await response->read_some(buf);
  };
  const auto left = std::max(state->deadline - Clock::now(), Clock::duration::zero());
  auto done = co_await engine::stream::with_timeout(std::move(task), left);
  if (!done) co_return std::unexpected(timed_out(Step::Body));
  if (!*done) {
    Error out = failure(Step::Body, ErrorKind::Read, kReadText, {done->error().message()});
    out.os_error = done->error().os_error();
    co_return std::unexpected(std::move(out));
  }
  co_return **done;
}

}  // namespace

asio::awaitable<std::expected<std::string, Error>> Response::read_body() {
  auto work = read_body_here(state_);
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<std::expected<std::size_t, Error>> Response::read_some(std::span<std::uint8_t> buf) {
  auto work = read_some_here(state_, buf);
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

std::expected<Client, Error> Client::create(Options options) {
  engine::http::DownloadClientOptions engine_options;
  // The time limit of the whole request bounds every phase; the engine's
  // own limits must not cut in earlier.
  engine_options.connect_timeout = options.connect_limit.value_or(options.total_limit);
  engine_options.idle_timeout = options.read_limit.value_or(options.total_limit);
  engine_options.roots = options.roots;
  if (options.tls) {
    engine_options.tls_context = options.tls->context;
    engine_options.tls_verifier = options.tls->verifier;
  }
  auto engine = engine::http::create_download_client(options.resolver, nullptr, std::move(engine_options));
  if (!engine) {
    return std::unexpected(
        failure(Step::Client, ErrorKind::Build, "failed to build the HTTP client", {engine.error().message()}));
  }
  auto route = options.proxy ? engine::http::http_proxy_hop(*options.proxy) : engine::proxy::direct::process_direct();
  return Client(std::move(*engine), std::move(route), std::move(options));
}

namespace {

// The GET and its redirects within the time limit, on the request's strand.
asio::awaitable<std::expected<std::shared_ptr<Response::State>, Error>> get_here(
    engine::http::EngineHTTPClientPtr engine, engine::stream::OutboundHandlerPtr route, Request request,
    Options options) {
  const auto deadline = deadline_after(options.total_limit);
  // The task owns what it uses: after the time limit it may still run a
  // moment, until its cancellation reaches it.
  std::function<asio::awaitable<std::expected<Answer, Error>>()> task =
      [engine = std::move(engine), route = std::move(route), request = std::move(request),
       redirects = options.max_redirects, limit = options.connect_limit.value_or(options.total_limit),
       max_head = options.max_head]() -> asio::awaitable<std::expected<Answer, Error>> {
    co_return co_await follow(engine, route, request, redirects, limit, max_head);
  };
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto done = co_await engine::stream::with_timeout(std::move(task), left);
  if (!done) co_return std::unexpected(timed_out(Step::Request));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  auto state = std::make_shared<Response::State>();
  state->strand = co_await asio::this_coro::executor;
  state->response = std::move((*done)->response);
  state->final_url = std::move((*done)->final_url);
  state->deadline = deadline;
  state->max_body = options.max_body;
  co_return state;
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> Client::get(Request request) const {
  // The layers below race their work against timers through state they
  // share without locks, so a request and its body reads run on a strand
  // of their own: the bridge's runtime is an io_context of many threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = get_here(engine_, route_, std::move(request), options_);
  auto state = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return Response(std::move(*state));
}

}  // namespace vexo::core::http
