#pragma once
// A request's response body read as a byte stream, for the adapters that
// carry one stream in it (h2, xhttp): its DATA chunks in order, a reset
// with NO_ERROR an end like END_STREAM.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::transport::h2 {

class H2BodyReader {
 public:
  // Up to buf.size() bytes, 0 at the end of the body; any other reset or a
  // lost connection is ConnectionReset. The end and the error stay: later
  // reads answer the same. A chunk's flow-control credit goes back as it
  // arrives, since the chunk is held here already.
  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(H2RequestStream& request,
                                                                   std::span<std::uint8_t> buf);
  // Bytes of the last chunk not yet read.
  std::size_t buffered() const { return leftover_.size() - offset_; }

 private:
  std::vector<std::uint8_t> leftover_;
  std::size_t offset_ = 0;
  bool ended_ = false;
  std::optional<session::IoError> failed_;
};

}  // namespace vexo::engine::proxy::transport::h2
