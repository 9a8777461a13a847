#pragma once
// The HTTP/2 client connection under the h2 and gRPC transports and the
// shared connection pool. One connection is driven by one task (`run`);
// every other call may come from any task on any executor: the connection
// moves it onto its own strand and resumes the caller on the caller's
// executor. The session itself is sans-I/O (nghttp2 fed bytes, asked for
// bytes); only the driver touches the stream below.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::h2 {

// An HTTP/2 failure as a stream or the connection saw it.
struct H2Error {
  enum class Kind : std::uint8_t {
    Io,        // the stream below failed or ended
    GoAway,    // the peer sent GOAWAY (this stream was not processed, or the connection went)
    Reset,     // RST_STREAM from the peer, or a local reset
    Protocol,  // the peer broke HTTP/2, or flow control
    Closed,    // the connection is gone
  };
  Kind kind = Kind::Protocol;
  std::uint32_t code = 0;              // the HTTP/2 error code of a GOAWAY or RST_STREAM (0: NO_ERROR)
  std::optional<session::IoError> io;  // the I/O error under it, when there is one
  std::string text;                    // what went wrong, for logs

  bool is_no_error() const { return (kind == Kind::GoAway || kind == Kind::Reset) && code == 0; }
  bool is_goaway() const { return kind == Kind::GoAway; }
  // The I/O error under it, or one of kind Other with `fallback`.
  session::IoError to_io_error(std::string_view fallback = "h2 io error") const;
  std::string display() const;
};

template <class T>
using H2Result = std::expected<T, H2Error>;

// What a client connection announces and keeps to.
struct ClientSettings {
  bool enable_push = false;
  std::uint32_t initial_window_size = 65535;  // SETTINGS_INITIAL_WINDOW_SIZE
  std::uint32_t connection_window = 65535;    // raised by WINDOW_UPDATE on stream 0
  std::uint32_t streams_before_settings = 100;
  // How many locally reset streams are remembered, and for how long, so
  // that frames still in flight for them are no error. nghttp2 tells such
  // frames apart on its own; the values are kept as the settings name them.
  std::size_t reset_streams_remembered = 1024;
  std::chrono::seconds reset_streams_for{30};
  // Received DATA not yet read out, over all streams of the connection: while
  // above it the driver stops reading the stream below (windows stay as set).
  std::size_t max_unread_bytes = 8 * 1024 * 1024;

  static ClientSettings defaults();  // the plain h2 transport
  static ClientSettings grpc();      // windows 2^31-1
  static ClientSettings xhttp();     // stream window 16 MiB, connection 2^31-1
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<Header> headers;  // regular headers, lower-case names
};

// Why `head` cannot go out as an HTTP/2 request (an empty or malformed
// pseudo-header, a header name that is not a lower-case token, a value with
// control characters, a connection-specific header); nothing when it can.
std::optional<std::string> request_head_problem(const RequestHead& head);

// "NO_ERROR", "PROTOCOL_ERROR", ... ("0x{:x}" for codes HTTP/2 does not name).
std::string h2_error_code_name(std::uint32_t code);

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;
};

// One request: its send half and its response. One reading task and one
// writing task may use it at the same time.
class H2RequestStream {
 public:
  virtual ~H2RequestStream() = default;
  // Waits for the response head (GOAWAY before it: Kind::GoAway).
  virtual boost::asio::awaitable<H2Result<ResponseHead>> response() = 0;
  // The next DATA chunk of the response body; nullopt at END_STREAM. A reset
  // (also with NO_ERROR) or a lost connection is an error; the adapters
  // decide what ends a stream.
  virtual boost::asio::awaitable<H2Result<std::optional<std::vector<std::uint8_t>>>> next_data() = 0;
  // Hands flow-control credit back for `n` bytes the reader took out (the
  // session never gives credit on its own). Bytes of a dropped handle are
  // given back when it goes.
  virtual void release(std::size_t n) = 0;
  // Waits for send capacity, then sends up to data.size() bytes as DATA
  // (without END_STREAM); answers how many went.
  virtual boost::asio::awaitable<H2Result<std::size_t>> send_some(std::span<const std::uint8_t> data) = 0;
  // An empty DATA frame with END_STREAM.
  virtual boost::asio::awaitable<H2Result<void>> end_stream() = 0;
  // RST_STREAM with `code`; completes once the stream is closed.
  virtual boost::asio::awaitable<H2Result<void>> reset(std::uint32_t code) = 0;
};
using H2RequestStreamPtr = std::shared_ptr<H2RequestStream>;

// How a connection ended.
struct ConnectionEnd {
  enum class Kind : std::uint8_t { Clean, GoAway, Error };
  Kind kind = Kind::Clean;
  std::uint32_t code = 0;  // GOAWAY error code
  std::string reason;      // GOAWAY debug data, or the error's text
  std::optional<session::IoError> io;

  // An Error, or a GOAWAY with an error code.
  bool is_error() const { return kind == Kind::Error || (kind == Kind::GoAway && code != 0); }
  std::string display() const;
};

// Hooks the pool gives a connection for its liveness record; called on the
// connection's strand, so they must only touch atomics or post.
struct ConnectionEvents {
  std::function<void()> on_receive;  // anything arrived from the peer
  std::function<void()> on_send;     // frames went out
  std::function<void()> on_pong;     // a PING acknowledgement arrived
};

class H2ClientConnection {
 public:
  virtual ~H2ClientConnection() = default;
  // Waits until a new stream may open, then sends `head` with the body left
  // open. A GOAWAY or a refused stream answers Kind::GoAway / Kind::Reset.
  virtual boost::asio::awaitable<H2Result<H2RequestStreamPtr>> open_stream(RequestHead head) = 0;
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS (streams_before_settings until
  // its SETTINGS arrive).
  virtual std::uint32_t remote_max_concurrent_streams() const = 0;
  // Sends a PING; false when none can go out (the connection is closing).
  virtual bool send_ping() = 0;
  virtual void set_events(ConnectionEvents events) = 0;
  // Drives the connection until it ends (call once, from the driver task).
  virtual boost::asio::awaitable<ConnectionEnd> run() = 0;
  // Ends the connection now; run() returns and open streams fail.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
};
using H2ClientConnectionPtr = std::shared_ptr<H2ClientConnection>;

// Closes a connection when it goes out of scope, unless released: a
// handshake that fails, or is cancelled by a deadline, leaves no
// connection behind with its driver still running.
class CloseUnlessReleased {
 public:
  explicit CloseUnlessReleased(H2ClientConnectionPtr connection) : connection_(std::move(connection)) {}
  ~CloseUnlessReleased() {
    if (connection_) connection_->close();
  }
  CloseUnlessReleased(const CloseUnlessReleased&) = delete;
  CloseUnlessReleased& operator=(const CloseUnlessReleased&) = delete;
  H2ClientConnectionPtr release() { return std::move(connection_); }

 private:
  H2ClientConnectionPtr connection_;
};

// Writes the client preface and SETTINGS (and the WINDOW_UPDATE that raises
// the connection window) to `stream`; the peer's SETTINGS and everything
// after them are read by run(), which the caller spawns. The caller's
// executor, the one `stream` is bound to, becomes the connection's strand:
// it must be a strand or a context run by one thread.
boost::asio::awaitable<H2Result<H2ClientConnectionPtr>> client_handshake(stream::ProxyStreamPtr stream,
                                                                         ClientSettings settings);

}  // namespace vexo::engine::proxy::transport::h2
