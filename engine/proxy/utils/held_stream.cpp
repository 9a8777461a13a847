#include "engine/proxy/utils/held_stream.hpp"

#include <utility>

namespace vexo::engine::proxy::utils {

MemberHold& MemberHold::operator=(MemberHold&& other) noexcept {
  if (this != &other) {
    release();
    member_ = std::move(other.member_);
    group_ = std::move(other.group_);
  }
  return *this;
}

void MemberHold::release() {
  auto group = std::exchange(group_, {}).lock();
  if (group) group->release_hold(member_);
}

boost::asio::awaitable<IoResult<std::size_t>> HeldStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await inner_->read_some(buf);
}

boost::asio::awaitable<IoResult<void>> HeldStream::write(std::span<const std::uint8_t> data) {
  co_return co_await inner_->write(data);
}

boost::asio::awaitable<IoResult<void>> HeldStream::flush() { co_return co_await inner_->flush(); }

boost::asio::awaitable<IoResult<void>> HeldStream::shutdown() { co_return co_await inner_->shutdown(); }

boost::asio::awaitable<IoResult<std::size_t>> HeldStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  co_return co_await inner_->write_vectored(slices);
}

}  // namespace vexo::engine::proxy::utils
