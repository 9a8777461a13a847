#include "engine/stream/exact_read.hpp"

namespace vexo::engine::stream {

namespace asio = boost::asio;
using session::IoError;
using session::IoResult;

asio::awaitable<IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.read_some(buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError(session::IoErrorKind::UnexpectedEof, "unexpected eof"));
    done += *n;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> read_exact_into(ProxyStream& stream, std::vector<std::uint8_t>& buffer,
                                                std::size_t size) {
  buffer.resize(size);
  co_return co_await read_exact(stream, buffer);
}

}  // namespace vexo::engine::stream
