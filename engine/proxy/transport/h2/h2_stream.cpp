#include "engine/proxy/transport/h2/h2_stream.hpp"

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
  co_return co_await body_.read_some(*request_, buf);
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
