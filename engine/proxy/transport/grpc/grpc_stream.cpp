#include "engine/proxy/transport/grpc/grpc_stream.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::transport::grpc {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

namespace {

constexpr log::Logger kLog("vexo_wg_core::grpc");

}  // namespace

GrpcStream::GrpcStream(h2::H2RequestStreamPtr request, h2::H2ClientConnectionPtr owned, h2::InnerFacts facts)
    : request_(std::move(request)), owned_(std::move(owned)), facts_(std::move(facts)) {}

GrpcStream::~GrpcStream() {
  request_.reset();
  if (owned_) owned_->close();
}

IoResult<std::size_t> GrpcStream::fail(IoError error) {
  state_ = State::Failed;
  failure_ = error;
  return std::unexpected(std::move(error));
}

IoResult<std::size_t> GrpcStream::stream_error(const h2::H2Error& error) {
  if (error.is_no_error()) {
    kLog.debug("grpc stream closed by the server: {}", error.display());
    state_ = State::Ended;
    return std::size_t{0};
  }
  kLog.debug("grpc stream error: {}", error.display());
  return fail(IoError(IoErrorKind::ConnectionReset, error.display()));
}

asio::awaitable<IoResult<std::size_t>> GrpcStream::read_some(std::span<std::uint8_t> buf) {
  if (state_ == State::AwaitingResponse) {
    auto response = co_await request_->response();
    if (!response) {
      const h2::H2Error& e = response.error();
      if (e.is_goaway()) {
        kLog.debug("grpc stream refused by GOAWAY: {}", e.display());
        co_return fail(IoError(IoErrorKind::ConnectionReset, e.display()));
      }
      co_return stream_error(e);
    }
    if (response->status != 200) {
      kLog.debug("grpc handshake refused: {}", response->status);
      co_return fail(IoError(IoErrorKind::ConnectionRefused, fmt::format("grpc server answered {}", response->status)));
    }
    state_ = State::Body;
  }
  for (;;) {
    if (state_ == State::Ended) co_return std::size_t{0};
    if (state_ == State::Failed) co_return std::unexpected(*failure_);
    if (buf.empty()) co_return std::size_t{0};
    if (offset_ < chunk_.size()) {
      const auto input = std::span<const std::uint8_t>(chunk_).subspan(offset_);
      auto step = decoder_.step(input, buf.size());
      if (!step) co_return fail(IoError(IoErrorKind::InvalidData, step.error()));
      offset_ += step->consumed;
      if (!step->payload.empty()) {
        std::copy(step->payload.begin(), step->payload.end(), buf.begin());
        co_return step->payload.size();
      }
      continue;  // headers or an empty message: the next one follows
    }
    auto next = co_await request_->next_data();
    if (!next) co_return stream_error(next.error());
    if (!*next) {
      if (!decoder_.at_message_boundary()) {
        co_return fail(IoError(IoErrorKind::UnexpectedEof, "grpc stream ended inside a message"));
      }
      state_ = State::Ended;
      co_return std::size_t{0};
    }
    chunk_ = std::move(**next);
    offset_ = 0;
    request_->release(chunk_.size());
  }
}

asio::awaitable<IoResult<void>> GrpcStream::write(std::span<const std::uint8_t> data) {
  if (shut_) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "write after shutdown"));
  if (data.empty()) co_return IoResult<void>{};
  do {
    const auto payload = data.first(std::min(data.size(), kMaxMessagePayload));
    data = data.subspan(payload.size());
    std::array<std::uint8_t, kGunHeaderMax> header{};
    const std::size_t header_size = write_gun_header(payload.size(), header);
    // The header, then the payload from the caller's buffer: one message,
    // without a copy of it.
    const std::array<std::span<const std::uint8_t>, 2> parts{std::span<const std::uint8_t>(header.data(), header_size),
                                                             payload};
    for (auto part : parts) {
      while (!part.empty()) {
        auto sent = co_await request_->send_some(part);
        if (!sent) {
          kLog.debug("grpc write error: {}", sent.error().display());
          co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, sent.error().display()));
        }
        part = part.subspan(*sent);
      }
    }
  } while (!data.empty());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> GrpcStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> GrpcStream::shutdown() {
  if (shut_) co_return IoResult<void>{};
  shut_ = true;
  // A half-close (END_STREAM), as gRPC clients end their sending side: a
  // reset would cut what the server still has to send. A call that is
  // dropped before it ended is reset by the request handle.
  auto ended = co_await request_->end_stream();
  if (!ended) co_return std::unexpected(ended.error().to_io_error());
  co_return IoResult<void>{};
}

}  // namespace vexo::engine::proxy::transport::grpc
