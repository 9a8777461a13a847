#include "engine/stream/prefixed_stream.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace vexo::engine::stream {

namespace asio = boost::asio;

asio::awaitable<IoResult<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buf) {
  if (offset_ < prefix_.size()) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
    offset_ += n;
    if (offset_ == prefix_.size()) {
      // Held for the whole connection otherwise.
      prefix_.clear();
      prefix_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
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
