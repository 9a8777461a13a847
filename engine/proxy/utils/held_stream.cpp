/*
 * Ends a member's hold by telling the group at most once, and hands each stream operation to the
 * inner stream.
 */
#include "engine/proxy/utils/held_stream.hpp"

#include <utility>

namespace vexo::engine::proxy::utils {

MemberHold& MemberHold::operator=(MemberHold&& other) noexcept {
  if (this != &other) {
    // The old hold is reported under its own name, so this has to come before member_ is
    // overwritten.
    release();
    member_ = std::move(other.member_);
    group_ = std::move(other.group_);
  }
  return *this;
}

void MemberHold::release() {
  // Emptying group_ first turns a repeated release into a no-op. A successful lock keeps the
  // group's state alive through the call.
  auto group = std::exchange(group_, {}).lock();
  if (group) group->release_hold(member_);
}

// Passed on as the inner stream's awaitables: no frame of its own while a
// read waits.
boost::asio::awaitable<IoResult<std::size_t>> HeldStream::read_some(std::span<std::uint8_t> buf) {
  return inner_->read_some(buf);
}

boost::asio::awaitable<IoResult<void>> HeldStream::write(std::span<const std::uint8_t> data) {
  return inner_->write(data);
}

boost::asio::awaitable<IoResult<void>> HeldStream::flush() { return inner_->flush(); }

boost::asio::awaitable<IoResult<void>> HeldStream::shutdown() { return inner_->shutdown(); }

boost::asio::awaitable<IoResult<std::size_t>> HeldStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  return inner_->write_vectored(slices);
}

}  // namespace vexo::engine::proxy::utils
