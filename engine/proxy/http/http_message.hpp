#pragma once
// HTTP/1.1 message handling the proxy inbound needs: bounded reading of a
// message head from a ProxyStream, parsing of request and response heads
// (header names kept in the case they arrived in), body framing, and body
// relays that never trust an announced size with an allocation.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/proxy_stream.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::http {

using stream::ProxyStream;
using session::IoError;
using session::IoResult;

// Largest message head (start line and headers) taken from a peer.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Largest chunk-size line (with extensions) of a chunked body.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

struct HttpHeader {
  std::string name;  // as received
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<HttpHeader> headers;
};

struct ResponseHead {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
};

// Errors whose texts the tests and the answers rely on.
IoError head_too_large();

// `head` holds the start line and header lines up to, not including, the
// blank line. Refuses folded lines, bad names and unknown versions with
// kind InvalidData.
IoResult<RequestHead> parse_request_head(std::string_view head);
IoResult<ResponseHead> parse_response_head(std::string_view head);

// The first header called `name` (compared without case), or nullptr.
const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name);
// Whether some header called `name` lists `token` in its comma-separated
// value (compared without case).
bool header_has_token(std::span<const HttpHeader> headers, std::string_view name, std::string_view token);
bool iequals(std::string_view a, std::string_view b);

// Drops the headers that belong to one connection rather than to the
// message: Connection and the headers it names, Keep-Alive,
// Proxy-Connection, TE, Trailer and, unless `keep_upgrade`, Upgrade. The
// framing headers and Host stay even when Connection names them: a peer
// must not get to unframe a message through the proxy.
void remove_hop_by_hop(std::vector<HttpHeader>& headers, bool keep_upgrade);

enum class BodyKind : std::uint8_t { None, Length, Chunked, UntilClose };
struct BodyFraming {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;  // for Length
};

// A request has a body only when it announces one. Both Transfer-Encoding
// and Content-Length, a coding other than a final chunked, chunked twice,
// Transfer-Encoding from an HTTP/1.0 client or conflicting lengths are
// refused (they are how requests get smuggled).
IoResult<BodyFraming> request_body_framing(const RequestHead& head);
// Responses to HEAD, 1xx, 204 and 304 have no body; without a length or
// chunking the body runs until the origin closes.
IoResult<BodyFraming> response_body_framing(const ResponseHead& head, std::string_view request_method);

// The size of a chunk-size line ("1a;ext=x"); kind InvalidData for
// anything but hex digits before the extensions.
IoResult<std::uint64_t> parse_chunk_size(std::string_view line);

// Reads a stream through a buffer of its own, so that bytes past a head
// stay available for the body or for the next message.
class BufferedReader {
 public:
  explicit BufferedReader(ProxyStream& stream) : stream_(stream) {}

  // The head up to, not including, the blank line; the blank line is
  // consumed. None when the stream ended before its first byte. A head over
  // `limit` bytes fails with head_too_large().
  boost::asio::awaitable<IoResult<std::optional<std::string>>> read_head(std::size_t limit = kMaxHeadBytes);
  // One line without its line end; fails past `limit` bytes.
  boost::asio::awaitable<IoResult<std::string>> read_line(std::size_t limit);
  // The line read_line would hand out next, left buffered.
  boost::asio::awaitable<IoResult<std::string>> peek_line(std::size_t limit);
  // Waits until a byte is buffered; false when the stream ended first.
  boost::asio::awaitable<IoResult<bool>> wait_for_data();
  // Buffered bytes first, then the stream; 0 at its end.
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // What was read from the stream and not yet handed out.
  std::vector<std::uint8_t> take_buffered();
  // What the next read_some hands out without waiting (a hint, as the
  // stream's own buffered_bytes).
  std::size_t buffered_bytes() const { return buf_.size() - pos_ + stream_.buffered_bytes(); }

 private:
  boost::asio::awaitable<IoResult<bool>> fill();
  // Buffers up to a line end; its offset in buffered().
  boost::asio::awaitable<IoResult<std::size_t>> buffer_line(std::size_t limit);
  std::string_view buffered() const;

  ProxyStream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// How a relayed body goes out.
enum class BodyOut : std::uint8_t {
  Same,     // as framed on the way in (chunked is decoded and sent on chunked, trailers included)
  Chunked,  // a body that runs to the end of `from` goes out chunked
  Raw,      // a chunked body goes out decoded, without framing
};

// Copies one body from `from` to `to` as framed by `framing`, then flushes
// `to`. A body that ends early or breaks its framing fails; a broken chunk
// size, chunk end or trailer line fails with kind InvalidData before any
// byte after the last good chunk goes out.
boost::asio::awaitable<IoResult<void>> relay_body(BufferedReader& from, ProxyStream& to, BodyFraming framing,
                                                  BodyOut out = BodyOut::Same);

}  // namespace vexo::engine::proxy::http
