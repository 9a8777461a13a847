#include "engine/proxy/http/http_inbound.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/debug_text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/prefixed_stream.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::http {

namespace asio = boost::asio;
using stream::ProxyStreamPtr;
using session::IoError;
using session::IoErrorKind;
using session::SocksAddr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::http");

// Pipe writes are cut into segments of this size, so that the pipe's count of
// queued segments bounds its bytes.
constexpr std::size_t kPipeSegment = 64 * 1024;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The texts leave the uri out: it may carry credentials or tokens that a
// warning must not show.
IoError bad_uri(std::string text) { return IoError(IoErrorKind::InvalidInput, std::move(text)); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

// ---------------------------------------------------------------- streams

// One end of the forwarding pipe: writes go out in segments of kPipeSegment.
class SegmentedStream final : public stream::ProxyStream {
 public:
  explicit SegmentedStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const auto segment = data.first(std::min(data.size(), kPipeSegment));
      if (auto w = co_await inner_->write(segment); !w) co_return w;
      data = data.subspan(segment.size());
    }
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }

 private:
  ProxyStreamPtr inner_;
};

// Remembers whether a write failed, to tell the origin's failures from the
// client's while a request body passes.
class WatchedWriter final : public stream::ProxyStream {
 public:
  explicit WatchedWriter(stream::ProxyStream& inner) : inner_(inner) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_.read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    auto w = co_await inner_.write(data);
    if (!w) failed = true;
    co_return w;
  }
  asio::awaitable<IoResult<void>> flush() override {
    auto w = co_await inner_.flush();
    if (!w) failed = true;
    co_return w;
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_.shutdown(); }
  bool failed = false;

 private:
  stream::ProxyStream& inner_;
};

asio::awaitable<void> run_dispatch(InboundDispatcherPtr dispatcher, session::Session session, ProxyStreamPtr stream) {
  co_await dispatcher->dispatch_stream(std::move(session), std::move(stream));
}

// ---------------------------------------------------------------- credentials

bool visible_text(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The token68 of "Basic <token>". The scheme compares without regard to
// case (RFC 9110, 11.1) and clients differ in the blanks after it.
std::optional<std::string_view> basic_token(std::string_view value) {
  constexpr std::string_view kBlanks = " \t";
  const auto blank = value.find_first_of(kBlanks);
  if (blank == std::string_view::npos || !iequals(value.substr(0, blank), "Basic")) return std::nullopt;
  value.remove_prefix(blank);
  value.remove_prefix(std::min(value.find_first_not_of(kBlanks), value.size()));
  return value;
}

// Wipes decoded credentials when they go.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// ---------------------------------------------------------------- uris

struct AbsoluteUri {
  std::string authority;  // without user information
  std::string path;       // origin form: path and query
};

// The parts of an absolute-form target ("scheme://authority/path?query").
std::optional<AbsoluteUri> split_absolute(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto rest = uri.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string path = tail.starts_with("/") ? std::string(tail) : "/" + std::string(tail);
  return AbsoluteUri{std::string(authority), std::move(path)};
}

struct ForwardTarget {
  SocksAddr destination;
  AbsoluteUri uri;
};

// Where a request other than CONNECT goes: only an absolute http URI
// names it. An https one would go out in plain text to port 443, neither
// encrypted nor understood there: a client reaches TLS origins through
// CONNECT.
IoResult<ForwardTarget> forward_target(std::string_view target) {
  auto destination = uri_to_socks_addr(target);
  if (!destination) return std::unexpected(destination.error());
  auto absolute = split_absolute(target);
  if (!absolute) return std::unexpected(bad_uri("request uri is not in absolute form"));
  if (lower_ascii(target.substr(0, target.find("://"))) != "http") {
    return std::unexpected(bad_uri("only http uris are forwarded; use CONNECT for https"));
  }
  return ForwardTarget{std::move(*destination), std::move(*absolute)};
}

// A CONNECT target is an authority with its port ("host:443", "[::1]:443"):
// no scheme, path or user information, and no port made up for it.
IoResult<SocksAddr> connect_destination(std::string_view target) {
  auto colon = target.starts_with("[") ? target.find("]:") : target.rfind(':');
  if (colon != std::string_view::npos && target.starts_with("[")) ++colon;
  if (colon == std::string_view::npos || colon + 1 == target.size() ||
      target.find_first_of("/?#@") != std::string_view::npos) {
    return std::unexpected(bad_uri("invalid uri"));
  }
  return uri_to_socks_addr(target);
}

// ---------------------------------------------------------------- serving

struct Connection {
  SocketAddr src;
  inbound::LocalConnectionContext context;

  void warn(std::string_view message) const { write(log::Level::Warn, message); }
  void debug(std::string_view message) const { write(log::Level::Debug, message); }

 private:
  // The fields are made only for a line written: every connection has them.
  void write(log::Level level, std::string_view message) const {
    if (!kLog.enabled(level)) return;
    const std::string src_text = session::to_string(src);
    const std::string mark_text = context.fw_mark ? std::to_string(*context.fw_mark) : std::string("none");
    const std::initializer_list<log::Field> fields{log::Field("src", src_text), log::Field("fw_mark", mark_text)};
    level == log::Level::Warn ? kLog.warn(message, fields) : kLog.debug(message, fields);
  }
};

std::string head_text(const std::string& start, std::span<const HttpHeader> headers,
                      std::span<const HttpHeader> extra = {}) {
  std::string out = start + "\r\n";
  for (const auto& h : extra) out += h.name + ": " + h.value + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

asio::awaitable<IoResult<void>> send(stream::ProxyStream& to, const std::string& text) {
  const auto bytes = as_bytes(text);
  if (auto w = co_await to.write(bytes); !w) co_return w;
  co_return co_await to.flush();
}

asio::awaitable<IoResult<void>> send_local(stream::ProxyStream& to, const LocalResponse& response, bool close) {
  const std::string text = serialize_response(response, close);
  co_return co_await send(to, text);
}

LocalResponse plain(int status, std::string reason, std::string body = {}) {
  return LocalResponse{status, std::move(reason), {}, std::move(body)};
}

bool client_keeps_alive(const RequestHead& req) {
  if (req.version == "HTTP/1.1") return !header_has_token(req.headers, "Connection", "close");
  // HTTP/1.0 clients get one response per connection: no keep-alive
  // bargaining for them.
  return false;
}

// The client's side of a connection with a limit on each wait for its
// bytes while one is set (during a request body). A stalled wait fails
// with kind TimedOut and is remembered.
class PacedReader final : public stream::ProxyStream {
 public:
  PacedReader(stream::ProxyStream& inner, inbound::ClientDeadline deadline)
      : deadline(std::move(deadline)), inner_(inner) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (!limit) co_return co_await inner_.read_some(buf);
    deadline.expire_after(*limit);
    auto got = co_await inner_.read_some(buf);
    if (deadline.passed()) {
      stalled = true;
      co_return std::unexpected(IoError(IoErrorKind::TimedOut, "request body stalled"));
    }
    co_return got;
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    co_return co_await inner_.write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_.flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_.shutdown(); }
  std::size_t buffered_bytes() const override { return inner_.buffered_bytes(); }

  std::optional<std::chrono::milliseconds> limit;
  bool stalled = false;
  // The connection's: the limit moves it before each read.
  inbound::ClientDeadline deadline;

 private:
  stream::ProxyStream& inner_;
};

// Sets the limit of a PacedReader for one scope.
struct PacedScope {
  PacedScope(PacedReader& reader, std::chrono::milliseconds limit) : reader(reader) { reader.limit = limit; }
  ~PacedScope() {
    reader.limit.reset();
    reader.deadline.clear();
  }
  PacedScope(const PacedScope&) = delete;
  PacedScope& operator=(const PacedScope&) = delete;
  PacedReader& reader;
};

// Bytes one direction of an upgraded connection copies until its end.
asio::awaitable<IoResult<void>> copy_to_end(BufferedReader& from, stream::ProxyStream& to) {
  const BodyFraming to_end{BodyKind::UntilClose, 0};
  auto r = co_await relay_body(from, to, to_end, BodyOut::Same);
  (void)co_await to.shutdown();
  co_return r;
}

struct ForwardOutcome {
  std::optional<IoError> proxy_error;  // answered with 502
  std::optional<IoError> bad_body;     // the client broke its body's framing: answered with 400, then closed
  bool keep_alive = false;
  bool upgraded = false;
};

// The request head as the origin gets it: its own connection's headers
// dropped, Host from the absolute URI, one plain Content-Length, and
// "Connection: close" (each request has an origin connection of its own)
// or, for an upgrade, "Connection: Upgrade".
std::string origin_request_head(RequestHead& req, const AbsoluteUri& uri, BodyFraming framing, bool upgrade) {
  std::erase_if(req.headers, [](const HttpHeader& h) { return iequals(h.name, "Proxy-Authorization"); });
  remove_hop_by_hop(req.headers, upgrade);
  const auto named = [&](std::string_view name) {
    return std::ranges::count_if(req.headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
  };
  const auto* host = find_header(req.headers, "Host");
  std::vector<HttpHeader> extra;
  if (!host || named("Host") != 1 || !iequals(host->value, uri.authority)) {
    std::erase_if(req.headers, [](const HttpHeader& h) { return iequals(h.name, "Host"); });
    extra.push_back({"Host", uri.authority});
  }
  if (framing.kind == BodyKind::Length) {
    const std::string length = std::to_string(framing.length);
    const auto* given = find_header(req.headers, "Content-Length");
    if (named("Content-Length") != 1 || given->value != length) {
      std::erase_if(req.headers, [](const HttpHeader& h) { return iequals(h.name, "Content-Length"); });
      req.headers.push_back({"Content-Length", length});
    }
  }
  req.headers.push_back({"Connection", upgrade ? "Upgrade" : "close"});
  return head_text(req.method + " " + uri.path + " " + req.version, req.headers, extra);
}

// Forwards one request that is not CONNECT. Errors before the response
// started come back as proxy_error; errors after it end the connection.
asio::awaitable<IoResult<ForwardOutcome>> forward(const Connection& conn, BufferedReader& client_reader,
                                                  PacedReader& pacing, stream::ProxyStream& client, RequestHead req,
                                                  ForwardTarget target, BodyFraming framing) {
  ForwardOutcome out;
  const bool keep_alive = client_keeps_alive(req);
  // Until the request body is through, the connection cannot carry
  // another request.
  bool body_done = framing.kind == BodyKind::None;
  auto fail = [&](IoError error) -> IoResult<ForwardOutcome> {
    out.proxy_error = std::move(error);
    out.keep_alive = keep_alive && body_done;
    return out;
  };

  // A body that breaks its framing is the client's fault; the origin's
  // connection goes with the request, which never ends for it.
  auto refuse = [&](IoError error) -> IoResult<ForwardOutcome> {
    out.bad_body = std::move(error);
    return out;
  };
  const bool upgrade = req.version == "HTTP/1.1" && header_has_token(req.headers, "Connection", "upgrade") &&
                       find_header(req.headers, "Upgrade");
  if (!body_done) {
    if (req.version == "HTTP/1.1" && header_has_token(req.headers, "Expect", "100-continue")) {
      const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto w = co_await send(client, go_on); !w) co_return std::unexpected(w.error());
    }
    if (framing.kind == BodyKind::Chunked) {
      // The origin hears of the request only once its body starts well.
      const PacedScope paced(pacing, conn.context.deadlines.request_body_idle);
      auto first = co_await client_reader.peek_line(kMaxChunkLineBytes);
      if (!first && first.error().kind() != IoErrorKind::InvalidData) co_return std::unexpected(first.error());
      if (!first) co_return refuse(first.error());
      if (auto size = parse_chunk_size(*first); !size) co_return refuse(size.error());
    }
  }
  const std::string request = origin_request_head(req, target.uri, framing, upgrade);

  const LocalDispatchConnector connector(conn.src, conn.context.fw_mark, conn.context.dispatcher);
  auto origin = co_await connector.connect(target.destination);
  if (!origin) co_return fail(origin.error());

  if (auto w = co_await send(**origin, request); !w) co_return fail(w.error());

  if (!body_done) {
    WatchedWriter to_origin(**origin);
    const PacedScope paced(pacing, conn.context.deadlines.request_body_idle);
    auto body = co_await relay_body(client_reader, to_origin, framing, BodyOut::Same);
    if (!body) {
      if (to_origin.failed) co_return fail(body.error());
      if (body.error().kind() == IoErrorKind::InvalidData) co_return refuse(body.error());
      co_return std::unexpected(body.error());
    }
    body_done = true;
  }

  BufferedReader origin_reader(**origin);
  ResponseHead response;
  for (;;) {
    auto head = co_await origin_reader.read_head(kMaxHeadBytes);
    if (!head) co_return fail(head.error());
    if (!*head) co_return fail(IoError(IoErrorKind::UnexpectedEof, "connection closed before message completed"));
    auto parsed = parse_response_head(**head);
    if (!parsed) co_return fail(parsed.error());
    // Interim answers (100 Continue) are the forwarding client's business.
    if (parsed->status / 100 == 1 && parsed->status != 101) continue;
    response = std::move(*parsed);
    break;
  }
  auto response_framing = response_body_framing(response, req.method);
  if (!response_framing) co_return fail(response_framing.error());

  if (response.status == 101) {
    if (!upgrade) co_return fail(IoError(IoErrorKind::InvalidData, "upgrade the request did not ask for"));
    // The origin took the upgrade: from here on both ways are raw bytes.
    remove_hop_by_hop(response.headers, true);
    response.headers.push_back({"Connection", "Upgrade"});
    const std::string head = head_text("HTTP/1.1 101 " + response.reason, response.headers);
    if (auto w = co_await send(client, head); !w) co_return std::unexpected(w.error());
    using namespace asio::experimental::awaitable_operators;
    auto up = copy_to_end(client_reader, **origin);
    auto down = copy_to_end(origin_reader, client);
    auto both = std::move(up) && std::move(down);
    (void)co_await std::move(both);
    out.upgraded = true;
    co_return out;
  }

  const bool http10_client = req.version == "HTTP/1.0";
  // The origin's connection carried this request alone, so its closing
  // says nothing about the client's.
  bool close = !keep_alive;
  BodyOut body_out = BodyOut::Same;
  std::vector<HttpHeader> headers = std::move(response.headers);
  // The client's connection keeps its own terms; the origin's are gone
  // with its connection.
  remove_hop_by_hop(headers, false);
  std::vector<HttpHeader> added;
  auto drop = [&](std::string_view name) {
    std::erase_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
  };
  switch (response_framing->kind) {
    case BodyKind::None:
    case BodyKind::Length:
      break;
    case BodyKind::Chunked:
      // Chunking wins over a length; HTTP/1.0 clients get the body decoded.
      drop("Content-Length");
      if (http10_client) {
        drop("Transfer-Encoding");
        body_out = BodyOut::Raw;
        close = true;
      }
      break;
    case BodyKind::UntilClose:
      if (!http10_client && !find_header(headers, "Transfer-Encoding")) {
        // Chunked for the client, so its connection outlives the body.
        added.push_back({"Transfer-Encoding", "chunked"});
        body_out = BodyOut::Chunked;
      } else {
        close = true;
      }
      break;
  }
  if (close && !http10_client) {
    added.push_back({"Connection", "close"});
  }
  std::string status_line = fmt::format("HTTP/1.1 {:03d}", response.status);
  if (!response.reason.empty()) status_line += " " + response.reason;
  headers.insert(headers.end(), added.begin(), added.end());
  const std::string head = head_text(status_line, headers);
  if (auto w = co_await send(client, head); !w) co_return std::unexpected(w.error());
  if (auto b = co_await relay_body(origin_reader, client, *response_framing, body_out); !b) {
    co_return std::unexpected(b.error());
  }
  out.keep_alive = !close;
  co_return out;
}

asio::awaitable<IoResult<void>> serve_http_connection(ProxyStreamPtr stream, const Connection& conn) {
  const inbound::ClientDeadlines& deadlines = conn.context.deadlines;
  inbound::ClientDeadline deadline = conn.context.deadline;
  PacedReader pacing(*stream, deadline);
  BufferedReader reader(pacing);
  for (bool first_request = true;; first_request = false) {
    if (!first_request) {
      // Kept alive, the connection may wait for the next request, but not
      // for ever.
      deadline.expire_after(deadlines.keep_alive_idle);
      auto more = co_await reader.wait_for_data();
      if (deadline.passed()) {
        conn.debug("closing HTTP connection idle for " + inbound::deadline_text(deadlines.keep_alive_idle));
        co_return IoResult<void>{};
      }
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return IoResult<void>{};
    }
    deadline.expire_after(deadlines.request_head);
    auto head = co_await reader.read_head(kMaxHeadBytes);
    const bool late = deadline.passed();
    deadline.clear();
    if (late) {
      conn.debug("closing HTTP connection whose request head did not come within " +
                 inbound::deadline_text(deadlines.request_head));
      co_return IoResult<void>{};
    }
    if (!head) {
      if (head.error() == head_too_large()) {
        const auto answer = plain(431, "Request Header Fields Too Large");
        (void)co_await send_local(*stream, answer, true);
      }
      co_return std::unexpected(head.error());
    }
    if (!*head) co_return IoResult<void>{};
    auto req = parse_request_head(**head);
    if (!req) {
      const auto answer = plain(400, "Bad Request");
      (void)co_await send_local(*stream, answer, true);
      co_return std::unexpected(req.error());
    }
    const bool is_connect = req->method == "CONNECT";
    BodyFraming framing;
    if (!is_connect) {
      // A host the rules cannot read as written is the client's fault, not
      // a failure of the way to the origin.
      if (auto target = uri_to_socks_addr(req->target); !target && target.error().kind() == IoErrorKind::InvalidData) {
        const auto answer = plain(400, "Bad Request");
        (void)co_await send_local(*stream, answer, true);
        co_return std::unexpected(target.error());
      }
      auto f = request_body_framing(*req);
      if (!f) {
        const auto answer = plain(400, "Bad Request");
        (void)co_await send_local(*stream, answer, true);
        co_return std::unexpected(f.error());
      }
      framing = *f;
    }

    // A request refused before its body is read: the body stays unread,
    // so the connection can carry nothing after it.
    const bool close_on_refusal = framing.kind != BodyKind::None || !client_keeps_alive(*req);
    const auto& authenticator = *conn.context.authenticator;
    if (authenticator.auth_enabled() && !authenticator.should_skip_auth(conn.src.ip)) {
      if (auto refusal = check_proxy_authorization(req->headers, authenticator, conn.src.ip,
                                                   *conn.context.auth_failures)) {
        if (auto w = co_await send_local(*stream, *refusal, close_on_refusal); !w) co_return w;
        if (close_on_refusal) co_return IoResult<void>{};
        continue;
      }
    }

    if (is_connect) {
      auto destination = connect_destination(req->target);
      if (!destination) {
        const auto answer = plain(400, "Bad Request", "invalid request uri: " + req->target);
        if (auto w = co_await send_local(*stream, answer, false); !w) co_return w;
        continue;
      }
      const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
      if (auto w = co_await send(*stream, ok); !w) {
        conn.warn("HTTP handshake failure, " + w.error().display());
        co_return IoResult<void>{};
      }
      session::Session session;
      session.network = session::Network::Tcp;
      session.inbound_type = session::Type::HttpConnect;
      session.source = conn.src;
      session.destination = std::move(*destination);
      session.so_mark = conn.context.fw_mark;
      // The bytes that came after the request's head go first.
      ProxyStreamPtr raw = stream::with_prefix(reader.take_buffered(), std::move(stream));
      co_await conn.context.dispatcher->dispatch_stream(std::move(session), std::move(raw));
      co_return IoResult<void>{};
    }

    // A target the proxy cannot forward to is the client's mistake.
    auto target = forward_target(req->target);
    if (!target) {
      conn.warn("http proxy error: " + target.error().display());
      const auto answer = plain(400, "Bad Request");
      if (auto w = co_await send_local(*stream, answer, close_on_refusal); !w) co_return w;
      if (close_on_refusal) co_return IoResult<void>{};
      continue;
    }
    auto outcome = co_await forward(conn, reader, pacing, *stream, std::move(*req), std::move(*target), framing);
    if (!outcome && pacing.stalled) {
      conn.debug("closing HTTP connection whose request body stalled for " +
                 inbound::deadline_text(deadlines.request_body_idle));
      co_return IoResult<void>{};
    }
    if (!outcome) co_return std::unexpected(outcome.error());
    if (outcome->upgraded) co_return IoResult<void>{};
    if (outcome->bad_body) {
      const auto answer = plain(400, "Bad Request");
      (void)co_await send_local(*stream, answer, true);
      co_return std::unexpected(*outcome->bad_body);
    }
    if (outcome->proxy_error) {
      conn.warn("http proxy error: " + encoding::escape_control_bytes(outcome->proxy_error->display()));
      const auto answer = plain(502, "Bad Gateway");
      if (auto w = co_await send_local(*stream, answer, !outcome->keep_alive); !w) co_return w;
    }
    if (!outcome->keep_alive) co_return IoResult<void>{};
  }
}

constexpr inbound::LocalInboundTexts kInboundTexts{kLog, "HTTP", "unsupported UDP protocol for HTTP inbound"};

inbound::ServeConnection connection_task(const inbound::LocalConnectionContext& context) {
  return [context](TcpStreamPtr stream, SocketAddr peer) { return handle(std::move(stream), peer, context); };
}

}  // namespace

std::string serialize_response(const LocalResponse& response, bool close) {
  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\n", response.status, response.reason);
  for (const auto& h : response.headers) out += h.name + ": " + h.value + "\r\n";
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

IoResult<SocksAddr> uri_to_socks_addr(std::string_view uri) {
  std::optional<std::string> scheme;
  std::string_view rest = uri;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower_ascii(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_uri("invalid uri"));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(bad_uri("invalid uri"));
      port_text = after.substr(1);
    }
    bracketed = true;
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected(bad_uri("invalid uri"));
  }
  // A target without scheme or authority ("/index.html") names no host at
  // all; an empty host written out is refused like any bad name.
  if (host.empty() && !scheme) return std::unexpected(bad_uri("missing host in uri"));
  if (auto checked = session::check_destination_name(host); !checked) return std::unexpected(checked.error());
  if (host.find(' ') != std::string_view::npos) return std::unexpected(bad_uri("invalid uri"));

  std::uint16_t port = 0;
  if (scheme && *scheme != "http" && *scheme != "https") {
    return std::unexpected(bad_uri("unsupported uri scheme: " + *scheme));
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port_text.size() > 5 || value > 65535 ||
        value == 0) {
      return std::unexpected(bad_uri("invalid port in uri"));
    }
    port = static_cast<std::uint16_t>(value);
  } else {
    port = scheme == "https" ? 443 : 80;
  }

  if (bracketed) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected(bad_uri("invalid uri"));
    return SocksAddr(session::IpAddr(ip), port);
  }
  return session::socks_addr_from_host_port(host, port);
}

std::optional<LocalResponse> check_proxy_authorization(std::span<const HttpHeader> headers,
                                                       const inbound::Authenticator& authenticator,
                                                       const session::IpAddr& client,
                                                       inbound::AuthFailureLog& failures) {
  LocalResponse refusal{407,
                        "Proxy Authentication Required",
                        {{"Proxy-Authenticate", fmt::format("Basic realm=\"{}\"", kProxyAuthRealm)}},
                        "Proxy Auth Required"};
  const auto* header = find_header(headers, "Proxy-Authorization");
  if (!header) return refusal;
  Wiped credentials;
  const auto token = visible_text(header->value) ? basic_token(header->value) : std::nullopt;
  const bool decoded = token && encoding::base64_decode_append(*token, credentials.text);
  const auto colon = credentials.text.find(':');
  if (!decoded || !encoding::is_valid_utf8(credentials.text) || colon == std::string::npos) {
    failures.record(kLog, client, "failed to decode proxy authorization header");
    return refusal;
  }
  const std::string_view user = std::string_view(credentials.text).substr(0, colon);
  const std::string_view password = std::string_view(credentials.text).substr(colon + 1);
  if (authenticator.authenticate(user, password)) return std::nullopt;
  failures.record(kLog, client, "proxy authentication failed", user);
  return refusal;
}

asio::awaitable<IoResult<ProxyStreamPtr>> LocalDispatchConnector::connect(SocksAddr destination) const {
  const auto executor = co_await asio::this_coro::executor;
  // The pipe counts segments; kPipeSegment-sized segments make that a byte bound.
  auto [near, far] = stream::make_memory_stream_pair(executor, kForwardPipeBytes / kPipeSegment);
  session::Session session;
  session.network = session::Network::Tcp;
  session.inbound_type = session::Type::Http;
  session.source = src_;
  session.destination = std::move(destination);
  session.so_mark = fw_mark_;
  ProxyStreamPtr far_end = std::make_unique<SegmentedStream>(std::move(far));
  // The far end's dispatch runs on a strand of its own: reading the origin
  // and writing the client go on side by side, and each hand-over through
  // the pipe wakes a task that has work to do.
  asio::co_spawn(stream::new_strand(executor), run_dispatch(dispatcher_, std::move(session), std::move(far_end)),
                 asio::detached);
  ProxyStreamPtr near_end = std::make_unique<SegmentedStream>(std::move(near));
  co_return near_end;
}

asio::awaitable<void> handle(TcpStreamPtr stream, SocketAddr src, inbound::LocalConnectionContext context) {
  if (!context.deadline) context.deadline = inbound::ClientDeadline(stream->socket());
  const Connection conn{src, std::move(context)};
  auto result = co_await serve_http_connection(std::move(stream), conn);
  if (!result)
    conn.warn("Error while serving HTTP connection: " + encoding::escape_control_bytes(result.error().display()));
}

HttpInbound::HttpInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                         AuthenticatorPtr authenticator, bool allow_lan)
    : LocalTcpInbound(kInboundTexts, connection_task, fw_mark, addr, std::move(dispatcher), std::move(authenticator),
                      allow_lan) {}

}  // namespace vexo::engine::proxy::http
