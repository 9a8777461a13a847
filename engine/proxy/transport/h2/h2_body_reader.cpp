#include "engine/proxy/transport/h2/h2_body_reader.hpp"

#include <algorithm>
#include <utility>

namespace vexo::engine::proxy::transport::h2 {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

asio::awaitable<IoResult<std::size_t>> H2BodyReader::read_some(H2RequestStream& request, std::span<std::uint8_t> buf) {
  while (offset_ == leftover_.size()) {
    if (ended_) co_return std::size_t{0};
    if (failed_) co_return std::unexpected(*failed_);
    auto next = co_await request.next_data();
    if (!next) {
      const H2Error& e = next.error();
      if (e.kind == H2Error::Kind::Reset && e.code == 0) {
        ended_ = true;
        co_return std::size_t{0};
      }
      failed_ = IoError(IoErrorKind::ConnectionReset, e.display());
      co_return std::unexpected(*failed_);
    }
    if (!*next) {
      ended_ = true;
      co_return std::size_t{0};
    }
    // An empty chunk is no end: the loop takes the next one.
    leftover_ = std::move(**next);
    offset_ = 0;
    request.release(leftover_.size());
  }
  const std::size_t n = std::min(buf.size(), leftover_.size() - offset_);
  std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
  offset_ += n;
  co_return n;
}

}  // namespace vexo::engine::proxy::transport::h2
