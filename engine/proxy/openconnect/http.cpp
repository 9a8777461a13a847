// The sign-in's HTTP/1.1 exchange: the request writer, the sans-I/O answer
// reader with its limits, cookies, and the thin Asio shells that move
// bytes between a connection and the reader.

#include "engine/proxy/openconnect/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "core/encoding/text.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::openconnect::http");

constexpr auto kExchangeLimit = std::chrono::seconds(30);

constexpr std::string_view kClosedBeforeAnswer = "the gateway closed the connection without answering";
constexpr std::string_view kMidAnswer = "the connection closed in the middle of the answer";
constexpr std::string_view kTooLarge = "the answer is too large: a login step is at most 1 MiB";

// Only SP and HTAB around header values and chunk sizes.
std::string_view trim_http(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Read failures that mean the peer went away.
bool is_closed_kind(IoErrorKind kind) {
  return kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::ConnectionAborted ||
         kind == IoErrorKind::BrokenPipe || kind == IoErrorKind::UnexpectedEof;
}

}  // namespace

// ---- cookies and headers ----

void CookieJar::set(std::string name, std::string value) {
  for (auto& [n, v] : pairs_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::move(name), std::move(value));
}

void CookieJar::remove(std::string_view name) {
  std::erase_if(pairs_, [name](const auto& pair) { return pair.first == name; });
}

std::optional<std::string> CookieJar::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string CookieJar::cookie_header() const {
  std::string out;
  for (const auto& [n, v] : pairs_) {
    if (!out.empty()) out += "; ";
    out += n + "=" + v;
  }
  return out;
}

std::string CookieJar::debug_text() const {
  std::string out = "CookieJar { names: [";
  for (std::size_t i = 0; i < pairs_.size(); ++i) out += (i ? ", " : "") + pairs_[i].first;
  return out + "] }";
}

std::ostream& operator<<(std::ostream& out, const CookieJar& jar) { return out << jar.debug_text(); }

void apply_set_cookie(CookieJar& jar, std::string_view value) {
  const std::size_t semi = value.find(';');
  const std::string_view pair = value.substr(0, semi);
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = encoding::trim_white_space(pair.substr(0, eq));
  const std::string_view cookie_value = encoding::trim_white_space(pair.substr(eq + 1));
  if (name.empty()) return;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b >= 127) return;
  }
  bool deleted = cookie_value.empty();
  if (semi != std::string_view::npos) {
    std::string_view attributes = value.substr(semi + 1);
    while (!deleted && !attributes.empty()) {
      const std::size_t next = attributes.find(';');
      const std::string_view attribute = attributes.substr(0, next);
      attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next + 1);
      const std::size_t at = attribute.find('=');
      const std::string_view key = encoding::trim_white_space(attribute.substr(0, at));
      if (!encoding::ascii_iequals(key, "max-age") || at == std::string_view::npos) continue;
      const std::string_view age = encoding::trim_white_space(attribute.substr(at + 1));
      std::string_view digits = age;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
      if (!is_decimal(digits)) continue;  // not a number: ignored
      const bool positive = !negative && digits.find_first_not_of('0') != std::string_view::npos;
      if (!positive) deleted = true;
    }
  }
  if (deleted) {
    jar.remove(name);
  } else {
    jar.set(std::string(name), std::string(cookie_value));
  }
}

void apply_cookie_headers(CookieJar& jar, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (encoding::ascii_iequals(name, "set-cookie")) apply_set_cookie(jar, value);
  }
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (encoding::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (encoding::ascii_iequals(encoding::trim_white_space(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

namespace {
bool any_header_has_token(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers) {
    if (encoding::ascii_iequals(n, name) && header_has_token(v, token)) return true;
  }
  return false;
}
}  // namespace

// ---- the request ----

std::string encode_request_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

IoResult<std::vector<std::uint8_t>> write_gateway_request(std::string_view host, std::string_view user_agent,
                                                          std::string_view path, const CookieJar& jar,
                                                          std::span<const std::uint8_t> body) {
  if (!path.starts_with("/")) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "the request path does not start with /"));
  }
  if (has_control_character(host) || has_control_character(user_agent)) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "a header value holds a control character"));
  }
  std::string head = "POST " + encode_request_path(path) + " HTTP/1.1\r\n";
  head += "Host: " + std::string(host) + "\r\n";
  head += "User-Agent: " + std::string(user_agent) + "\r\n";
  head +=
      "Accept: */*\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\nX-Transcend-Version: 1\r\n"
      "X-Aggregate-Auth: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Cookie values are not checked: a gateway's own cookie with a line
  // break in it would already have split its Set-Cookie header.
  if (!jar.empty()) head += "Cookie: " + jar.cookie_header() + "\r\n";
  head += "\r\n";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool connection_was_closed(const IoError& error) { return error.message() == kClosedBeforeAnswer; }

SignInError map_exchange_error(const IoError& error, bool answers_sent) {
  if (error.message().find("alert access denied") != std::string::npos) {
    if (answers_sent) {
      return SignInError::refused(
          "the gateway ended the connection with TLS alert access_denied after the answers were sent");
    }
    return SignInError::protocol(std::string(kAccessDeniedText));
  }
  if (error.kind() == IoErrorKind::InvalidInput) return SignInError::protocol("the request cannot be sent: " + error.display());
  if ((error.kind() == IoErrorKind::InvalidData || error.kind() == IoErrorKind::UnexpectedEof) &&
      !connection_was_closed(error)) {
    return SignInError::protocol("the gateway's answer cannot be read: " + error.display());
  }
  return SignInError::unreachable("the connection to the gateway failed: " + error.display());
}

// ---- the answer reader ----

AnswerReader::AnswerReader(AnswerLimits limits, bool with_body) : limits_(limits), with_body_(with_body) {
  buffer_.reserve(kReadChunk);
}

void AnswerReader::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    feed_end();
    return;
  }
  // Drop what was consumed before growing.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  total_read_ += bytes.size();
}

void AnswerReader::feed_end() { ended_ = true; }

AnswerReader::State AnswerReader::fail(IoErrorKind kind, std::string text) {
  error_.emplace(kind, std::move(text));
  state_ = State::Failed;
  return state_;
}

AnswerReader::State AnswerReader::poll() {
  if (state_ == State::Failed || state_ == State::Done || state_ == State::Head) return state_;
  State next = have_head_ ? parse_body() : parse_head();
  if (next == State::NeedMore && !ended_ && total_read_ > kMaxAnswerBytes) {
    return fail(IoErrorKind::InvalidData, std::string(kTooLarge));
  }
  return next;
}

AnswerReader::State AnswerReader::parse_head() {
  for (;;) {
    const std::string_view text = as_text(std::span(buffer_).subspan(pos_));
    // The lines of the head so far; the empty line ends it.
    std::size_t at = 0;
    std::size_t lines = 0;
    std::optional<std::size_t> end;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) break;
      const std::size_t len = nl - at - ((nl > at && text[nl - 1] == '\r') ? 1 : 0);
      at = nl + 1;
      if (len == 0 && lines > 0) {
        end = at;
        break;
      }
      if (len == 0) continue;  // a blank line before the status line
      ++lines;
      if (lines - 1 > limits_.headers) {
        return fail(IoErrorKind::InvalidData, "the answer has too many headers");
      }
    }
    if (!end) {
      if (text.size() > limits_.head_size) return fail(IoErrorKind::InvalidData, "the answer's head is too large");
      if (ended_) {
        if (total_read_ == 0) return fail(IoErrorKind::UnexpectedEof, std::string(kClosedBeforeAnswer));
        return fail(IoErrorKind::UnexpectedEof, std::string(kMidAnswer));
      }
      return state_ = State::NeedMore;
    }
    if (*end > limits_.head_size) return fail(IoErrorKind::InvalidData, "the answer's head is too large");
    // The status line and the header lines.
    AnswerHead head;
    head.head_length = *end;
    std::size_t line_at = 0;
    bool first = true;
    while (line_at < *end) {
      const std::size_t nl = text.find('\n', line_at);
      std::string_view line = text.substr(line_at, nl - line_at);
      line_at = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (first) continue;
        break;
      }
      if (first) {
        first = false;
        if (!line.starts_with("HTTP/1.") || line.size() < 8 || (line[7] != '0' && line[7] != '1')) {
          return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
        }
        head.http11 = line[7] == '1';
        std::string_view rest = line.substr(8);
        if (rest.empty()) return fail(IoErrorKind::InvalidData, "the answer has no status");
        if (rest.front() != ' ') return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
        rest.remove_prefix(1);
        if (rest.size() < 3 || !is_decimal(rest.substr(0, 3)) || (rest.size() > 3 && rest[3] != ' ')) {
          return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
        }
        head.status = static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
      const std::string_view name = line.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), is_token_char)) {
        return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
      }
      const std::string_view value = trim_http(line.substr(colon + 1));
      // Control bytes other than HTAB (a bare CR, NUL) are not HTTP; let
      // through, a CR would reach the Cookie line of the next request.
      if (std::any_of(value.begin(), value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\t') || b == 0x7F;
          })) {
        return fail(IoErrorKind::InvalidData, "the answer is not HTTP");
      }
      head.headers.emplace_back(std::string(name), encoding::utf8_lossy(value));
    }
    pos_ += *end;
    if (head.status >= 100 && head.status <= 199 && head.status != 101) {
      if (++informational_ > kMaxInformational) {
        return fail(IoErrorKind::InvalidData, "the answer never gets past 1xx");
      }
      continue;
    }
    head_ = std::move(head);
    have_head_ = true;
    if (!with_body_) return state_ = State::Head;
    return parse_body();
  }
}

AnswerReader::State AnswerReader::parse_body() {
  if (mode_ == BodyMode::Unknown) {
    keep_alive_ = head_.http11 && !any_header_has_token(head_.headers, "connection", "close");
    if (any_header_has_token(head_.headers, "transfer-encoding", "chunked")) {
      mode_ = BodyMode::Chunked;
    } else if (auto length = find_header(head_.headers, "content-length")) {
      const std::string_view text = encoding::trim_white_space(*length);
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (!is_decimal(text) || ec != std::errc() || ptr != text.data() + text.size()) {
        return fail(IoErrorKind::InvalidData, "the answer's Content-Length is not a number");
      }
      if (value > kMaxBody) return fail(IoErrorKind::InvalidData, std::string(kTooLarge));
      mode_ = BodyMode::Length;
      length_left_ = static_cast<std::size_t>(value);
    } else {
      mode_ = BodyMode::ToEnd;
      // Read to the end: the connection is over afterwards.
      keep_alive_ = false;
    }
    if (head_.status == 204 || head_.status == 304) mode_ = BodyMode::None;
  }
  switch (mode_) {
    case BodyMode::Unknown:
    case BodyMode::None:
      return state_ = State::Done;
    case BodyMode::Length: {
      const std::size_t take = std::min(length_left_, buffered());
      body_.insert(body_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
      pos_ += take;
      length_left_ -= take;
      if (length_left_ == 0) return state_ = State::Done;
      if (ended_) return fail(IoErrorKind::UnexpectedEof, std::string(kMidAnswer));
      return state_ = State::NeedMore;
    }
    case BodyMode::ToEnd: {
      if (buffered() > kMaxBody) return fail(IoErrorKind::InvalidData, std::string(kTooLarge));
      if (!ended_) return state_ = State::NeedMore;
      body_.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.end());
      pos_ = buffer_.size();
      return state_ = State::Done;
    }
    case BodyMode::Chunked:
      break;
  }
  for (;;) {
    if (in_chunk_data_) {
      if (buffered() < chunk_left_) {
        if (ended_) return fail(IoErrorKind::UnexpectedEof, std::string(kMidAnswer));
        return state_ = State::NeedMore;
      }
      const std::size_t data = chunk_left_ - 2;
      if (buffer_[pos_ + data] != '\r' || buffer_[pos_ + data + 1] != '\n') {
        return fail(IoErrorKind::InvalidData, "a chunk does not end where its size says");
      }
      body_.insert(body_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + data));
      pos_ += chunk_left_;
      in_chunk_data_ = false;
      continue;
    }
    // A chunk-size line or a trailer line.
    const std::string_view text = as_text(std::span(buffer_).subspan(pos_));
    const std::size_t crlf = text.find("\r\n");
    if (crlf == std::string_view::npos) {
      if (text.size() > kMaxChunkLine) return fail(IoErrorKind::InvalidData, "a chunk line is too long");
      if (ended_) return fail(IoErrorKind::UnexpectedEof, std::string(kMidAnswer));
      return state_ = State::NeedMore;
    }
    const std::string_view line = text.substr(0, crlf);
    pos_ += crlf + 2;
    if (in_trailers_) {
      if (line.empty()) return state_ = State::Done;
      if (++trailers_ > kMaxTrailers) return fail(IoErrorKind::InvalidData, "the answer has too many trailers");
      continue;
    }
    const std::string_view size_text = encoding::trim_white_space(line.substr(0, line.find(';')));
    std::uint64_t size = 0;
    const auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    const bool hex = !size_text.empty() && std::all_of(size_text.begin(), size_text.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!encoding::is_valid_utf8(line) || !hex || ec != std::errc() || ptr != size_text.data() + size_text.size()) {
      return fail(IoErrorKind::InvalidData, "a chunk size is not a number");
    }
    if (size == 0) {
      in_trailers_ = true;
      continue;
    }
    if (size > kMaxBody || body_.size() + size > kMaxBody) {
      return fail(IoErrorKind::InvalidData, std::string(kTooLarge));
    }
    chunk_left_ = static_cast<std::size_t>(size) + 2;
    in_chunk_data_ = true;
  }
}

GatewayAnswer AnswerReader::take_answer() {
  GatewayAnswer answer;
  answer.status = head_.status;
  answer.headers = head_.headers;
  answer.body = std::move(body_);
  answer.keep_alive = keep_alive_;
  return answer;
}

std::vector<std::uint8_t> AnswerReader::take_rest() {
  std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.end());
  pos_ = buffer_.size();
  return rest;
}

// ---- the shells ----

namespace {

// Reads until the reader has what it wants or fails.
asio::awaitable<IoResult<void>> drive_reader(stream::ProxyStream& connection, AnswerReader& reader) {
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    const auto state = reader.poll();
    if (state == AnswerReader::State::Done || state == AnswerReader::State::Head) co_return IoResult<void>{};
    if (state == AnswerReader::State::Failed) co_return std::unexpected(reader.error());
    auto got = co_await connection.read_some(chunk);
    if (!got) {
      if (is_closed_kind(got.error().kind()) && reader.bytes_read() == 0) {
        co_return std::unexpected(IoError(got.error().kind(), std::string(kClosedBeforeAnswer)));
      }
      co_return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) {
      reader.feed_end();
    } else {
      reader.feed(std::span<const std::uint8_t>(chunk.data(), *got));
    }
  }
}

}  // namespace

asio::awaitable<IoResult<GatewayAnswer>> read_http_answer(stream::ProxyStream& connection,
                                                          const GatewayRequest& request) {
  static const CookieJar kNoCookies;
  auto bytes = write_gateway_request(request.host, request.user_agent, request.path,
                                     request.jar ? *request.jar : kNoCookies, request.body);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto written = co_await connection.write(*bytes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto flushed = co_await connection.flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  AnswerReader reader(kSignInLimits, true);
  auto read = co_await drive_reader(connection, reader);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return reader.take_answer();
}

asio::awaitable<IoResult<ZaviraAnswerHead>> read_zavira_answer_head(stream::ProxyStream& connection) {
  AnswerReader reader(kZaviraLimits, false);
  auto read = co_await drive_reader(connection, reader);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return ZaviraAnswerHead{reader.head(), reader.take_rest()};
}

std::string GatewayExchange::debug_text() const {
  return fmt::format(
      "GatewayExchange {{ address: {}, connection: {}, kept: {}, user_agent: {}, jar: {}, gateway_pin: {}, dialer: {} }}",
      gateway_url(address), connection ? "open" : "none", connection_kept, user_agent, jar.debug_text(),
      gateway_pin.value_or("None"), dialer ? dialer->debug_text() : std::string("None"));
}

namespace {

// What the bounded exchange owns while it runs: a late task after the time
// ran out keeps it alive on its own.
struct ExchangeInFlight {
  GatewayStream connection;
  GatewayRequest request;
  CookieJar jar;
};

asio::awaitable<IoResult<GatewayAnswer>> run_exchange(std::shared_ptr<ExchangeInFlight> flight) {
  flight->request.jar = &flight->jar;
  stream::ProxyStream& connection = *flight->connection;
  auto answer = co_await read_http_answer(connection, flight->request);
  co_return answer;
}

}  // namespace

namespace {

// One request on the connection the exchange holds, which it gives back
// when the answer allows keep-alive; none when the time ran out.
asio::awaitable<std::optional<IoResult<GatewayAnswer>>> exchange_once(GatewayExchange& exchange,
                                                                      const std::string& path,
                                                                      const std::vector<std::uint8_t>& body) {
  auto flight = std::make_shared<ExchangeInFlight>();
  flight->connection = std::move(exchange.connection);
  flight->request = GatewayRequest{gateway_authority(exchange.address), exchange.user_agent, path, nullptr, body};
  flight->jar = exchange.jar;
  // Built first and awaited alone: GCC 12 mishandles the temporaries of
  // an awaited call's arguments.
  std::function<asio::awaitable<IoResult<GatewayAnswer>>()> task = [flight] { return run_exchange(flight); };
  auto bounded = stream::with_timeout<IoResult<GatewayAnswer>>(std::move(task), kExchangeLimit);
  auto answer = co_await std::move(bounded);
  if (answer && *answer && (*answer)->keep_alive) {
    exchange.connection = std::move(flight->connection);
    exchange.connection_kept = true;
  }
  co_return answer;
}

}  // namespace

asio::awaitable<SignInResult<GatewayAnswer>> sign_in_request_loop(GatewayExchange& exchange, std::string path,
                                                                  std::vector<std::uint8_t> body, bool answers_sent) {
  for (int round = 0;; ++round) {
    bool kept = exchange.connection_kept && exchange.connection != nullptr;
    if (!exchange.connection) {
      kLog.debug("corporate sign-in: connecting to the gateway");
      auto opened = co_await open_gateway_tls(exchange.address, exchange.tls.config, exchange.tls.probe,
                                              exchange.resolver, exchange.dialer, exchange.iface);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      exchange.connection = std::move(*opened);
      exchange.gateway_pin = peer_certificate_pin(exchange.connection->ssl());
      kept = false;
    }
    exchange.connection_kept = false;
    auto answer = co_await exchange_once(exchange, path, body);
    if (!answer) co_return std::unexpected(SignInError::unreachable(std::string(kTimedOutText)));
    if (!*answer) {
      const IoError error = answer->error();
      if (kept && round == 0 && connection_was_closed(error)) {
        kLog.debug("corporate sign-in: the gateway closed the connection between requests; connecting again");
        continue;
      }
      co_return std::unexpected(map_exchange_error(error, answers_sent));
    }
    kLog.debug("corporate sign-in: the gateway answered", {{"status", static_cast<int>((*answer)->status)}});
    co_return std::move(**answer);
  }
}

}  // namespace vexo::engine::proxy::openconnect
