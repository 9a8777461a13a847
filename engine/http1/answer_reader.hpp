#pragma once
// One HTTP/1.1 answer read sans-I/O: bytes in, a head, a whole answer or
// its body piece by piece, or a failure out, under strict limits (head
// size, header count, informational answers, body size, chunk lines,
// trailers, all bytes read). The caller moves the bytes and words the
// failures the way its users know them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/io_error.hpp"

namespace vexo::engine::http1 {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// The first header named `name` (ASCII case ignored).
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
// Whether a comma-separated item of `value`, trimmed, equals `token` (case ignored).
bool header_has_token(std::string_view value, std::string_view token);

struct AnswerHead {
  std::uint16_t status = 0;
  HeaderList headers;  // in order; values UTF-8 with invalid bytes replaced unless raw
  std::size_t head_length = 0;
  bool http11 = false;
  std::string reason;  // the status line's phrase, treated as the values are
  bool operator==(const AnswerHead&) const = default;
};

struct Answer {
  std::uint16_t status = 0;
  HeaderList headers;
  std::vector<std::uint8_t> body;  // at most AnswerLimits::body
  bool keep_alive = false;         // HTTP/1.1 without Connection: close
  bool operator==(const Answer&) const = default;
};

struct AnswerLimits {
  std::size_t head_size = 0;
  std::size_t headers = 0;
  std::size_t body = 1048576;
  // Past this many bytes read without an answer, the next poll fails.
  std::size_t answer_bytes = 1376255;
  std::size_t informational = 8;
  std::size_t chunk_line = 1024;
  std::size_t trailers = 64;
};

// The failures whose texts the caller chooses; the others are the
// reader's own ("the answer is not HTTP", "a chunk size is not a number"...).
struct AnswerTexts {
  std::string closed_before_answer = "the connection closed without an answer";
  std::string mid_answer = "the connection closed in the middle of the answer";
  std::string too_large = "the answer is too large";
  std::string head_too_large = "the answer's head is too large";
  // The head's faults, by where they are.
  std::string bad_status_line = "the answer is not HTTP";
  std::string no_status = "the answer has no status";
  std::string folded_line = "the answer is not HTTP";
  std::string bad_header_line = "the answer is not HTTP";
  std::string bad_header_name = "the answer is not HTTP";
  std::string bad_header_value = "the answer is not HTTP";
};

enum class AnswerState : std::uint8_t { NeedMore, Head, Done, Failed };

enum class BodyReading : std::uint8_t {
  Whole,     // the answer with its body (State::Done)
  None,      // the head alone (State::Head); what follows it is take_rest()
  Streamed,  // the head (State::Head), then the body through read_body()
};

struct AnswerOptions {
  BodyReading body = BodyReading::Whole;
  // Header values and the reason kept byte for byte, for a caller that
  // passes them on; only CR and NUL, which would break the line sent on,
  // are refused (in the status line too).
  bool raw_headers = false;
  // Past AnswerLimits::informational 1xx answers the next one is the
  // answer instead of a failure (0: every 1xx is an answer).
  bool informational_past_limit_is_answer = false;
  // The answer to a HEAD request, which has no body whatever it announces.
  bool head_request = false;
};

// Some decoded body bytes (`size` > 0), or none and the state to act on:
// NeedMore (feed bytes), Done (the body is over) or Failed.
struct BodyPart {
  std::size_t size = 0;
  AnswerState state = AnswerState::NeedMore;
};

inline constexpr std::size_t kReadChunk = 16384;

// Bytes in, one answer out. `with_body` false stops after the head (an
// answer that a tunnel follows); the bytes past it are then `rest()`.
// A streamed body follows the framing rules in full: 1xx, 204 and 304
// answers and answers to HEAD carry none.
class AnswerReader {
 public:
  using State = AnswerState;

  AnswerReader(AnswerLimits limits, bool with_body, AnswerTexts texts = {});
  AnswerReader(AnswerLimits limits, AnswerOptions options, AnswerTexts texts = {});

  // Bytes read from the connection; an empty span is the end of the stream.
  void feed(std::span<const std::uint8_t> bytes);
  void feed_end();
  State poll();

  const AnswerHead& head() const { return head_; }
  // The finished answer (State::Done).
  Answer take_answer();
  // The bytes past the head (head-only reading).
  std::vector<std::uint8_t> take_rest();
  // Streamed reading, once poll() said Head: decodes up to `out.size()`
  // body bytes into a non-empty `out`.
  BodyPart read_body(std::span<std::uint8_t> out);
  const session::IoError& error() const { return *error_; }
  std::size_t bytes_read() const { return total_read_; }

 private:
  State fail(session::IoErrorKind kind, std::string text);
  State parse_head();
  State parse_body();
  // Moves up to `room` decoded body bytes to `put`; body_done_ once over.
  template <class Put>
  State decode_body(std::size_t room, Put put);
  State start_body();
  std::size_t buffered() const { return buffer_.size() - pos_; }

  AnswerLimits limits_;
  AnswerOptions options_;
  AnswerTexts texts_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t total_read_ = 0;
  bool ended_ = false;
  std::size_t informational_ = 0;
  bool have_head_ = false;
  AnswerHead head_;
  std::optional<session::IoError> error_;
  State state_ = State::NeedMore;
  // Body state.
  enum class BodyMode : std::uint8_t { Unknown, None, Length, Chunked, ToEnd } mode_ = BodyMode::Unknown;
  std::size_t length_left_ = 0;
  std::size_t chunk_left_ = 0;  // data bytes still to come in this chunk
  bool in_chunk_data_ = false;
  bool at_chunk_end_ = false;  // the CR LF after a chunk's data
  bool body_done_ = false;
  std::size_t body_size_ = 0;  // decoded so far
  bool in_trailers_ = false;
  std::size_t trailers_ = 0;
  bool keep_alive_ = false;
  std::vector<std::uint8_t> body_;
};

}  // namespace vexo::engine::http1
