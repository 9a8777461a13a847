#pragma once
// The small HTTP/1.1 client of the sign-in: the request text written from a
// path, a body and the session's cookies; one answer read with strict
// limits (head size, header count, informational answers, body size, chunk
// lines, trailers); the kept connection between requests with one reconnect
// when the gateway closed it meanwhile; the head-only reader of the tunnel
// request; the cookie store of a sign-in.
//
// The answer reader is sans-I/O (`AnswerReader`: bytes in, a head or an
// answer or a failure out); the async functions only move bytes to it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/proxy/openconnect/tls.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::openconnect {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// The cookies of one sign-in, in the order first set; names unique.
class CookieJar {
 public:
  // Replaces the value in place, or appends a new name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // "name1=value1; name2=value2".
  std::string cookie_header() const;
  // "CookieJar { names: [a, b] }": the values are session secrets.
  std::string debug_text() const;
  bool operator==(const CookieJar&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};
std::ostream& operator<<(std::ostream& out, const CookieJar& jar);

// Every Set-Cookie header of `headers`, in order.
void apply_cookie_headers(CookieJar& jar, const HeaderList& headers);
// One Set-Cookie value.
void apply_set_cookie(CookieJar& jar, std::string_view value);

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

struct GatewayAnswer {
  std::uint16_t status = 0;
  HeaderList headers;
  std::vector<std::uint8_t> body;  // at most kMaxBody
  bool keep_alive = false;         // HTTP/1.1 without Connection: close
  bool operator==(const GatewayAnswer&) const = default;
};

struct AnswerLimits {
  std::size_t head_size = 0;
  std::size_t headers = 0;
};
inline constexpr AnswerLimits kSignInLimits{65536, 64};
inline constexpr AnswerLimits kZaviraLimits{262144, 2048};
inline constexpr std::size_t kMaxInformational = 8;
inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr std::size_t kMaxAnswerBytes = 1376255;
inline constexpr std::size_t kMaxChunkLine = 1024;
inline constexpr std::size_t kMaxTrailers = 64;
inline constexpr std::size_t kReadChunk = 16384;

// Bytes in, one answer out. `with_body` false stops after the head (the
// tunnel request); the bytes past it are then `rest()`.
class AnswerReader {
 public:
  enum class State : std::uint8_t { NeedMore, Head, Done, Failed };

  AnswerReader(AnswerLimits limits, bool with_body);

  // Bytes read from the connection; an empty span is the end of the stream.
  void feed(std::span<const std::uint8_t> bytes);
  void feed_end();
  // Whether the next read may go ahead (false past kMaxAnswerBytes: the
  // next poll fails).
  State poll();

  const AnswerHead& head() const { return head_; }
  // The finished answer (State::Done).
  GatewayAnswer take_answer();
  // The bytes past the head (head-only reading).
  std::vector<std::uint8_t> take_rest();
  const IoError& error() const { return *error_; }
  std::size_t bytes_read() const { return total_read_; }

 private:
  State fail(session::IoErrorKind kind, std::string text);
  State parse_head();
  State parse_body();
  std::size_t buffered() const { return buffer_.size() - pos_; }

  AnswerLimits limits_;
  bool with_body_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t total_read_ = 0;
  bool ended_ = false;
  std::size_t informational_ = 0;
  bool have_head_ = false;
  AnswerHead head_;
  std::optional<IoError> error_;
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

// The request bytes, or an I/O failure of kind invalid input.
IoResult<std::vector<std::uint8_t>> write_gateway_request(std::string_view host, std::string_view user_agent,
                                                          std::string_view path, const CookieJar& jar,
                                                          std::span<const std::uint8_t> body);
// The percent-encoding of a request path.
std::string encode_request_path(std::string_view path);

// Whether the failure is the marked "closed before answering" one.
bool connection_was_closed(const IoError& error);

struct GatewayRequest {
  std::string host;  // gateway_authority
  std::string user_agent;
  std::string path;
  const CookieJar* jar = nullptr;
  std::vector<std::uint8_t> body;
};

// Writes the request, flushes and reads one whole answer with the sign-in limits.
boost::asio::awaitable<IoResult<GatewayAnswer>> read_http_answer(stream::ProxyStream& connection,
                                                                 const GatewayRequest& request);

struct ZaviraAnswerHead {
  AnswerHead head;
  std::vector<std::uint8_t> rest;  // the tunnel's first bytes, to consume first
};
// One answer head with the tunnel limits.
boost::asio::awaitable<IoResult<ZaviraAnswerHead>> read_zavira_answer_head(stream::ProxyStream& connection);

// What one sign-in exchange needs and keeps between requests; the sign-in
// state embeds it. Owned by one step at a time.
struct GatewayExchange {
  GatewayAddress address;
  GatewayStream connection;  // kept from the previous request, or none
  bool connection_kept = false;
  GatewayTls tls;
  std::string user_agent;
  CookieJar jar;
  std::optional<std::string> gateway_pin;  // of the last connection opened
  dns::DnsResolverPtr resolver;
  stream::OutboundHandlerPtr dialer;  // none: direct
  stream::InterfacePtr iface;         // a direct connection's interface, if pinned
  // "GatewayExchange { address: ..., connection: open|none, jar: CookieJar { names: [...] }, ... }".
  std::string debug_text() const;
};

// One request and its answer within 30 seconds, opening a connection when
// none is kept and reconnecting once when a kept one was closed meanwhile.
boost::asio::awaitable<SignInResult<GatewayAnswer>> sign_in_request_loop(GatewayExchange& exchange,
                                                                         std::string path,
                                                                         std::vector<std::uint8_t> body,
                                                                         bool answers_sent);

}  // namespace vexo::engine::proxy::openconnect
