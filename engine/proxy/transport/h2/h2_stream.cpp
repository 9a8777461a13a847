#include "engine/proxy/transport/h2/h2_stream.hpp"

#include <algorithm>

namespace vexo::engine::proxy::transport::h2 {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

H2Stream::H2Stream(H2RequestStreamPtr request, H2ClientConnectionPtr owned, InnerFacts facts)
    : request_(std::move(request)), owned_(std::move(owned)), facts_(std::move(facts)) {}

H2Stream::~H2Stream() {
  // The request's handle resets a stream that is still open; the stream's
  // own connection goes with it.
  request_.reset();
  if (owned_) owned_->close();
}

asio::awaitable<IoResult<std::size_t>> H2Stream::read_some(std::span<std::uint8_t> buf) {
  while (offset_ == leftover_.size()) {
    if (ended_) co_return std::size_t{0};
    if (failed_) co_return std::unexpected(*failed_);
    auto next = co_await request_->next_data();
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
    leftover_ = std::move(**next);
    offset_ = 0;
    // The whole chunk's credit goes back now: the leftover is already here.
    request_->release(leftover_.size());
  }
  const std::size_t n = std::min(buf.size(), leftover_.size() - offset_);
  std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
  offset_ += n;
  co_return n;
}

asio::awaitable<IoResult<void>> H2Stream::write(std::span<const std::uint8_t> data) {
  if (shut_) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "write after shutdown"));
  while (!data.empty()) {
    auto sent = co_await request_->send_some(data);
    if (!sent) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, sent.error().display()));
    data = data.subspan(*sent);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> H2Stream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> H2Stream::shutdown() {
  if (shut_) co_return IoResult<void>{};
  shut_ = true;
  auto ended = co_await request_->end_stream();
  if (!ended) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, ended.error().display()));
  co_return IoResult<void>{};
}

}  // namespace vexo::engine::proxy::transport::h2
