#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::stream {

boost::asio::awaitable<IoResult<void>> ProxyStream::flush() { co_return IoResult<void>{}; }

boost::asio::awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(std::span<const ConstBytes> slices) {
  ConstBytes first;
  for (const auto& slice : slices) {
    if (!slice.empty()) {
      first = slice;
      break;
    }
  }
  auto written = co_await write(first);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return first.size();
}

IoResult<void> ProxyStream::moved_past(MovedPast, std::size_t) { return {}; }

void ProxyStream::append_to_chain(std::string name) const {
  if (auto c = chain()) c->append(std::move(name));
}

// The wrapper hands out the inner stream's awaitables as they are: no
// coroutine frame of its own stays allocated while a read waits.
boost::asio::awaitable<IoResult<std::size_t>> ChainedStream::read_some(std::span<std::uint8_t> buf) {
  return inner_->read_some(buf);
}

boost::asio::awaitable<IoResult<void>> ChainedStream::write(std::span<const std::uint8_t> data) {
  return inner_->write(data);
}

boost::asio::awaitable<IoResult<void>> ChainedStream::flush() { return inner_->flush(); }

boost::asio::awaitable<IoResult<void>> ChainedStream::shutdown() { return inner_->shutdown(); }

boost::asio::awaitable<IoResult<std::size_t>> ChainedStream::write_vectored(std::span<const ConstBytes> slices) {
  return inner_->write_vectored(slices);
}

ProxyStreamPtr chained_stream(ProxyStreamPtr inner, std::string name) {
  if (auto c = inner->chain()) {
    c->append(std::move(name));
    return inner;
  }
  return std::make_unique<ChainedStream>(std::move(inner), std::make_shared<OutboundChain>(std::move(name)));
}

std::unique_ptr<ChainedStream> new_chained_stream(ProxyStreamPtr inner, std::string name) {
  return std::make_unique<ChainedStream>(std::move(inner), std::make_shared<OutboundChain>(std::move(name)));
}

}  // namespace vexo::engine::stream
