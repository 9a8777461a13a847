// The sign-in's HTTP/1.1 exchange: the request writer, the sans-I/O answer
// reader with its limits, cookies, and the thin Asio shells that move
// bytes between a connection and the reader.

#include "engine/proxy/openconnect/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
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

AnswerReader::AnswerReader(AnswerLimits limits, bool with_body)
    : http1::AnswerReader(limits, with_body,
                          {.closed_before_answer = std::string(kClosedBeforeAnswer),
                           .mid_answer = std::string(kMidAnswer),
                           .too_large = std::string(kTooLarge)}) {}

SignInError map_exchange_error(const IoError& error, bool answers_sent) {
  if (error.message().find("alert access denied") != std::string::npos) {
    if (answers_sent) {
      return SignInError::refused(
          "the gateway ended the connection with TLS alert access_denied after the answers were sent");
    }
    return SignInError::protocol(std::string(kAccessDeniedText));
  }
  if (error.kind() == IoErrorKind::InvalidInput)
    return SignInError::protocol("the request cannot be sent: " + error.display());
  if ((error.kind() == IoErrorKind::InvalidData || error.kind() == IoErrorKind::UnexpectedEof) &&
      !connection_was_closed(error)) {
    return SignInError::protocol("the gateway's answer cannot be read: " + error.display());
  }
  return SignInError::unreachable("the connection to the gateway failed: " + error.display());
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
