#include "core/doh/doh_http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/asio_proxy_stream.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::doh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace h2 = engine::proxy::transport::h2;
using engine::proxy::transport::TlsStream;
using engine::session::IoError;
using engine::session::IoErrorKind;
using engine::stream::ProxyStream;
using engine::stream::ProxyStreamPtr;
using Step = DohHttpError::Step;

// What one connection's two layers reported: the socket failing or ending,
// and the TLS layer above it failing. TLS failing over a sound socket is
// the TLS library's own doing (a bad record, an alert).
// Where a request goes.
struct DohTarget {
  std::string host;  // no brackets
  std::uint16_t port = 443;
  std::string authority;  // host (IPv6 in brackets) and a port other than 443
  std::string path;       // path and query
  std::string key() const { return authority; }
};

// One request and the longest body taken.
struct DohRequest {
  DohTarget target;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::size_t max_body = 0;
};

struct LinkWatch {
  std::atomic<bool> socket{false};
  std::atomic<bool> tls{false};
  bool tls_broke() const { return tls.load() && !socket.load(); }
};

namespace {

constexpr log::Logger kLog("vexo_wg_core::doh");
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// "h2" then "http/1.1", in the wire form of the ALPN extension.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

using Outcome = std::expected<DohHttpAnswer, DohHttpError>;

// `work` on another executor, the wait for it deaf to the caller's
// cancellation: Boost 1.81's co_spawn hands a cancellation over through a
// dispatch that may run once the spawned task is gone. Every such work
// bounds its own time.
template <typename T>
asio::awaitable<T> hop(asio::any_io_executor executor, asio::awaitable<T> work) {
  return asio::co_spawn(std::move(executor), std::move(work),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

DohHttpError failure(Step step, std::string text) {
  DohHttpError e;
  e.step = step;
  e.text = std::move(text);
  return e;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }


std::expected<DohTarget, DohHttpError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return std::unexpected(failure(Step::Request, "the endpoint is not a URL"));
  if (parsed->scheme_id() != boost::urls::scheme::https) {
    return std::unexpected(failure(Step::Request, "the endpoint is not an https URL"));
  }
  if (parsed->encoded_host().empty()) return std::unexpected(failure(Step::Request, "the endpoint has no host"));
  DohTarget t;
  t.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                               : std::string(parsed->host());
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto number = parsed->port_number();
    if (number == 0) return std::unexpected(failure(Step::Request, "the endpoint's port is not valid"));
    t.port = number;
  }
  t.authority = std::string(parsed->encoded_host_and_port());
  if (t.port == 443 && parsed->has_port()) t.authority = std::string(parsed->encoded_host_address());
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    t.authority = "[" + t.host + "]" + (t.port == 443 ? std::string() : ":" + std::to_string(t.port));
  }
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

// A stream that tells `watch` when it fails: the socket also when it ends,
// the TLS layer only on errors (it ends cleanly with close_notify).
class WatchedStream final : public ProxyStream {
 public:
  enum class Layer : std::uint8_t { Socket, Tls };
  WatchedStream(ProxyStreamPtr inner, std::shared_ptr<LinkWatch> watch, Layer layer)
      : inner_(std::move(inner)), watch_(std::move(watch)), layer_(layer) {}

  asio::awaitable<engine::session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto got = co_await inner_->read_some(buf);
    if (!got || (*got == 0 && layer_ == Layer::Socket)) mark();
    co_return got;
  }
  asio::awaitable<engine::session::IoResult<void>> write(std::span<const std::uint8_t> data) override {
    auto done = co_await inner_->write(data);
    if (!done) mark();
    co_return done;
  }
  asio::awaitable<engine::session::IoResult<void>> flush() override {
    auto done = co_await inner_->flush();
    if (!done) mark();
    co_return done;
  }
  asio::awaitable<engine::session::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }

 private:
  void mark() { (layer_ == Layer::Socket ? watch_->socket : watch_->tls).store(true); }

  ProxyStreamPtr inner_;
  std::shared_ptr<LinkWatch> watch_;
  Layer layer_;
};

DohHttpError io_failure(Step step, const IoError& io, const LinkWatch& watch) {
  DohHttpError e = failure(step, io.message());
  e.timed_out = io.kind() == IoErrorKind::TimedOut;
  e.tls_library = watch.tls_broke();
  return e;
}

DohHttpError h2_failure(Step step, const h2::H2Error& error, const LinkWatch& watch) {
  DohHttpError e = failure(step, error.display());
  e.timed_out = error.io && error.io->kind() == IoErrorKind::TimedOut;
  e.tls_library = error.kind == h2::H2Error::Kind::Io && watch.tls_broke();
  return e;
}

DohHttpError beast_failure(Step step, const boost::system::error_code& ec, const engine::stream::StreamState& state,
                           const LinkWatch& watch) {
  DohHttpError e = failure(step, state.last_error ? state.last_error->message() : ec.message());
  e.timed_out = ec == asio::error::timed_out || (state.last_error && state.last_error->kind() == IoErrorKind::TimedOut);
  e.tls_library = state.last_error.has_value() && watch.tls_broke();
  return e;
}

DohHttpError too_large(std::size_t max_body) {
  DohHttpError e = failure(Step::Body, "the answer is longer than " + std::to_string(max_body) + " bytes");
  e.too_large = true;
  return e;
}

// The TCP connection straight to the endpoint and TLS over it, on the
// calling strand.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, DohHttpError>> open_tls(
    DohTarget target, std::shared_ptr<asio::ssl::context> context, std::shared_ptr<LinkWatch> watch) {
  auto destination = engine::session::socks_addr_from_host_port(target.host, target.port);
  if (!destination) co_return std::unexpected(failure(Step::Request, destination.error().message()));
  engine::session::Session session;
  session.network = engine::session::Network::Tcp;
  session.destination = std::move(*destination);
  const auto direct = engine::proxy::direct::process_direct();
  const engine::stream::ResolverPtr system;  // DIRECT asks the system for a name
  auto connected = co_await direct->connect_stream(session, system);
  if (!connected) co_return std::unexpected(io_failure(Step::Connect, connected.error(), *watch));

  const auto kind = engine::tls::classify_server_name(target.host);
  if (kind == engine::tls::ServerNameKind::Unsupported) {
    co_return std::unexpected(failure(Step::Request, "the endpoint's host is no server name"));
  }
  ERR_clear_error();
  engine::proxy::transport::SslPtr ssl(SSL_new(context->native_handle()));
  if (!ssl) {
    DohHttpError e = failure(Step::Tls, engine::proxy::transport::openssl_error_text());
    e.tls_library = true;
    co_return std::unexpected(std::move(e));
  }
  // No server name for an address; the certificate must then name it.
  if (kind == engine::tls::ServerNameKind::Dns) SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
  engine::tls::ConnectionCheck check(ssl.get(), target.host);
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_unique<WatchedStream>(std::move(*connected), watch, WatchedStream::Layer::Socket);
  auto tls = std::make_unique<TlsStream>(executor, std::move(ssl), std::move(socket));
  auto shaken = co_await tls->handshake(&check.failure());
  check.unbind();
  if (!shaken) {
    // The socket failing or ending under the handshake is a failed
    // connect; anything else the TLS library refused.
    if (watch->socket.load()) co_return std::unexpected(io_failure(Step::Connect, shaken.error(), *watch));
    DohHttpError e = failure(Step::Tls, "TLS handshake failed: " + shaken.error().message());
    e.tls_library = true;
    co_return std::unexpected(std::move(e));
  }
  co_return tls;
}


asio::awaitable<Outcome> http1_exchange(std::shared_ptr<engine::stream::StreamState> state, DohRequest request,
                                        std::shared_ptr<LinkWatch> watch) {
  const auto executor = co_await asio::this_coro::executor;
  engine::stream::AsioProxyStream io(executor, state);

  bhttp::request<bhttp::vector_body<std::uint8_t>> out{bhttp::verb::post, request.target.path, 11};
  out.set(bhttp::field::host, request.target.authority);
  out.set(bhttp::field::content_type, request.content_type);
  out.set(bhttp::field::accept, request.content_type);
  out.body() = request.body;
  out.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(io, out, kTuple);
  (void)wn;
  if (wec) co_return std::unexpected(beast_failure(Step::Send, wec, *state, *watch));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::vector_body<std::uint8_t>> parser;
  parser.body_limit(boost::none);  // the cap is checked once the status is known
  auto [hec, hn] = co_await bhttp::async_read_header(io, buffer, parser, kTuple);
  (void)hn;
  if (hec) co_return std::unexpected(beast_failure(Step::Head, hec, *state, *watch));
  DohHttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.protocol = "http/1.1";
  if (!is_success(answer.status)) co_return answer;
  if (const auto length = parser.content_length(); length && *length > request.max_body) {
    co_return std::unexpected(too_large(request.max_body));
  }
  parser.body_limit(request.max_body);
  auto [bec, bn] = co_await bhttp::async_read(io, buffer, parser, kTuple);
  (void)bn;
  if (bec == bhttp::error::body_limit) co_return std::unexpected(too_large(request.max_body));
  if (bec) co_return std::unexpected(beast_failure(Step::Body, bec, *state, *watch));
  answer.body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<void> drive(h2::H2ClientConnectionPtr connection) {
  auto end = co_await connection->run();
  if (end.is_error()) kLog.debug("DNS-over-HTTPS connection ended", {{"reason", end.display()}});
}

}  // namespace

struct DohHttpClient::H2Link {
  h2::H2ClientConnectionPtr connection;
  std::shared_ptr<LinkWatch> watch;
  asio::any_io_executor strand;  // the connection's; its requests run there
};

using H2LinkPtr = std::shared_ptr<DohHttpClient::H2Link>;

// What a new connection gave: HTTP/2 when the endpoint chose "h2" (the
// link, the request still to send), else the answer of the request sent
// over HTTP/1.1 on it.
struct DohDialed {
  H2LinkPtr h2;
  std::optional<DohHttpAnswer> answer;
};

namespace {

// Runs on a strand of its own, which becomes the HTTP/2 connection's.
asio::awaitable<std::expected<DohDialed, DohHttpError>> dial(DohRequest request, http::TlsClientSettings tls,
                                                             std::chrono::nanoseconds connect_limit) {
  auto watch = std::make_shared<LinkWatch>();
  using Opened = std::expected<std::unique_ptr<TlsStream>, DohHttpError>;
  std::function<asio::awaitable<Opened>()> opening = [target = request.target, context = tls.context,
                                                      watch]() -> asio::awaitable<Opened> {
    co_return co_await open_tls(target, context, watch);
  };
  auto opened = co_await engine::stream::with_timeout(std::move(opening), connect_limit);
  if (!opened) {
    DohHttpError e = failure(Step::Connect, "connecting to the endpoint timed out");
    e.timed_out = true;
    co_return std::unexpected(std::move(e));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  std::unique_ptr<TlsStream> tls_stream = std::move(**opened);

  const unsigned char* selected = nullptr;
  unsigned int selected_len = 0;
  SSL_get0_alpn_selected(tls_stream->ssl(), &selected, &selected_len);
  const std::string_view protocol(reinterpret_cast<const char*>(selected), selected ? selected_len : 0);
  auto watched = std::make_unique<WatchedStream>(std::move(tls_stream), watch, WatchedStream::Layer::Tls);

  if (protocol != "h2") {
    // Bounded here, on this strand: the caller's wait is deaf to cancellation.
    auto state = std::make_shared<engine::stream::StreamState>();
    state->stream = std::move(watched);
    std::function<asio::awaitable<Outcome>()> exchanging = [state, request, watch]() -> asio::awaitable<Outcome> {
      co_return co_await http1_exchange(state, request, watch);
    };
    auto answer = co_await engine::stream::with_timeout(std::move(exchanging), connect_limit);
    if (!answer) {
      DohHttpError e = failure(Step::Head, "the request timed out");
      e.timed_out = true;
      co_return std::unexpected(std::move(e));
    }
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    co_return DohDialed{nullptr, std::move(**answer)};
  }
  auto shaking = h2::client_handshake(std::move(watched), h2::ClientSettings::defaults());
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(h2_failure(Step::Send, shaken.error(), *watch));
  const auto strand = co_await asio::this_coro::executor;
  auto link = std::make_shared<DohHttpClient::H2Link>(DohHttpClient::H2Link{std::move(*shaken), watch, strand});
  asio::co_spawn(strand, drive(link->connection), asio::detached);
  co_return DohDialed{std::move(link), std::nullopt};
}

// One request on an HTTP/2 connection, on its strand. `refused` tells
// that the connection took no new stream (it was going away).
asio::awaitable<Outcome> h2_request(H2LinkPtr link, DohRequest request, std::shared_ptr<bool> refused) {
  h2::RequestHead head;
  head.method = "POST";
  head.scheme = "https";
  head.authority = request.target.authority;
  head.path = request.target.path;
  head.headers = {{"content-type", request.content_type},
                  {"accept", request.content_type},
                  {"content-length", std::to_string(request.body.size())}};
  auto opening = link->connection->open_stream(std::move(head));
  auto opened = co_await std::move(opening);
  if (!opened) {
    const auto kind = opened.error().kind;
    *refused = kind == h2::H2Error::Kind::GoAway || kind == h2::H2Error::Kind::Closed;
    co_return std::unexpected(h2_failure(Step::Send, opened.error(), *link->watch));
  }
  h2::H2RequestStreamPtr stream = std::move(*opened);
  std::span<const std::uint8_t> rest(request.body);
  while (!rest.empty()) {
    auto sent = co_await stream->send_some(rest);
    if (!sent) co_return std::unexpected(h2_failure(Step::Send, sent.error(), *link->watch));
    rest = rest.subspan(*sent);
  }
  auto ended = co_await stream->end_stream();
  if (!ended) co_return std::unexpected(h2_failure(Step::Send, ended.error(), *link->watch));
  auto response = co_await stream->response();
  if (!response) co_return std::unexpected(h2_failure(Step::Head, response.error(), *link->watch));
  DohHttpAnswer answer;
  answer.status = static_cast<unsigned>(response->status);
  answer.protocol = "h2";
  if (!is_success(answer.status)) co_return answer;
  for (;;) {
    auto chunk = co_await stream->next_data();
    if (!chunk) co_return std::unexpected(h2_failure(Step::Body, chunk.error(), *link->watch));
    if (!*chunk) break;
    stream->release((*chunk)->size());
    if (answer.body.size() + (*chunk)->size() > request.max_body)
      co_return std::unexpected(too_large(request.max_body));
    answer.body.insert(answer.body.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return answer;
}

struct H2Outcome {
  Outcome outcome;
  bool refused = false;
};

// h2_request within `limit`, run on the connection's strand so that the
// limit's cancellation stays on that strand; a request given up on is
// cancelled there and its stream goes with it.
asio::awaitable<H2Outcome> h2_exchange(H2LinkPtr link, DohRequest request, std::chrono::nanoseconds limit) {
  auto refused = std::make_shared<bool>(false);
  std::function<asio::awaitable<Outcome>()> task = [link, request = std::move(request),
                                                    refused]() -> asio::awaitable<Outcome> {
    co_return co_await h2_request(link, request, refused);
  };
  auto done = co_await engine::stream::with_timeout(std::move(task), limit);
  if (!done) {
    DohHttpError e = failure(Step::Head, "the request timed out");
    e.timed_out = true;
    co_return H2Outcome{std::unexpected(std::move(e)), false};
  }
  co_return H2Outcome{std::move(*done), *refused};
}

}  // namespace

std::string_view doh_failure_name(DohFailureKind kind) {
  switch (kind) {
    case DohFailureKind::TimedOut:
      return "timed_out";
    case DohFailureKind::TlsFailed:
      return "tls_failed";
    case DohFailureKind::ConnectFailed:
      return "connect_failed";
    case DohFailureKind::HttpStatus:
      return "http_status";
    case DohFailureKind::OtherFailure:
      return "other_failure";
    case DohFailureKind::BadAnswer:
      return "bad_answer";
  }
  return "other_failure";
}

DohFailure classify_doh_http_error(const DohHttpError& error) {
  if (error.timed_out) return {DohFailureKind::TimedOut};
  if (error.tls_library) return {DohFailureKind::TlsFailed};
  if (error.step == Step::Connect || error.step == Step::Tls) return {DohFailureKind::ConnectFailed};
  if (error.step == Step::Body) return {DohFailureKind::BadAnswer};
  return {DohFailureKind::OtherFailure};
}

DohHttpClient::DohHttpClient(std::chrono::nanoseconds timeout, http::TlsClientSettings tls)
    : timeout_(timeout), tls_(std::move(tls)) {}

DohHttpClient::~DohHttpClient() {
  for (auto& [key, link] : h2_) link->connection->close();
}

std::shared_ptr<DohHttpClient::H2Link> DohHttpClient::kept(const std::string& key) const {
  std::lock_guard guard(mutex_);
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  if (it->second->connection->is_closed()) {
    h2_.erase(it);
    return nullptr;
  }
  return it->second;
}

bool DohHttpClient::keep(const std::string& key, const std::shared_ptr<H2Link>& link) const {
  std::lock_guard guard(mutex_);
  auto& slot = h2_[key];
  if (slot && !slot->connection->is_closed()) return false;
  slot = link;
  return true;
}

void DohHttpClient::forget(const std::string& key, const std::shared_ptr<H2Link>& link) const {
  std::lock_guard guard(mutex_);
  auto it = h2_.find(key);
  if (it != h2_.end() && it->second == link) h2_.erase(it);
}

asio::awaitable<Outcome> DohHttpClient::post(std::string url, std::string content_type, std::vector<std::uint8_t> body,
                                             std::size_t max_body) const {
  // The task owns what it uses: after the limit it may run a moment longer.
  std::shared_ptr<const DohHttpClient> self = shared_from_this();
  std::function<asio::awaitable<Outcome>()> task = [self, url = std::move(url), content_type = std::move(content_type),
                                                    body = std::move(body), max_body]() -> asio::awaitable<Outcome> {
    co_return co_await self->exchange(url, content_type, body, max_body);
  };
  // The limit's timer and the task take turns on a strand, whatever pool
  // the caller runs on.
  const auto executor = co_await asio::this_coro::executor;
  auto bounded = hop(asio::make_strand(executor), engine::stream::with_timeout(std::move(task), timeout_));
  auto done = co_await std::move(bounded);
  if (!done) {
    DohHttpError e = failure(Step::Head, "the request timed out");
    e.timed_out = true;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*done);
}

asio::awaitable<Outcome> DohHttpClient::exchange(std::string url, std::string content_type,
                                                 std::vector<std::uint8_t> body, std::size_t max_body) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  DohRequest request{std::move(*target), std::move(content_type), std::move(body), max_body};
  const std::string key = request.target.key();

  if (auto link = kept(key)) {
    auto exchanging = hop(link->strand, h2_exchange(link, request, timeout_));
    H2Outcome done = co_await std::move(exchanging);
    if (done.outcome || !done.refused) co_return std::move(done.outcome);
    // The connection was going away: this request goes on a new one.
    forget(key, link);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto dialing = hop(asio::make_strand(executor), dial(request, tls_, timeout_));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  if (dialed->answer) co_return std::move(*dialed->answer);
  H2LinkPtr link = std::move(dialed->h2);
  const bool kept_now = keep(key, link);
  auto exchanging = hop(link->strand, h2_exchange(link, std::move(request), timeout_));
  H2Outcome done = co_await std::move(exchanging);
  // Another request kept its connection first: this one served once.
  if (!kept_now) link->connection->close();
  co_return std::move(done.outcome);
}

std::expected<DohHttpClientPtr, DohFailure> build_doh_http_client(std::chrono::nanoseconds timeout,
                                                                  engine::tls::TrustedRootsPtr roots) {
  auto tls = http::tls_client_settings(std::move(roots));
  if (!tls) return std::unexpected(DohFailure{DohFailureKind::TlsFailed});
  if (SSL_CTX_set_alpn_protos(tls->context->native_handle(), kAlpn, sizeof kAlpn) != 0) {
    return std::unexpected(DohFailure{DohFailureKind::OtherFailure});
  }
  return DohHttpClientPtr(std::make_shared<DohHttpClient>(timeout, std::move(*tls)));
}

}  // namespace vexo::core::doh
