#include "engine/common/http/asio_proxy_stream.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::http::detail {

namespace asio = boost::asio;
using session::IoErrorKind;

boost::system::error_code to_error_code(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::UnexpectedEof:
      return asio::error::make_error_code(asio::error::eof);
    case IoErrorKind::ConnectionReset:
      return asio::error::make_error_code(asio::error::connection_reset);
    case IoErrorKind::ConnectionAborted:
      return asio::error::make_error_code(asio::error::connection_aborted);
    case IoErrorKind::BrokenPipe:
      return asio::error::make_error_code(asio::error::broken_pipe);
    case IoErrorKind::TimedOut:
      return asio::error::make_error_code(asio::error::timed_out);
    case IoErrorKind::Interrupted:
      return asio::error::make_error_code(asio::error::operation_aborted);
    case IoErrorKind::NotConnected:
      return asio::error::make_error_code(asio::error::not_connected);
    default:
      return asio::error::make_error_code(asio::error::fault);
  }
}

asio::awaitable<AsioProxyStream::OpResult> AsioProxyStream::read_op(std::shared_ptr<StreamState> state,
                                                                    asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return OpResult{{}, 0};
  std::span<std::uint8_t> area(static_cast<std::uint8_t*>(buf.data()), buf.size());
  auto got = co_await state->stream->read_some(area);
  if (!got) {
    state->last_error = got.error();
    co_return OpResult{to_error_code(got.error()), 0};
  }
  if (*got == 0) co_return OpResult{asio::error::make_error_code(asio::error::eof), 0};
  co_return OpResult{{}, *got};
}

asio::awaitable<AsioProxyStream::OpResult> AsioProxyStream::write_op(std::shared_ptr<StreamState> state,
                                                                     asio::const_buffer buf) {
  if (buf.size() == 0) co_return OpResult{{}, 0};
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  auto wrote = co_await state->stream->write(data);
  if (wrote) wrote = co_await state->stream->flush();
  if (!wrote) {
    state->last_error = wrote.error();
    co_return OpResult{to_error_code(wrote.error()), 0};
  }
  co_return OpResult{{}, buf.size()};
}

}  // namespace vexo::engine::http::detail
