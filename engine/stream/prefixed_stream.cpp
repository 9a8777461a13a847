#include "engine/stream/prefixed_stream.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace vexo::engine::stream {

namespace asio = boost::asio;

std::size_t hand_out_held(std::vector<std::uint8_t>& held, std::size_t& offset, std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), held.size() - offset);
  std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
  offset += n;
  if (offset == held.size()) {
    // Held for the whole connection otherwise.
    held = {};
    offset = 0;
  }
  return n;
}

asio::awaitable<IoResult<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buf) {
  if (offset_ < prefix_.size()) co_return hand_out_held(prefix_, offset_, buf);
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> PrefixedStream::write(std::span<const std::uint8_t> data) {
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> PrefixedStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> PrefixedStream::shutdown() { co_return co_await inner_->shutdown(); }

asio::awaitable<IoResult<std::size_t>> PrefixedStream::write_vectored(std::span<const ConstBytes> slices) {
  co_return co_await inner_->write_vectored(slices);
}

ProxyStreamPtr with_prefix(std::vector<std::uint8_t> prefix, ProxyStreamPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

}  // namespace vexo::engine::stream
