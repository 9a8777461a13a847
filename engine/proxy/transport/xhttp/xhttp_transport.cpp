#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <variant>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/proxy/transport/xhttp/xhttp_stream.hpp"

namespace vexo::engine::proxy::transport::xhttp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

namespace {

constexpr log::Logger kLog("vexo_wg_core::xhttp");

constexpr std::uint32_t kUnpooledWindow = 16 * 1024 * 1024;

// What a browser's fetch() of the same origin sends, so the requests look
// like one.
const std::vector<h2::Header>& browser_headers() {
  static const std::vector<h2::Header> headers{
      {"content-type", "application/grpc"},
      {"user-agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/144.0.0.0 "
       "Safari/537.36"},
      {"accept", "*/*"},
      {"accept-language", "en-US,en;q=0.9"},
      {"cache-control", "no-cache"},
      {"pragma", "no-cache"},
      {"priority", "u=1, i"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-dest", "empty"},
      {"sec-fetch-site", "same-origin"},
      {"dnt", "1"},
  };
  return headers;
}

h2::RequestHead head_of(std::string method, const XhttpOptions& options, std::string path) {
  h2::RequestHead head;
  head.method = std::move(method);
  head.scheme = "https";
  head.authority = options.host;
  head.path = std::move(path);
  return head;
}

std::string uri_of(const h2::RequestHead& head) { return "https://" + head.authority + head.path; }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::optional<IoError> head_problem(const h2::RequestHead& head) {
  if (auto problem = h2::request_head_problem(head)) {
    return IoError(IoErrorKind::InvalidData, "build req: " + *problem);
  }
  return std::nullopt;
}

// ---- the keepalive PING of an unpooled connection

// What the PING task learns of its connection: PONGs (from the
// connection's hook) and its end (from the driver). All on the
// connection's strand, where the task waits too.
struct PingWatch {
  explicit PingWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::uint64_t pongs = 0;
  std::optional<std::string> ended;

  void wake() { timer.cancel(); }
};

// Waits on the watch's timer until `until`, a PONG or the end.
asio::awaitable<void> wait_watch(PingWatch& watch, asio::steady_timer::time_point until) {
  watch.timer.expires_at(until);
  auto [ec] = co_await watch.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Holds its connection only weakly: it ends with the connection and never
// keeps it open.
asio::awaitable<void> keepalive_pings(std::weak_ptr<h2::H2ClientConnection> weak, std::shared_ptr<PingWatch> watch,
                                      XhttpTiming timing, RandomSource random) {
  auto draw = [&] { return h2_pool::random_below(random, timing.ping_min_ms, timing.ping_max_ms + 1); };
  std::uint64_t interval = draw();
  std::string why;
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    while (!watch->ended && std::chrono::steady_clock::now() < until) co_await wait_watch(*watch, until);
    if (watch->ended) break;
    const std::uint64_t seen = watch->pongs;
    {
      auto connection = weak.lock();
      if (!connection || !connection->send_ping()) {
        why = "the connection is closed";
        break;
      }
    }
    while (!watch->ended && watch->pongs == seen) {
      co_await wait_watch(*watch, asio::steady_timer::time_point::max());
    }
    if (watch->ended) break;
    interval = draw();
    kLog.trace("xhttp: H2 PING/PONG ok, next in {}ms", interval);
  }
  kLog.debug("xhttp: H2 PING task exited: {}", watch->ended ? *watch->ended : why);
}

// Drives an unpooled connection; `error_line` logs an end with an error.
asio::awaitable<void> drive(h2::H2ClientConnectionPtr connection, std::shared_ptr<PingWatch> watch,
                            std::string_view error_line) {
  auto end = co_await connection->run();
  if (end.is_error()) kLog.error(fmt::runtime(error_line), end.display());
  watch->ended = end.display().empty() ? std::string("connection closed") : end.display();
  watch->wake();
}

// The handshake over `inner` with the unpooled settings, its driver and
// its keepalive PING task; the connection is closed unless released.
asio::awaitable<IoResult<h2::H2ClientConnectionPtr>> open_unpooled(const XhttpOptions& options,
                                                                   stream::ProxyStreamPtr inner,
                                                                   std::string_view error_line) {
  auto handshake = h2::client_handshake(std::move(inner), unpooled_client_settings());
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return std::unexpected(shaken.error().to_io_error());
  h2::H2ClientConnectionPtr connection = std::move(*shaken);
  const auto executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<PingWatch>(executor);
  connection->set_events(h2::ConnectionEvents{{}, {}, [watch] {
                                                ++watch->pongs;
                                                watch->wake();
                                              }});
  asio::co_spawn(executor, drive(connection, watch, error_line), asio::detached);
  asio::co_spawn(executor, keepalive_pings(connection, watch, options.timing, options.random), asio::detached);
  co_return connection;
}

// ---- packet-up uploads

// Reads what a POST's response body holds, handing its credit back: an
// unread body would keep the connection's window.
asio::awaitable<void> discard_body(h2::H2RequestStreamPtr request) {
  for (;;) {
    auto next = co_await request->next_data();
    if (!next || !*next) co_return;
    request->release((*next)->size());
  }
}

IoError reset_error(const h2::H2Error& e) { return IoError(IoErrorKind::ConnectionReset, e.display()); }

asio::awaitable<IoResult<void>> post_chunk(h2::H2ClientConnection& connection, h2::RequestHead head,
                                           std::span<const std::uint8_t> chunk, std::uint64_t seq,
                                           std::chrono::milliseconds answer_limit) {
  auto opening = connection.open_stream(std::move(head));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(reset_error(opened.error()));
  h2::H2RequestStreamPtr request = std::move(*opened);
  while (!chunk.empty()) {
    auto sent = co_await request->send_some(chunk);
    if (!sent) co_return std::unexpected(reset_error(sent.error()));
    chunk = chunk.subspan(*sent);
  }
  auto ended = co_await request->end_stream();
  if (!ended) co_return std::unexpected(reset_error(ended.error()));

  asio::steady_timer timer(co_await asio::this_coro::executor, answer_limit);
  auto answer = request->response();
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = std::move(answer) || std::move(expiry);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return std::unexpected(
        IoError(IoErrorKind::TimedOut, fmt::format("xhttp packet-up: no response to POST seq {} within {}", seq,
                                                   encoding::duration_text(answer_limit))));
  }
  auto response = std::move(std::get<0>(outcome));
  if (!response) co_return std::unexpected(reset_error(response.error()));
  if (!is_2xx(response->status)) {
    co_return std::unexpected(IoError(IoErrorKind::InvalidData,
                                      fmt::format("xhttp packet-up: POST seq {} returned {}", seq, response->status)));
  }
  asio::co_spawn(co_await asio::this_coro::executor, discard_body(std::move(request)), asio::detached);
  co_return IoResult<void>{};
}

// Sends the queued chunks in order, one POST at a time, until the queue is
// closed and empty or a POST fails; the queue is closed then, so later
// writes fail.
asio::awaitable<void> upload(h2::H2ClientConnectionPtr connection, XhttpOptions options, std::string session_path,
                             std::shared_ptr<PacketUpQueue> queue, std::shared_ptr<UploaderEnd> end) {
  std::uint64_t seq = 0;
  std::uint64_t sent = 0;
  IoResult<void> outcome{};
  for (;;) {
    auto next = co_await queue->pop();
    if (!next) break;
    auto head = packet_up_upload_head(options, session_path, seq, sent, options.random);
    kLog.trace("xhttp packet-up: POST", {{"seq", seq}, {"len", static_cast<std::uint64_t>(next->size())}});
    auto posting = post_chunk(*connection, std::move(head), *next, seq, options.timing.post_answer_limit);
    auto posted = co_await std::move(posting);
    if (!posted) {
      outcome = std::move(posted);
      break;
    }
    if (seq == std::numeric_limits<std::uint64_t>::max()) {
      outcome = std::unexpected(IoError::other("packet-up seq overflow"));
      break;
    }
    ++seq;
    const std::uint64_t len = next->size();
    sent = sent > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                  : sent + len;
  }
  queue->abandon();
  end->finish(std::move(outcome));
}

XhttpOptions with_random(XhttpOptions options) {
  if (!options.random) options.random = h2_pool::make_random_source();
  return options;
}

}  // namespace

h2::ClientSettings unpooled_client_settings() {
  h2::ClientSettings s;
  s.enable_push = false;
  s.initial_window_size = kUnpooledWindow;
  s.connection_window = kUnpooledWindow;
  return s;
}

h2::RequestHead stream_one_head(const XhttpOptions& options, const RandomSource& random) {
  const std::string padding = xhttp_padding(options.padding.value_or(kDefaultPadding), 0, random);
  h2::RequestHead head = head_of("POST", options, with_padding(stream_one_path(options.path), padding));
  head.headers = browser_headers();
  return head;
}

h2::RequestHead packet_up_download_head(const XhttpOptions& options, const std::string& session_path,
                                        const RandomSource& random) {
  const std::string padding = xhttp_padding(options.padding.value_or(kDefaultPadding), 0, random);
  return head_of("GET", options, with_padding(session_path, padding));
}

h2::RequestHead packet_up_upload_head(const XhttpOptions& options, const std::string& session_path, std::uint64_t seq,
                                      std::uint64_t sent, const RandomSource& random) {
  std::string path = packet_up_upload_path(session_path, seq);
  if (options.padding) path = with_padding(std::move(path), xhttp_padding(*options.padding, sent, random));
  return head_of("POST", options, std::move(path));
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> xhttp_stream_one(const XhttpOptions& options,
                                                                   stream::ProxyStreamPtr inner) {
  const h2::RequestHead head = stream_one_head(options, options.random);
  if (auto problem = head_problem(head)) co_return std::unexpected(std::move(*problem));
  const h2::InnerFacts facts = h2::InnerFacts::of(*inner);
  auto opening = open_unpooled(options, std::move(inner), "xhttp h2 connection error: {}");
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  h2::CloseUnlessReleased guard(*opened);
  h2::H2ClientConnection& connection = **opened;

  // Stream-one requests do not carry the session id: it names the
  // connection in logs only.
  const std::string sid = new_session_id(options.random);
  kLog.debug("xhttp stream-one: sending POST {} (sid={}) headers={}", uri_of(head), sid, headers_text(head.headers));
  auto open = connection.open_stream(head);
  auto request = co_await std::move(open);
  if (!request) co_return std::unexpected(request.error().to_io_error());
  auto answer = co_await (*request)->response();
  if (!answer) co_return std::unexpected(answer.error().to_io_error());
  kLog.debug("xhttp stream-one: server response status={} headers={}", answer->status, headers_text(answer->headers));
  if (!is_2xx(answer->status)) {
    co_return std::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("xhttp: server returned non-2xx status: {} (headers: {})",
                                                      answer->status, headers_text(answer->headers))));
  }
  co_return std::make_unique<XhttpStream>(std::move(*request), true, options.random, guard.release(), facts);
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> xhttp_packet_up(const XhttpOptions& options,
                                                                  stream::ProxyStreamPtr inner) {
  const std::string sid = new_session_id(options.random);
  const std::string session_path = packet_up_session_path(options.path, sid);
  const h2::RequestHead head = packet_up_download_head(options, session_path, options.random);
  if (auto problem = head_problem(head)) co_return std::unexpected(std::move(*problem));
  // Upload paths differ from the session path only by "/{seq}" and their
  // padding: checked once here.
  if (auto problem = head_problem(packet_up_upload_head(options, session_path, 0, 0, options.random))) {
    co_return std::unexpected(std::move(*problem));
  }
  const h2::InnerFacts facts = h2::InnerFacts::of(*inner);
  auto opening = open_unpooled(options, std::move(inner), "xhttp packet-up h2 connection error: {}");
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  h2::CloseUnlessReleased guard(*opened);

  auto open = (*opened)->open_stream(head);
  auto download = co_await std::move(open);
  if (!download) co_return std::unexpected(download.error().to_io_error());
  auto answer = co_await (*download)->response();
  if (!answer) co_return std::unexpected(answer.error().to_io_error());
  if (!is_2xx(answer->status)) {
    co_return std::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("xhttp packet-up: GET returned {}", answer->status)));
  }
  auto queue = std::make_shared<PacketUpQueue>();
  auto end = std::make_shared<UploaderEnd>();
  asio::co_spawn(co_await asio::this_coro::executor, upload(*opened, options, session_path, queue, end),
                 asio::detached);
  co_return std::make_unique<PacketUpStream>(std::move(*download), std::move(queue), std::move(end), guard.release(),
                                             facts);
}

XhttpTransport::XhttpTransport(XhttpOptions options) : options_(with_random(std::move(options))) {}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> XhttpTransport::proxy_stream(stream::ProxyStreamPtr inner) const {
  switch (options_.mode) {
    case XhttpMode::PacketUp:
      co_return co_await xhttp_packet_up(options_, std::move(inner));
    case XhttpMode::StreamUp:
    case XhttpMode::StreamDown:
      kLog.warn("xhttp mode {} is not yet implemented; falling back to stream-one. See BRIEF.md.",
                xhttp_mode_name(options_.mode));
      break;
    case XhttpMode::Auto:
    case XhttpMode::StreamOne:
      break;
  }
  co_return co_await xhttp_stream_one(options_, std::move(inner));
}

asio::awaitable<IoResult<PooledStream>> XhttpTransport::get(PoolKey key, PoolDial dial) const {
  if (!options_.pool) co_return std::unexpected(IoError::other("xhttp: this mode is not pooled"));
  if (auto problem = head_problem(stream_one_head(options_, options_.random))) {
    co_return std::unexpected(std::move(*problem));
  }
  // A fresh padding per request.
  auto build = [options = &options_] {
    h2::RequestHead head = stream_one_head(*options, options->random);
    kLog.debug("xhttp stream-one: POST {} on a pooled connection", uri_of(head));
    return head;
  };
  auto checkout = h2_pool::h2_pool_checkout(options_.pool, std::move(key), build,
                                            options_.pool->connection_dial(std::move(dial)));
  auto call = co_await std::move(checkout);
  if (!call) co_return std::unexpected(std::move(call.error()));
  h2::InnerFacts facts = h2_pool::pooled_stream_facts(*call);
  PooledStream out;
  out.stream = std::make_unique<XhttpStream>(std::move(call->stream), false, options_.random, nullptr,
                                             std::move(facts));
  out.probe = std::move(call->probe);
  co_return out;
}

void XhttpTransport::close_idle() const {
  if (options_.pool) options_.pool->close_idle_connections();
}

StreamTransportPtr make_xhttp_transport(XhttpOptions options) {
  return std::make_shared<XhttpTransport>(std::move(options));
}

}  // namespace vexo::engine::proxy::transport::xhttp
