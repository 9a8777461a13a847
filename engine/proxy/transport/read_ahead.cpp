#include "engine/proxy/transport/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

std::size_t ReadAhead::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), held());
  if (n > 0) std::memcpy(out.data(), input_.data() + at_, n);
  at_ += n;
  return n;
}

std::size_t ReadAhead::skip(std::size_t n) {
  n = std::min(n, held());
  at_ += n;
  return n;
}

asio::awaitable<IoResult<bool>> ReadAhead::fill(stream::ProxyStream& inner) {
  if (at_ < end_) co_return true;
  if (input_.empty()) input_.resize(chunk_);
  auto got = co_await inner.read_some(input_);
  if (!got) co_return std::unexpected(std::move(got.error()));
  at_ = 0;
  end_ = *got;
  co_return *got > 0;
}

asio::awaitable<IoResult<std::size_t>> ReadAhead::read_payload(stream::ProxyStream& inner, std::span<std::uint8_t> buf,
                                                               std::size_t limit, std::string_view eof_text) {
  buf = buf.first(std::min(buf.size(), limit));
  if (held() > 0) co_return take(buf);
  auto got = co_await inner.read_some(buf);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, std::string(eof_text)));
  co_return *got;
}

}  // namespace vexo::engine::proxy::transport
