#pragma once
// The HTTP/3 client of one QUIC connection, kept as long as the connection
// is: it opens our control and QPACK streams, takes the server's, and sends
// requests without a body on new bidirectional streams. The connection's
// other streams and datagrams stay free for the protocol above (Hysteria2
// opens its own bidirectional streams after authenticating).
//
// Its tasks run on the connection's executor (one task at a time there)
// and hold the connection while they run; dropping the client ends them
// and fails its pending requests, so a connection whose other handles are
// gone closes then. HTTP/3 needs the control streams as long as the
// connection: a server closes a connection whose client went. Requests
// may come from any executor.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "engine/quic/h3/h3_types.hpp"
#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic::h3 {

class H3ClientCore;

class H3Client {
 public:
  // Starts HTTP/3 on `conn` (an established connection with ALPN h3).
  static boost::asio::awaitable<IoResult<std::unique_ptr<H3Client>>> start(QuicConnectionPtr conn);
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  // One request and its final response. Header names are sent in lower
  // case; a name or value that HTTP/3 cannot carry is refused before
  // anything is sent. Errors: InvalidInput for such headers, InvalidData
  // for a response the client cannot read, ConnectionReset when the server
  // reset the stream, and the connection's end.
  // The arguments are copied before the first suspension.
  boost::asio::awaitable<IoResult<H3Response>> request(std::string_view method, std::string_view scheme,
                                                       std::string_view authority, std::string_view path,
                                                       std::span<const H3Header> headers = {});

 private:
  explicit H3Client(std::shared_ptr<H3ClientCore> core);
  std::shared_ptr<H3ClientCore> core_;
};

}  // namespace vexo::engine::quic::h3
