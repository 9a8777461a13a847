#pragma once
// One HTTP/1.1 answer read sans-I/O: bytes in, a head or a whole answer or
// a failure out, under strict limits (head size, header count,
// informational answers, body size, chunk lines, trailers, all bytes
// read). The caller moves the bytes and words the failures the way its
// users know them.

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
  HeaderList headers;  // in order; values UTF-8 with invalid bytes replaced
  std::size_t head_length = 0;
  bool http11 = false;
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
};

inline constexpr std::size_t kReadChunk = 16384;

// Bytes in, one answer out. `with_body` false stops after the head (an
// answer that a tunnel follows); the bytes past it are then `rest()`.
class AnswerReader {
 public:
  enum class State : std::uint8_t { NeedMore, Head, Done, Failed };

  AnswerReader(AnswerLimits limits, bool with_body, AnswerTexts texts = {});

  // Bytes read from the connection; an empty span is the end of the stream.
  void feed(std::span<const std::uint8_t> bytes);
  void feed_end();
  State poll();

  const AnswerHead& head() const { return head_; }
  // The finished answer (State::Done).
  Answer take_answer();
  // The bytes past the head (head-only reading).
  std::vector<std::uint8_t> take_rest();
  const session::IoError& error() const { return *error_; }
  std::size_t bytes_read() const { return total_read_; }

 private:
  State fail(session::IoErrorKind kind, std::string text);
  State parse_head();
  State parse_body();
  std::size_t buffered() const { return buffer_.size() - pos_; }

  AnswerLimits limits_;
  bool with_body_;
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
  std::size_t chunk_left_ = 0;  // data bytes plus CR LF
  bool in_chunk_data_ = false;
  bool in_trailers_ = false;
  std::size_t trailers_ = 0;
  bool keep_alive_ = false;
  std::vector<std::uint8_t> body_;
};

}  // namespace vexo::engine::http1
