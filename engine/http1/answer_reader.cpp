/*
 * Turns the bytes of an HTTP/1.x answer into a head and a body without doing any I/O itself. feed
 * appends to buffer_, and pos_ marks how far parsing has consumed it. poll first parses the head,
 * skipping interim 1xx answers, and then either stops there or collects the whole body. A streamed
 * body is fetched through read_body after poll has reported the head; both ways share decode_body.
 * A failure is kept in state_ and error_ and reported again by later calls to poll or read_body.
 */
#include "engine/http1/answer_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::engine::http1 {

using session::IoErrorKind;

namespace {

// Only SP and HTAB around header values and chunk sizes.
std::string_view trim_http(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The characters HTTP allows in a header name. Space is not among them, so "Host : x" is refused
// for the space before its colon.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The view points into the given bytes; one made from buffer_ is good only until the next feed,
// which may move them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// CR and NUL: what would end or cut a line passed on.
bool breaks_line(std::string_view text) {
  // The explicit length 2 is needed because the NUL would otherwise end the literal. LF needs no
  // test, since lines are already split at it.
  return text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

// Looks at every header of that name, so a token in a second Connection line counts too.
bool any_header_has_token(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers) {
    if (encoding::ascii_iequals(n, name) && header_has_token(v, token)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (encoding::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Compares whole items: in "keep-alive, Close" the second one matches "close", while "closed"
// would not. Without a comma, substr takes all that is left.
bool header_has_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (encoding::ascii_iequals(encoding::trim_white_space(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

AnswerReader::AnswerReader(AnswerLimits limits, bool with_body, AnswerTexts texts)
    : AnswerReader(limits, AnswerOptions{.body = with_body ? BodyReading::Whole : BodyReading::None},
                   std::move(texts)) {}

AnswerReader::AnswerReader(AnswerLimits limits, AnswerOptions options, AnswerTexts texts)
    : limits_(limits), options_(options), texts_(std::move(texts)) {}

void AnswerReader::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    feed_end();
    return;
  }
  // Drop what was consumed before growing: all of it, or a large part a
  // streamed body left behind a partial chunk line.
  if (pos_ > 0 && (pos_ == buffer_.size() || pos_ >= kReadChunk)) {
    // Leftover bytes move to the front, so pos_ must restart at 0. A small consumed part is left
    // in place to avoid moving the rest on each feed.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  total_read_ += bytes.size();
}

void AnswerReader::feed_end() { ended_ = true; }

// Sets error_ together with the state; error() dereferences it and so may be called only after a
// failure.
AnswerReader::State AnswerReader::fail(IoErrorKind kind, std::string text) {
  error_.emplace(kind, std::move(text));
  state_ = State::Failed;
  return state_;
}

AnswerReader::State AnswerReader::poll() {
  // Head is final for poll as well: a streamed body continues in read_body, and polling again does
  // not advance it.
  if (state_ == State::Failed || state_ == State::Done || state_ == State::Head) return state_;
  State next = have_head_ ? parse_body() : parse_head();
  // Counts all bytes fed, framing and skipped 1xx heads included, but strikes only while the
  // answer is unfinished. With the default limit, 1376255 bytes may still wait for more and
  // 1376256 fail. read_body does not pass here; limits_.body bounds what it decodes.
  if (next == State::NeedMore && !ended_ && total_read_ > limits_.answer_bytes) {
    return fail(IoErrorKind::InvalidData, texts_.too_large);
  }
  return next;
}

// Nothing is consumed until a head is complete, so each call scans again from pos_. A first pass
// finds the end and counts lines, a second one parses them.
AnswerReader::State AnswerReader::parse_head() {
  const auto kept_text = [this](std::string_view text) {
    return options_.raw_headers ? std::string(text) : encoding::utf8_lossy(text);
  };
  // One round per head: a skipped 1xx answer starts another, since the next head may already be
  // buffered.
  for (;;) {
    const std::string_view text = as_text(std::span(buffer_).subspan(pos_));
    // The lines of the head so far; the empty line ends it.
    std::size_t at = 0;
    std::size_t lines = 0;
    std::optional<std::size_t> end;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) break;
      // Drops the CR before the LF if there is one, so a bare LF ends a line too. nl > at keeps
      // the test from looking at the previous line's last byte.
      const std::size_t len = nl - at - ((nl > at && text[nl - 1] == '\r') ? 1 : 0);
      at = nl + 1;
      if (len == 0 && lines > 0) {
        end = at;
        break;
      }
      if (len == 0) continue;  // a blank line before the status line
      ++lines;
      // lines includes the status line, hence the - 1. With a limit of 2, two headers give 3 - 1 =
      // 2 and pass; a third gives 3 and fails, even before the head is complete.
      if (lines - 1 > limits_.headers) {
        return fail(IoErrorKind::InvalidData, "the answer has too many headers");
      }
    }
    if (!end) {
      // A head that never ends must fail here, or the buffer would grow while waiting for it. The
      // same bound is applied to a complete head below.
      if (text.size() > limits_.head_size) return fail(IoErrorKind::InvalidData, texts_.head_too_large);
      if (ended_) {
        // A close after an interim 1xx answer counts as mid-answer, because bytes have been read
        // by then.
        if (total_read_ == 0) return fail(IoErrorKind::UnexpectedEof, texts_.closed_before_answer);
        return fail(IoErrorKind::UnexpectedEof, texts_.mid_answer);
      }
      return state_ = State::NeedMore;
    }
    if (*end > limits_.head_size) return fail(IoErrorKind::InvalidData, texts_.head_too_large);
    // The status line and the header lines.
    AnswerHead head;
    head.head_length = *end;
    std::size_t line_at = 0;
    bool first = true;
    while (line_at < *end) {
      // The search cannot miss, as *end lies just past an LF.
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
        // Index 7 is the minor version digit: in "HTTP/1.1 200 OK" it is '1', and " 200 OK"
        // remains. The size is tested before line[7] is read.
        if (!line.starts_with("HTTP/1.") || line.size() < 8 || (line[7] != '0' && line[7] != '1')) {
          return fail(IoErrorKind::InvalidData, texts_.bad_status_line);
        }
        head.http11 = line[7] == '1';
        std::string_view rest = line.substr(8);
        if (rest.empty()) return fail(IoErrorKind::InvalidData, texts_.no_status);
        if (rest.front() != ' ') return fail(IoErrorKind::InvalidData, texts_.bad_status_line);
        rest.remove_prefix(1);
        // Exactly three digits, then a space or the end: "200" without a phrase passes, "2000"
        // does not.
        if (rest.size() < 3 || !is_decimal(rest.substr(0, 3)) || (rest.size() > 3 && rest[3] != ' ')) {
          return fail(IoErrorKind::InvalidData, texts_.bad_status_line);
        }
        // In raw mode the phrase is passed on unchanged, so it must not hold a byte that would
        // break the line.
        if (options_.raw_headers && breaks_line(line)) return fail(IoErrorKind::InvalidData, texts_.bad_status_line);
        head.status = static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
        head.reason = kept_text(rest.size() > 4 ? rest.substr(4) : std::string_view());
        continue;
      }
      // A line starting with white space continues the previous header in old HTTP; it is refused
      // rather than joined.
      if (line.front() == ' ' || line.front() == '\t') return fail(IoErrorKind::InvalidData, texts_.folded_line);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail(IoErrorKind::InvalidData, texts_.bad_header_line);
      const std::string_view name = line.substr(0, colon);
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        return fail(IoErrorKind::InvalidData, texts_.bad_header_name);
      }
      const std::string_view value = trim_http(line.substr(colon + 1));
      // Control bytes other than HTAB (a bare CR, NUL) are not HTTP; let
      // through, a CR would reach the Cookie line of the next request.
      const bool refused = options_.raw_headers ? breaks_line(value)
                                                : std::any_of(value.begin(), value.end(), [](char c) {
                                                    // char may be signed, and bytes from 0x80 up would
                                                    // then be negative and pass for control bytes.
                                                    const auto b = static_cast<unsigned char>(c);
                                                    return (b < 0x20 && b != '\t') || b == 0x7F;
                                                  });
      if (refused) return fail(IoErrorKind::InvalidData, texts_.bad_header_value);
      head.headers.emplace_back(std::string(name), kept_text(value));
    }
    pos_ += *end;
    // 101 is a final answer: the connection changes protocol after it, and no further head
    // follows.
    if (head.status >= 100 && head.status <= 199 && head.status != 101) {
      // With a limit of 8, eight interim answers are skipped; the ninth fails or, with the option
      // set, becomes the answer.
      if (++informational_ <= limits_.informational) continue;
      if (!options_.informational_past_limit_is_answer) {
        return fail(IoErrorKind::InvalidData, "the answer never gets past 1xx");
      }
    }
    head_ = std::move(head);
    have_head_ = true;
    switch (options_.body) {
      case BodyReading::None:
        return state_ = State::Head;
      case BodyReading::Streamed:
        // The framing is settled before the head is reported, so a bad Content-Length fails here
        // and not at the first read_body.
        if (start_body() == State::Failed) return state_;
        return state_ = State::Head;
      case BodyReading::Whole:
        break;
    }
    return parse_body();
  }
}

// Picks the framing in order of precedence: chunked beats Content-Length, which then is not even
// parsed, and with neither the body runs to the end of the stream.
AnswerReader::State AnswerReader::start_body() {
  keep_alive_ = head_.http11 && !any_header_has_token(head_.headers, "connection", "close");
  if (any_header_has_token(head_.headers, "transfer-encoding", "chunked")) {
    mode_ = BodyMode::Chunked;
  } else if (auto length = find_header(head_.headers, "content-length")) {
    const std::string_view text = encoding::trim_white_space(*length);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // is_decimal refuses an empty text, signs and lists such as "5, 5"; ec catches a number too
    // large for 64 bits.
    if (!is_decimal(text) || ec != std::errc() || ptr != text.data() + text.size()) {
      return fail(IoErrorKind::InvalidData, "the answer's Content-Length is not a number");
    }
    // Refuses on the announced size, before any of the body is collected. This also makes the cast
    // below lossless.
    if (value > limits_.body) return fail(IoErrorKind::InvalidData, texts_.too_large);
    mode_ = BodyMode::Length;
    length_left_ = static_cast<std::size_t>(value);
  } else {
    mode_ = BodyMode::ToEnd;
    // Read to the end: the connection is over afterwards.
    keep_alive_ = false;
  }
  const bool informational = head_.status >= 100 && head_.status <= 199;
  // Overrides the framing chosen above, since these answers have no body whatever they announce: a
  // 304 with Content-Length: 500 is over right after its head.
  if (head_.status == 204 || head_.status == 304 || options_.head_request ||
      (informational && options_.body == BodyReading::Streamed)) {
    mode_ = BodyMode::None;
  }
  // NeedMore only means "did not fail" here; the callers test for Failed alone.
  return State::NeedMore;
}

AnswerReader::State AnswerReader::parse_body() {
  if (mode_ == BodyMode::Unknown && start_body() == State::Failed) return state_;
  // A body that runs to the end stays in buffer_ until the stream is over, so buffered() is its
  // whole size so far.
  if (mode_ == BodyMode::ToEnd && !ended_) {
    if (buffered() > limits_.body) return fail(IoErrorKind::InvalidData, texts_.too_large);
    return state_ = State::NeedMore;
  }
  // With unlimited room decode_body does not stop for space, so the result is NeedMore, Done or
  // Failed.
  const State next = decode_body(std::numeric_limits<std::size_t>::max(), [this](std::span<const std::uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
  });
  if (next == State::Failed) return next;
  return state_ = next;
}

BodyPart AnswerReader::read_body(std::span<std::uint8_t> out) {
  if (state_ == State::Failed) return {0, State::Failed};
  if (!have_head_) return {0, State::NeedMore};
  if (body_done_) return {0, State::Done};
  std::size_t written = 0;
  // The room passed in keeps written within out. If the body ends with these bytes, body_done_
  // makes the next call report Done.
  const State next = decode_body(out.size(), [&](std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
    written += bytes.size();
  });
  // Bytes first; a failure right after them is met on the next read.
  if (written > 0) return {written, State::Head};
  // Head from decode_body means that room ran out; with nothing written, that takes an empty out.
  return {0, next == State::Head ? State::NeedMore : next};
}

// Progress lives in members, so decoding can stop at any byte, for lack of input or of room, and
// resume on the next call. Head is returned when room is used up before the body is over.
template <class Put>
AnswerReader::State AnswerReader::decode_body(std::size_t room, Put put) {
  const auto give = [&](std::size_t n) {
    if (n == 0) return;
    put(std::span<const std::uint8_t>(buffer_).subspan(pos_, n));
    pos_ += n;
    room -= n;
    body_size_ += n;
  };
  const auto done = [this] {
    body_done_ = true;
    return State::Done;
  };
  switch (mode_) {
    case BodyMode::Unknown:
    case BodyMode::None:
      return done();
    case BodyMode::Length: {
      const std::size_t take = std::min({length_left_, buffered(), room});
      give(take);
      length_left_ -= take;
      // Tested before ended_, so a body whose last byte arrives just before the close is complete,
      // not cut off.
      if (length_left_ == 0) return done();
      if (room == 0) return State::Head;
      if (ended_) return fail(IoErrorKind::UnexpectedEof, texts_.mid_answer);
      return State::NeedMore;
    }
    case BodyMode::ToEnd: {
      // Adds what was decoded earlier to what is waiting, so the limit does not depend on how
      // small the reader's pieces are.
      if (body_size_ + buffered() > limits_.body) return fail(IoErrorKind::InvalidData, texts_.too_large);
      give(std::min(buffered(), room));
      // An empty buffer alone proves nothing; only the end of the stream finishes this kind of
      // body.
      if (buffered() == 0 && ended_) return done();
      if (room == 0) return State::Head;
      return State::NeedMore;
    }
    case BodyMode::Chunked:
      break;
  }
  // For "5\r\nhello\r\n0\r\n\r\n" the size line sets chunk_left_ to 5, the data is handed out, its
  // CR LF is checked, the 0 switches to trailers and the empty line ends the body.
  for (;;) {
    if (in_chunk_data_) {
      const std::size_t take = std::min({chunk_left_, buffered(), room});
      give(take);
      chunk_left_ -= take;
      if (chunk_left_ > 0) {
        if (room == 0) return State::Head;
        if (ended_) return fail(IoErrorKind::UnexpectedEof, texts_.mid_answer);
        return State::NeedMore;
      }
      in_chunk_data_ = false;
      at_chunk_end_ = true;
    }
    if (at_chunk_end_) {
      // Waits for both bytes, as the CR may arrive in one feed and the LF in the next.
      if (buffered() < 2) {
        if (ended_) return fail(IoErrorKind::UnexpectedEof, texts_.mid_answer);
        return State::NeedMore;
      }
      if (buffer_[pos_] != '\r' || buffer_[pos_ + 1] != '\n') {
        return fail(IoErrorKind::InvalidData, "a chunk does not end where its size says");
      }
      pos_ += 2;
      at_chunk_end_ = false;
    }
    // A chunk-size line or a trailer line.
    const std::string_view text = as_text(std::span(buffer_).subspan(pos_));
    const std::size_t crlf = text.find("\r\n");
    if (crlf == std::string_view::npos) {
      if (text.size() > limits_.chunk_line) return fail(IoErrorKind::InvalidData, "a chunk line is too long");
      if (ended_) return fail(IoErrorKind::UnexpectedEof, texts_.mid_answer);
      return State::NeedMore;
    }
    // Complete or not, a line is held to the same bound: how the bytes
    // were cut must not decide.
    if (crlf > limits_.chunk_line) return fail(IoErrorKind::InvalidData, "a chunk line is too long");
    const std::string_view line = text.substr(0, crlf);
    pos_ += crlf + 2;
    // Trailers are counted and dropped; they do not join the head's headers.
    if (in_trailers_) {
      if (line.empty()) return done();
      if (++trailers_ > limits_.trailers) return fail(IoErrorKind::InvalidData, "the answer has too many trailers");
      continue;
    }
    // An extension after ';' is ignored: "1a;x=y" is a chunk of 26 bytes.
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
    // The first test protects the sum in the second: with 10 bytes decoded, a size of
    // ffffffffffffffff would wrap around to 9 and pass.
    if (size > limits_.body || body_size_ + size > limits_.body) {
      return fail(IoErrorKind::InvalidData, texts_.too_large);
    }
    chunk_left_ = static_cast<std::size_t>(size);
    in_chunk_data_ = true;
  }
}

// The body is moved out, so take it once; status and headers are copied, and head() stays usable.
Answer AnswerReader::take_answer() {
  Answer answer;
  answer.status = head_.status;
  answer.headers = head_.headers;
  answer.body = std::move(body_);
  answer.keep_alive = keep_alive_;
  return answer;
}

std::vector<std::uint8_t> AnswerReader::take_rest() {
  std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.end());
  // Marks the bytes as consumed, so a second call returns nothing and the next feed drops them.
  pos_ = buffer_.size();
  return rest;
}

}  // namespace vexo::engine::http1
