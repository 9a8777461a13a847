#pragma once
// The server side of HTTP/3 on an accepted QUIC connection, for tests (the
// Hysteria2 test server): each request's head goes to a handler that
// answers at once. A client bidirectional stream whose first varint is no
// frame type HTTP/3 defines (Hysteria2's 0x401 opens its TCP streams) is no
// request: it is handed to the raw-stream handler with that varint already
// read and its value given, its following bytes intact. Without a raw
// handler such streams go to HTTP/3 like any other.
//
// Its tasks run on the connection's executor and end with the connection
// or the server's handle; the handlers are called there.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/quic/h3/h3_types.hpp"
#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic::h3 {

class H3ServerCore;

using H3RequestHandler = std::function<H3Answer(const H3Request&)>;
// `type`: the stream's first varint; `stream`: the rest of the stream.
using H3RawStreamHandler = std::function<void(std::uint64_t type, QuicStreamPtr stream)>;

// Whether `type` is a frame type RFC 9114 defines or keeps from HTTP/2.
// The reserved types of the form 0x1f * N + 0x21 are not among them:
// Hysteria2's 0x401 is one, so with a raw handler a request stream that a
// client greases goes to that handler (Hysteria2 clients grease none).
bool is_h3_frame_type(std::uint64_t type);

class H3Server {
 public:
  static boost::asio::awaitable<IoResult<std::unique_ptr<H3Server>>> start(QuicConnectionPtr conn,
                                                                           H3RequestHandler on_request,
                                                                           H3RawStreamHandler on_raw_stream = {});
  ~H3Server();
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

 private:
  explicit H3Server(std::shared_ptr<H3ServerCore> core);
  std::shared_ptr<H3ServerCore> core_;
};

}  // namespace vexo::engine::quic::h3
