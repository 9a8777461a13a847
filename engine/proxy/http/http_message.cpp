#include "engine/proxy/http/http_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "engine/http1/answer_reader.hpp"

namespace vexo::engine::proxy::http {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A body of known length is relayed in writes of up to this much.
constexpr std::size_t kGatherChunk = 64 * 1024;
// More hex digits than this cannot be a chunk anyone means to send, and
// keeps the size far from overflowing.
constexpr std::size_t kMaxChunkSizeDigits = 15;

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

IoError ended_early() { return IoError(IoErrorKind::UnexpectedEof, "connection closed before message completed"); }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_tchar); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits `head` into lines, dropping the CR of CRLF line ends.
std::vector<std::string_view> lines_of(std::string_view head) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = head.find('\n');
    auto line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

IoResult<std::vector<HttpHeader>> parse_header_lines(std::span<const std::string_view> lines) {
  std::vector<HttpHeader> headers;
  headers.reserve(lines.size());
  for (const auto line : lines) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      return std::unexpected(invalid("folded header line"));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid("invalid header line"));
    const auto name = line.substr(0, colon);
    if (!is_token(name)) return std::unexpected(invalid("invalid header name"));
    const auto value = trim(line.substr(colon + 1));
    if (std::ranges::any_of(value, [](char c) { return c == '\r' || c == '\0'; })) {
      return std::unexpected(invalid("invalid header value"));
    }
    headers.push_back({std::string(name), std::string(value)});
  }
  return headers;
}

// Calls `fn` with each trimmed item of the comma-separated values of the
// headers called `name`.
template <class Fn>
void for_each_list_item(std::span<const HttpHeader> headers, std::string_view name, Fn&& fn) {
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    while (true) {
      const auto comma = rest.find(',');
      fn(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool known_version(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct TransferCodings {
  std::string last;  // in lower case; empty when the headers name none
  int chunked = 0;   // how often chunked is named
};

// What the Transfer-Encoding headers name; none when there is no such
// header.
std::optional<TransferCodings> transfer_codings(std::span<const HttpHeader> headers) {
  std::optional<TransferCodings> codings;
  for (const auto& h : headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    std::string_view rest = h.value;
    if (!codings) codings.emplace();
    codings->last.clear();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = trim(rest.substr(0, comma));
      if (!item.empty()) {
        codings->last = std::string(item);
        std::ranges::transform(codings->last, codings->last.begin(), lower);
        if (codings->last == "chunked") ++codings->chunked;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// The Content-Length all such headers agree on; none when absent.
IoResult<std::optional<std::uint64_t>> content_length(std::span<const HttpHeader> headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (!iequals(h.name, "content-length")) continue;
    std::string_view rest = h.value;
    while (true) {
      const auto comma = rest.find(',');
      const auto v = parse_decimal(trim(rest.substr(0, comma)));
      if (!v || (length && *length != *v)) return std::unexpected(invalid("invalid Content-Length"));
      length = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `text` must outlive the write (callers pass named strings or literals).
asio::awaitable<IoResult<void>> write_text(ProxyStream& to, std::string_view text) {
  const auto bytes = as_bytes(text);
  co_return co_await to.write(bytes);
}

// Copies exactly `n` bytes. What the source already holds after a read is
// gathered into the same write (a forwarded body comes through the memory
// pipe in segments), up to kGatherChunk.
asio::awaitable<IoResult<void>> relay_exact(BufferedReader& from, ProxyStream& to, std::uint64_t n) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, kGatherChunk)));
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    auto got = co_await from.read_some(std::span(buf).first(want));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(ended_early());
    std::size_t filled = *got;
    while (filled < want && from.buffered_bytes() > 0) {
      auto more = co_await from.read_some(std::span(buf).subspan(filled, want - filled));
      if (!more) co_return std::unexpected(more.error());
      // The end: what was gathered goes out, the next read reports it.
      if (*more == 0) break;
      filled += *more;
    }
    if (auto w = co_await to.write(std::span(buf).first(filled)); !w) co_return w;
    n -= filled;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> relay_chunked(BufferedReader& from, ProxyStream& to, bool framed) {
  for (;;) {
    auto line = co_await from.read_line(kMaxChunkLineBytes);
    if (!line) co_return std::unexpected(line.error());
    auto size = parse_chunk_size(*line);
    if (!size) co_return std::unexpected(size.error());
    if (*size == 0) break;
    const std::string size_line = fmt::format("{:x}\r\n", *size);
    if (framed) {
      if (auto w = co_await write_text(to, size_line); !w) co_return w;
    }
    if (auto r = co_await relay_exact(from, to, *size); !r) co_return r;
    auto end = co_await from.read_line(2);
    if (!end) co_return std::unexpected(end.error());
    if (!end->empty()) co_return std::unexpected(invalid("invalid chunk end"));
    if (framed) {
      if (auto w = co_await write_text(to, "\r\n"); !w) co_return w;
    }
  }
  // Trailers, bounded like a head.
  std::string tail = "0\r\n";
  for (;;) {
    const std::size_t room = kMaxHeadBytes > tail.size() ? kMaxHeadBytes - tail.size() : 0;
    auto line = co_await from.read_line(room);
    if (!line) co_return std::unexpected(line.error());
    if (line->empty()) break;
    // A trailer goes on as a header line, so it must be one.
    const std::array<std::string_view, 1> field{*line};
    if (auto parsed = parse_header_lines(field); !parsed) co_return std::unexpected(parsed.error());
    tail += *line;
    tail += "\r\n";
  }
  tail += "\r\n";
  if (!framed) co_return IoResult<void>{};
  co_return co_await write_text(to, tail);
}

asio::awaitable<IoResult<void>> relay_until_close(BufferedReader& from, ProxyStream& to, bool chunked) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    auto got = co_await from.read_some(buf);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", *got);
      if (auto w = co_await write_text(to, size_line); !w) co_return w;
    }
    if (auto w = co_await to.write(std::span(buf).first(*got)); !w) co_return w;
    if (chunked) {
      if (auto w = co_await write_text(to, "\r\n"); !w) co_return w;
    }
  }
  if (chunked) co_return co_await write_text(to, "0\r\n\r\n");
  co_return IoResult<void>{};
}

}  // namespace

IoError head_too_large() { return invalid("header block too large"); }

IoResult<std::uint64_t> parse_chunk_size(std::string_view line) {
  const auto ext = line.find(';');
  const auto digits = trim(line.substr(0, ext));
  if (digits.empty() || digits.size() > kMaxChunkSizeDigits) return std::unexpected(invalid("invalid chunk size"));
  std::uint64_t size = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::unexpected(invalid("invalid chunk size"));
  return size;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name) {
  const auto it = std::ranges::find_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); });
  return it == headers.end() ? nullptr : &*it;
}

bool header_has_token(std::span<const HttpHeader> headers, std::string_view name, std::string_view token) {
  bool found = false;
  for_each_list_item(headers, name, [&](std::string_view item) { found = found || iequals(item, token); });
  return found;
}

void remove_hop_by_hop(std::vector<HttpHeader>& headers, bool keep_upgrade) {
  static constexpr std::array<std::string_view, 3> kKept{"content-length", "transfer-encoding", "host"};
  std::vector<std::string> named;
  for_each_list_item(headers, "connection", [&](std::string_view item) {
    if (!item.empty() && std::ranges::none_of(kKept, [&](std::string_view k) { return iequals(item, k); })) {
      named.emplace_back(item);
    }
  });
  static constexpr std::array<std::string_view, 5> kAlways{"connection", "keep-alive", "proxy-connection", "te",
                                                           "trailer"};
  std::erase_if(headers, [&](const HttpHeader& h) {
    if (std::ranges::any_of(kAlways, [&](std::string_view n) { return iequals(h.name, n); })) return true;
    if (iequals(h.name, "upgrade")) return !keep_upgrade;
    return std::ranges::any_of(named, [&](const std::string& n) { return iequals(h.name, n); });
  });
}

IoResult<RequestHead> parse_request_head(std::string_view head) {
  const auto lines = lines_of(head);
  const auto start = lines.front();
  const auto sp1 = start.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(invalid("invalid request line"));
  RequestHead out;
  const auto method = start.substr(0, sp1);
  const auto target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = start.substr(sp2 + 1);
  if (!is_token(method) || target.empty() ||
      std::ranges::any_of(target, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(invalid("invalid request line"));
  }
  if (!known_version(version)) return std::unexpected(invalid("unsupported HTTP version"));
  auto headers = parse_header_lines(std::span(lines).subspan(1));
  if (!headers) return std::unexpected(headers.error());
  out.method = std::string(method);
  out.target = std::string(target);
  out.version = std::string(version);
  out.headers = std::move(*headers);
  return out;
}

IoResult<ResponseHead> parse_response_head(std::string_view head) {
  // A blank first line is no status line (the reader would skip it).
  std::string_view first = head.substr(0, head.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first.empty()) return std::unexpected(invalid("invalid status line"));
  http1::AnswerTexts texts{.bad_status_line = "invalid status line",
                           .no_status = "invalid status line",
                           .folded_line = "folded header line",
                           .bad_header_line = "invalid header line",
                           .bad_header_name = "invalid header name",
                           .bad_header_value = "invalid header value"};
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  http1::AnswerLimits limits{
      .head_size = kAny, .headers = kAny, .body = kAny, .answer_bytes = kAny, .informational = 0};
  // Headers go on byte for byte, and a 1xx is an answer of its own here.
  http1::AnswerReader reader(
      limits, {.body = http1::BodyReading::None, .raw_headers = true, .informational_past_limit_is_answer = true},
      std::move(texts));
  reader.feed(as_bytes(head));
  reader.feed(as_bytes("\n\n"));
  reader.feed_end();
  if (reader.poll() != http1::AnswerReader::State::Head) return std::unexpected(reader.error());
  const http1::AnswerHead& parsed = reader.head();
  // A blank line inside `head` ended the reader's head early.
  if (parsed.head_length != head.size() + 2) return std::unexpected(invalid("invalid header line"));
  ResponseHead out;
  out.version = parsed.http11 ? "HTTP/1.1" : "HTTP/1.0";
  out.status = parsed.status;
  out.reason = parsed.reason;
  out.headers.reserve(parsed.headers.size());
  for (const auto& [name, value] : parsed.headers) out.headers.push_back({name, value});
  return out;
}

IoResult<BodyFraming> request_body_framing(const RequestHead& head) {
  const auto codings = transfer_codings(head.headers);
  auto length = content_length(head.headers);
  if (!length) return std::unexpected(length.error());
  if (codings) {
    if (find_header(head.headers, "content-length")) {
      return std::unexpected(invalid("both Transfer-Encoding and Content-Length"));
    }
    // HTTP/1.0 has no transfer codings: whoever reads the request after
    // the proxy may frame it by the connection's end instead.
    if (head.version == "HTTP/1.0") return std::unexpected(invalid("Transfer-Encoding in an HTTP/1.0 request"));
    if (codings->last != "chunked" || codings->chunked != 1) {
      return std::unexpected(invalid("unsupported transfer coding"));
    }
    return BodyFraming{BodyKind::Chunked, 0};
  }
  if (*length) return BodyFraming{BodyKind::Length, **length};
  return BodyFraming{};
}

IoResult<BodyFraming> response_body_framing(const ResponseHead& head, std::string_view request_method) {
  if (request_method == "HEAD" || head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    return BodyFraming{};
  }
  if (const auto codings = transfer_codings(head.headers)) {
    if (codings->last == "chunked") return BodyFraming{BodyKind::Chunked, 0};
    return BodyFraming{BodyKind::UntilClose, 0};
  }
  auto length = content_length(head.headers);
  if (!length) return std::unexpected(length.error());
  if (*length) return BodyFraming{BodyKind::Length, **length};
  return BodyFraming{BodyKind::UntilClose, 0};
}

std::string_view BufferedReader::buffered() const {
  return {reinterpret_cast<const char*>(buf_.data()) + pos_, buf_.size() - pos_};
}

asio::awaitable<IoResult<bool>> BufferedReader::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto got = co_await stream_.read_some(std::span(buf_).subspan(old));
  buf_.resize(old + (got ? *got : 0));
  if (!got) co_return std::unexpected(got.error());
  co_return *got > 0;
}

asio::awaitable<IoResult<std::optional<std::string>>> BufferedReader::read_head(std::size_t limit) {
  for (;;) {
    // Blank lines before a request are allowed (a client's stray CRLF
    // after a body).
    auto view = buffered();
    while (view.starts_with("\r\n") || view.starts_with("\n")) {
      const std::size_t n = view.starts_with("\n") ? 1 : 2;
      pos_ += n;
      view.remove_prefix(n);
    }
    const auto crlf = view.find("\n\r\n");
    const auto lf = view.find("\n\n");
    const auto end = std::min(crlf, lf);
    if (end != std::string_view::npos) {
      if (end > limit) co_return std::unexpected(head_too_large());
      std::string head(view.substr(0, end));
      if (!head.empty() && head.back() == '\r') head.pop_back();
      pos_ += end + (end == crlf ? 3 : 2);
      co_return std::optional<std::string>(std::move(head));
    }
    if (view.size() > limit) co_return std::unexpected(head_too_large());
    const bool was_empty = view.empty() || view == "\r";
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) {
      if (was_empty) co_return std::optional<std::string>();
      co_return std::unexpected(ended_early());
    }
  }
}

asio::awaitable<IoResult<std::size_t>> BufferedReader::buffer_line(std::size_t limit) {
  for (;;) {
    const auto view = buffered();
    const auto nl = view.find('\n');
    if (nl != std::string_view::npos) {
      if (nl > limit) co_return std::unexpected(invalid("line too long"));
      co_return nl;
    }
    if (view.size() > limit) co_return std::unexpected(invalid("line too long"));
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(ended_early());
  }
}

asio::awaitable<IoResult<std::string>> BufferedReader::read_line(std::size_t limit) {
  auto line = co_await peek_line(limit);
  if (line) pos_ += buffered().find('\n') + 1;
  co_return line;
}

asio::awaitable<IoResult<std::string>> BufferedReader::peek_line(std::size_t limit) {
  auto nl = co_await buffer_line(limit);
  if (!nl) co_return std::unexpected(nl.error());
  std::string line(buffered().substr(0, *nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

asio::awaitable<IoResult<bool>> BufferedReader::wait_for_data() {
  if (pos_ < buf_.size()) co_return true;
  co_return co_await fill();
}

asio::awaitable<IoResult<std::size_t>> BufferedReader::read_some(std::span<std::uint8_t> buf) {
  if (pos_ < buf_.size()) {
    const std::size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  co_return co_await stream_.read_some(buf);
}

std::vector<std::uint8_t> BufferedReader::take_buffered() {
  std::vector<std::uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

asio::awaitable<IoResult<void>> relay_body(BufferedReader& from, ProxyStream& to, BodyFraming framing, BodyOut out) {
  IoResult<void> result;
  switch (framing.kind) {
    case BodyKind::None:
      break;
    case BodyKind::Length:
      result = co_await relay_exact(from, to, framing.length);
      break;
    case BodyKind::Chunked:
      result = co_await relay_chunked(from, to, out != BodyOut::Raw);
      break;
    case BodyKind::UntilClose:
      result = co_await relay_until_close(from, to, out == BodyOut::Chunked);
      break;
  }
  if (!result) co_return result;
  co_return co_await to.flush();
}

}  // namespace vexo::engine::proxy::http
